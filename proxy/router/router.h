#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/common/packet.h"
#include "proxy/common/runtime.h"
#include "proxy/config/options.h"
#include "proxy/inbound/session.h"
#include "proxy/router/sniff.h"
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

    // Routes one TCP connection and relays it until both directions end. A
    // SOCKS5 UDP association (`session.packets`) is relayed as routeUdp
    // does until its TCP connection ends; at most kMaxAssociations at once.
    awaitable<void> routeTcp(InboundSession session);

    // Routes one UDP flow and carries it until it ends. The rules decide on
    // the destination of the client's first datagram with network "udp",
    // exactly as for TCP (a sniff rule looks at that datagram); reject drops
    // the flow, hijack-dns (or a dns outbound) answers each datagram with the
    // instance's DNS, route opens the outbound's listenPacket. The flow ends
    // when nothing passed either way for the session's idle timeout, when
    // either side fails or is closed, or from the control API; the client is
    // closed then. Runs on the caller's executor.
    awaitable<void> routeUdp(PacketSession session);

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
    // What a sniff rule's sniffers find in the client's first bytes.
    using Sniffer = std::function<awaitable<SniffResult>(const RuleOptions&)>;

    // Runs the rules in order: the first sniff rule that matches asks
    // `sniffer` and puts what it found into `metadata`; the first route,
    // reject or hijack-dns rule that matches decides, else the final outbound.
    awaitable<Decision> decide(Metadata& metadata, const std::string& name, const Sniffer& sniffer);
    // Dials the decided outbound, lists the connection in the tracker and
    // relays until both directions end.
    awaitable<void> carry(InboundSession& session, const Metadata& metadata,
                          const Decision& decision, const std::string& name, ConnectReply& reply);
    awaitable<void> updateLoop(DeclaredRuleSet& set);
    awaitable<std::shared_ptr<const RuleSet>> download(const DeclaredRuleSet& set);
    // Keeps a rule set's content for the next start; a cache that cannot be
    // written is logged and costs only that copy.
    void cacheRuleSet(const std::string& tag, std::string content);
    awaitable<void> serveDns(InboundSession& session, const Metadata& metadata);
    awaitable<void> relayAssociation(InboundSession session);
    // UDP: relays datagrams between the client and the decided outbound.
    awaitable<void> carryPackets(PacketSession& session, const Metadata& metadata,
                                 const Decision& decision, const std::string& name,
                                 std::span<const std::uint8_t> first,
                                 const Destination& firstDestination);
    // UDP hijack-dns: answers every datagram, `first` included, as a query.
    awaitable<void> serveDnsPackets(PacketSession& session, const Metadata& metadata,
                                    std::span<const std::uint8_t> first,
                                    const Destination& firstDestination);

    Runtime& _runtime;
    RouteOptions _options;
    std::vector<CompiledRule> _rules;
    std::vector<DeclaredRuleSet> _ruleSets;
    Outbound* _final = nullptr;
    std::atomic<std::size_t> _associations{0};
};

// Copies both ways between the two streams until both directions end, one
// fails or nothing passed either way for `idleTimeout`, counting the client's
// bytes as upload and the remote's as download. A failure (such as a reset)
// resets both streams at once and is thrown.
awaitable<void> relay(Stream& client, Stream& remote, TrackedConnection& connection,
                      ConnectionTracker& tracker, std::chrono::milliseconds idleTimeout);

}  // namespace kenvor::proxy
