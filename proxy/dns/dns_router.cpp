/*
 * Resolves names through the configured DNS servers. A DnsServer answers one wire-format query
 * from the system resolver, over UDP, over TCP, or through a detour outbound, and each network
 * exchange is bounded by a five-second timeout. DnsRouter owns the servers and picks one per query
 * using the rules compiled in link(), which must run first so that detours and rule servers are
 * set. It caches NoError answers by server tag, name and type. lookup() asks for each address
 * family in the order the strategy sets and merges the results; exchange() answers raw DNS
 * messages and honours reject and predefined rules.
 */
#include "proxy/dns/dns_router.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "proxy/common/errors.h"
#include "proxy/common/timeout.h"
#include "proxy/outbound/outbound.h"

namespace kenvor::proxy {

namespace {

constexpr std::chrono::milliseconds kQueryTimeout{5000};
constexpr std::uint32_t kLocalTtl = 60;

// Drawn from OpenSSL's generator for each query; answers() later compares replies against these
// two bytes.
std::uint16_t randomId() {
    std::uint16_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    return id;
}

// Lower-cases byte by byte and drops one trailing dot, so "Example.COM." and "example.com" share
// cache keys and rule matches. Only one dot is removed: "a.." becomes "a.".
std::string normalizeName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

// Whether `answer` (of `size` bytes) answers `query`: the same id.
bool answers(std::span<const std::uint8_t> answer, std::size_t size,
             std::span<const std::uint8_t> query) {
    // Compares only the first two bytes, which hold the message id in both query and answer. A
    // datagram shorter than two bytes never matches and is skipped.
    return size >= 2 && answer[0] == query[0] && answer[1] == query[1];
}

std::string describeServer(const DnsServerOptions& options) {
    // A udp server tagged "main" is described as "dns/udp[main]".
    return "dns/" + options.type + "[" + options.tag + "]";
}

}  // namespace

DnsServer::DnsServer(Runtime& runtime, const DnsServerOptions& options)
    : _runtime(runtime), _options(options) {
    // The parse result only matters for type udp, which throws on a host name. Other non-local
    // types may keep a host name, because they reach the server through Destination::fromHost.
    if (_options.type != "local") {
        boost::system::error_code ec;
        asio::ip::make_address(_options.server, ec);
        if (ec && _options.type == "udp") {
            throw std::runtime_error(describeServer(_options) +
                                     ": server must be an IP address: " + _options.server);
        }
    }
}

void DnsServer::link() {
    // With no detour named or no outbound registry, _detour stays null and queries go out
    // directly.
    if (!_options.detour.empty() && _runtime.outbounds != nullptr) {
        _detour = &_runtime.outbounds->require(_options.detour, describeServer(_options));
    }
}

awaitable<std::vector<std::uint8_t>> DnsServer::exchange(std::span<const std::uint8_t> query) {
    // Local servers parse the query and answer it from the system resolver. An unparsable query
    // gets a ServerFailure reply that echoes whatever id its bytes hold.
    if (_options.type == "local") {
        auto parsed = dns::parseQuery(query);
        if (!parsed) {
            co_return dns::buildResponse(query, dns::kRcodeServerFailure, {}, 0);
        }
        dns::Response response = co_await resolveLocal(parsed->second);
        co_return dns::buildResponse(query, response.rcode, response.addresses, response.ttl);
    }
    // A detour that carries no datagrams gets the query over TCP, which
    // every name server answers too.
    if (_options.type == "tcp" || (_detour != nullptr && !_detour->udp())) {
        co_return co_await withTimeout(exchangeTcp(query), kQueryTimeout);
    }
    // Here the detour relays datagrams, so the query goes to it over UDP.
    if (_detour != nullptr) {
        co_return co_await withTimeout(exchangeThroughDetour(query), kQueryTimeout);
    }
    co_return co_await withTimeout(exchangeUdp(query), kQueryTimeout);
}

awaitable<std::vector<std::uint8_t>> DnsServer::exchangeUdp(std::span<const std::uint8_t> query) {
    // The constructor rejects non-literal addresses for type udp, so for those servers
    // make_address cannot fail here.
    asio::ip::udp::endpoint server(asio::ip::make_address(_options.server), _options.serverPort);
    asio::ip::udp::socket socket(co_await asio::this_coro::executor, server.protocol());
    std::string op = "dial udp " + joinHostPort(_options.server, _options.serverPort);
    // Marked like every socket of the core, so that a captured host's policy
    // routing sends the query out instead of back into the adapter.
    applySocketMarks(socket.native_handle(), SocketMarks{}, _runtime.defaultMark,
                     [&op] { return op; });
    auto [sendError, sent] =
        co_await socket.async_send_to(asio::buffer(query.data(), query.size()), server, kAsTuple);
    throwIf(sendError, op);
    // A 65535-byte buffer holds any UDP payload, so a reply is never cut short by it; the buffer
    // is trimmed to n once a reply is accepted.
    std::vector<std::uint8_t> answer(65535);
    while (true) {
        asio::ip::udp::endpoint from;
        // The loop ends only on a matching reply or an error; otherwise the caller's timeout ends
        // it.
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(answer), from, kAsTuple);
        throwIf(ec, "read udp " + joinHostPort(_options.server, _options.serverPort));
        // Answers from elsewhere or for another id are not ours.
        if (from == server && answers(answer, n, query)) {
            answer.resize(n);
            co_return answer;
        }
    }
}

