/*
 * Serves the control API over HTTP on the runtime's I/O context. ClashApiServer::start binds the
 * external_controller address and spawns acceptLoop, which gives each accepted socket its own
 * Connection coroutine. Connection::run reads requests one after another, and handle() applies the
 * site check, CORS preflight and secret check before passing the request to a streaming endpoint
 * or to route(). route() builds JSON answers from the shared Runtime: the outbound manager for
 * /proxies, the connection tracker for /connections, and fixed values for /configs and /version.
 * close() only shuts the acceptor, which makes acceptLoop return.
 */
#include "proxy/clashapi/server.h"

#include <openssl/crypto.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <fstream>

#include "proxy/box.h"
#include "proxy/common/errors.h"
#include "proxy/common/listen.h"
#include "proxy/common/text.h"
#include "proxy/outbound/group.h"
#include "proxy/outbound/outbound.h"
#include "proxy/outbound/url_test.h"

namespace kenvor::proxy {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A client has this long to send each request: the first, and the next on a
// kept-alive connection, which closes when none comes.
constexpr std::chrono::seconds kRequestTimeout{10};
// And this long to take each answer (or streamed line) off the socket.
constexpr std::chrono::seconds kWriteTimeout{30};

// What route() and the checks hand to send(); a null body sends no Content-Type and an empty
// payload.
struct Reply {
    http::status status = http::status::ok;
    Json body;  // null: no body
};

// Error answers take the form {"message": text}; message(not_found, "Resource not found") gives
// {"message":"Resource not found"}.
Reply message(http::status status, const std::string& text) {
    return {status, Json{{"message", text}}};
}

// Names and domains from clients need not be UTF-8: such bytes become U+FFFD
// instead of failing the whole answer.
std::string jsonText(const Json& value) {
    // Indent -1 gives compact one-line output, which the streams rely on because lines are
    // separated by newlines.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// 127.0.0.0/8, ::1 or localhost, with or without a port: a name that a web
// page's DNS could point at us (DNS rebinding) is none of these.
bool isLoopbackHost(std::string_view host) {
    // Port 80 is only a default for a Host header without one; the port plays no part in the
    // check. A Host that does not parse is refused.
    auto parsed = parseHostPort(std::string(host), 80);
    if (!parsed) {
        return false;
    }
    return parsed->isDomain() ? equalsIgnoreCase(parsed->domain, "localhost")
                              : parsed->ip.is_loopback();
}

// Splits on '&' and then on the first '=', URL-unescaping both sides. A pair without '=' maps to
// an empty value and a repeated key keeps its last value, so "a=1&b&a=2" gives {a:"2", b:""}.
std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        out[urlUnescape(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : urlUnescape(pair.substr(eq + 1));
    }
    return out;
}

// The second field of /proc/self/statm is the resident page count, scaled by 4096 bytes a page.
// When the file cannot be read, both fields stay 0 and so does the result.
std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

// Types left out of GLOBAL's member list; they still appear under their own tags in /proxies.
bool isHiddenFromGlobal(const Outbound& outbound) {
    return outbound.type() == "direct" || outbound.type() == "block" || outbound.type() == "dns";
}

Json proxyInfo(const Outbound& outbound) {
    Json history = Json::array();
    // The history holds at most the last delay result, and is empty before any test.
    if (auto delay = outbound.lastDelay()) {
        history.push_back({{"time", rfc3339(delay->time)}, {"delay", delay->delay}});
    }
    Json info = {{"type", outbound.displayType()},
                 {"name", outbound.tag()},
                 {"udp", outbound.udp()},
                 {"history", history}};
    // Only groups report "now" and "all", their current member and their members.
    if (outbound.isGroup()) {
        info["now"] = outbound.now();
        info["all"] = outbound.members();
    }
    return info;
}

// GLOBAL is synthesised as a Fallback entry. Its "now" is the default outbound and its members are
// all outbounds except the direct, block and dns types.
Json globalInfo(const OutboundManager& outbounds) {
    Json all = Json::array();
    for (const auto& outbound : outbounds.all()) {
        if (!isHiddenFromGlobal(*outbound)) {
            all.push_back(outbound->tag());
        }
    }
    return {{"type", "Fallback"},
            {"name", "GLOBAL"},
            {"udp", true},
            {"history", Json::array()},
            {"now", outbounds.defaultOutbound().tag()},
            {"all", all}};
}

// Ports are sent as strings and traffic as the atomics' current values; dnsMode, processPath and
// rulePayload are fixed.
Json connectionInfo(const TrackedConnection& connection) {
    return {{"id", connection.id},
            {"metadata",
             {{"network", connection.network},
              {"type", connection.inboundType + "/" + connection.inboundTag},
              {"sourceIP", connection.sourceIp},
              {"destinationIP", connection.destinationIp},
              {"sourcePort", std::to_string(connection.sourcePort)},
              {"destinationPort", std::to_string(connection.destinationPort)},
              {"host", connection.host},
              {"dnsMode", "normal"},
              {"processPath", ""}}},
            {"upload", connection.upload.load()},
            {"download", connection.download.load()},
            {"start", rfc3339(connection.start)},
            {"chains", connection.chains},
            {"rule", connection.rule},
            {"rulePayload", ""}};
}

// The same shape serves GET /connections and each line of the connections stream, resident memory
// included.
Json connectionsSnapshot(const ConnectionTracker& tracker) {
    Json list = Json::array();
    for (const auto& connection : tracker.list()) {
        list.push_back(connectionInfo(*connection));
    }
    return {{"downloadTotal", tracker.downloadTotal()},
            {"uploadTotal", tracker.uploadTotal()},
            {"connections", list},
            {"memory", residentBytes()}};
}

}  // namespace

// One client of the control API: requests one after another on a kept-alive
// connection; a streaming request keeps it until the client leaves.
class ClashApiServer::Connection {
public:
    // The socket is wrapped in a beast::tcp_stream so every read and write can carry its own
    // deadline.
    Connection(ClashApiServer& server, tcp::socket socket)
        : _server(server), _runtime(server._runtime), _stream(std::move(socket)) {}

