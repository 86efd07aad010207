/*
 * Implements two group outbounds that forward every request to one current member.
 * SelectorOutbound uses the default member, a cached choice, or whatever select() sets.
 * UrlTestOutbound runs a periodic test of all members and moves to the fastest one. Both resolve
 * member tags to outbounds in link(), which must run before dial or now. Both guard the
 * current-member pointer with a mutex, because switches happen while dials read it. With
 * interrupting enabled, a switch closes every tracked connection whose chain contains the group's
 * tag.
 */
#include "proxy/outbound/group.h"

#include <algorithm>

#include <boost/asio/experimental/parallel_group.hpp>

#include "proxy/cache/cache_file.h"
#include "proxy/common/errors.h"
#include "proxy/outbound/kinds.h"
#include "proxy/outbound/url_test.h"

namespace kenvor::proxy {

namespace {

// Each member's URL test is bounded by 5 seconds.
constexpr std::chrono::milliseconds kTestTimeout{5000};

// Member order and duplicates are kept as listed. A group that names its own tag is rejected.
std::vector<Outbound*> findMembers(Runtime& runtime, const Outbound& group,
                                   const std::vector<std::string>& tags) {
    std::vector<Outbound*> members;
    for (const auto& tag : tags) {
        if (tag == group.tag()) {
            throw std::runtime_error(describeOutbound(group) + ": a group cannot contain itself");
        }
        members.push_back(&runtime.outbounds->require(tag, describeOutbound(group)));
    }
    return members;
}

// Dials through the member a group uses now; the group joins the chain.
awaitable<std::unique_ptr<Stream>> dialVia(Outbound& member, const std::string& group,
                                           const Destination& destination,
                                           std::vector<std::string>& chain) {
    // The member appends its own tags first, so the chain reads from innermost to outermost. For
    // example, a selector "proxy" over a direct "d" gives ["d", "proxy"]. If the member throws,
    // the group's tag is not added.
    auto stream = co_await member.dial(destination, chain);
    chain.push_back(group);
    co_return stream;
}

// Opens a UDP flow through the member a group uses now; the group joins the chain.
awaitable<std::unique_ptr<PacketConn>> listenVia(Outbound& member, const std::string& group,
                                                 const Destination& destination,
                                                 std::vector<std::string>& chain) {
    auto conn = co_await member.listenPacket(destination, chain);
    chain.push_back(group);
    co_return conn;
}

// Closes the connections that pass through `group`.
void interrupt(Runtime& runtime, const std::string& group) {
    // The group's tag must appear exactly in a connection's chain. Connections with no close
    // callback are skipped.
    for (const auto& connection : runtime.tracker.list()) {
        if (std::find(connection->chains.begin(), connection->chains.end(), group) !=
                connection->chains.end() &&
            connection->close) {
            connection->close();
        }
    }
}

// A group that keeps using the member with the lowest URL test delay.
class UrlTestOutbound : public Outbound {
public:
    UrlTestOutbound(Runtime& runtime, const OutboundOptions& options)
        : Outbound(runtime, options),
          _tags(options.outbounds),
          _url(options.url),
          _interval(options.interval),
          _tolerance(options.tolerance),
          _interrupt(options.interruptExistConnections) {}

    std::string displayType() const override { return "URLTest"; }
    bool isGroup() const override { return true; }
    std::vector<std::string> members() const override { return _tags; }

    std::string now() const override { return current().tag(); }

    void link() override {
        _members = findMembers(_runtime, *this, _tags);
        // The first member is used until a test result arrives.
        _current = _members.front();
    }

    void start() override {
        // Without a URL, no test ever runs, and the group stays on the first member.
        if (_url.empty()) {
            _runtime.log.warn(describeOutbound(*this) + ": no url to test, using the first member");
            return;
        }
        // The loop is detached and ends only when a timer wait reports an error.
        asio::co_spawn(_runtime.io, testLoop(), asio::detached);
    }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        // The member is read at call time; a later switch does not affect this dial.
        return dialVia(current(), tag(), destination, chain);
    }

    bool udp() const override { return current().udp(); }
    bool sendsRequestWithFirstWrite() const override {
        return current().sendsRequestWithFirstWrite();
    }

    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination,
                                                        std::vector<std::string>& chain) override {
        return listenVia(current(), tag(), destination, chain);
    }

private:
    Outbound& current() const {
        // The mutex is held only while reading the pointer. testAll updates the pointer under the
        // same mutex.
        std::lock_guard lock(_mutex);
        return *_current;
    }

