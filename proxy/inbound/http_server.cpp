/*
 * Carries out the HTTP proxy handshake: reads the request head, checks Basic proxy credentials,
 * and turns the request into an InboundSession. The session holds a destination, the bytes to send
 * first, and a reply callback run once the upstream connect result is known. CONNECT requests
 * tunnel raw bytes and get a 200 on success. Plain requests with absolute http URLs are rewritten
 * into an origin-form request that is closed after one answer. Malformed or unauthorized requests
 * get an error status before the handshake throws.
 */
#include <stdexcept>

#include "proxy/common/errors.h"
#include "proxy/common/http_head.h"
#include "proxy/common/text.h"
#include "proxy/inbound/protocols.h"

namespace kenvor::proxy {

namespace {

// (Texts as plain pointers: no temporaries inside the co_await expressions
// that send these, which g++ 12 mishandles.)
std::string simpleResponse(int status, const char* reason, const char* extra = "") {
    // Every reply built here has an empty body and closes the connection; simpleResponse(400, "Bad
    // Request") ends with Content-Length: 0 and Connection: close.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

bool authorized(const HttpHead& head, const std::vector<UserOptions>& users) {
    // With no configured users, every request is accepted.
    if (users.empty()) {
        return true;
    }
    std::string value = head.header("Proxy-Authorization");
    // The scheme word is matched case-insensitively; a value shorter than six bytes cannot hold
    // "basic ".
    if (value.size() < 6 || !equalsIgnoreCase(value.substr(0, 6), "basic ")) {
        return false;
    }
    auto decoded = base64Decode(trim(std::string_view(value).substr(6)));
    if (!decoded) {
        return false;
    }
    // Splits at the first colon, so a password may contain colons: "user:a:b" gives name "user"
    // and password "a:b".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string name = decoded->substr(0, colon);
    std::string password = decoded->substr(colon + 1);
    for (const auto& user : users) {
        if (user.username == name && user.password == password) {
            return true;
        }
    }
    return false;
}

}  // namespace

awaitable<std::optional<InboundSession>> httpHandshake(std::unique_ptr<Stream> client,
                                                       std::vector<std::uint8_t> buffered,
                                                       const std::vector<UserOptions>& users) {
    std::size_t headLength = co_await readHttpHead(*client, buffered);
    auto head = parseRequestHead(
        std::string_view(reinterpret_cast<const char*>(buffered.data()), headLength));
    if (!head) {
        co_await writeText(*client, simpleResponse(400, "Bad Request"));
        throw std::runtime_error("http: malformed request");
    }
    if (!authorized(*head, users)) {
        co_await writeText(*client,
                           simpleResponse(407, "Proxy Authentication Required",
                                          "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"));
        throw std::runtime_error("http: authentication failed");
    }
    InboundSession session;
    // Bytes read past the head belong to the client's payload and are forwarded after the head.
    std::vector<std::uint8_t> rest(buffered.begin() + static_cast<std::ptrdiff_t>(headLength),
                                   buffered.end());
    // The reply callbacks hold this raw pointer; session.client owns the stream once it is moved
    // in at the end.
    Stream* stream = client.get();
    if (head->method == "CONNECT") {
        // A CONNECT target without a port defaults to 443, and port 0 is refused.
        auto destination = parseHostPort(head->target, 443);
        if (!destination || destination->port == 0) {
            co_await writeText(*client, simpleResponse(400, "Bad Request"));
            throw std::runtime_error("http: malformed CONNECT target " + head->target);
        }
        session.destination = *destination;
        session.initial = std::move(rest);
        session.reply = [stream](ConnectResult result) -> awaitable<void> {
            std::string answer = result.kind == ConnectResult::Kind::ok
                                     ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                     : simpleResponse(502, "Bad Gateway");
            co_await writeText(*stream, answer);
        };
    } else {
        auto url = parseUrl(head->target);
        if (!url || url->scheme != "http") {
            co_await writeText(*client, simpleResponse(400, "Bad Request"));
            throw std::runtime_error("http: not a proxy request: " + head->method + " " +
                                     head->target);
        }
        session.destination = Destination::fromHost(url->host, url->port);
        // One request per connection: the origin closes after answering, so
        // that a kept-alive client never sends a request for another host down
        // this one.
        head->removeHeader("Proxy-Connection");
        head->removeHeader("Proxy-Authorization");
        head->removeHeader("Connection");
        head->removeHeader("Keep-Alive");
        // The server must see the host the request was routed by, not
        // another one the client also named.
        head->removeHeader("Host");
        std::string authority = session.destination.text();
        if (url->port == 80) {
            authority.resize(authority.rfind(':'));
        }
        std::string request = head->method + " " + url->target + " " + head->version + "\r\n";
        request += "Host: " + authority + "\r\n";
        for (const auto& [name, value] : head->headers) {
            request += name + ": " + value + "\r\n";
        }
        request += "Connection: close\r\n\r\n";
        // The rewritten head goes first, followed by any body bytes already buffered.
        session.initial.assign(request.begin(), request.end());
        session.initial.insert(session.initial.end(), rest.begin(), rest.end());
        // On success a plain request writes nothing here, because the origin's own response
        // reaches the client.
        session.reply = [stream](ConnectResult result) -> awaitable<void> {
            if (result.kind != ConnectResult::Kind::ok) {
                co_await writeText(*stream, simpleResponse(502, "Bad Gateway"));
            }
        };
    }
    session.client = std::move(client);
    co_return session;
}

}  // namespace kenvor::proxy