    awaitable<void> run() {
        // One buffer serves the whole connection, so bytes read past one request stay in it for
        // the next.
        beast::flat_buffer buffer;
        while (true) {
            Request request;
            // The deadline restarts for each request, so an idle kept-alive connection closes
            // after 10 seconds.
            _stream.expires_after(kRequestTimeout);
            auto [ec, n] = co_await http::async_read(_stream, buffer, request, kAsTuple);
            // A read error, a timeout or the client closing ends the coroutine, and with it the
            // connection.
            if (ec) {
                co_return;
            }
            bool keepAlive = request.keep_alive();
            // handle() returns false when sending failed or a stream ran, and either ends the
            // connection.
            if (!co_await handle(request)) {
                co_return;
            }
            if (!keepAlive) {
                beast::error_code ignored;
                // Only the sending side is shut, after the answer was written, telling the client
                // that no more answers follow.
                _stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

private:
    // With no secret every request passes. Otherwise a request needs exactly "Bearer <secret>" in
    // Authorization, or, for a WebSocket upgrade only, a token query parameter equal to the
    // secret.
    bool authorized(const Request& request, const std::map<std::string, std::string>& query) const {
        const std::string& secret = _server._options.secret;
        if (secret.empty()) {
            return true;
        }
        auto equal = [](std::string_view a, std::string_view b) {
            // Sizes are compared first; CRYPTO_memcmp then looks at every byte instead of stopping
            // at the first difference.
            return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
        };
        std::string expected = "Bearer " + secret;
        auto header = request.find(http::field::authorization);
        if (header != request.end() && equal(header->value(), expected)) {
            return true;
        }
        auto token = query.find("token");
        return websocket::is_upgrade(request) && token != query.end() &&
               equal(token->second, secret);
    }

    // The access_control_allow_origin entry that lets `origin` in, if any.
    const std::string* allowingEntry(std::string_view origin) const {
        for (const auto& entry : _server._options.allowOrigin) {
            if (entry == "*" || entry == origin) {
                return &entry;
            }
        }
        return nullptr;
    }

    // Without a secret, nothing but the address stands between a web page
    // and the API: only loopback Host names, and no other site's page than
    // those access_control_allow_origin lets in.
    bool fromAllowedSite(const Request& request) const {
        // With a secret set, authorized() does the gatekeeping and any Host or Origin is accepted
        // here.
        if (!_server._options.secret.empty()) {
            return true;
        }
        auto host = request.find(http::field::host);
        if (host == request.end() || !isLoopbackHost(host->value())) {
            return false;
        }
        auto origin = request.find(http::field::origin);
        return origin == request.end() || allowingEntry(origin->value()) != nullptr ||
               origin->value() == "http://" + std::string(host->value());
    }

    // Adds headers only for an origin that allowingEntry admits. A "*" entry is answered with "*",
    // and any other entry echoes the request's Origin.
    void addCors(const Request& request, Response& response) const {
        auto origin = request.find(http::field::origin);
        if (origin == request.end()) {
            return;
        }
        if (const std::string* entry = allowingEntry(origin->value())) {
            response.set(http::field::access_control_allow_origin,
                         *entry == "*" ? "*" : std::string(origin->value()));
            response.set(http::field::access_control_allow_methods,
                         "GET, POST, PUT, PATCH, DELETE");
            response.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
        }
    }

    awaitable<bool> send(const Request& request, const Reply& reply) {
        // The answer uses the request's HTTP version and mirrors its keep-alive choice.
        Response response(reply.status, request.version());
        response.set(http::field::server, "kenvor-proxy");
        if (!reply.body.is_null()) {
            response.set(http::field::content_type, "application/json");
            // A newline ends each JSON body, and prepare_payload then sets Content-Length to
            // include it.
            response.body() = jsonText(reply.body) + "\n";
        }
        addCors(request, response);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        // The write deadline replaces the read deadline left on the stream.
        _stream.expires_after(kWriteTimeout);
        auto [ec, n] = co_await http::async_write(_stream, response, kAsTuple);
        // True only when the answer was written in full, which lets run() go on to the next
        // request.
        co_return !ec;
    }

    // Answers one request; false when the connection must end.
    awaitable<bool> handle(Request& request) {
        std::string_view target = request.target();
        auto questionMark = target.find('?');
        // The query is split off before any check, because authorized() may read the token from
        // it.
        std::string path(target.substr(0, questionMark));
        auto query =
            parseQuery(questionMark == std::string_view::npos ? std::string_view()
                                                              : target.substr(questionMark + 1));
        // The site check comes first, so even a preflight from a page that is not let in gets 403.
        if (!fromAllowedSite(request)) {
            Reply forbidden = message(http::status::forbidden, "Forbidden");
            co_return co_await send(request, forbidden);
        }
        // Preflight OPTIONS requests carry no credentials, so they get 204, with the CORS headers
        // from send(), before the secret check.
        if (request.method() == http::verb::options) {
            Reply empty{http::status::no_content, nullptr};
            co_return co_await send(request, empty);
        }
        if (!authorized(request, query)) {
            Reply unauthorized = message(http::status::unauthorized, "Unauthorized");
            co_return co_await send(request, unauthorized);
        }
        // A trailing slash is dropped, so "/proxies/" becomes "/proxies"; the root "/" stays.
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        http::verb method = request.method();
        // Any GET of /traffic streams, whether upgraded or not, and the connection always ends
        // afterwards.
        if (path == "/traffic" && method == http::verb::get) {
            co_await streamTraffic(request);
            co_return false;
        }
        // A plain GET of /connections is a snapshot answered by route(); only an upgrade streams.
        if (path == "/connections" && method == http::verb::get && websocket::is_upgrade(request)) {
            co_await streamConnections(request, query);
            co_return false;
        }
        Reply reply = co_await route(method, path, query, request.body());
        co_return co_await send(request, reply);
    }

    awaitable<Reply> route(http::verb method, const std::string& path,
                           const std::map<std::string, std::string>& query,
                           const std::string& body) {
        // Endpoints match by exact path and method, in order. Anything unmatched, including an
        // unhandled method on a known path, falls through to 404.
        OutboundManager& outbounds = *_runtime.outbounds;
        if (path == "/" && method == http::verb::get) {
            co_return Reply{http::status::ok, Json{{"hello", "clash"}}};
        }
        if (path == "/version" && method == http::verb::get) {
            co_return Reply{http::status::ok,
                            Json{{"version", "kenvor-proxy " + std::string(kVersion)},
                                 {"premium", true},
                                 {"meta", true}}};
        }
        if (path == "/proxies" && method == http::verb::get) {
            Json proxies = Json::object();
            proxies["GLOBAL"] = globalInfo(outbounds);
            for (const auto& outbound : outbounds.all()) {
                proxies[outbound->tag()] = proxyInfo(*outbound);
            }
            co_return Reply{http::status::ok, Json{{"proxies", proxies}}};
        }
        if (path.starts_with("/proxies/")) {
            // Cuts the 9 characters of "/proxies/". A "/delay" suffix of 6 characters then makes
            // the request a delay test, so "/proxies/Auto%20Select/delay" tests "Auto Select".
            std::string rest = path.substr(9);
            bool delay = rest.ends_with("/delay");
            if (delay) {
                rest.resize(rest.size() - 6);
            }
            std::string name = urlUnescape(rest);
            Outbound* outbound = outbounds.find(name);
            // A real outbound tagged GLOBAL takes precedence. Otherwise GLOBAL answers GET with
            // the synthesised group, refuses PUT, and runs delay tests against the default
            // outbound.
            if (name == "GLOBAL" && outbound == nullptr) {
                if (!delay && method == http::verb::get) {
                    co_return Reply{http::status::ok, globalInfo(outbounds)};
                }
                if (method == http::verb::put) {
                    co_return message(http::status::bad_request, "Must be a Selector");
                }
                outbound = &outbounds.defaultOutbound();
            }
            if (outbound == nullptr) {
                co_return message(http::status::not_found, "Resource not found");
            }
            if (delay && method == http::verb::get) {
                co_return co_await testDelay(*outbound, query);
            }
            if (!delay && method == http::verb::get) {
                co_return Reply{http::status::ok, proxyInfo(*outbound)};
            }
            // PUT chooses a selector's member; any other method on a proxy path leaves this block
            // and ends at 404.
            if (!delay && method == http::verb::put) {
                co_return select(*outbound, body);
            }
        }
        if (path == "/connections" && method == http::verb::get) {
            co_return Reply{http::status::ok, connectionsSnapshot(_runtime.tracker)};
        }
        if (path == "/connections" && method == http::verb::delete_) {
            _runtime.tracker.closeAll();
            co_return Reply{http::status::no_content, nullptr};
        }
        if (path.starts_with("/connections/") && method == http::verb::delete_) {
            // Cuts the 13 characters of "/connections/" and treats the rest as the id; an unknown
            // id still answers 204.
            _runtime.tracker.close(path.substr(13));
            co_return Reply{http::status::no_content, nullptr};
        }
        if (path == "/configs" && method == http::verb::get) {
            // Fixed values for clients that expect these keys; only mode and mode-list come from
            // the options.
            co_return Reply{http::status::ok, Json{{"port", 0},
                                                   {"socks-port", 0},
                                                   {"redir-port", 0},
                                                   {"tproxy-port", 0},
                                                   {"mixed-port", 0},
                                                   {"allow-lan", false},
                                                   {"bind-address", "*"},
                                                   {"mode", _server._options.defaultMode},
                                                   {"mode-list", {_server._options.defaultMode}},
                                                   {"log-level", "info"},
                                                   {"ipv6", false},
                                                   {"tun", nullptr}}};
        }
        if (path == "/configs" && (method == http::verb::patch || method == http::verb::put)) {
            // Configuration changes are accepted and ignored.
            co_return Reply{http::status::no_content, nullptr};
        }
        if (path == "/memory" && method == http::verb::get) {
            co_return Reply{http::status::ok, Json{{"inuse", residentBytes()}, {"oslimit", 0}}};
        }
        co_return message(http::status::not_found, "Resource not found");
    }

    // Expects {"name": member}. A body that is not JSON, not an object or without a string name
    // gets 400 before the outbound's type is looked at.
    Reply select(Outbound& outbound, const std::string& body) {
        Json request = Json::parse(body, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("name") ||
            !request["name"].is_string()) {
            return message(http::status::bad_request, "Body invalid");
        }
        // Only selectors can be switched; other groups and plain outbounds answer "Must be a
        // Selector".
        auto* selector = dynamic_cast<SelectorOutbound*>(&outbound);
        if (selector == nullptr) {
            return message(http::status::bad_request, "Must be a Selector");
        }
        if (!selector->select(request["name"].get<std::string>())) {
            return message(http::status::bad_request, "Selector update error: not found");
        }
        return {http::status::no_content, nullptr};
    }

    // Needs a non-empty url and a positive whole-number timeout in milliseconds. "timeout=5000"
    // works, while "5s", "0" or a missing timeout answer 400.
    awaitable<Reply> testDelay(Outbound& outbound,
                               const std::map<std::string, std::string>& query) {
        auto url = query.find("url");
        auto timeoutText = query.find("timeout");
        int timeout = 0;
        if (timeoutText != query.end()) {
            const std::string& text = timeoutText->second;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), timeout);
            if (ec != std::errc() || end != text.data() + text.size()) {
                timeout = 0;
            }
        }
        if (url == query.end() || url->second.empty() || timeout <= 0) {
            co_return message(http::status::bad_request, "Body invalid");
        }
        try {
            // A NetError carrying the timeout code maps to 504. Every other failure is logged at
            // debug level and answered 503.
            int delay = co_await urlTest(outbound, url->second, std::chrono::milliseconds(timeout));
            co_return Reply{http::status::ok, Json{{"delay", delay}}};
        } catch (const NetError& error) {
            if (error.code() == timeoutError()) {
                co_return message(http::status::gateway_timeout, "Timeout");
            }
            _runtime.log.debug("clash-api: delay test of " + outbound.tag() + ": " + error.what());
        } catch (const std::exception& error) {
            _runtime.log.debug("clash-api: delay test of " + outbound.tag() + ": " + error.what());
        }
        co_return message(http::status::service_unavailable, "An error occurred in the delay test");
    }

    // One line {"up", "down"} per second: chunked HTTP, or WebSocket messages.
    awaitable<void> streamTraffic(Request& request) {
        // Totals are sampled before the first line, so each line reports the bytes since the
        // previous one: upload totals of 1000 and then 1500 give "up":500. The first line covers
        // only the moment since the stream began.
        std::uint64_t lastUp = _runtime.tracker.uploadTotal();
        std::uint64_t lastDown = _runtime.tracker.downloadTotal();
        auto next = [&] {
            std::uint64_t up = _runtime.tracker.uploadTotal();
            std::uint64_t down = _runtime.tracker.downloadTotal();
            Json line = {{"up", up - lastUp}, {"down", down - lastDown}};
            lastUp = up;
            lastDown = down;
            return jsonText(line);
        };
        co_await streamLines(request, std::chrono::milliseconds(1000), next);
    }

    awaitable<void> streamConnections(Request& request,
                                      const std::map<std::string, std::string>& query) {
        // Stays 1000 ms unless the interval parameter parses. from_chars leaves the value
        // untouched on failure and takes a leading number from text like "250x". Anything below
        // 100 ms, such as 20, is raised to 100.
        int interval = 1000;
        if (auto it = query.find("interval"); it != query.end()) {
            std::from_chars(it->second.data(), it->second.data() + it->second.size(), interval);
        }
        co_await streamLines(request, std::chrono::milliseconds(std::max(interval, 100)),
                             [&] { return jsonText(connectionsSnapshot(_runtime.tracker)); });
    }

    // Sends next() every interval until a write fails or times out. A WebSocket upgrade gets one
    // text message per line; otherwise one chunked HTTP response carries newline-ended lines.
    template <typename Next>
    awaitable<void> streamLines(Request& request, std::chrono::milliseconds interval, Next next) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (websocket::is_upgrade(request)) {
            // The tcp_stream is moved into the WebSocket stream and _stream is left unusable, so
            // the connection must end after this branch.
            websocket::stream<beast::tcp_stream> socket(std::move(_stream));
            beast::get_lowest_layer(socket).expires_after(kWriteTimeout);
            // The upgrade is answered from the HTTP request already read.
            auto [acceptError] = co_await socket.async_accept(request, kAsTuple);
            if (acceptError) {
                co_return;
            }
            socket.text(true);
            // This loop leaves only through co_return, so the chunked code below serves plain HTTP
            // requests alone.
            while (true) {
                std::string line = next();
                beast::get_lowest_layer(socket).expires_after(kWriteTimeout);
                auto [ec, n] = co_await socket.async_write(asio::buffer(line), kAsTuple);
                if (ec) {
                    co_return;
                }
                timer.expires_after(interval);
                // A timer error is ignored, and the next write decides whether to go on.
                co_await timer.async_wait(kAsTuple);
            }
        }
        http::response<http::empty_body> response(http::status::ok, request.version());
        response.set(http::field::content_type, "application/json");
        response.chunked(true);
        // Only the header goes through the serializer; each line then goes out as its own chunk.
        http::response_serializer<http::empty_body> serializer(response);
        _stream.expires_after(kWriteTimeout);
        auto [headerError, written] =
            co_await http::async_write_header(_stream, serializer, kAsTuple);
        if (headerError) {
            co_return;
        }
        while (true) {
            std::string line = next() + "\n";
            _stream.expires_after(kWriteTimeout);
            auto [ec, n] =
                co_await asio::async_write(_stream, http::make_chunk(asio::buffer(line)), kAsTuple);
            if (ec) {
                co_return;
            }
            timer.expires_after(interval);
            co_await timer.async_wait(kAsTuple);
        }
    }

