#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kenvor::devservice {

// The reply to one DNS query of the demo's tiny world: "localhost", "kenvor.test" and every
// name under it are 127.0.0.1 (an A record; other types get an empty answer), every other
// name does not exist. A malformed query gets FORMERR, an opcode other than QUERY NOTIMP.
// Nothing (no reply) for a message too short for a header or one that is itself a reply.
std::optional<std::string> answerDnsQuery(std::string_view query);

// A name server on 127.0.0.1 that answers with answerDnsQuery over UDP and TCP on one port,
// so that the demo needs no outside DNS. It serves on a thread of its own until destroyed.
class NameServer {
public:
    // Binds a free port on 127.0.0.1 for both transports; throws when it cannot.
    NameServer();
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    int port() const { return _port; }

private:
    void serve();

    int _udp = -1;
    int _tcp = -1;
    int _wake = -1;  // an eventfd that ends serve()
    int _port = 0;
    std::thread _thread;
};

}  // namespace kenvor::devservice
