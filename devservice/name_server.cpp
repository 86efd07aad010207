/*
 * A tiny authoritative DNS responder. answerDnsQuery turns one query message into its reply bytes.
 * NameServer binds a UDP socket and a TCP socket to the same port, and one thread in serve() polls
 * both of them, every TCP client and an eventfd. Each UDP datagram is answered directly. TCP bytes
 * collect per client until answerTcpQueries finds complete length-prefixed queries to answer. The
 * destructor signals the eventfd and joins the thread before it closes the sockets, so serve()
 * never uses a closed descriptor.
 */
#include "devservice/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace kenvor::devservice {
namespace {

// The DNS header is the id, the flags and four section counts, two bytes each.
constexpr size_t kHeaderSize = 12;
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagAuthoritative = 0x0400;
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kFlagRecursionAvailable = 0x0080;
constexpr uint16_t kRcodeFormatError = 1;
constexpr uint16_t kRcodeNameError = 3;
constexpr uint16_t kRcodeNotImplemented = 4;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint32_t kAnswerTtlSeconds = 60;
// This limit is checked against the dotted name text, counting each label plus one byte for its
// separator.
constexpr size_t kMaxNameLength = 255;
// Connections beyond this many are accepted and then closed at once.
constexpr size_t kMaxTcpClients = 32;
// A client is closed once this long has passed since its last received data.
constexpr auto kTcpIdleTimeout = std::chrono::seconds(10);
// Each attempt uses fresh sockets, because the free UDP port may already be taken on TCP.
constexpr int kBindAttempts = 20;

// Reads a big-endian value; the caller must make sure that at + 1 is inside bytes.
uint16_t readU16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                                 static_cast<uint8_t>(bytes[at + 1]));
}

void appendU16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void appendU32(std::string& out, uint32_t value) {
    appendU16(out, static_cast<uint16_t>(value >> 16));
    appendU16(out, static_cast<uint16_t>(value & 0xFFFF));
}

// The name of the question at `at` (lower case, dot-separated, no trailing dot); moves `at`
// past it. Nothing when the name is malformed or compressed.
std::optional<std::string> readName(std::string_view message, size_t& at) {
    std::string name;
    while (true) {
        if (at >= message.size()) {
            return std::nullopt;
        }
        // Each label starts with a length byte, and a zero byte ends the name.
        const auto length = static_cast<uint8_t>(message[at++]);
        if (length == 0) {
            return name;
        }
        // Lengths above 63 include compression pointers (top bits set) and are rejected. The last
        // check counts the label and its dot, so a name "abc" followed by a 5-byte label needs 3 +
        // 5 + 1 = 9.
        if (length > 63 || at + length > message.size() ||
            name.size() + length + 1 > kMaxNameLength) {
            return std::nullopt;
        }
        if (!name.empty()) {
            name.push_back('.');
        }
        for (char c : message.substr(at, length)) {
            // Only ASCII letters are folded, which makes the zone match case-insensitive.
            name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        at += length;
    }
}

bool isDemoZoneName(const std::string& name) {
    static constexpr std::string_view kZone = "kenvor.test";
    const std::string_view text = name;
    // The suffix must follow a dot, so "a.kenvor.test" matches and "xkenvor.test" does not.
    return text == kZone || (text.size() > kZone.size() && text.ends_with(kZone) &&
                             text[text.size() - kZone.size() - 1] == '.');
}

// The reply head: the query's id, the reply flags with `rcode`, and the section counts.
std::string replyHead(std::string_view query, uint16_t rcode, uint16_t questions,
                      uint16_t answers) {
    const uint16_t flags = readU16(query, 2);
    // The query's opcode is kept, so that a NOTIMP reply echoes the opcode it received.
    const uint16_t opcodeBits = flags & 0x7800;
    std::string head(query.substr(0, 2));
    // RD is copied from the query, while AA and RA are always set.
    appendU16(head, kFlagResponse | opcodeBits | kFlagAuthoritative |
                        (flags & kFlagRecursionDesired) | kFlagRecursionAvailable | rcode);
    appendU16(head, questions);
    appendU16(head, answers);
    // The authority and additional counts are always zero.
    appendU16(head, 0);
    appendU16(head, 0);
    return head;
}

int openSocket(int type) {
    // The sockets are non-blocking, so recv, recvfrom and accept in serve() never stall the loop.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw std::runtime_error("name server: cannot open a socket");
    }
    return fd;
}