    ClashApiServer& _server;
    Runtime& _runtime;
    beast::tcp_stream _stream;
};

// The acceptor is bound to runtime.io, where accepted sockets and their coroutines run too.
ClashApiServer::ClashApiServer(Runtime& runtime, const ClashApiOptions& options)
    : _runtime(runtime), _options(options), _acceptor(runtime.io) {}

ClashApiServer::~ClashApiServer() = default;

void ClashApiServer::start() {
    auto listen = parseHostPort(_options.externalController);
    if (!listen) {
        throw std::runtime_error("clash-api: invalid external_controller: " +
                                 _options.externalController);
    }
    asio::ip::address address;
    std::string host = listen->host();
    if (listen->isDomain()) {
        if (host != "localhost") {
            throw std::runtime_error("clash-api: external_controller must name an IP address: " +
                                     _options.externalController);
        }
        address = asio::ip::address_v4::loopback();
    } else {
        address = listen->ip;
    }
    // With port 0 the system picks one, and the log reads the bound port back from local_endpoint.
    listenOn(_acceptor, tcp::endpoint(address, listen->port));
    _runtime.log.info("clash-api: restful api listening at " +
                      joinHostPort(address.to_string(), _acceptor.local_endpoint().port()));
    // Detached, so nothing waits for the loop; it ends when close() shuts the acceptor.
    asio::co_spawn(_runtime.io, acceptLoop(), asio::detached);
}

// Only the listener closes; connections already accepted keep running.
void ClashApiServer::close() {
    boost::system::error_code ignored;
    _acceptor.close(ignored);
}

awaitable<void> ClashApiServer::acceptLoop() {
    while (_acceptor.is_open()) {
        // Served on the main loop's one thread, like the listener.
        auto [ec, socket] = co_await _acceptor.async_accept(kAsTuple);
        // An accept error while the acceptor is still open is skipped, and accepting continues.
        if (ec) {
            if (!_acceptor.is_open()) {
                co_return;
            }
            continue;
        }
        // The lambda captures the shared_ptr, which keeps the Connection alive until its run()
        // finishes.
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        asio::co_spawn(
            _runtime.io, [connection]() -> awaitable<void> { co_await connection->run(); },
            asio::detached);
    }
}

}  // namespace kenvor::proxy
