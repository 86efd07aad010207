#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proxy/common/runtime.h"
#include "proxy/config/options.h"
#include "proxy/dns/dns_cache.h"
#include "proxy/dns/message.h"
#include "proxy/rules/metadata.h"
#include "proxy/rules/rule.h"

namespace kenvor::proxy {

class Outbound;

// One DNS server of the configuration: the system resolver ("local"), or a
// server spoken to over UDP or TCP.
class DnsServer {
public:
    DnsServer(Runtime& runtime, const DnsServerOptions& options);

    const std::string& tag() const { return _options.tag; }
    void link();
    // Sends one query and returns the answer message.
    awaitable<std::vector<std::uint8_t>> exchange(std::span<const std::uint8_t> query);
    // The addresses of one name and type (rcode in the result).
    awaitable<dns::Response> resolve(const dns::Question& question);

private:
    awaitable<std::vector<std::uint8_t>> exchangeUdp(std::span<const std::uint8_t> query);
    awaitable<std::vector<std::uint8_t>> exchangeTcp(std::span<const std::uint8_t> query);
    // UDP through the detour outbound (a node that relays datagrams).
    awaitable<std::vector<std::uint8_t>> exchangeThroughDetour(std::span<const std::uint8_t> query);
    awaitable<dns::Response> resolveLocal(const dns::Question& question);

    Runtime& _runtime;
    DnsServerOptions _options;
    Outbound* _detour = nullptr;
};

// The DNS of one instance: its servers, its rules that pick a server per
// query, a cache, and the lookups of outbounds that dial domain names.
class DnsRouter {
public:
    DnsRouter(Runtime& runtime, const DnsOptions& options);
    ~DnsRouter();

    // Builds the rules once the rule sets are declared; finds detours.
    void link(const RuleSetLookup& ruleSets);

    // The addresses of `domain`, preferred family first. `serverTag` picks a
    // server instead of the rules. Throws NetError("lookup <domain>: no such host").
    awaitable<std::vector<asio::ip::address>> lookup(const std::string& domain,
                                                     const std::string& serverTag = "");
    // Answers one DNS message (the hijack-dns action and the dns outbound).
    awaitable<std::vector<std::uint8_t>> exchange(std::span<const std::uint8_t> query,
                                                  const Metadata& metadata);

private:
    struct CompiledRule {
        RuleOptions options;
        std::unique_ptr<Rule> rule;
        DnsServer* server = nullptr;
    };
    // The rule that matches, or nullptr for the final server.
    const CompiledRule* match(const Metadata& metadata) const;
    DnsServer& serverFor(const CompiledRule* rule) const;
    awaitable<dns::Response> resolveCached(DnsServer& server, const dns::Question& question);

    Runtime& _runtime;
    DnsOptions _options;
    std::vector<std::unique_ptr<DnsServer>> _servers;
    std::unique_ptr<DnsServer> _system;  // when no server is configured
    DnsServer* _final = nullptr;
    std::vector<CompiledRule> _rules;

    DnsCache _cache;
};

}  // namespace kenvor::proxy
