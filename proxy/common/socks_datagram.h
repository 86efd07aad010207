#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proxy/common/address.h"

// The SOCKS5 UDP datagram form (RFC 1928 §7): RSV RSV FRAG ATYP DST.ADDR
// DST.PORT DATA, shared by the server's associations and the client.
namespace kenvor::proxy {

// The length of the address in that form at the start of `data`, which is
// all there is (a datagram's); 0 when it is malformed or cut short.
std::size_t parseDatagramAddress(std::span<const std::uint8_t> data, Destination& destination);

// The payload of a datagram in the SOCKS5 UDP form, after its header; nullopt
// for a fragment or a malformed header. `destination` receives DST.ADDR and
// DST.PORT.
std::optional<std::span<const std::uint8_t>> parseSocksDatagram(
    std::span<const std::uint8_t> datagram, Destination& destination);

// `data` behind a SOCKS5 UDP header naming `address`.
std::vector<std::uint8_t> socksDatagram(std::span<const std::uint8_t> data,
                                        const Destination& address);

}  // namespace kenvor::proxy
