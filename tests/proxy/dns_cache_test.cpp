// The DNS cache stays bounded: expired answers go first, then the least
// recently used ones. Once on its own with a clock of the test's, and once
// behind the DNS router with a name server on loopback that counts queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/common/io_threads.h"
#include "proxy/common/log.h"
#include "proxy/common/runtime.h"
#include "proxy/common/tracker.h"
#include "proxy/dns/dns_cache.h"
#include "proxy/dns/dns_router.h"
#include "proxy/dns/message.h"
#include "tests/support/udp_peer.h"

namespace kenvor::test {
namespace {

using proxy::DnsCache;
using std::chrono::seconds;

DnsCache::Key key(int i) {
    return {"ns|name-" + std::to_string(i) + ".test", proxy::dns::kTypeA};
}

proxy::dns::Response answer(int i) {
    proxy::dns::Response response;
    response.addresses.push_back(
        boost::asio::ip::make_address_v4(static_cast<boost::asio::ip::address_v4::uint_type>(i)));
    response.ttl = 60;
    return response;
}

TEST(DnsCache, AFullCacheDropsExpiredAnswersFirstThenTheLeastRecentlyUsed) {
    const auto start = DnsCache::Clock::time_point{} + seconds(1000);
    struct Case {
        const char* what;
        // Entries 0..3 fill a cache of four, expiring at start + expiry[i];
        // then `touched` is looked up, and entry 4 is added at start + 10 s.
        int expiry[4];
        int touched;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {"none expired: the oldest goes", {60, 60, 60, 60}, -1, {1, 2, 3, 4}},
        {"none expired: a looked-up one stays", {60, 60, 60, 60}, 0, {0, 2, 3, 4}},
        {"expired ones go before the oldest", {60, 60, 5, 60}, -1, {0, 1, 3, 4}},
        {"every expired one goes", {5, 60, 5, 60}, 1, {1, 3, 4}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        DnsCache cache(4);
        for (int i = 0; i < 4; ++i) {
            cache.insert(key(i), answer(i), start + seconds(test.expiry[i]), start);
        }
        if (test.touched >= 0) {
            ASSERT_TRUE(cache.find(key(test.touched), start + seconds(1)));
        }
        cache.insert(key(4), answer(4), start + seconds(70), start + seconds(10));
        EXPECT_EQ(cache.size(), test.kept.size());
        for (int i = 0; i <= 4; ++i) {
            bool expected = std::find(test.kept.begin(), test.kept.end(), i) != test.kept.end();
            auto found = cache.find(key(i), start + seconds(10));
            EXPECT_EQ(found.has_value(), expected) << "entry " << i;
            if (found) {
                EXPECT_EQ(found->addresses, answer(i).addresses);
            }
        }
    }
}

TEST(DnsCache, AnExpiredAnswerIsNotGiven) {
    const auto start = DnsCache::Clock::time_point{} + seconds(1000);
    DnsCache cache(4);
    cache.insert(key(0), answer(0), start + seconds(5), start);
    EXPECT_TRUE(cache.find(key(0), start + seconds(4)));
    EXPECT_FALSE(cache.find(key(0), start + seconds(5)));
    EXPECT_EQ(cache.size(), 0u);
}

// A name server's answer to every query: 127.0.0.1 for an hour.
std::string answerEveryName(const std::string& datagram) {
    std::vector<std::uint8_t> query(datagram.begin(), datagram.end());
    auto reply = proxy::dns::buildResponse(query, proxy::dns::kRcodeNoError,
                                           {boost::asio::ip::make_address("127.0.0.1")}, 3600);
    return std::string(reply.begin(), reply.end());
}

// How many of the queries `nameServer` received asked for `name`.
int queriesFor(const UdpPeer& nameServer, const std::string& name) {
    int count = 0;
    for (const std::string& datagram : nameServer.received()) {
        std::vector<std::uint8_t> query(datagram.begin(), datagram.end());
        auto parsed = proxy::dns::parseQuery(query);
        count += parsed && parsed->second.name == name ? 1 : 0;
    }
    return count;
}

TEST(DnsCache, TheRouterKeepsAtMostItsCapacityAndTheMostRecentlyUsedNames) {
    UdpPeer nameServer(udpOnLoopback(), answerEveryName);
    proxy::IoThreads loops(1);
    proxy::Logger log;
    proxy::ConnectionTracker tracker;
    proxy::Runtime runtime{loops.main(), log, tracker, loops};
    proxy::DnsOptions options;
    options.servers.push_back({"udp", "ns", "127.0.0.1", nameServer.port(), ""});
    options.strategy = "ipv4_only";
    proxy::DnsRouter router(runtime, options);
    router.link([](std::string_view) { return nullptr; });

    auto name = [](std::size_t i) { return "name-" + std::to_string(i) + ".test"; };
    const std::size_t names = DnsCache::kCapacity + 100;
    const std::string anyServer;  // the rules pick it
    std::exception_ptr failure;
    boost::asio::co_spawn(
        loops.main(),
        [&]() -> proxy::awaitable<void> {
            for (std::size_t i = 0; i < names; ++i) {
                std::string domain = name(i);
                co_await router.lookup(domain, anyServer);
                // The first name stays the most recently used one.
                std::string first = name(0);
                co_await router.lookup(first, anyServer);
            }
            for (std::size_t i : {std::size_t{0}, names - 1, std::size_t{1}, std::size_t{100}}) {
                std::string domain = name(i);
                co_await router.lookup(domain, anyServer);
            }
        },
        [&](std::exception_ptr error) { failure = error; });
    loops.main().run();
    ASSERT_FALSE(failure);

    // Asked once each: name 0 and the newest stayed in the cache.
    EXPECT_EQ(queriesFor(nameServer, name(0)), 1);
    EXPECT_EQ(queriesFor(nameServer, name(names - 1)), 1);
    EXPECT_EQ(queriesFor(nameServer, name(names - 2)), 1);
    // The oldest of the others were dropped and asked for again.
    EXPECT_EQ(queriesFor(nameServer, name(1)), 2);
    EXPECT_EQ(queriesFor(nameServer, name(100)), 2);
}

}  // namespace
}  // namespace kenvor::test
