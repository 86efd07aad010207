/*
 * Builds and runs one proxy core from decoded options. decodeOptions parses the commented JSON and
 * checks every rule before anything is built. Box::create hands the options to BoxImpl, whose
 * constructor wires the logger, cache file, DNS router, outbounds, router and inbounds into one
 * shared Runtime without opening anything. start() runs the event loops, loads rule sets and opens
 * listeners and the system proxy, and only then starts outbounds and updates. shutdown() undoes
 * all of this in a fixed order and is reached from close(), the destructor, a failed start and,
 * after a stop request, the posted closing.
 */
#include "proxy/box.h"

#include <future>
#include <optional>
#include <thread>

#include "proxy/cache/cache_file.h"
#include "proxy/clashapi/server.h"
#include "proxy/common/io_threads.h"
#include "proxy/common/runtime.h"
#include "proxy/config/jsonc.h"
#include "proxy/config/options.h"
#include "proxy/dns/dns_router.h"
#include "proxy/inbound/inbound.h"
#include "proxy/outbound/outbound.h"
#include "proxy/router/router.h"
#include "proxy/ruleset/rule_set.h"
#include "proxy/sysproxy/system_proxy.h"

namespace kenvor::proxy {

namespace {

// Put in front of every DecodeError message that decodeOptions passes on.
constexpr const char* kDecodePrefix = "decode config: ";

// Checks the match part of every rule now, so that a wrong field is reported
// while decoding, with its JSON path.
void checkRules(const Options& options) {
    // The built rules are discarded; building them only serves to throw on a bad match.
    for (const auto& rule : options.route.rules) {
        Rule::fromJson(rule.match, rule.path, RuleScope::route);
    }
    for (const auto& rule : options.dns.rules) {
        Rule::fromJson(rule.match, rule.path, RuleScope::route);
    }
    for (const auto& set : options.route.ruleSets) {
        // Only inlined sets carry rules in the document, and their errors name a path ending in
        // ".rules".
        if (set.type == RuleSetType::inlined) {
            RuleSet::fromRules(set.rules, set.jsonPath + ".rules");
        }
    }
}

// The first mixed or http inbound that asks for the desktop's proxy.
const InboundOptions* systemProxyInbound(const Options& options) {
    // The first match wins; later inbounds that ask for the system proxy are ignored.
    for (const auto& inbound : options.inbounds) {
        if (inbound.setSystemProxy && (inbound.type == "mixed" || inbound.type == "http")) {
            return &inbound;
        }
    }
    return nullptr;
}

unsigned threadCount() {
    // hardware_concurrency may report 0, which becomes 1; higher counts are capped, so 16 cores
    // give 4 threads.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// The Box behind Box::create. It owns every component, and its State only moves forward: created,
// running, closed.
class BoxImpl : public Box {
public:
    // _runtime takes references to _loops, _log and _tracker, so those members must stay declared
    // before it; members initialise in declaration order, not in the order of this list.
    BoxImpl(std::stop_token cancel, std::shared_ptr<const Options> options)
        : _options(std::move(options)),
          _cancel(std::move(cancel)),
          _loops(std::make_unique<IoThreads>(threadCount())),
          _runtime{_loops->main(), _log, _tracker, *_loops} {
        const Options& o = *_options;
        LogLevel level = LogLevel::info;
        parseLogLevel(o.log.level, level);
        _log.configure(o.log.disabled, level, o.log.output, o.log.timestamp);
        // Warnings gathered while decoding reach the log only once it is configured.
        for (const auto& warning : o.warnings) {
            _log.warn(warning);
        }
        if (o.cacheFile.enabled) {
            _cache = std::make_unique<CacheFile>(o.cacheFile.path);
            // A damaged cache only warns, because load() has already emptied it.
            if (std::string warning = _cache->load(); !warning.empty()) {
                _log.warn(warning);
            }
            // The cache goes into the runtime before any outbound is made below.
            _runtime.cache = _cache.get();
        }
        _dns = std::make_unique<DnsRouter>(_runtime, o.dns);
        _runtime.dns = _dns.get();
        _runtime.outbounds = &_outbounds;
        _runtime.defaultMark = o.route.defaultMark;
        // With no outbounds configured, one direct outbound tagged "direct" is added, so the
        // manager is never left empty.
        if (o.outbounds.empty()) {
            OutboundOptions direct;
            direct.type = "direct";
            direct.tag = "direct";
            _outbounds.add(makeOutbound(_runtime, direct));
        }
        for (const auto& outbound : o.outbounds) {
            try {
                _outbounds.add(makeOutbound(_runtime, outbound));
            } catch (const std::exception& error) {
                // Names the failing outbound, as in "create outbound/socks[a]: ...", and aborts
                // construction.
                throw std::runtime_error("create outbound/" + outbound.type + "[" + outbound.tag +
                                         "]: " + error.what());
            }
        }
        // DNS is built before the router and outbounds, so it receives the router's rule sets only
        // later, through link().
        _router = std::make_unique<Router>(_runtime, o.route);
        _runtime.router = _router.get();
        // Links run only once every outbound is added and the router is in the runtime.
        for (const auto& outbound : _outbounds.all()) {
            outbound->link();
        }
        _router->link();
        _dns->link(_router->ruleSetLookup());
        // Inbounds are made last, against the fully linked runtime; nothing listens until start().
        for (const auto& inbound : o.inbounds) {
            try {
                _inbounds.push_back(makeInbound(_runtime, inbound));
            } catch (const std::exception& error) {
                throw std::runtime_error("create inbound/" + inbound.type + "[" + inbound.tag +
                                         "]: " + error.what());
            }
        }
        // The control API exists only when external_controller is non-empty.
        if (!o.clashApi.externalController.empty()) {
            _clashApi = std::make_unique<ClashApiServer>(_runtime, o.clashApi);
        }
    }

    // Destroying an instance shuts it down, whether it was started or not.
    ~BoxImpl() override { shutdown(); }

    void start() override {
        // An instance starts once; a closed or failed instance cannot be started again.
        if (_state != State::created) {
            throw std::runtime_error("the instance was already started");
        }
        // State turns running before anything opens, so a failing step below shuts down in the
        // running state.
        _state = State::running;
        _loops->start();
        try {
            // Rule sets load as a coroutine on the main loop. get() blocks here until they finish
            // and rethrows their failure.
            asio::co_spawn(_loops->main(), _router->loadRuleSets(), asio::use_future).get();
            for (const auto& inbound : _inbounds) {
                try {
                    inbound->start();
                } catch (const std::exception& error) {
                    // Stops at the first inbound that fails and names it. The ones already started
                    // are closed by the catch below.
                    throw std::runtime_error("start " + inbound->name() + ": " + error.what());
                }
            }
            if (_clashApi) {
                try {
                    _clashApi->start();
                } catch (const std::exception& error) {
                    throw std::runtime_error(std::string("start clash-api: ") + error.what());
                }
            }
            setSystemProxy();
        } catch (...) {
            // Any failure shuts down everything opened so far before the exception passes on,
            // which leaves the instance closed.
            shutdown();
            throw;
        }
        // Outbounds and rule set updates start only after every listener opened, so a failed start
        // never reaches them.
        for (const auto& outbound : _outbounds.all()) {
            outbound->start();
        }
        _router->startUpdates();
        // A stop request closes the listeners and stops serving; close()
        // then releases the rest.
        _stopCallback.emplace(_cancel, [this] {
            asio::post(_loops->main(), [this] {
                closeListeners();
                _loops->stop();
            });
        });
        _log.info("kenvor-proxy started");
    }

    void close() override {
        // The message is logged only for a running instance; shutdown() does nothing once closed.
        if (_state == State::running) {
            _log.info("kenvor-proxy closing");
        }
        shutdown();
    }

private:
    enum class State { created, running, closed };

    void setSystemProxy() {
        const InboundOptions* inbound = systemProxyInbound(*_options);
        if (!inbound) {
            return;
        }
        // A listen_port of 0 only warns, and the desktop's setting is left as it was.
        if (inbound->listenPort == 0) {
            _log.warn("system proxy: inbound/" + inbound->type + "[" + inbound->tag +
                      "] has no listen_port; the desktop's proxy stays");
            return;
        }
        const bool anyAddress = inbound->listen == "0.0.0.0" || inbound->listen == "::";
        _systemProxy = std::make_unique<SystemProxy>(_log, SystemProxy::defaultStateDir());
        _systemProxy->set(anyAddress ? "127.0.0.1" : inbound->listen, inbound->listenPort);
    }

    // Called on the main loop by the stop callback's post, and by shutdown() after the threads are
    // joined.
    void closeListeners() {
        for (const auto& inbound : _inbounds) {
            inbound->close();
        }
        if (_clashApi) {
            _clashApi->close();
        }
    }

    // Stops the threads, then closes every listener and connection: the
    // connections' coroutines and sockets go with the event loops.
    void shutdown() {
        // _loops is null only after a finished shutdown. The check keeps repeated calls, such as
        // close() and then the destructor, harmless.
        if (_state == State::closed || !_loops) {
            return;
        }
        _state = State::closed;
        // The desktop's proxy is restored first, while everything else is still up.
        _systemProxy.reset();
        // The callback is dropped before the loops stop, so a late stop request cannot post to
        // them. The stop_callback destructor waits for a callback that is already running.
        _stopCallback.reset();
        _loops->stop();
        // Once joined, no thread runs handlers, so the rest is torn down from this thread alone.
        _loops->join();
        closeListeners();
        _tracker.clear();
        _inbounds.clear();
        _clashApi.reset();
        // The loops go last, taking with them the coroutines and sockets still queued on them.
        _loops.reset();
    }

    std::shared_ptr<const Options> _options;
    std::stop_token _cancel;
    Logger _log;
    ConnectionTracker _tracker;
    std::unique_ptr<IoThreads> _loops;
    Runtime _runtime;
    std::unique_ptr<CacheFile> _cache;
    std::unique_ptr<DnsRouter> _dns;
    OutboundManager _outbounds;
    std::unique_ptr<Router> _router;
    std::vector<std::unique_ptr<Inbound>> _inbounds;
    std::unique_ptr<ClashApiServer> _clashApi;
    std::unique_ptr<SystemProxy> _systemProxy;  // restores the desktop's proxy when it goes
    // Engaged from the end of a successful start until shutdown.
    std::optional<std::stop_callback<std::function<void()>>> _stopCallback;
    State _state = State::created;
};

}  // namespace

// Only a DecodeError gets the prefix, whether it comes from parsing or from checkRules; other
// exceptions pass unchanged.
std::shared_ptr<const Options> decodeOptions(std::string_view text) {
    try {
        auto options = std::make_shared<Options>(decodeOptionsJson(parseJsonc(text)));
        checkRules(*options);
        return options;
    } catch (const DecodeError& error) {
        throw DecodeError(kDecodePrefix + std::string(error.what()));
    }
}

std::unique_ptr<Box> Box::create(std::stop_token cancel, std::shared_ptr<const Options> options) {
    // Null options are refused here rather than dereferenced in BoxImpl.
    if (!options) {
        throw std::runtime_error("no options");
    }
    return std::make_unique<BoxImpl>(std::move(cancel), std::move(options));
}

}  // namespace kenvor::proxy
