#include "proxy/common/errors.h"
#include "proxy/common/http_head.h"
#include "proxy/common/text.h"
#include "proxy/outbound/kinds.h"

namespace kenvor::proxy {

namespace {

// An HTTP proxy used as the next hop, through CONNECT.
class HttpOutbound : public Outbound {
public:
    HttpOutbound(Runtime& runtime, const OutboundOptions& options)
        : Outbound(runtime, options),
          _dialer(runtime, options),
          _server(Destination::fromHost(options.server, options.serverPort)),
          _username(options.username),
          _password(options.password),
          _headers(options.headers) {}

    std::string displayType() const override { return "HTTP"; }
    void link() override { _dialer.link(); }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        auto stream = co_await _dialer.dial(_server);
        std::string target = destination.text();
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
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
        std::size_t headLength = co_await readHttpHead(*stream, buffer);
        auto head = parseResponseHead(
            std::string_view(reinterpret_cast<const char*>(buffer.data()), headLength));
        if (!head) {
            throw NetError(describeOutbound(*this) + ": http: malformed response",
                           make_error_code(errc::protocol_error));
        }
        if (head->status != 200) {
            throw NetError(describeOutbound(*this) + ": http: CONNECT " + target + ": " +
                               std::to_string(head->status) + " " + head->reason,
                           make_error_code(errc::connection_refused));
        }
        chain.push_back(tag());
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(headLength));
        if (!buffer.empty()) {
            co_return std::make_unique<PrefixedStream>(std::move(stream), std::move(buffer));
        }
        co_return stream;
    }

private:
    Dialer _dialer;
    Destination _server;
    std::string _username;
    std::string _password;
    std::vector<std::pair<std::string, std::string>> _headers;
};

}  // namespace

std::unique_ptr<Outbound> makeHttpOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<HttpOutbound>(runtime, options);
}

}  // namespace kenvor::proxy
