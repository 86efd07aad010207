/*
 * Routes each inbound connection or UDP association to an outbound, answers DNS itself, or rejects
 * it, according to the configured rules, and relays the traffic while the connection tracker
 * counts it. The constructor declares the rule sets with empty slots. `link` then compiles the
 * rules and picks each remote set's download outbound, and it must run before `loadRuleSets`,
 * since `download` uses that outbound. `startUpdates` re-downloads remote sets in the background.
 * For TCP, `routeTcp` runs `decide` (which may sniff the client's first bytes) and then `carry`
 * dials and relays. A UDP associate goes through `relayAssociation` and `routeUdp` to
 * `serveDnsPackets` or `carryPackets`.
 */
#include "proxy/router/router.h"

#include <memory>

#include "proxy/cache/cache_file.h"
#include "proxy/common/deadline.h"
#include "proxy/common/errors.h"
#include "proxy/common/timeout.h"
#include "proxy/dns/dns_router.h"
#include "proxy/outbound/outbound.h"
#include "proxy/outbound/url_test.h"
#include "proxy/router/sniff.h"

namespace kenvor::proxy {

namespace {

// What a relay reads at a time; one that keeps filling it (a download) gets
// the larger size, so that each system call moves more.
constexpr std::size_t kRelayBuffer = 64 * 1024;
constexpr std::size_t kBulkRelayBuffer = 256 * 1024;
// Limit for each rule-set download, covering both the initial load and the periodic updates.
constexpr std::chrono::milliseconds kDownloadTimeout{60'000};
// How long `carry` waits for a client's first bytes before dialing an outbound that sends its
// request with its first write.
constexpr std::chrono::milliseconds kFirstBytesWait{50};
// Named, not braced in place: g++ 12 destroys braced temporaries inside
// co_await expressions twice.
const ConnectResult kConnected{};
// Reply sent to the inbound for a reject rule whose method is not drop, just before the client is
// reset.
const ConnectResult kRejected{ConnectResult::Kind::rejected, {}};
// Reply given when `kMaxAssociations` associations are already open; it carries a too-many-files
// error code.
const ConnectResult kTooManyAssociations{ConnectResult::Kind::failed,
                                         make_error_code(errc::too_many_files_open)};
// Each association holds a TCP connection and two UDP sockets.
constexpr std::size_t kMaxAssociations = 512;

using Clock = std::chrono::steady_clock;

awaitable<void> copy(Stream& from, Stream& to, TrackedConnection& connection,
                     ConnectionTracker& tracker, bool upload, Clock::time_point& lastActive) {
    // Not zero-filled: every byte is read into before it is sent.
    std::size_t size = kRelayBuffer;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    while (true) {
        std::size_t n = co_await from.readSome(std::span(buffer.get(), size));
        // `lastActive` is shared by both directions and the idle deadline, so traffic either way
        // keeps the connection alive.
        lastActive = Clock::now();
        if (n == 0) {
            // End of stream is passed on as a half-close, so the opposite direction can keep
            // running until it ends too.
            co_await to.shutdownWrite();
            co_return;
        }
        co_await to.write(std::span(buffer.get(), n));
        lastActive = Clock::now();
        if (upload) {
            tracker.addUpload(connection, n);
        } else {
            tracker.addDownload(connection, n);
        }
        // A read that fills the buffer switches it once, from 64 KiB to 256 KiB; the buffer never
        // shrinks back for the rest of the copy.
        if (n == size && size < kBulkRelayBuffer) {
            size = kBulkRelayBuffer;
            buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        }
    }
}

template <typename Endpoint>
Metadata metadataOf(const std::string& network, const std::string& inboundType,
                    const std::string& inboundTag, const Endpoint& source,
                    const Destination& destination) {
    Metadata metadata;
    metadata.inboundTag = inboundTag;
    metadata.inboundType = inboundType;
    metadata.network = network;
    metadata.domain = destination.domain;
    // A domain destination has no IP yet, so only `domain` is set for it.
    if (!destination.isDomain()) {
        metadata.destinationIp = destination.ip;
    }
    metadata.destinationPort = destination.port;
    metadata.sourceIp = source.address();
    metadata.sourcePort = source.port();
    return metadata;
}

// "router: mixed/in 127.0.0.1:5555 -> example.com:443" for log lines.
template <typename Endpoint>
std::string logName(const std::string& inboundType, const std::string& inboundTag,
                    const Endpoint& source, const Destination& destination) {
    return "router: " + inboundType + "/" + inboundTag + " " +
           joinHostPort(addressText(source.address()), source.port()) + " -> " + destination.text();
}

// Reads the client's first bytes until the sniffers of `options` recognize
// them or rule them out, the client stops sending, or the sniff times out.
awaitable<SniffResult> sniffClient(InboundSession& session, const RuleOptions& options) {
    // One timer for the whole sniff, so `sniffTimeout` bounds all the reads together, not each
    // read.
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.sniffTimeout);
    std::vector<std::uint8_t> buffer(16 * 1024);
    // Bytes the inbound has already read are tried first and may decide the result without any
    // read.
    SniffResult found = sniff(session.initial, options.sniffers);
    while (found.state == SniffResult::State::needMore) {
        auto result =
            co_await (session.client->readSome(buffer) || deadline.async_wait(use_awaitable));
        // Index 1 means the timer won the race, and 0 bytes means the client closed; either ends
        // the loop with the result still needMore.
        if (result.index() == 1 || std::get<0>(result) == 0) {
            break;
        }
        // Sniffed bytes stay in `session.initial`, so `carry` can later send them to the server.
        session.initial.insert(session.initial.end(), buffer.begin(),
                               buffer.begin() + static_cast<std::ptrdiff_t>(std::get<0>(result)));
        found = sniff(session.initial, options.sniffers);
    }
    co_return found;
}

// The connection as the control API lists it.
std::shared_ptr<TrackedConnection> trackedConnectionOf(const Metadata& metadata,
                                                       const std::string& ruleText) {
    auto connection = std::make_shared<TrackedConnection>();
    connection->id = newUuid();
    connection->network = metadata.network;
    connection->inboundType = metadata.inboundType;
    connection->inboundTag = metadata.inboundTag;
    // Addresses that are not known become empty strings.
    connection->sourceIp = metadata.sourceIp ? addressText(*metadata.sourceIp) : "";
    connection->sourcePort = metadata.sourcePort;
    connection->destinationIp = metadata.destinationIp ? addressText(*metadata.destinationIp) : "";
    connection->destinationPort = metadata.destinationPort;
    connection->host = metadata.domain;
    connection->rule = ruleText;
    return connection;
}

// Closing from the control API runs on the connection's loop; `alive` tells
// it whether both sides (streams or packet conns) still exist.
template <typename Side>
void closeFromApi(TrackedConnection& connection, const asio::any_io_executor& executor,
                  const std::shared_ptr<bool>& alive, Side* client, Side* server) {
    // The closure holds raw pointers, so it checks `alive`, which `carry` and `carryPackets` clear
    // before their sides are destroyed. Posting runs the close on the connection's executor, not
    // the caller's.
    connection.close = [executor, alive, client, server] {
        asio::post(executor, [alive, client, server] {
            if (*alive) {
                client->close();
                server->close();
            }
        });
    };
}

// Returns once nothing passed for `limit` since `lastActive`, which the
// relays of the same flow move on.
awaitable<void> idleWatch(std::chrono::milliseconds limit, const Clock::time_point& lastActive) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // `lastActive` may move while the timer sleeps, so the timer is re-armed until a full `limit`
    // has passed with no activity. E.g. with a 60 s limit and traffic at 30 s, the first wake at
    // 60 s re-arms to 90 s.
    while (lastActive + limit > Clock::now()) {
        timer.expires_at(lastActive + limit);
        co_await timer.async_wait(use_awaitable);
    }
}

// Returns when the client closes the connection (or it fails); what the
// client sends on it means nothing.
awaitable<void> waitForClose(Stream& client) {
    std::uint8_t discard[512];
    // A failure counts as a close, so racing this against other work ends that work without
    // raising an error.
    try {
        while (co_await client.readSome(discard) > 0) {
        }
    } catch (const std::exception&) {
    }
}

// Copies datagrams from one side of a flow to the other until receiving
// fails (that side ended or was closed). A datagram that cannot be sent (an
// unknown name, an unreachable network) is dropped, as the network would.
awaitable<void> copyPackets(PacketConn& from, PacketConn& to, TrackedConnection& connection,
                            ConnectionTracker& tracker, bool upload, Clock::time_point& lastActive,
                            Logger& log, const std::string& name) {
    while (true) {
        co_await from.waitReadable();
        // Held only while a datagram passes, so that an idle flow keeps no
        // buffer; not zero-filled: every byte is received into before it is sent.
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagram);
        std::span<std::uint8_t> space(buffer.get(), kMaxDatagram);
        Destination address;
        // A receive failure propagates out of the loop and ends the copy, which is how a flow
        // ends.
        std::size_t n = co_await from.receiveFrom(space, address);
        lastActive = Clock::now();
        try {
            co_await to.sendTo(space.first(n), address);
        } catch (const std::exception& error) {
            log.debug(name + ": datagram dropped: " + error.what());
            // A dropped datagram is not counted in the tracker.
            continue;
        }
        if (upload) {
            tracker.addUpload(connection, n);
        } else {
            tracker.addDownload(connection, n);
        }
    }
}

}  // namespace