bool bindTo(int fd, std::uint32_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // host is already in network order, as inet_pton stored it.
    address.sin_addr.s_addr = host;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// One TCP client: bytes of length-prefixed queries received so far.
struct TcpClient {
    int fd = -1;
    std::string received;
    std::chrono::steady_clock::time_point lastActive;
};

// Answers every complete query in `client.received`; false when the client is to be closed.
bool answerTcpQueries(TcpClient& client, std::uint32_t zoneAddress) {
    while (client.received.size() >= 2) {
        // Each TCP message has a two-byte big-endian length prefix. This loop answers every
        // complete message in one read and leaves a partial one in received for later.
        const size_t length = readU16(client.received, 0);
        if (client.received.size() < 2 + length) {
            break;
        }
        auto reply =
            answerDnsQuery(std::string_view(client.received).substr(2, length), zoneAddress);
        client.received.erase(0, 2 + length);
        // The consumed bytes are erased first. A message that gets no reply, because it is too
        // short or is a response, closes the connection.
        if (!reply) {
            return false;
        }
        std::string framed;
        // A reply holds the header, one question whose name readName caps at 255 characters, and
        // at most one 16-byte answer, so its size fits the 16-bit prefix.
        appendU16(framed, static_cast<uint16_t>(reply->size()));
        framed += *reply;
        // Replies are small; a client that does not take one at once is dropped.
        if (::send(client.fd, framed.data(), framed.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(framed.size())) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> answerDnsQuery(std::string_view query, std::uint32_t zoneAddress) {
    // A message with QR set is itself a reply; returning nothing means the caller sends nothing
    // back.
    if (query.size() < kHeaderSize || (readU16(query, 2) & kFlagResponse) != 0) {
        return std::nullopt;
    }
    // The opcode is bits 11 to 14 of the flags word.
    const uint16_t opcode = (readU16(query, 2) >> 11) & 0x0F;
    if (opcode != 0) {
        return replyHead(query, kRcodeNotImplemented, 0, 0);
    }
    size_t at = kHeaderSize;
    auto name = readName(query, at);
    // The query must carry exactly one question (QDCOUNT at offset 4), with room after the name
    // for its type and class.
    if (readU16(query, 4) != 1 || !name || at + 4 > query.size()) {
        return replyHead(query, kRcodeFormatError, 0, 0);
    }
    const uint16_t type = readU16(query, at);
    const uint16_t klass = readU16(query, at + 2);
    // The question section, from the end of the header through type and class, is echoed unchanged
    // in every reply built below.
    const std::string_view question = query.substr(kHeaderSize, at + 4 - kHeaderSize);
    const bool local = *name == "localhost";
    if (!local && !isDemoZoneName(*name)) {
        // NXDOMAIN, with the question echoed and no answer.
        return replyHead(query, kRcodeNameError, 1, 0).append(question);
    }
    // A known name asked for another type or class gets NOERROR with zero answers.
    const bool withAddress = klass == kClassIn && (type == kTypeA || type == kTypeAny);
    std::string reply = replyHead(query, 0, 1, withAddress ? 1 : 0).append(question);
    if (withAddress) {
        // The name is a compression pointer to offset 12. The echoed header has the same size, so
        // the question's name starts there in the reply too.
        appendU16(reply, 0xC000 | kHeaderSize);  // the name of the question
        appendU16(reply, kTypeA);
        appendU16(reply, kClassIn);
        appendU32(reply, kAnswerTtlSeconds);
        // RDLENGTH is 4 bytes for an IPv4 address.
        appendU16(reply, 4);
        const std::uint32_t address = local ? htonl(INADDR_LOOPBACK) : zoneAddress;
        // Both addresses are in network order, so their raw bytes are appended as they stand.
        reply.append(reinterpret_cast<const char*>(&address), sizeof address);
    }
    return reply;
}

NameServer::NameServer(const std::string& host) {
    if (::inet_pton(AF_INET, host.c_str(), &_address) != 1) {
        throw std::runtime_error("name server: \"" + host + "\" is not an IPv4 address");
    }
    // Both transports on one port: take a free UDP port, then the same TCP port.
    for (int attempt = 0; attempt < kBindAttempts && _port == 0; ++attempt) {
        _udp = openSocket(SOCK_DGRAM);
        _tcp = openSocket(SOCK_STREAM);
        const int reuse = 1;
        ::setsockopt(_tcp, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (bindTo(_udp, _address, 0) && bindTo(_tcp, _address, boundPort(_udp)) &&
            ::listen(_tcp, SOMAXCONN) == 0) {
            // A nonzero _port ends the retry loop.
            _port = boundPort(_udp);
        } else {
            ::close(_udp);
            ::close(_tcp);
        }
    }
    if (_port == 0) {
        throw std::runtime_error("name server: cannot find a free port on " + host);
    }
    // The counter starts at zero. The destructor's write makes it readable, and that is what ends
    // serve().
    _wake = ::eventfd(0, EFD_CLOEXEC);
    if (_wake < 0) {
        ::close(_udp);
        ::close(_tcp);
        throw std::runtime_error("name server: cannot make an eventfd");
    }
    // The thread starts only after every descriptor is valid. It captures this, which is why the
    // destructor joins it.
    _thread = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
    const uint64_t one = 1;
    (void)!::write(_wake, &one, sizeof one);
    _thread.join();
    ::close(_wake);
    ::close(_udp);
    ::close(_tcp);
}

void NameServer::serve() {
    std::vector<TcpClient> clients;
    while (true) {
        // The list is rebuilt on every pass in a fixed order: wake, UDP, the listening TCP socket,
        // then one entry per client in the order of clients.
        std::vector<pollfd> fds{{_wake, POLLIN, 0}, {_udp, POLLIN, 0}, {_tcp, POLLIN, 0}};
        for (const TcpClient& client : clients) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        // The one-second timeout lets idle clients expire without traffic. An interrupted poll
        // falls through with every revents still zero.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
            break;
        }
        // Any event on the eventfd, including an error, ends the loop.
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Only one datagram is read per pass, and a longer datagram is cut to the buffer's
            // size.
            char buffer[1500];
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            ssize_t n = ::recvfrom(_udp, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (n > 0) {
                if (auto reply = answerDnsQuery(std::string_view(buffer, static_cast<size_t>(n)),
                                                _address)) {
                    ::sendto(_udp, reply->data(), reply->size(), 0,
                             reinterpret_cast<sockaddr*>(&peer), peerLength);
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Clients first (fds[3..] match `clients`), then new ones.
        std::vector<TcpClient> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            TcpClient& client = clients[i];
            // Idleness is judged before this pass's data; a client that sends data has its clock
            // reset below.
            bool open = now - client.lastActive < kTcpIdleTimeout;
            if (fds[3 + i].revents != 0) {
                char buffer[4096];
                ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
                // An end of stream (0) or any error other than EAGAIN or EINTR closes the client.
                open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
                if (n > 0) {
                    client.received.append(buffer, static_cast<size_t>(n));
                    client.lastActive = now;
                    open = answerTcpQueries(client, _address);
                }
            }
            if (open) {
                kept.push_back(std::move(client));
            } else {
                ::close(client.fd);
            }
        }
        clients = std::move(kept);
        // New clients are appended only after the existing ones are matched to their fds entries.
        // A new client is first polled on the next pass.
        if (fds[2].revents & POLLIN) {
            int fd = ::accept4(_tcp, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // At the limit, the new connection is closed at once.
            if (fd >= 0 && clients.size() >= kMaxTcpClients) {
                ::close(fd);
            } else if (fd >= 0) {
                clients.push_back({fd, {}, now});
            }
        }
    }
    // Client sockets are closed here; the destructor closes the three sockets that the server
    // itself owns.
    for (const TcpClient& client : clients) {
        ::close(client.fd);
    }
}

}  // namespace kenvor::devservice
