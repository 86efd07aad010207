#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kenvor::proxy {

// What the first bytes of a connection show.
struct SniffResult {
    enum class State { found, needMore, no } state = State::no;
    std::string protocol;  // "tls", "http", "dns"
    std::string domain;    // server name or Host, when known
};

// A TLS ClientHello and its server name.
SniffResult sniffTls(std::span<const std::uint8_t> data);
// An HTTP/1.x request and its Host (without the port).
SniffResult sniffHttp(std::span<const std::uint8_t> data);
// A DNS query over TCP (length-prefixed).
SniffResult sniffDns(std::span<const std::uint8_t> data);

// Runs the sniffers named in `names` ("tls", "http", "dns"; empty = all).
SniffResult sniff(std::span<const std::uint8_t> data, const std::vector<std::string>& names);

// The first datagram of a UDP flow: a DNS query when "dns" is named (or
// `names` is empty). Never needMore: a datagram is whole.
SniffResult sniffPacket(std::span<const std::uint8_t> datagram,
                        const std::vector<std::string>& names);

}  // namespace kenvor::proxy
