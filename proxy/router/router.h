#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/common/runtime.h"
#include "proxy/config/options.h"
#include "proxy/inbound/session.h"
#include "proxy/rules/rule.h"
#include "proxy/ruleset/rule_set.h"

namespace kenvor::proxy {

class Outbound;

// Decides where each connection goes: the route rules in order with their
// actions, then the final outbound; carries the connection there and relays.
// Also holds the declared rule sets, which route and DNS rules share.
class Router {
public:
    Router(Runtime& runtime, const RouteOptions& options);
    ~Router();

    // Once every outbound exists: builds the rules and finds their outbounds.
    void link();
    // Finds a declared rule set by tag (for route and DNS rules).
    RuleSetLookup ruleSetLookup() const;
    // Loads inline and local sets, and remote ones from the cache file or by
    // downloading them. Throws std::runtime_error naming the set that failed.
    awaitable<void> loadRuleSets();
    // Starts the periodic updates of remote rule sets.
    void startUpdates();

    awaitable<void> routeTcp(InboundSession session);

private:
    struct CompiledRule {
        RuleOptions options;
        std::unique_ptr<Rule> rule;
        Outbound* outbound = nullptr;
    };
    struct DeclaredRuleSet {
        RuleSetOptions options;
        std::shared_ptr<RuleSetSlot> slot;
        Outbound* downloadDetour = nullptr;
    };

    // What the rules decide for one connection.
    struct Decision {
        RuleAction action = RuleAction::route;  // route, reject or hijack-dns
        Outbound* outbound = nullptr;           // route
        RejectMethod rejectMethod = RejectMethod::reset;
        std::string ruleText = "final";  // for the log and the control API
    };
    class ConnectReply;

    // Runs the rules in order: a sniff rule reads the client's first bytes
    // into `session` and what they show into `metadata`; the first route,
    // reject or hijack-dns rule that matches decides, else the final outbound.
    awaitable<Decision> decide(InboundSession& session, Metadata& metadata, const std::string& name,
                               ConnectReply& reply);
    // Dials the decided outbound, lists the connection in the tracker and
    // relays until both directions end.
    awaitable<void> carry(InboundSession& session, const Metadata& metadata,
                          const Decision& decision, const std::string& name, ConnectReply& reply);
    awaitable<void> updateLoop(DeclaredRuleSet& set);
    awaitable<std::shared_ptr<const RuleSet>> download(const DeclaredRuleSet& set);
    awaitable<void> serveDns(InboundSession& session, const Metadata& metadata);

    Runtime& _runtime;
    RouteOptions _options;
    std::vector<CompiledRule> _rules;
    std::vector<DeclaredRuleSet> _ruleSets;
    Outbound* _final = nullptr;
};

// Copies both ways between the two streams until both directions end or one
// fails, counting the client's bytes as upload and the remote's as download.
awaitable<void> relay(Stream& client, Stream& remote, TrackedConnection& connection,
                      ConnectionTracker& tracker);

}  // namespace kenvor::proxy