awaitable<void> relay(Stream& client, Stream& remote, TrackedConnection& connection,
                      ConnectionTracker& tracker, std::chrono::milliseconds idleTimeout) {
    // Shared by both copies and the idle deadline; both copies update it after every read and
    // write.
    Clock::time_point lastActive = Clock::now();
    // Beside the copies rather than racing them: closing the streams ends both
    // copies, and a read costs nothing more than noting the time.
    Deadline idle(co_await asio::this_coro::executor, lastActive + idleTimeout,
                  [&idle, &lastActive, idleTimeout, &client, &remote] {
                      // The deadline is moved instead of being re-armed on each transfer. When it
                      // fires after activity it moves to the new limit, and it closes both streams
                      // only when a full idle timeout has passed.
                      if (lastActive + idleTimeout > Clock::now()) {
                          idle.moveTo(lastActive + idleTimeout);
                          return;
                      }
                      client.close();
                      remote.close();
                  });
    // The peer of a side that failed must not wait on a connection that is
    // gone: both get the reset, which also ends the other copy. The first
    // failure is the one reported.
    std::exception_ptr failure;
    // Resetting both sides makes the other copy's pending read or write fail as well, so neither
    // copy outlives the first failure.
    auto fail = [&failure, &client, &remote](std::exception_ptr error) {
        if (!failure) {
            failure = error;
        }
        client.reset();
        remote.reset();
    };
    // The upload beside, the download here: one coroutine spawned instead of
    // two and a group to join them. The upload's end is signalled by
    // cancelling `uploadEnded`; this frame outlives it.
    auto executor = co_await asio::this_coro::executor;
    // A timer set to the maximum time serves as an event: it completes only when it is cancelled.
    asio::steady_timer uploadEnded(executor, asio::steady_timer::time_point::max());
    bool uploading = true;
    // The completion handler clears `uploading` before it cancels. A cancel that comes before
    // anyone waits is lost, so the flag is what the loop below checks.
    asio::co_spawn(executor, copy(client, remote, connection, tracker, true, lastActive),
                   [&](std::exception_ptr error) {
                       uploading = false;
                       if (error) {
                           fail(error);
                       }
                       uploadEnded.cancel();
                   });
    try {
        // The download runs in this frame. At remote end of stream it half-closes the client and
        // returns, and the upload may still be running.
        co_await copy(remote, client, connection, tracker, false, lastActive);
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
    while (uploading) {
        // `kAsTuple` makes the cancellation return an error code instead of throwing.
        co_await uploadEnded.async_wait(kAsTuple);
    }
    // Rethrown only after both copies have finished, because they both reference this frame's
    // locals.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Router::Router(Runtime& runtime, const RouteOptions& options)
    : _runtime(runtime), _options(options) {
    // Each tag is checked against the sets declared before it, so a duplicate makes the
    // constructor throw. Each set starts with an empty slot, and its download outbound is chosen
    // later in `link`.
    for (const auto& set : options.ruleSets) {
        for (const auto& existing : _ruleSets) {
            if (existing.options.tag == set.tag) {
                throw std::runtime_error(set.jsonPath + ": duplicate rule-set tag: " + set.tag);
            }
        }
        _ruleSets.push_back({set, std::make_shared<RuleSetSlot>(), nullptr});
    }
}

Router::~Router() = default;

RuleSetLookup Router::ruleSetLookup() const {
    // Returns the slot and not its content, so rules linked now see rule sets that `loadRuleSets`
    // fills later or updates replace.
    return [this](std::string_view tag) -> std::shared_ptr<const RuleSetSlot> {
        for (const auto& set : _ruleSets) {
            if (set.options.tag == tag) {
                return set.slot;
            }
        }
        return nullptr;
    };
}

void Router::link() {
    OutboundManager& outbounds = *_runtime.outbounds;
    if (!_options.finalTag.empty()) {
        // Without `finalTag` the manager's existing default outbound stays the final one.
        outbounds.setDefault(outbounds.require(_options.finalTag, "route.final"));
    }
    _final = &outbounds.defaultOutbound();
    for (const auto& options : _options.rules) {
        CompiledRule compiled;
        compiled.options = options;
        compiled.rule = Rule::fromJson(options.match, options.path, RuleScope::route);
        compiled.rule->resolveRuleSets(ruleSetLookup());
        if (options.action == RuleAction::route) {
            // Only route rules get an outbound; for other actions `compiled.outbound` stays null.
            compiled.outbound = &outbounds.require(options.outbound, options.path);
        }
        _rules.push_back(std::move(compiled));
    }
    for (auto& set : _ruleSets) {
        if (set.options.type == RuleSetType::remote) {
            // A remote set is downloaded through its `download_detour`, or through the final
            // outbound when that is empty.
            set.downloadDetour =
                set.options.downloadDetour.empty()
                    ? _final
                    : &outbounds.require(set.options.downloadDetour,
                                         set.options.jsonPath + ".download_detour");
        }
    }
}

awaitable<std::shared_ptr<const RuleSet>> Router::download(const DeclaredRuleSet& set) {
    HttpResponse response =
        co_await httpGet(*set.downloadDetour, set.options.url, kDownloadTimeout);
    // Any status but 200 fails the download, redirects included.
    if (response.status != 200) {
        throw std::runtime_error("download " + set.options.url + ": unexpected status " +
                                 std::to_string(response.status));
    }
    // Parsed before caching, so content that fails to parse throws here and is never cached.
    auto ruleSet = RuleSet::fromContent(response.body, set.options.format);
    cacheRuleSet(set.options.tag, std::move(response.body));
    co_return ruleSet;
}

void Router::cacheRuleSet(const std::string& tag, std::string content) {
    if (_runtime.cache == nullptr) {
        return;
    }
    // A cache write failure is logged and not thrown, so a download still takes effect without it.
    try {
        _runtime.cache->setRuleSet(tag, {std::move(content), std::chrono::system_clock::now()});
    } catch (const std::exception& error) {
        _runtime.log.error("rule-set[" + tag + "]: " + error.what());
    }
}

awaitable<void> Router::loadRuleSets() {
    for (auto& set : _ruleSets) {
        const RuleSetOptions& options = set.options;
        std::string name = "rule-set[" + options.tag + "]";
        try {
            if (options.type == RuleSetType::inlined) {
                set.slot->set(RuleSet::fromRules(options.rules, options.jsonPath + ".rules"));
            } else if (options.type == RuleSetType::local) {
                set.slot->set(RuleSet::fromFile(options.path, options.format));
            } else {
                // At startup a cached copy is used even if it is stale, and only a set with no
                // cached copy is downloaded; the update loop refreshes it later.
                std::optional<CacheFile::RuleSetEntry> cached;
                if (_runtime.cache != nullptr) {
                    cached = _runtime.cache->ruleSet(options.tag);
                }
                if (cached) {
                    set.slot->set(RuleSet::fromContent(cached->content, options.format));
                } else {
                    set.slot->set(co_await download(set));
                    _runtime.log.info(name + ": downloaded " + options.url);
                }
            }
        } catch (const std::exception& error) {
            // The first set that fails stops loading the sets after it.
            throw std::runtime_error("initialize " + name + ": " + error.what());
        }
    }
}

void Router::startUpdates() {
    for (auto& set : _ruleSets) {
        if (set.options.type == RuleSetType::remote) {
            asio::co_spawn(_runtime.io, updateLoop(set), asio::detached);
        }
    }
}

awaitable<void> Router::updateLoop(DeclaredRuleSet& set) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // After a failed update the next one waits a full interval, whether or
    // not the cache could note when it failed.
    bool failed = false;
    while (true) {
        auto wait = set.options.updateInterval;
        // The first wait is shortened by the cached copy's age. E.g. with a 24 h interval and a
        // copy cached 20 h ago it is 4 h, and a copy older than the interval gives 0.
        if (!failed && _runtime.cache != nullptr) {
            if (auto cached = _runtime.cache->ruleSet(set.options.tag)) {
                auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now() - cached->updated);
                wait = std::max(std::chrono::milliseconds(0), wait - age);
            }
        }
        timer.expires_after(wait);
        // Only a cancelled timer gives an error here, and it ends the loop.
        auto [ec] = co_await timer.async_wait(kAsTuple);
        if (ec) {
            co_return;
        }
        try {
            set.slot->set(co_await download(set));
            _runtime.log.info("rule-set[" + set.options.tag + "]: updated from " + set.options.url);
            failed = false;
        } catch (const std::exception& error) {
            _runtime.log.error("rule-set[" + set.options.tag + "]: update: " + error.what());
            failed = true;
            // A restart retries after a full interval too, rather than at once.
            if (_runtime.cache != nullptr) {
                if (auto cached = _runtime.cache->ruleSet(set.options.tag)) {
                    // Storing the cached content again stamps it with the current time, which
                    // makes the age-based wait above start over.
                    cacheRuleSet(set.options.tag, std::move(cached->content));
                }
            }
        }
    }
}

