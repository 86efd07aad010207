#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kenvor::devservice {

// The reply to one DNS query of the demo's tiny world: "localhost" is 127.0.0.1, "kenvor.test"
// and every name under it are `zoneAddress` (the service's IPv4 address, in network order),
// as A records (other types get an empty answer); every other name does not exist. A
// malformed query gets FORMERR, an opcode other than QUERY NOTIMP. Nothing (no reply) for a
// message too short for a header or one that is itself a reply.
std::optional<std::string> answerDnsQuery(std::string_view query, std::uint32_t zoneAddress);

// A name server on the service's address that answers with answerDnsQuery over UDP and TCP on
// one port, so that the demo needs no outside DNS. It serves on a thread of its own until
// destroyed.
class NameServer {
public:
    // Binds a free port on the IPv4 address `host` for both transports; throws when it cannot.
    explicit NameServer(const std::string& host);
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    int port() const { return _port; }

private:
    void serve();

    std::uint32_t _address = 0;  // network order
    int _udp = -1;
    int _tcp = -1;
    int _wake = -1;  // an eventfd that ends serve()
    int _port = 0;
    std::thread _thread;
};

}  // namespace kenvor::devservice
