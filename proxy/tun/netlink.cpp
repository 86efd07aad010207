/*
 * Configures links, addresses, routes and policy rules through one rtnetlink socket using libmnl.
 * Each public call builds one message in its own buffer and passes it to request(), which throws
 * when exchange() reports the kernel's errno. exchange() stamps the next sequence number and reads
 * answers until the kernel acknowledges that number. Routes and rules are tagged with
 * kRouteProtocol. This lets removeOurRules() dump all rules, keep copies of the tagged ones, and
 * send each copy back as a delete. The socket, its port id and the sequence counter are shared by
 * every call.
 */
#include "proxy/tun/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kenvor::proxy {

namespace {

std::runtime_error failure(const std::string& what, int error) {
    return std::runtime_error("netlink: " + what + ": " + std::strerror(error));
}

int familyOf(const IpPrefix& prefix) {
    return prefix.isV4() ? AF_INET : AF_INET6;
}

// Writes the address as 4 or 16 bytes in network order, matching the family the caller put in the
// message header.
void putAddress(nlmsghdr* message, std::uint16_t type, const asio::ip::address& address) {
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        mnl_attr_put(message, type, bytes.size(), bytes.data());
    } else {
        auto bytes = address.to_v6().to_bytes();
        mnl_attr_put(message, type, bytes.size(), bytes.data());
    }
}

// `message` points into `buffer`, so the buffer must outlive the request. NLM_F_ACK makes the
// kernel answer even on success, which is what exchange() waits for.
nlmsghdr* newMessage(std::vector<char>& buffer, std::uint16_t type, std::uint16_t flags) {
    buffer.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = type;
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    return message;
}

// Attribute callback for one dumped rule. It sets the flag when FRA_PROTOCOL equals
// kRouteProtocol.
int findOurProtocol(const nlattr* attribute, void* data) {
    if (mnl_attr_get_type(attribute) == FRA_PROTOCOL &&
        mnl_attr_get_u8(attribute) == kRouteProtocol) {
        *static_cast<bool*>(data) = true;
    }
    return MNL_CB_OK;
}

// Collects the rules of a dump that carry our protocol number.
int collectOurRules(const nlmsghdr* message, void* data) {
    bool ours = false;
    // Attributes begin after the fib_rule_hdr that follows the netlink header.
    mnl_attr_parse(message, sizeof(fib_rule_hdr), findOurProtocol, &ours);
    if (ours) {
        // The whole message is copied because the receive buffer is reused for the next batch of
        // the dump.
        const char* bytes = reinterpret_cast<const char*>(message);
        static_cast<std::vector<std::vector<char>>*>(data)->emplace_back(
            bytes, bytes + message->nlmsg_len);
    }
    return MNL_CB_OK;
}

}  // namespace