awaitable<void> Router::serveDns(InboundSession& session, const Metadata& metadata) {
    // Built from the client and the bytes already read from it, which are passed along with it.
    PrefixedStream client(std::move(session.client), std::move(session.initial));
    std::vector<std::uint8_t> query;
    // A client that sends nothing for the inbound's idle timeout is let go.
    const std::chrono::milliseconds idle = session.idleTimeout;
    while (true) {
        std::uint8_t length[2];
        std::span<std::uint8_t> first(length, 1);
        // The first length byte is read on its own, so a client that closes between queries (0
        // bytes) ends the session quietly; a close anywhere else fails `readFull`.
        std::size_t got = co_await withTimeout(client.readSome(first), idle);
        if (got == 0) {
            co_return;
        }
        std::span<std::uint8_t> second(length + 1, 1);
        co_await withTimeout(readFull(client, second), idle);
        // DNS over TCP puts a two-byte big-endian length before each message. E.g. bytes 0x01 0x2C
        // give 300.
        query.resize(static_cast<std::size_t>(length[0] << 8 | length[1]));
        std::span<std::uint8_t> body(query);
        co_await withTimeout(readFull(client, body), idle);
        std::vector<std::uint8_t> answer = co_await _runtime.dns->exchange(query, metadata);
        // The answer gets the same two-byte length prefix.
        std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(answer.size() >> 8),
                                            static_cast<std::uint8_t>(answer.size() & 0xFF)};
        framed.insert(framed.end(), answer.begin(), answer.end());
        co_await client.write(framed);
    }
}

