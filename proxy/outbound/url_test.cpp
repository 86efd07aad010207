/*
 * Fetches a URL with a plain HTTP/1.1 GET through an outbound, and times that fetch to measure the
 * outbound's delay. `get` dials the host through the outbound, wraps the stream in TLS for https,
 * sends one request with `Connection: close`, and reads the response head. When the body is
 * wanted, `readBody` finishes it from either chunked encoding, Content-Length, or end of stream.
 * `httpGet` puts one time limit over all of this, and `urlTest` times a head-only fetch and stores
 * the result on the outbound.
 */
#include "proxy/outbound/url_test.h"

#include <charconv>

#include "proxy/common/errors.h"
#include "proxy/common/http_head.h"
#include "proxy/common/text.h"
#include "proxy/common/timeout.h"
#include "proxy/common/tls_stream.h"
#include "proxy/outbound/outbound.h"

namespace kenvor::proxy {

namespace {

// Upper limit, 64 MiB, on a response body, counting chunked and length-delimited bodies alike.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

NetError protocolError(const std::string& text) {
    return NetError(text, make_error_code(errc::protocol_error));
}

// Reads the rest of a body whose first bytes are already in `body`.
awaitable<void> readBody(Stream& stream, const HttpHead& head, std::string& body) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    // Reads once into the shared buffer and appends to `into`; it returns false at end of stream,
    // so callers can turn a short body into an error.
    auto readMore = [&](std::string& into) -> awaitable<bool> {
        std::size_t n = co_await stream.readSome(buffer);
        into.append(reinterpret_cast<const char*>(buffer.data()), n);
        if (into.size() > kMaxBody) {
            throw protocolError("http: response body too large");
        }
        co_return n > 0;
    };
    if (toLower(head.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        // The chunked framing is parsed from `raw`, and only the chunk payloads are put back into
        // `body`.
        std::string raw = std::move(body);
        body.clear();
        std::size_t at = 0;
        while (true) {
            std::size_t lineEnd;
            while ((lineEnd = raw.find("\r\n", at)) == std::string::npos) {
                if (!co_await readMore(raw)) {
                    throw protocolError("http: unexpected EOF in chunked body");
                }
            }
            std::size_t size = 0;
            // The size is parsed as hex up to the CRLF and stops at the first non-hex character.
            // E.g. "5\r\nhello\r\n" with `at` 0 gives lineEnd 1 and size 5.
            auto [end, ec] = std::from_chars(raw.data() + at, raw.data() + lineEnd, size, 16);
            if (ec != std::errc()) {
                throw protocolError("http: malformed chunk size");
            }
            // Bounded before any position is computed from it: a size near the
            // top of its type would wrap the arithmetic below.
            if (size > kMaxBody - body.size()) {
                throw protocolError("http: response body too large");
            }
            if (size == 0) {
                co_return;
            }
            // Waits for the payload and its trailing CRLF. In the example that is 1 + 2 + 5 + 2 =
            // 10 bytes; "hello" is appended and `at` moves to 10, the next size line.
            while (raw.size() < lineEnd + 2 + size + 2) {
                if (!co_await readMore(raw)) {
                    throw protocolError("http: unexpected EOF in chunked body");
                }
            }
            body.append(raw, lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
    }
    std::string lengthText = head.header("Content-Length");
    if (!lengthText.empty()) {
        std::size_t length = 0;
        std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
        if (length > kMaxBody) {
            throw protocolError("http: response body too large");
        }
        while (body.size() < length) {
            if (!co_await readMore(body)) {
                throw protocolError("http: unexpected EOF in body");
            }
        }
        // Drops any bytes read past the declared length.
        body.resize(length);
        co_return;
    }
    // With neither chunking nor a length, the body runs until the server closes, which the
    // request's `Connection: close` allows.
    while (co_await readMore(body)) {
    }
}

awaitable<HttpResponse> get(Outbound& via, const std::string& url, bool wantBody) {
    auto parsed = parseUrl(url);
    if (!parsed) {
        throw protocolError("invalid URL: " + url);
    }
    std::vector<std::string> chain;
    std::unique_ptr<Stream> stream =
        co_await via.dial(Destination::fromHost(parsed->host, parsed->port), chain);
    bool https = parsed->scheme == "https";
    if (https) {
        // For https the server name given to TLS is the URL's host, even when the connection goes
        // through a chain of outbounds.
        auto tls = std::make_unique<TlsStream>(std::move(stream), parsed->host);
        co_await tls->handshake();
        stream = std::move(tls);
    }
    // The port is left out of Host only when it is the scheme's default. E.g. https on 443 sends
    // "example.com", while http on 8080 sends host and port joined.
    std::string hostHeader = parsed->port == (https ? 443 : 80)
                                 ? parsed->host
                                 : joinHostPort(parsed->host, parsed->port);
    std::string request = "GET " + parsed->target + " HTTP/1.1\r\nHost: " + hostHeader +
                          "\r\nUser-Agent: kenvor-proxy\r\nAccept: */*\r\n"
                          "Connection: close\r\n\r\n";
    co_await writeText(*stream, request);
    std::vector<std::uint8_t> buffer;
    HttpHead head = co_await readResponseHead(*stream, buffer);
    HttpResponse response;
    response.status = head.status;
    if (wantBody) {
        // Bytes that `readResponseHead` read past the head are the first body bytes, so they seed
        // the body before the rest is read.
        response.body.assign(buffer.begin(), buffer.end());
        co_await readBody(*stream, head, response.body);
    }
    stream->close();
    co_return response;
}

}  // namespace

awaitable<HttpResponse> httpGet(Outbound& via, const std::string& url,
                                std::chrono::milliseconds timeout, bool readBody) {
    // One limit covers everything: dialing, the TLS handshake, the request, the head and any body.
    co_return co_await withTimeout(get(via, url, readBody), timeout);
}

awaitable<int> urlTest(Outbound& via, const std::string& url, std::chrono::milliseconds timeout) {
    auto start = std::chrono::steady_clock::now();
    // The body is not read, so the delay runs from dialing to the response head.
    co_await httpGet(via, url, timeout, false);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Clamped so that a sub-millisecond fetch still records 1 and never 0.
    int delay = std::max(1, static_cast<int>(elapsed.count()));
    via.recordDelay(delay);
    co_return delay;
}

}  // namespace kenvor::proxy
