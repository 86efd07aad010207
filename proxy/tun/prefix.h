#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// An address with a prefix length, written "172.19.0.1/30" or
// "fdfe:dcba:9876::1/126"; a bare address counts as the whole length.
struct IpPrefix {
    asio::ip::address address;
    unsigned length = 0;

    bool isV4() const { return address.is_v4(); }
    // The first address of the network (host bits cleared).
    asio::ip::address network() const;
    bool contains(const asio::ip::address& other) const;
    std::string text() const;
};

std::optional<IpPrefix> parseIpPrefix(std::string_view text);

}  // namespace kenvor::proxy