// Answers the inbound protocol's request at most once: a sniff answers it
// early, and whatever comes after must not answer again.
class Router::ConnectReply {
public:
    explicit ConnectReply(const std::function<awaitable<void>(ConnectResult)>& reply)
        : _reply(reply) {}

    // Only the first call reaches the inbound's reply; later calls return at once. With no reply
    // function set, nothing is sent.
    awaitable<void> operator()(ConnectResult result) {
        if (!_replied && _reply) {
            _replied = true;
            co_await _reply(result);
        }
        _replied = true;
    }

private:
    const std::function<awaitable<void>(ConnectResult)>& _reply;
    bool _replied = false;
};

awaitable<void> Router::routeTcp(InboundSession session) {
    // A session that carries packets is a UDP associate, and it is handled without TCP routing.
    if (session.packets) {
        co_await relayAssociation(std::move(session));
        co_return;
    }
    Metadata metadata = metadataOf("tcp", session.inboundType, session.inboundTag, session.source,
                                   session.destination);
    std::string name =
        logName(session.inboundType, session.inboundTag, session.source, session.destination);
    ConnectReply reply(session.reply);
    // The client sends its first bytes only once it is answered.
    const Sniffer sniffer = [&](const RuleOptions& options) -> awaitable<SniffResult> {
        co_await reply(kConnected);
        co_return co_await sniffClient(session, options);
    };
    Decision decision;
    try {
        decision = co_await decide(metadata, name, sniffer);
        if (decision.action == RuleAction::reject) {
            _runtime.log.info(name + ": rejected by rule " + decision.ruleText);
            // Drop closes without an answer; the other method answers with a rejection and then
            // resets.
            if (decision.rejectMethod == RejectMethod::drop) {
                session.client->close();
            } else {
                co_await reply(kRejected);
                session.client->reset();
            }
            co_return;
        }
        if (decision.action == RuleAction::hijackDns) {
            co_await reply(kConnected);
            co_await serveDns(session, metadata);
            co_return;
        }
    } catch (const std::exception& error) {
        // Errors from deciding or serving DNS are logged, and the client is released when the
        // session goes out of scope.
        _runtime.log.error(name + ": " + error.what());
        co_return;
    }
    co_await carry(session, metadata, decision, name, reply);
}

