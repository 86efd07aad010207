/*
 * Runs a UDP responder on its own thread and gives client helpers for one request and its reply.
 * UdpPeer's thread loops on recvfrom, records each sender and datagram under the mutex, then sends
 * back what `answer` returns; the accessors copy those records under the same mutex, and the
 * destructor ends the loop by shutting the socket down.
 */
#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kenvor::test {

UdpPeer::UdpPeer(Socket socket, Answer answer)
    : _socket(std::move(socket)), _answer(std::move(answer)), _thread([this] { serve(); }) {}

UdpPeer::~UdpPeer() {
    // Wakes the blocked receive, which then fails and ends the thread.
    ::shutdown(_socket.fd(), SHUT_RDWR);
    _thread.join();
}

namespace {

std::uint16_t portIn(const sockaddr_storage& address) {
    // Anything other than AF_INET is read as an IPv6 address.
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace

std::uint16_t UdpPeer::port() const {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    ::getsockname(_socket.fd(), reinterpret_cast<sockaddr*>(&address), &size);
    return portIn(address);
}

std::set<std::string> UdpPeer::peers() const {
    std::lock_guard lock(_mutex);
    return _peers;
}

std::set<std::string> UdpPeer::peerEndpoints() const {
    std::lock_guard lock(_mutex);
    return _peerEndpoints;
}

std::vector<std::string> UdpPeer::received() const {
    std::lock_guard lock(_mutex);
    return _received;
}

void UdpPeer::serve() {
    // 65536 bytes holds any UDP payload, so no datagram is cut short.
    char buffer[65536];
    while (true) {
        sockaddr_storage peer{};
        socklen_t size = sizeof(peer);
        ssize_t n = ::recvfrom(_socket.fd(), buffer, sizeof(buffer), 0,
                               reinterpret_cast<sockaddr*>(&peer), &size);
        if (n <= 0) {
            return;
        }
        std::string datagram(buffer, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(_mutex);
            _peers.insert(addressText(peer));
            _peerEndpoints.insert(addressText(peer) + ":" + std::to_string(portIn(peer)));
            _received.push_back(datagram);
        }
        // The answer runs outside the lock, so accessors never wait on it; the reply goes back to
        // the address and length the datagram came from.
        std::string reply = _answer(datagram);
        ::sendto(_socket.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 size);
    }
}

std::optional<UdpReply> receiveDatagram(const Socket& socket) {
    timeval wait{10, 0};  // a bound on the wait, not a speed
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char buffer[65536];
    sockaddr_storage from{};
    socklen_t size = sizeof(from);
    ssize_t n = ::recvfrom(socket.fd(), buffer, sizeof(buffer), 0,
                           reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) {
        return std::nullopt;
    }
    return UdpReply{std::string(buffer, static_cast<std::size_t>(n)),
                    addressText(from) + ":" + std::to_string(portIn(from))};
}

std::optional<UdpReply> exchangeDatagram(const Socket& socket, const std::string& address,
                                         std::uint16_t port, const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ::sendto(socket.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
    // The reply is whatever next reaches the socket, from any sender; `from` tells which.
    return receiveDatagram(socket);
}

}  // namespace kenvor::test