    awaitable<void> testLoop() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            co_await testAll();
            timer.expires_after(_interval);
            auto [ec] = co_await timer.async_wait(kAsTuple);
            if (ec) {
                co_return;
            }
        }
    }

    awaitable<int> testOne(Outbound& member) {
        try {
            // A failed or thrown test yields -1, and any negative delay counts as failed below.
            co_return co_await urlTest(member, _url, kTestTimeout);
        } catch (const std::exception& error) {
            _runtime.log.debug(describeOutbound(*this) + ": test " + member.tag() + ": " +
                               error.what());
            co_return -1;
        }
    }

    // Tests every member at once and switches to the fastest.
    awaitable<void> testAll() {
        auto executor = co_await asio::this_coro::executor;
        using Test = decltype(asio::co_spawn(executor, testOne(*_members.front()), asio::deferred));
        std::vector<Test> tests;
        for (Outbound* member : _members) {
            tests.push_back(asio::co_spawn(executor, testOne(*member), asio::deferred));
        }
        // wait_for_all waits for every test to finish. The delays vector is indexed in spawn
        // order, which matches _members, while `order` holds completion order and is not used.
        auto [order, errors, delays] =
            co_await asio::experimental::make_parallel_group(std::move(tests))
                .async_wait(asio::experimental::wait_for_all(), use_awaitable);
        // The value _members.size() serves as "none found".
        std::size_t best = _members.size();
        for (std::size_t i = 0; i < _members.size(); ++i) {
            // The strict comparison keeps the earliest member on ties.
            if (delays[i] >= 0 && (best == _members.size() || delays[i] < delays[best])) {
                best = i;
            }
        }
        // If every test failed, the current member is kept.
        if (best == _members.size()) {
            co_return;
        }
        std::lock_guard lock(_mutex);
        auto current = std::find(_members.begin(), _members.end(), _current);
        int currentDelay = delays[static_cast<std::size_t>(current - _members.begin())];
        // Keep the member in use unless another is faster by more than the tolerance.
        if (currentDelay >= 0 && currentDelay <= delays[best] + _tolerance) {
            co_return;
        }
        // Logging and interrupting happen only on an actual change.
        if (_current != _members[best]) {
            _runtime.log.info(describeOutbound(*this) + ": switched to " + _members[best]->tag());
            _current = _members[best];
            if (_interrupt) {
                interrupt(_runtime, tag());
            }
        }
    }

    std::vector<std::string> _tags;
    std::string _url;
    std::chrono::milliseconds _interval;
    std::int64_t _tolerance;
    bool _interrupt;
    std::vector<Outbound*> _members;
    mutable std::mutex _mutex;
    Outbound* _current = nullptr;
};

}  // namespace

SelectorOutbound::SelectorOutbound(Runtime& runtime, const OutboundOptions& options)
    : Outbound(runtime, options),
      _members(options.outbounds),
      _default(options.defaultTag),
      _interrupt(options.interruptExistConnections) {}

// Runs findMembers so that a group listing itself fails at link time.
void SelectorOutbound::link() {
    auto members = findMembers(_runtime, *this, _members);
    std::string chosen = defaultMember();
    // The default must be one of the members. A cached choice overrides it only if that choice is
    // still a member.
    if (std::find(_members.begin(), _members.end(), chosen) == _members.end()) {
        throw std::runtime_error(describeOutbound(*this) +
                                 ": default outbound not found: " + chosen);
    }
    if (_runtime.cache != nullptr) {
        auto stored = _runtime.cache->selected(tag(), chosen);
        if (stored && std::find(_members.begin(), _members.end(), *stored) != _members.end()) {
            chosen = *stored;
        }
    }
    _selected = &_runtime.outbounds->require(chosen, describeOutbound(*this));
}

std::string SelectorOutbound::defaultMember() const {
    // An empty default means the first listed member.
    return _default.empty() ? _members.front() : _default;
}

Outbound& SelectorOutbound::selected() const {
    std::lock_guard lock(_mutex);
    return *_selected;
}

std::string SelectorOutbound::now() const {
    return selected().tag();
}

bool SelectorOutbound::select(const std::string& member) {
    // A tag that is not a member returns false and leaves the selection untouched.
    if (std::find(_members.begin(), _members.end(), member) == _members.end()) {
        return false;
    }
    Outbound* next = _runtime.outbounds->find(member);
    bool changed;
    {
        std::lock_guard lock(_mutex);
        // Whether the selection changed is computed under the lock, so only a real change logs and
        // interrupts connections.
        changed = _selected != next;
        _selected = next;
    }
    if (_runtime.cache != nullptr) {
        // The choice is stored even when unchanged. A cache failure is only logged, because the
        // new selection is already in effect.
        try {
            _runtime.cache->setSelected(tag(), member, defaultMember());
        } catch (const std::exception& error) {
            _runtime.log.error(describeOutbound(*this) + ": " + error.what());
        }
    }
    if (changed) {
        _runtime.log.info(describeOutbound(*this) + ": selected " + member);
        if (_interrupt) {
            interrupt(_runtime, tag());
        }
    }
    return true;
}

awaitable<std::unique_ptr<Stream>> SelectorOutbound::dial(const Destination& destination,
                                                          std::vector<std::string>& chain) {
    // The selected member is resolved when dial is called, not when the result is awaited.
    return dialVia(selected(), tag(), destination, chain);
}

bool SelectorOutbound::udp() const {
    return selected().udp();
}

bool SelectorOutbound::sendsRequestWithFirstWrite() const {
    return selected().sendsRequestWithFirstWrite();
}

awaitable<std::unique_ptr<PacketConn>> SelectorOutbound::listenPacket(
    const Destination& destination, std::vector<std::string>& chain) {
    return listenVia(selected(), tag(), destination, chain);
}

std::unique_ptr<Outbound> makeSelectorOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<SelectorOutbound>(runtime, options);
}

std::unique_ptr<Outbound> makeUrlTestOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<UrlTestOutbound>(runtime, options);
}

}  // namespace kenvor::proxy