awaitable<Router::Decision> Router::decide(Metadata& metadata, const std::string& name,
                                           const Sniffer& sniffer) {
    Decision decision;
    bool sniffed = false;
    for (const auto& compiled : _rules) {
        const RuleOptions& options = compiled.options;
        // Rules are tried in order; the first one that matches with a final action ends the loop.
        if (!compiled.rule->match(metadata)) {
            continue;
        }
        if (options.action == RuleAction::sniff) {
            // Sniffing happens at most once per connection. Whatever it finds updates `metadata`,
            // so later rules match on the sniffed protocol and domain.
            if (sniffed) {
                continue;
            }
            sniffed = true;
            SniffResult found = co_await sniffer(options);
            if (found.state == SniffResult::State::found) {
                metadata.protocol = found.protocol;
                if (!found.domain.empty()) {
                    metadata.domain = found.domain;
                }
                _runtime.log.debug(name + ": sniffed protocol: " + found.protocol +
                                   (found.domain.empty() ? "" : ", domain: " + found.domain));
            }
            continue;
        }
        if (options.action == RuleAction::routeOptions) {
            continue;
        }
        decision.action = options.action;
        decision.rejectMethod = options.rejectMethod;
        decision.ruleText =
            compiled.rule->describe() + " => " + std::string(ruleActionName(options.action));
        if (options.action == RuleAction::route) {
            decision.outbound = compiled.outbound;
            decision.ruleText += "(" + decision.outbound->tag() + ")";
        }
        break;
    }
    if (decision.action == RuleAction::route) {
        // A route rule always has an outbound, so a null outbound here means no route rule
        // matched; the final outbound is used.
        if (decision.outbound == nullptr) {
            decision.outbound = _final;
        }
        // A dns outbound answers the client's queries itself, as hijack-dns does.
        if (decision.outbound->type() == "dns") {
            decision.action = RuleAction::hijackDns;
        }
    }
    co_return decision;
}