awaitable<std::vector<std::uint8_t>> DnsServer::exchangeThroughDetour(
    std::span<const std::uint8_t> query) {
    Destination server = Destination::fromHost(_options.server, _options.serverPort);
    std::vector<std::string> chain;
    std::unique_ptr<PacketConn> flow = co_await _detour->listenPacket(server, chain);
    co_await flow->sendTo(query, server);
    std::vector<std::uint8_t> answer(65535);
    while (true) {
        Destination from;
        std::size_t n = co_await flow->receiveFrom(answer, from);
        // Replies are matched by id alone, and the flow is closed before the answer is returned.
        if (answers(answer, n, query)) {
            flow->close();
            answer.resize(n);
            co_return answer;
        }
    }
}

awaitable<std::vector<std::uint8_t>> DnsServer::exchangeTcp(std::span<const std::uint8_t> query) {
    Destination server = Destination::fromHost(_options.server, _options.serverPort);
    std::unique_ptr<Stream> stream;
    if (_detour != nullptr) {
        std::vector<std::string> chain;
        stream = co_await _detour->dial(server, chain);
    } else {
        // Named: g++ 12 destroys defaulted arguments of a co_awaited call twice.
        const std::string anyResolver;
        const SocketMarks unmarked;
        stream = co_await dialDirect(_runtime, server, kQueryTimeout, anyResolver, unmarked);
    }
    std::vector<std::uint8_t> framed;
    framed.reserve(query.size() + 2);
    // TCP DNS prefixes each message with its length in two big-endian bytes; a 300-byte query gets
    // 0x01 0x2C.
    framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(query.size() & 0xFF));
    framed.insert(framed.end(), query.begin(), query.end());
    co_await stream->write(framed);
    std::uint8_t length[2];
    co_await readFull(*stream, length);
    // The reply's own two-byte prefix sets how much to read; 0x00 0x40 reads 64 bytes.
    std::vector<std::uint8_t> answer(static_cast<std::size_t>(length[0] << 8 | length[1]));
    co_await readFull(*stream, answer);
    stream->close();
    co_return answer;
}

awaitable<dns::Response> DnsServer::resolveLocal(const dns::Question& question) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(
        question.type == dns::kTypeAAAA ? tcp::v6() : tcp::v4(), question.name, "", kAsTuple);
    dns::Response response;
    response.ttl = kLocalTtl;
    // Both not-found outcomes become a NameError answer instead of an exception, so lookup() ends
    // up with "no such host" rather than a failure text.
    if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
        response.rcode = dns::kRcodeNameError;
        co_return response;
    }
    throwIf(ec, "lookup " + question.name);
    // Duplicate addresses among the results are dropped, and first-seen order is kept.
    for (const auto& entry : results) {
        asio::ip::address address = entry.endpoint().address();
        if (std::find(response.addresses.begin(), response.addresses.end(), address) ==
            response.addresses.end()) {
            response.addresses.push_back(address);
        }
    }
    co_return response;
}

