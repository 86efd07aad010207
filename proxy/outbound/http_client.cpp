/*
 * Speaks the client side of HTTP CONNECT to a configured proxy. dial opens the stream to the
 * server through ServerOutbound and sends one CONNECT request with optional Basic credentials and
 * extra headers. Once the proxy answers 200, it hands back that same stream as the tunnel.
 */
#include "proxy/common/errors.h"
#include "proxy/common/http_head.h"
#include "proxy/common/text.h"
#include "proxy/outbound/kinds.h"

namespace kenvor::proxy {

namespace {

// An HTTP proxy used as the next hop, through CONNECT.
class HttpOutbound : public ServerOutbound {
public:
    HttpOutbound(Runtime& runtime, const OutboundOptions& options)
        : ServerOutbound(runtime, options),
          _username(options.username),
          _password(options.password),
          _headers(options.headers) {}

    std::string displayType() const override { return "HTTP"; }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        auto stream = co_await dialServer();
        std::string target = destination.text();
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        // Credentials go out when either one is set: user "a" with an empty password encodes "a:".
        if (!_username.empty() || !_password.empty()) {
            request +=
                "Proxy-Authorization: Basic " + base64Encode(_username + ":" + _password) + "\r\n";
        }
        for (const auto& [name, value] : _headers) {
            request += name + ": " + value + "\r\n";
        }
        request += "\r\n";
        co_await writeText(*stream, request);
        std::vector<std::uint8_t> buffer;
        // Reading the head may pull in bytes past its blank line; they already belong to the
        // tunnel and stay in `buffer`.
        HttpHead head = co_await readResponseHead(*stream, buffer);
        if (head.status != 200) {
            throw NetError(describeOutbound(*this) + ": http: CONNECT " + target + ": " +
                               std::to_string(head.status) + " " + head.reason,
                           make_error_code(errc::connection_refused));
        }
        chain.push_back(tag());
        // PrefixedStream hands out those leftover bytes before reading the socket again, so data
        // the target sent early is not lost.
        if (!buffer.empty()) {
            co_return std::make_unique<PrefixedStream>(std::move(stream), std::move(buffer));
        }
        co_return stream;
    }

private:
    std::string _username;
    std::string _password;
    std::vector<std::pair<std::string, std::string>> _headers;
};

}  // namespace

std::unique_ptr<Outbound> makeHttpOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<HttpOutbound>(runtime, options);
}

}  // namespace kenvor::proxy