awaitable<void> Router::carry(InboundSession& session, const Metadata& metadata,
                              const Decision& decision, const std::string& name,
                              ConnectReply& reply) {
    Outbound& outbound = *decision.outbound;
    auto connection = trackedConnectionOf(metadata, decision.ruleText);
    // A client speaks first in most protocols, and does so at once. An
    // outbound whose request rides its first write tells its server nothing
    // before that, so the client is answered at once and the server dialed
    // when the client's first bytes come, within kFirstBytesWait: request and
    // bytes then leave in one packet, as they would without a proxy, and the
    // server finds them waiting with the connection. A client that waits for
    // the server to speak first has the request sent alone after this wait.
    const bool dialsOnFirstBytes = session.initial.empty() && outbound.sendsRequestWithFirstWrite();
    bool firstBytesCame = false;
    if (dialsOnFirstBytes) {
        co_await reply(kConnected);
        // If bytes came they stay unread in the client, so the relay's first read carries them out
        // with the outbound's request.
        firstBytesCame = co_await session.client->waitForBytes(kFirstBytesWait);
    }
    std::unique_ptr<Stream> remote;
    ErrorCode dialError;
    try {
        remote = co_await outbound.dial(session.destination, connection->chains);
    } catch (const std::exception& error) {
        _runtime.log.error(name + ": " + describeOutbound(outbound) + ": open connection to " +
                           session.destination.text() + ": " + error.what());
        auto* netError = dynamic_cast<const NetError*>(&error);
        // A failure that is not a NetError is reported as an I/O error.
        dialError = netError != nullptr ? netError->code() : make_error_code(errc::io_error);
    }
    if (!remote) {
        if (dialsOnFirstBytes) {
            // Answered already: a reset tells the client that the
            // connection failed, where a close would look like an answer.
            session.client->reset();
            co_return;
        }
        // The dial's error code goes to the inbound, so it can tell the client why the connection
        // failed.
        ConnectResult failed{ConnectResult::Kind::failed, dialError};
        co_await reply(failed);
        co_return;
    }
    if (_runtime.log.enabled(LogLevel::info)) {
        _runtime.log.info(name + ": " + decision.ruleText + " via " + describeOutbound(outbound));
    }

    // Cleared before the streams are destroyed, so a close from the API arriving afterwards does
    // nothing.
    auto alive = std::make_shared<bool>(true);
    auto executor = co_await asio::this_coro::executor;
    closeFromApi(*connection, executor, alive, session.client.get(), remote.get());
    _runtime.tracker.add(connection);
    try {
        // Does nothing if the client was already answered by the sniff or by the early answer
        // above.
        co_await reply(kConnected);
        if (!firstBytesCame) {
            // Sends the sniffed or pre-read bytes, which may be empty, before any relaying starts,
            // so the server gets them first.
            co_await remote->write(session.initial);
            _runtime.tracker.addUpload(*connection, session.initial.size());
            // Not held for the connection's life.
            session.initial = {};
        }
        co_await relay(*session.client, *remote, *connection, _runtime.tracker,
                       session.idleTimeout);
    } catch (const std::exception& error) {
        _runtime.log.debug(name + ": connection closed: " + error.what());
    }
    *alive = false;
    _runtime.tracker.remove(connection->id);
}