awaitable<dns::Response> DnsServer::resolve(const dns::Question& question) {
    if (_options.type == "local") {
        co_return co_await resolveLocal(question);
    }
    // Non-local servers get a fresh query with a random id, and the reply is decoded;
    // parseResponse throws on a malformed reply.
    std::vector<std::uint8_t> answer = co_await exchange(dns::buildQuery(randomId(), question));
    co_return dns::parseResponse(answer);
}

DnsRouter::DnsRouter(Runtime& runtime, const DnsOptions& options)
    : _runtime(runtime), _options(options) {
    // Tags must be unique because rules, finalTag and lookup() all find servers by tag. Each new
    // server is checked against those already added.
    for (const auto& server : options.servers) {
        for (const auto& existing : _servers) {
            if (existing->tag() == server.tag) {
                throw std::runtime_error("duplicate DNS server tag: " + server.tag);
            }
        }
        _servers.push_back(std::make_unique<DnsServer>(runtime, server));
    }
    // With no configured server, a private system-resolver server becomes final. It is kept out of
    // _servers, so no rule or serverTag can name it.
    if (_servers.empty()) {
        DnsServerOptions local;
        local.type = "local";
        local.tag = "local";
        _system = std::make_unique<DnsServer>(runtime, local);
        _final = _system.get();
        return;
    }
    // Without a finalTag, the first configured server is final.
    _final = _servers.front().get();
    if (!options.finalTag.empty()) {
        _final = nullptr;
        for (const auto& server : _servers) {
            if (server->tag() == options.finalTag) {
                _final = server.get();
            }
        }
        if (_final == nullptr) {
            throw std::runtime_error("dns: final server not found: " + options.finalTag);
        }
    }
}

DnsRouter::~DnsRouter() = default;

void DnsRouter::link(const RuleSetLookup& ruleSets) {
    for (const auto& server : _servers) {
        server->link();
    }
    // Each rule is compiled once in configuration order. Only route rules need a server, and it
    // must be one of the configured tags.
    for (const auto& options : _options.rules) {
        CompiledRule compiled;
        compiled.options = options;
        compiled.rule = Rule::fromJson(options.match, options.path, RuleScope::route);
        compiled.rule->resolveRuleSets(ruleSets);
        if (options.action == RuleAction::route) {
            for (const auto& server : _servers) {
                if (server->tag() == options.server) {
                    compiled.server = server.get();
                }
            }
            if (compiled.server == nullptr) {
                throw std::runtime_error(options.path +
                                         ": DNS server not found: " + options.server);
            }
        }
        _rules.push_back(std::move(compiled));
    }
}

const DnsRouter::CompiledRule* DnsRouter::match(const Metadata& metadata) const {
    for (const auto& rule : _rules) {
        // routeOptions rules never stop the scan; the first other rule that matches wins.
        if (rule.options.action == RuleAction::routeOptions) {
            continue;
        }
        if (rule.rule->match(metadata)) {
            return &rule;
        }
    }
    return nullptr;
}

DnsServer& DnsRouter::serverFor(const CompiledRule* rule) const {
    // A non-route rule and no match both fall back to the final server.
    return rule != nullptr && rule->server != nullptr ? *rule->server : *_final;
}

awaitable<dns::Response> DnsRouter::resolveCached(DnsServer& server,
                                                  const dns::Question& question) {
    // The server tag is part of the key, so one name answered by two servers is cached twice. Tag
    // "main", name "example.com" and type A give the key {"main|example.com", 1}.
    DnsCache::Key key{server.tag() + "|" + question.name, question.type};
    auto now = DnsCache::Clock::now();
    if (!_options.disableCache) {
        if (auto cached = _cache.find(key, now)) {
            co_return *cached;
        }
    }
    dns::Response response = co_await server.resolve(question);
    // Only NoError answers are cached, so NameError and failures are asked again each time.
    if (!_options.disableCache && response.rcode == dns::kRcodeNoError) {
        // A zero TTL is raised to one second so the entry is not already expired when inserted. A
        // TTL of 300 expires 300 s after now, which was taken before the query was sent.
        auto expires = now + std::chrono::seconds(std::max<std::uint32_t>(response.ttl, 1));
        _cache.insert(key, response, expires, now);
    }
    co_return response;
}

