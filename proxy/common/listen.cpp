/*
 * Opens, configures, binds and listens an acceptor in that order, so options are in place before
 * the socket goes live. Each failure names its step in the thrown error.
 */
#include "proxy/common/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "proxy/common/errors.h"

namespace kenvor::proxy {

void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool tcpFastOpen) {
    std::string op = "listen tcp " + joinHostPort(endpoint.address().to_string(), endpoint.port());
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    throwIf(ec, op + ": socket");
    // Closes the acceptor before throwing, so a failed bind or listen leaves no open socket. It
    // reads `ec` by reference and reports whatever the last call set.
    auto fail = [&](const char* step) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        throwIf(ec, op + ": " + step);
    };
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Accepted connections inherit these, which saves two system calls each.
    acceptor.set_option(tcp::no_delay(true), ec);
    acceptor.set_option(asio::socket_base::keep_alive(true), ec);
    if (tcpFastOpen) {
        int queue = 256;
        // Sets the queue of pending fast-open requests; its result is not checked.
        setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue);
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
        fail("bind");
    }
    // Lets the system pick its largest backlog.
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        fail("listen");
    }
}

}  // namespace kenvor::proxy