awaitable<void> Router::relayAssociation(InboundSession session) {
    std::string name = "router: " + session.inboundType + "/" + session.inboundTag + " " +
                       joinHostPort(session.source.address().to_string(), session.source.port()) +
                       ": udp associate";
    // `fetch_add` returns the count before this one. E.g. with 512 open, the 513th sees 512,
    // undoes its increment and is refused.
    if (_associations.fetch_add(1) >= kMaxAssociations) {
        _associations.fetch_sub(1);
        _runtime.log.error(name + ": too many associations");
        try {
            // The refusal is best effort; a client that is already gone does not matter.
            co_await session.reply(kTooManyAssociations);
        } catch (const std::exception&) {
        }
        co_return;
    }
    PacketSession packets{std::move(session.packets), session.inboundType, session.inboundTag,
                          udp::endpoint(session.source.address(), session.source.port()),
                          session.udpTimeout};
    try {
        co_await session.reply(kConnected);
        _runtime.log.info(name);
        // The association lasts as long as its TCP control connection: whichever side ends first
        // cancels the other.
        co_await (routeUdp(std::move(packets)) || waitForClose(*session.client));
    } catch (const std::exception& error) {
        _runtime.log.debug(name + ": " + error.what());
    }
    // Reached on every path after the association was admitted, since errors are caught above.
    _associations.fetch_sub(1);
}

awaitable<void> Router::routeUdp(PacketSession session) {
    std::string from = joinHostPort(session.source.address().to_string(), session.source.port());
    std::vector<std::uint8_t> first(kMaxDatagram);
    Destination destination;
    try {
        // A client that sends no first datagram within the idle timeout has its flow closed.
        std::size_t size = co_await withTimeout(session.client->receiveFrom(first, destination),
                                                session.idleTimeout);
        first.resize(size);
        // The flow keeps its first datagram for its whole life: only its size.
        first.shrink_to_fit();
    } catch (const std::exception& error) {
        _runtime.log.debug("router: " + session.inboundType + "/" + session.inboundTag + " " +
                           from + ": udp: " + error.what());
        session.client->close();
        co_return;
    }
    Metadata metadata =
        metadataOf("udp", session.inboundType, session.inboundTag, session.source, destination);
    std::string name =
        logName(session.inboundType, session.inboundTag, session.source, destination) + " (udp)";
    // Sniffing only looks at the first datagram.
    const Sniffer sniffer = [&first](const RuleOptions& options) -> awaitable<SniffResult> {
        co_return sniffPacket(first, options.sniffers);
    };
    Decision decision;
    try {
        decision = co_await decide(metadata, name, sniffer);
    } catch (const std::exception& error) {
        _runtime.log.error(name + ": " + error.what());
        session.client->close();
        co_return;
    }
    // A rejected flow gets no answer; its client is closed below.
    if (decision.action == RuleAction::reject) {
        _runtime.log.info(name + ": rejected by rule " + decision.ruleText);
    } else if (decision.action == RuleAction::hijackDns) {
        co_await serveDnsPackets(session, metadata, first, destination);
    } else {
        co_await carryPackets(session, metadata, decision, name, first, destination);
    }
    // Every path ends by closing the client's packet side, after the remote, if there is one, has
    // been closed.
    session.client->close();
}