awaitable<std::vector<asio::ip::address>> DnsRouter::lookup(const std::string& domain,
                                                            const std::string& serverTag) {
    std::string name = normalizeName(domain);
    // The default strategy asks for A then AAAA, and this order becomes the order of addresses in
    // the result.
    std::vector<std::uint16_t> types = {dns::kTypeA, dns::kTypeAAAA};
    if (_options.strategy == "ipv4_only") {
        types = {dns::kTypeA};
    } else if (_options.strategy == "ipv6_only") {
        types = {dns::kTypeAAAA};
    } else if (_options.strategy == "prefer_ipv6") {
        types = {dns::kTypeAAAA, dns::kTypeA};
    }
    DnsServer* fixed = nullptr;
    // A named server bypasses the rules entirely, including reject rules.
    if (!serverTag.empty()) {
        for (const auto& server : _servers) {
            if (server->tag() == serverTag) {
                fixed = server.get();
            }
        }
        if (fixed == nullptr) {
            throw NetError("lookup " + name + ": DNS server not found: " + serverTag,
                           asio::error::host_not_found);
        }
    }
    std::vector<asio::ip::address> addresses;
    std::string failure;
    for (std::uint16_t type : types) {
        DnsServer* server = fixed;
        if (server == nullptr) {
            Metadata metadata;
            metadata.domain = name;
            metadata.queryType = type;
            const CompiledRule* rule = match(metadata);
            // Reject and predefined rules give lookups no addresses; that type is skipped rather
            // than failed.
            if (rule != nullptr && rule->options.action != RuleAction::route) {
                failure = "rejected";  // reject and predefined answer without addresses
                continue;
            }
            server = &serverFor(rule);
        }
        // A failing type is logged and skipped so the other family can still supply addresses.
        // Only the last failure's text is kept.
        try {
            dns::Question question{name, type};
            dns::Response response = co_await resolveCached(*server, question);
            addresses.insert(addresses.end(), response.addresses.begin(), response.addresses.end());
        } catch (const std::exception& error) {
            failure = error.what();
            _runtime.log.debug("dns: lookup " + name + " failed: " + failure);
        }
    }
    // A reject or an empty answer reads as "no such host"; an error text is reported only when no
    // type gave any address.
    if (addresses.empty()) {
        if (failure.empty() || failure == "rejected") {
            throw NetError("lookup " + name + ": no such host", asio::error::host_not_found);
        }
        throw NetError("lookup " + name + ": " + failure, asio::error::host_not_found);
    }
    co_return addresses;
}

awaitable<std::vector<std::uint8_t>> DnsRouter::exchange(std::span<const std::uint8_t> query,
                                                         const Metadata& metadata) {
    // A malformed message gets ServerFailure without the rules being consulted.
    auto parsed = dns::parseQuery(query);
    if (!parsed) {
        co_return dns::buildResponse(query, dns::kRcodeServerFailure, {}, 0);
    }
    // The caller's metadata is copied so the domain and type can be set from the question without
    // changing the caller's copy.
    Metadata queryMetadata = metadata;
    queryMetadata.domain = normalizeName(parsed->second.name);
    queryMetadata.queryType = parsed->second.type;
    const CompiledRule* rule = match(queryMetadata);
    if (rule != nullptr && rule->options.action == RuleAction::reject) {
        // Reject answers with Refused, and predefined answers with NoError and no records.
        co_return dns::buildResponse(query, dns::kRcodeRefused, {}, 0);
    }
    if (rule != nullptr && rule->options.action == RuleAction::predefined) {
        co_return dns::buildResponse(query, dns::kRcodeNoError, {}, 0);
    }
    _runtime.log.debug("dns: exchange " + queryMetadata.domain);
    // A local final server answers through the parse-and-resolve path in DnsServer::exchange.
    co_return co_await serverFor(rule).exchange(query);
}

}  // namespace kenvor::proxy
