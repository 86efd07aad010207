// Remote rule sets from a hostile server: whatever it answers, starting the
// proxy core ends with an error that names the set and what was wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "proxy/box.h"
#include "tests/proxy/proxy_test_support.h"
#include "tests/proxy/rules/test_support.h"

namespace kenvor::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// An HTTP server on 127.0.0.1 that answers every request with the same bytes
// (until told otherwise) and then keeps the connection open until the client
// closes it, so that a reader which ends only at the end of the stream would
// wait for ever.
class RawHttpServer {
public:
    explicit RawHttpServer(std::string response)
        : _response(std::move(response)), _listener(listenOn(0)), _port(portOf(_listener)) {
        _thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                Socket client(::accept(_listener.fd(), nullptr, nullptr));
                if (!client.valid()) {
                    continue;
                }
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        break;
                    }
                    request.append(buffer, static_cast<std::size_t>(got));
                }
                ++_requests;
                sendAll(client, currentResponse());
                while (::recv(client.fd(), buffer, sizeof buffer, 0) > 0) {
                }
            }
        });
    }
    ~RawHttpServer() {
        _thread.request_stop();
        ::shutdown(_listener.fd(), SHUT_RDWR);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }
    void answer(std::string response) {
        std::lock_guard lock(_mutex);
        _response = std::move(response);
    }
    int requests() const { return _requests; }

private:
    std::string currentResponse() const {
        std::lock_guard lock(_mutex);
        return _response;
    }

    mutable std::mutex _mutex;
    std::string _response;
    std::atomic<int> _requests = 0;
    Socket _listener;
    std::uint16_t _port;
    std::jthread _thread;
};

std::string chunkedResponse(const std::string& chunks) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n" +
           chunks;
}

std::string plainResponse(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string hex(std::size_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The message with which starting a core whose only rule set is the remote
// `url` fails, or "" when it starts.
std::string startFailure(const std::string& url, const std::string& format) {
    const Json config = {{"log", {{"level", "error"}}},
                         {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                         {"route",
                          {{"rule_set",
                            {{{"type", "remote"},
                              {"tag", "hostile"},
                              {"format", format},
                              {"url", url},
                              {"download_detour", "direct"}}}},
                           {"rules", {{{"rule_set", "hostile"}, {"outbound", "direct"}}}}}}};
    auto box = proxy::Box::create(std::stop_token(), proxy::decodeOptions(config.dump()));
    std::string failure;
    try {
        box->start();
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    box->close();
    return failure;
}

TEST(RemoteRuleSet, ChunkedBodiesAreBoundedBeforeAnyArithmetic) {
    const std::string rules = R"({"version": 1, "rules": [{"domain": ["a.test"]}]})";
    struct Case {
        const char* name;
        std::string response;
        std::string error;  // "" when the download succeeds
    };
    const Case cases[] = {
        {"a sound body in two chunks",
         chunkedResponse("10\r\n" + rules.substr(0, 16) + "\r\n" + hex(rules.size() - 16) + "\r\n" +
                         rules.substr(16) + "\r\n0\r\n\r\n"),
         ""},
        // A size that wraps the position arithmetic back to where it started.
        {"a chunk of 2^64 - 20 bytes", chunkedResponse("FFFFFFFFFFFFFFEC\r\nabcd\r\n"),
         "http: response body too large"},
        {"a chunk one byte past 64 MiB", chunkedResponse("4000001\r\nabcd\r\n"),
         "http: response body too large"},
        {"a second chunk that passes 64 MiB", chunkedResponse("4\r\n{\"a\"\r\n3FFFFFD\r\nabcd\r\n"),
         "http: response body too large"},
        {"a size beyond 64 bits", chunkedResponse("1FFFFFFFFFFFFFFFF\r\nabcd\r\n"),
         "http: malformed chunk size"},
        {"no size at all", chunkedResponse("\r\nabcd\r\n"), "http: malformed chunk size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawHttpServer server(c.response);
        const std::string failure = startFailure(server.url("/rules.json"), "source");
        if (c.error.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_THAT(failure, HasSubstr("rule-set[hostile]"));
            EXPECT_THAT(failure, HasSubstr(c.error));
        }
    }
}

// Bodies that decode into more than they should: refused by their nesting or
// by the binary reader's budget, with an error rather than a crash.
TEST(RemoteRuleSet, HostileContentFailsWithAClearError) {
    const std::size_t levels = 1'000'000;
    const RawHttpServer nested(plainResponse(R"({"version": 1, "rules": [{"port": )" +
                                             std::string(levels, '[') + std::string(levels, ']') +
                                             "}]}"));
    EXPECT_THAT(startFailure(nested.url("/nested.json"), "source"),
                HasSubstr("values nested more than 128 levels deep"));
    // About 200 KB that inflate to 200 MiB of zero bytes.
    const RawHttpServer bomb(
        plainResponse(proxy::test::srsOfRepeats("", std::string(1, '\0'), std::size_t{200} << 20)));
    EXPECT_THAT(startFailure(bomb.url("/bomb.srs"), "binary"),
                HasSubstr("invalid binary rule set: content larger than "));
}

// A failed update while the cache file cannot be written either: the set
// stays in use and the updates keep their schedule.
TEST(RemoteRuleSet, UpdatesGoOnWhenTheCacheCannotBeWritten) {
    RawHttpServer server(plainResponse(R"({"version": 1, "rules": [{"domain": ["a.test"]}]})"));
    const TempDir dir;
    const std::filesystem::path cacheDir = dir.path() / "cache";
    std::filesystem::create_directory(cacheDir);
    const Json config = {
        {"log", {{"level", "error"}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route",
         {{"rule_set",
           {{{"type", "remote"},
             {"tag", "remote"},
             {"format", "source"},
             {"url", server.url("/rules.json")},
             {"download_detour", "direct"},
             {"update_interval", "1s"}}}},
          {"rules", {{{"rule_set", "remote"}, {"outbound", "direct"}}}}}},
        {"experimental",
         {{"cache_file", {{"enabled", true}, {"path", (cacheDir / "cache.db").string()}}}}}};
    {
        // Downloads the set and keeps it in the cache.
        auto box = proxy::Box::create(std::stop_token(), proxy::decodeOptions(config.dump()));
        box->start();
        box->close();
    }
    server.answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    auto box = proxy::Box::create(std::stop_token(), proxy::decodeOptions(config.dump()));
    box->start();
    // From now on the cache file cannot be replaced: its folder is a file.
    std::filesystem::rename(cacheDir, dir.path() / "cache-old");
    dir.write("cache", "");
    const int before = server.requests();
    for (int i = 0; i < 200 && server.requests() < before + 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(server.requests(), before + 3);
    box->close();
}

}  // namespace
}  // namespace kenvor::test
