/*
 * Reads a SOCKS4, SOCKS4a or SOCKS5 client handshake from a stream and turns it into an
 * InboundSession holding the destination, the bytes read past the request, and a reply callback.
 * socksHandshake reads the version byte through a Reader that first hands out the already-buffered
 * bytes, then passes the same Reader to socks5 or socks4. The reply to the client's request is not
 * written during the handshake. It is written only when the caller invokes session.reply with the
 * outbound's ConnectResult. Protocol errors throw, after writing a failure reply where the
 * protocol has one. A SOCKS5 UDP ASSOCIATE from a TCP client is handed to associate, which creates
 * the relay socket.
 */
#include <stdexcept>

#include "proxy/common/errors.h"
#include "proxy/common/socks.h"
#include "proxy/inbound/protocols.h"
#include "proxy/inbound/reader.h"
#include "proxy/inbound/socks_udp.h"

namespace kenvor::proxy {

namespace {

// Maps a ConnectResult to a SOCKS5 reply code. An ok result means success and a rejected result
// means not allowed; any other result is classified by its error code, and an unmatched code gives
// a general failure. For example, an asio timed_out error is reported as host unreachable.
std::uint8_t socks5Status(const ConnectResult& result) {
    using Kind = ConnectResult::Kind;
    if (result.kind == Kind::ok) {
        return socks::kReplySucceeded;
    }
    if (result.kind == Kind::rejected) {
        return socks::kReplyNotAllowed;
    }
    const ErrorCode& error = result.error;
    if (error == errc::connection_refused) {
        return socks::kReplyConnectionRefused;
    }
    if (error == errc::network_unreachable) {
        return socks::kReplyNetworkUnreachable;
    }
    // Resolution failures and timeouts are grouped with host unreachable, so the client sees one
    // code for all three.
    if (error == errc::host_unreachable || error == asio::error::host_not_found ||
        error == asio::error::timed_out) {
        return socks::kReplyHostUnreachable;
    }
    // This is the code BlockOutbound throws, so blocked destinations get the same reply as a
    // rejected result.
    if (error == errc::permission_denied) {
        return socks::kReplyNotAllowed;
    }
    return socks::kReplyGeneralFailure;
}

// With the bound address left 0.0.0.0:0.
std::vector<std::uint8_t> socks5Reply(std::uint8_t status) {
    // Ten bytes: VER REP RSV ATYP, then four zero address bytes and two zero port bytes.
    return {socks::kVersion5, status, socks::kReserved, socks::kAddressIpv4, 0, 0, 0, 0, 0, 0};
}

// With a bound address (a UDP association's relay).
std::vector<std::uint8_t> socks5Reply(std::uint8_t status, const Destination& bound) {
    // The three header bytes are followed by `bound` in SOCKS address form.
    std::vector<std::uint8_t> reply = {socks::kVersion5, status, socks::kReserved};
    appendSocksAddress(reply, bound);
    return reply;
}

// UDP ASSOCIATE: a relay socket on the address the client reached us on,
// answered with its address once the inbound accepts the association.
// `requested` is where the client will send from; only its port is taken
// (0: any), the address is always the TCP client's.
InboundSession associate(std::unique_ptr<Stream> client, TcpStream& tcpClient,
                         const Destination& requested, const asio::any_io_executor& executor) {
    // The relay binds on the local address the client connected to, and it accepts datagrams only
    // from the peer's address.
    boost::system::error_code ec;
    auto local = tcpClient.socket().local_endpoint(ec);
    auto peer = tcpClient.socket().remote_endpoint(ec);
    throwIf(ec, "socks5: udp associate");
    auto association = std::make_unique<SocksAssociation>(executor, local.address(), peer.address(),
                                                          requested.port);
    udp::endpoint relay = association->endpoint();
    Destination bound = Destination::fromHost(relay.address().to_string(), relay.port());
    InboundSession session;
    // The raw pointer is taken before ownership moves into session.client. The reply lambda is
    // therefore valid only while the session still owns the stream.
    Stream* stream = client.get();
    session.client = std::move(client);
    session.packets = std::move(association);
    // On success, the reply carries the relay's endpoint as BND.ADDR and BND.PORT. On failure, it
    // carries the zero address with the status mapped from the result.
    session.reply = [stream, bound](ConnectResult result) -> awaitable<void> {
        const std::vector<std::uint8_t> reply = result.kind == ConnectResult::Kind::ok
                                                    ? socks5Reply(socks::kReplySucceeded, bound)
                                                    : socks5Reply(socks5Status(result));
        co_await stream->write(reply);
    };
    return session;
}

// Two-byte answers of the method and login negotiation.
std::vector<std::uint8_t> twoBytes(std::uint8_t first, std::uint8_t second) {
    return {first, second};
}

// Eight bytes: the reply version, the grant or reject code, then two port bytes and four IP bytes,
// all zero.
std::vector<std::uint8_t> socks4Reply(bool ok) {
    std::uint8_t code = ok ? socks::kReply4Granted : socks::kReply4Rejected;
    return {socks::kVersion4Reply, code, 0, 0, 0, 0, 0, 0};
}

// Linear scan requiring an exact, case-sensitive match of both name and password. An empty user
// list never matches.
bool knownUser(const std::vector<UserOptions>& users, const std::string& name,
               const std::string& password) {
    for (const auto& user : users) {
        if (user.username == name && user.password == password) {
            return true;
        }
    }
    return false;
}

// The version byte has already been consumed by socksHandshake, so the next byte is NMETHODS.
awaitable<std::optional<InboundSession>> socks5(std::unique_ptr<Stream> client, Reader& reader,
                                                const std::vector<UserOptions>& users) {
    std::uint8_t methodCount = co_await reader.byte();
    auto offered = co_await reader.bytes(methodCount);
    // Only one method is ever acceptable. With no users it is no-authentication; with users it is
    // user/password. A client that offers only no-authentication to a server with users is
    // refused, and so is a client with an empty method list.
    std::uint8_t wanted =
        users.empty() ? socks::kMethodNoAuthentication : socks::kMethodUserPassword;
    bool found = std::find(offered.begin(), offered.end(), wanted) != offered.end();
    if (!found) {
        // The refusal is written before throwing, so the client learns that no method matched
        // instead of just seeing the connection drop.
        co_await client->write(twoBytes(socks::kVersion5, socks::kMethodNoneAcceptable));
        throw std::runtime_error(users.empty()
                                     ? "socks5: client offers no method without authentication"
                                     : "socks5: client offers no user/password authentication");
    }
    co_await client->write(twoBytes(socks::kVersion5, wanted));
    if (wanted == socks::kMethodUserPassword) {
        // The login subnegotiation has the layout VER, ULEN, UNAME, PLEN, PASSWD. Each length is
        // one byte, so names and passwords are at most 255 bytes.
        std::uint8_t version = co_await reader.byte();
        if (version != socks::kLoginVersion) {
            throw std::runtime_error("socks5: unknown authentication version " +
                                     std::to_string(version));
        }
        // The inner await reads the length byte first, then that many bytes are read.
        auto nameBytes = co_await reader.bytes(co_await reader.byte());
        std::string name(nameBytes.begin(), nameBytes.end());
        auto passwordBytes = co_await reader.bytes(co_await reader.byte());
        std::string password(passwordBytes.begin(), passwordBytes.end());
        bool ok = knownUser(users, name, password);
        std::uint8_t status = ok ? socks::kLoginSucceeded : socks::kLoginFailed;
        co_await client->write(twoBytes(socks::kLoginVersion, status));
        if (!ok) {
            // Only the username goes into the error text; the password is never logged.
            throw std::runtime_error("socks5: authentication failed, username=" + name);
        }
    }
    // Reads VER CMD RSV. The reserved byte is read but not checked.
    auto head = co_await reader.bytes(3);
    std::uint8_t version = head[0];
    std::uint8_t command = head[1];
    if (version != socks::kVersion5) {
        throw std::runtime_error("socks5: unexpected version " + std::to_string(version));
    }
    // The address: its type byte, then the address and port.
    std::uint8_t addressType = co_await reader.byte();
    // Rebuilds the address as ATYP [LEN] ADDR PORT, so parseSocksAddress sees the same layout as
    // the request.
    std::vector<std::uint8_t> address(1, addressType);
    // For a non-domain type, a fixed length of 0 is treated as an unsupported address type.
    std::size_t length = socksFixedAddressLength(addressType);
    if (addressType == socks::kAddressDomain) {
        std::uint8_t domainLength = co_await reader.byte();
        if (domainLength == 0) {
            co_await client->write(socks5Reply(socks::kReplyGeneralFailure));
            throw std::runtime_error("socks5: empty domain name");
        }
        address.push_back(domainLength);
        // The domain bytes plus a two-byte port. For example, a length of 11 reads 13 more bytes.
        length = domainLength + 2u;
    } else if (length == 0) {
        co_await client->write(socks5Reply(socks::kReplyAddressTypeNotSupported));
        throw std::runtime_error("socks5: unknown address type " + std::to_string(addressType));
    }
    auto rest = co_await reader.bytes(length);
    address.insert(address.end(), rest.begin(), rest.end());
    InboundSession session;
    parseSocksAddress(address, session.destination);
    // Associations are relayed from the TCP client's own address.
    auto* tcpClient = dynamic_cast<TcpStream*>(client.get());
    if (command == socks::kCommandUdpAssociate && tcpClient != nullptr) {
        auto executor = co_await asio::this_coro::executor;
        // For an association, the request's port is the client's declared sending port, not a
        // target.
        co_return associate(std::move(client), *tcpClient, session.destination, executor);
    }
    if (command != socks::kCommandConnect) {
        co_await client->write(socks5Reply(socks::kReplyCommandNotSupported));
        throw std::runtime_error("socks5: unsupported command " + std::to_string(command));
    }
    // Bytes the reader already holds past the request, such as early payload sent by the client,
    // are carried into the session so they are not lost.
    session.initial = reader.rest();
    Stream* stream = client.get();
    session.client = std::move(client);
    // A CONNECT reply always uses the zero bound address, whatever the outcome.
    session.reply = [stream](ConnectResult result) -> awaitable<void> {
        co_await stream->write(socks5Reply(socks5Status(result)));
    };
    co_return session;
}

// The version byte has been consumed, so the seven bytes read next are CD, DSTPORT and DSTIP. The
// null-terminated USERID follows them.
awaitable<std::optional<InboundSession>> socks4(std::unique_ptr<Stream> client, Reader& reader,
                                                const std::vector<UserOptions>& users) {
    auto head = co_await reader.bytes(7);
    std::uint8_t command = head[0];
    // The port is big-endian. For example, the bytes 0x1F and 0x90 give 8080.
    std::uint16_t port = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
    asio::ip::address_v4::bytes_type ip;
    std::copy_n(head.begin() + 3, 4, ip.begin());
    std::string userId = co_await reader.untilZero(255);
    InboundSession session;
    // 0.0.0.x with x != 0 announces SOCKS4a: a domain name follows.
    if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
        std::string domain = co_await reader.untilZero(255);
        if (domain.empty()) {
            throw std::runtime_error("socks4a: empty domain name");
        }
        session.destination = Destination::fromHost(domain, port);
    } else {
        session.destination.ip = asio::ip::make_address_v4(ip);
        session.destination.port = port;
    }
    // The whole request, including any SOCKS4a domain, is consumed before the command is checked.
    // BIND and any other command get a reject reply.
    if (command != socks::kCommandConnect) {
        co_await client->write(socks4Reply(false));
        throw std::runtime_error("socks4: unsupported command " + std::to_string(command));
    }
    // SOCKS4 has a user id but no password: with users, only SOCKS5 gets in.
    if (!users.empty()) {
        co_await client->write(socks4Reply(false));
        throw std::runtime_error("socks4: refused, users need SOCKS5 authentication, username=" +
                                 userId);
    }
    // Any bytes read past the request stay with the session, as in socks5.
    session.initial = reader.rest();
    Stream* stream = client.get();
    session.client = std::move(client);
    session.reply = [stream](ConnectResult result) -> awaitable<void> {
        // SOCKS4 has only grant or reject, so every non-ok outcome, including errors, becomes a
        // reject.
        bool ok = result.kind == ConnectResult::Kind::ok;
        co_await stream->write(socks4Reply(ok));
    };
    co_return session;
}

}  // namespace

// `buffered` holds bytes already read from the client, and the Reader returns them before reading
// the stream. Every path here either returns a session or throws; none yields an empty optional.
awaitable<std::optional<InboundSession>> socksHandshake(std::unique_ptr<Stream> client,
                                                        std::vector<std::uint8_t> buffered,
                                                        const std::vector<UserOptions>& users) {
    Reader reader(*client, std::move(buffered));
    std::uint8_t version = co_await reader.byte();
    if (version == socks::kVersion5) {
        co_return co_await socks5(std::move(client), reader, users);
    }
    if (version == socks::kVersion4) {
        co_return co_await socks4(std::move(client), reader, users);
    }
    // An unknown version gets no reply, only the exception.
    throw std::runtime_error("socks: unknown version " + std::to_string(version));
}

}  // namespace kenvor::proxy