awaitable<void> Router::serveDnsPackets(PacketSession& session, const Metadata& metadata,
                                        std::span<const std::uint8_t> first,
                                        const Destination& firstDestination) {
    Clock::time_point lastActive = Clock::now();
    // Each query counts as activity for `idleWatch`. A query that fails is dropped alone, and the
    // serve loop keeps going.
    auto answer = [&](std::span<const std::uint8_t> query,
                      const Destination& to) -> awaitable<void> {
        lastActive = Clock::now();
        try {
            std::vector<std::uint8_t> reply = co_await _runtime.dns->exchange(query, metadata);
            co_await session.client->sendTo(reply, to);
        } catch (const std::exception& error) {
            _runtime.log.debug("dns: udp query dropped: " + std::string(error.what()));
        }
    };
    auto serve = [&]() -> awaitable<void> {
        co_await answer(first, firstDestination);
        std::vector<std::uint8_t> query(kMaxDatagram);
        while (true) {
            Destination to;
            std::size_t n = co_await session.client->receiveFrom(query, to);
            co_await answer(std::span(query).first(n), to);
        }
    };
    try {
        // Ends when the client has been idle for the timeout, or when a receive fails.
        co_await (serve() || idleWatch(session.idleTimeout, lastActive));
    } catch (const std::exception&) {
        // The client ended or was closed.
    }
}

awaitable<void> Router::carryPackets(PacketSession& session, const Metadata& metadata,
                                     const Decision& decision, const std::string& name,
                                     std::span<const std::uint8_t> first,
                                     const Destination& firstDestination) {
    Outbound& outbound = *decision.outbound;
    auto connection = trackedConnectionOf(metadata, decision.ruleText);
    std::unique_ptr<PacketConn> remote;
    try {
        // The outbound is opened for the first datagram's destination.
        remote = co_await outbound.listenPacket(firstDestination, connection->chains);
    } catch (const std::exception& error) {
        _runtime.log.error(name + ": " + describeOutbound(outbound) +
                           ": listen packet: " + error.what());
        co_return;
    }
    _runtime.log.info(name + ": " + decision.ruleText + " via " + describeOutbound(outbound));

    auto alive = std::make_shared<bool>(true);
    auto executor = co_await asio::this_coro::executor;
    closeFromApi(*connection, executor, alive, session.client.get(), remote.get());
    _runtime.tracker.add(connection);
    Clock::time_point lastActive = Clock::now();
    try {
        // The first datagram, received before deciding, is sent before the copies start; if it
        // fails, only that datagram is lost.
        co_await remote->sendTo(first, firstDestination);
        _runtime.tracker.addUpload(*connection, first.size());
    } catch (const std::exception& error) {
        _runtime.log.debug(name + ": datagram dropped: " + error.what());
    }
    try {
        // Whichever of the three finishes first ends the flow. The copies end only by throwing, so
        // a normal return means the idle watch finished.
        co_await (copyPackets(*session.client, *remote, *connection, _runtime.tracker, true,
                              lastActive, _runtime.log, name) ||
                  copyPackets(*remote, *session.client, *connection, _runtime.tracker, false,
                              lastActive, _runtime.log, name) ||
                  idleWatch(session.idleTimeout, lastActive));
        _runtime.log.debug(name + ": idle, closed");
    } catch (const std::exception& error) {
        _runtime.log.debug(name + ": closed: " + error.what());
    }
    // The remote is closed here; the client is closed by `routeUdp` once this returns.
    remote->close();
    *alive = false;
    _runtime.tracker.remove(connection->id);
}

}  // namespace kenvor::proxy
