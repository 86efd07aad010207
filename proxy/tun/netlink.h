#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/tun/prefix.h"

struct mnl_socket;
struct nlmsghdr;

namespace kenvor::proxy {

// The protocol number our routes and rules carry, so that they can be told
// from everyone else's and removed after a crash.
inline constexpr std::uint8_t kRouteProtocol = 75;

// A policy routing rule of ours.
struct RoutingRule {
    int family = 0;  // AF_INET, AF_INET6
    std::uint32_t priority = 0;
    std::uint32_t table = 0;
    std::optional<IpPrefix> destination;  // "to PREFIX"
    std::uint32_t notMark = 0;            // "not fwmark MARK" when set
    bool suppressDefault = false;         // "suppress_prefixlength 0"
};

// Requests to the kernel's routing configuration over rtnetlink. Every
// request waits for the kernel's answer; a refusal throws std::runtime_error
// naming the request and the kernel's error.
class Netlink {
public:
    Netlink();
    ~Netlink();
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    void setLinkUp(unsigned index, std::uint32_t mtu);
    void addAddress(unsigned index, const IpPrefix& prefix);
    // A route to `destination` through the interface, in `table`.
    void addRoute(unsigned index, std::uint32_t table, const IpPrefix& destination);
    void addRule(const RoutingRule& rule);
    // Removes every rule of both families that carries kRouteProtocol.
    void removeOurRules();

private:
    // Sends one request and waits for its answer: 0 or the kernel's errno.
    int exchange(nlmsghdr* message);
    void request(nlmsghdr* message, const std::string& what);

    mnl_socket* _socket = nullptr;
    unsigned _portId = 0;
    unsigned _sequence = 0;
};

}  // namespace kenvor::proxy