Netlink::Netlink() {
    // SOCK_CLOEXEC keeps the socket out of any child processes.
    _socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (_socket == nullptr) {
        throw failure("open", errno);
    }
    // MNL_SOCKET_AUTOPID lets the kernel choose the port id. It is read back so that mnl_cb_run
    // can check that answers are addressed to this socket.
    if (mnl_socket_bind(_socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        int error = errno;
        mnl_socket_close(_socket);
        throw failure("bind", error);
    }
    _portId = mnl_socket_get_portid(_socket);
}

Netlink::~Netlink() {
    mnl_socket_close(_socket);
}

int Netlink::exchange(nlmsghdr* message) {
    // Each request gets a new number, so an answer meant for an earlier request is not taken as
    // this one's.
    message->nlmsg_seq = ++_sequence;
    if (mnl_socket_sendto(_socket, message, message->nlmsg_len) < 0) {
        return errno;
    }
    std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
    while (true) {
        ssize_t size = mnl_socket_recvfrom(_socket, answer.data(), answer.size());
        if (size < 0) {
            return errno;
        }
        // With no callbacks, an acknowledgement with error 0 gives MNL_CB_STOP. A kernel error
        // gives a negative result with errno set to the kernel's code, and that code is returned.
        // Other messages keep the loop reading.
        int result = mnl_cb_run(answer.data(), size, _sequence, _portId, nullptr, nullptr);
        if (result < 0) {
            return errno;
        }
        if (result == MNL_CB_STOP) {
            return 0;
        }
    }
}

void Netlink::request(nlmsghdr* message, const std::string& what) {
    if (int error = exchange(message); error != 0) {
        throw failure(what, error);
    }
}

void Netlink::setLinkUp(unsigned index, std::uint32_t mtu) {
    std::vector<char> buffer;
    nlmsghdr* message = newMessage(buffer, RTM_NEWLINK, 0);
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    // ifi_change limits the change to IFF_UP, so the adapter's other flags stay as they are. The
    // MTU is set in the same request.
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = static_cast<int>(index);
    link->ifi_flags = IFF_UP;
    link->ifi_change = IFF_UP;
    mnl_attr_put_u32(message, IFLA_MTU, mtu);
    request(message, "set link up");
}

void Netlink::addAddress(unsigned index, const IpPrefix& prefix) {
    std::vector<char> buffer;
    // NLM_F_REPLACE lets an address that is already present count as success rather than fail.
    nlmsghdr* message = newMessage(buffer, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    auto* address = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    address->ifa_family = static_cast<unsigned char>(familyOf(prefix));
    address->ifa_prefixlen = static_cast<unsigned char>(prefix.length);
    // No duplicate address detection: nothing else is on the adapter, and
    // the listener binds the address at once.
    address->ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
    address->ifa_index = index;
    putAddress(message, IFA_LOCAL, prefix.address);
    // IFA_ADDRESS equals IFA_LOCAL, so no point-to-point peer is set.
    putAddress(message, IFA_ADDRESS, prefix.address);
    request(message, "add address " + prefix.text());
}

void Netlink::addRoute(unsigned index, std::uint32_t table, const IpPrefix& destination) {
    std::vector<char> buffer;
    nlmsghdr* message = newMessage(buffer, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    route->rtm_family = static_cast<unsigned char>(familyOf(destination));
    route->rtm_dst_len = static_cast<unsigned char>(destination.length);
    // The real table goes in RTA_TABLE as 32 bits, because rtm_table only holds 8 bits.
    route->rtm_table = RT_TABLE_UNSPEC;
    route->rtm_protocol = kRouteProtocol;
    // IPv4 routes are given link scope and IPv6 routes universe scope, with no gateway, only the
    // output interface.
    route->rtm_scope = destination.isV4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    route->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(message, RTA_TABLE, table);
    // A prefix length of 0 is a default route and carries no RTA_DST.
    if (destination.length > 0) {
        putAddress(message, RTA_DST, destination.network());
    }
    mnl_attr_put_u32(message, RTA_OIF, index);
    request(message, "add route " + destination.text() + " table " + std::to_string(table));
}

void Netlink::addRule(const RoutingRule& rule) {
    std::vector<char> buffer;
    // NLM_F_EXCL asks the kernel to refuse a rule identical to one already present instead of
    // adding a duplicate.
    nlmsghdr* message = newMessage(buffer, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    auto* header =
        static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
    header->family = static_cast<std::uint8_t>(rule.family);
    header->action = FR_ACT_TO_TBL;
    // A table number of 256 or more does not fit the 8-bit field. It is then left unspecified, and
    // FRA_TABLE below carries the full number.
    header->table = static_cast<std::uint8_t>(rule.table < 256 ? rule.table : RT_TABLE_UNSPEC);
    mnl_attr_put_u32(message, FRA_PRIORITY, rule.priority);
    mnl_attr_put_u32(message, FRA_TABLE, rule.table);
    mnl_attr_put_u8(message, FRA_PROTOCOL, kRouteProtocol);
    if (rule.destination) {
        header->dst_len = static_cast<std::uint8_t>(rule.destination->length);
        putAddress(message, FRA_DST, rule.destination->network());
    }
    // FIB_RULE_INVERT with an all-ones mask makes the rule match every packet whose mark is not
    // exactly notMark.
    if (rule.notMark != 0) {
        header->flags |= FIB_RULE_INVERT;
        mnl_attr_put_u32(message, FRA_FWMARK, rule.notMark);
        mnl_attr_put_u32(message, FRA_FWMASK, 0xffffffff);
    }
    if (rule.suppressDefault) {
        // Suppress prefix length 0 rejects a lookup result that is only a default route, so lookup
        // goes on to later rules.
        mnl_attr_put_u32(message, FRA_SUPPRESS_PREFIXLEN, 0);
    }
    request(message, "add rule priority " + std::to_string(rule.priority));
}

void Netlink::removeOurRules() {
    std::vector<std::vector<char>> ours;
    {
        std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE, 0);
        nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
        message->nlmsg_type = RTM_GETRULE;
        // A dump carries no NLM_F_ACK. It ends with NLMSG_DONE, which mnl_cb_run reports as
        // MNL_CB_STOP.
        message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message->nlmsg_seq = ++_sequence;
        auto* header =
            static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
        // AF_UNSPEC dumps the rules of every family in one request.
        header->family = AF_UNSPEC;
        if (mnl_socket_sendto(_socket, message, message->nlmsg_len) < 0) {
            throw failure("list rules", errno);
        }
        std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
        int result = MNL_CB_OK;
        // MNL_CB_OK (1) continues. STOP (0) ends the loop, and negative results are thrown before
        // the loop checks again.
        while (result > MNL_CB_STOP) {
            ssize_t size = mnl_socket_recvfrom(_socket, answer.data(), answer.size());
            if (size < 0) {
                throw failure("list rules", errno);
            }
            result = mnl_cb_run(answer.data(), size, _sequence, _portId, collectOurRules, &ours);
            if (result < 0) {
                throw failure("list rules", errno);
            }
        }
    }
    for (auto& bytes : ours) {
        auto* message = reinterpret_cast<nlmsghdr*>(bytes.data());
        // The dumped rule is sent back unchanged as a delete, so the kernel matches it by the same
        // attributes. exchange() gives it a new sequence number.
        message->nlmsg_type = RTM_DELRULE;
        message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        // ENOENT: gone meanwhile, which is what was wanted.
        if (int error = exchange(message); error != 0 && error != ENOENT) {
            throw failure("remove rule", error);
        }
    }
}

}  // namespace kenvor::proxy
