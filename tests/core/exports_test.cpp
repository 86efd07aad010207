// The core library as the client uses it: loaded by full path, driven through
// its four C exports, serving real connections over loopback.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/core_library.h"
#include "tests/support/loopback.h"

namespace {

using namespace kenvor::test;

// With KENVOR_BIN_DIR unset the result is "./libcore.so", relative to the working directory.
std::string libraryPath() {
    const char* dir = std::getenv("KENVOR_BIN_DIR");
    return std::string(dir ? dir : ".") + "/libcore.so";
}

// Answers every connection with what it receives, one at a time.
class EchoServer {
public:
    // Port 0 lets the system choose a free port, and _port records it before the thread starts.
    EchoServer() : _listener(listenOn(0)), _port(portOf(_listener)) {
        _thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // Accept blocks until a client arrives. Once the destructor shuts the listener
                // down it returns -1, the inner loop is skipped and the stop flag ends the outer
                // loop.
                Socket peer(::accept(_listener.fd(), nullptr, nullptr));
                char buffer[4096];
                ssize_t n;
                // Echoes one peer until recv returns 0 or -1. MSG_NOSIGNAL keeps a peer that has
                // gone away from raising SIGPIPE in the test process.
                while (peer.fd() >= 0 && (n = ::recv(peer.fd(), buffer, sizeof buffer, 0)) > 0) {
                    ::send(peer.fd(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
            }
        });
    }
    // Shutdown wakes the blocked accept. _thread is declared last, so it is destroyed first and
    // joins while _listener is still open.
    ~EchoServer() {
        _thread.request_stop();
        ::shutdown(_listener.fd(), SHUT_RDWR);
    }
    uint16_t port() const { return _port; }

private:
    Socket _listener;
    uint16_t _port;
    std::jthread _thread;
};

// Opens a SOCKS5 tunnel through the proxy on `proxyPort` to 127.0.0.1:target
// and checks that bytes come back from the echo server behind it.
void expectEchoThroughSocks(uint16_t proxyPort, uint16_t target) {
    const Socket socket = connectTo(proxyPort);
    ASSERT_TRUE(socket.valid()) << "proxy port " << proxyPort << " refuses connections";
    // SOCKS5 greeting: version 5 offering one method, no authentication. The proxy must choose
    // method 0.
    ASSERT_TRUE(sendAll(socket, std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(receiveExactly(socket, 2), std::string("\x05\x00", 2));
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += static_cast<char>(target >> 8);
    request += static_cast<char>(target & 0xff);
    ASSERT_TRUE(sendAll(socket, request));
    // An IPv4 reply is ten bytes: version, reply code, reserved, address type, four address bytes
    // and two port bytes. Reply code 0 means the tunnel is open.
    const std::string reply = receiveExactly(socket, 10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], '\0') << "SOCKS5 reply code " << int(reply[1]);
    // The six bytes must come back unchanged through proxy and echo server.
    ASSERT_TRUE(sendAll(socket, "kenvor"));
    EXPECT_EQ(receiveExactly(socket, 6), "kenvor");
}

// The tag is pasted into the JSON unescaped, so it must not contain a quote or backslash.
std::string mixedInbound(const std::string& tag, uint16_t port) {
    return R"({"type": "mixed", "tag": ")" + tag + R"(", "listen": "127.0.0.1", "listen_port": )" +
           std::to_string(port) + "}";
}

// Commas go only between inbounds, so an empty vector gives an empty inbounds array.
std::string configWith(const std::vector<std::string>& inbounds) {
    std::string list;
    for (const std::string& inbound : inbounds) {
        list += (list.empty() ? "" : ", ") + inbound;
    }
    return R"({"log": {"level": "warn"}, "inbounds": [)" + list +
           R"(], "outbounds": [{"type": "direct", "tag": "direct"}]})";
}

class CoreExports : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOLOAD only reports whether the library is already mapped and never loads it, so
        // this check must run before load.
        loadedBefore = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
        core = CoreLibrary::load(libraryPath());
    }

    // Stops whatever a test left running so its listeners do not survive into the next test. The
    // pointer is null only when load threw in SetUp.
    void TearDown() override {
        if (core.stop) {
            core.stop();
        }
    }

    // The counter gives each config of a test its own file: config-0.json, then config-1.json.
    std::string writeConfig(const std::string& text) {
        return _dir.write("config-" + std::to_string(_files++) + ".json", text);
    }

    CoreLibrary core;
    // Whether an earlier test in this process had loaded the library.
    bool loadedBefore = false;

private:
    TempDir _dir;
    int _files = 0;
};

// Compares pointers, so stop must leave the stored error untouched rather than store a new text.
TEST_F(CoreExports, StopWithNothingRunningSucceedsAndRecordsNothing) {
    const char* before = core.lastError();
    EXPECT_EQ(core.stop(), 0);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_EQ(core.lastError(), before);
}

TEST_F(CoreExports, LastErrorIsNullBeforeAnyFailure) {
    // In a process that loaded the library earlier, a previous failure may already have set the
    // error.
    if (loadedBefore) {
        GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    }
    EXPECT_EQ(core.lastError(), nullptr);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_EQ(core.lastError(), nullptr);
}

TEST_F(CoreExports, StartWhileRunningIsRefusedAndTheInstanceKeepsServing) {
    const EchoServer echo;
    const uint16_t port = freePort();
    ASSERT_EQ(core.start(writeConfig(configWith({mixedInbound("mixed-in", port)})).c_str()), 0)
        << core.lastErrorText();
    expectEchoThroughSocks(port, echo.port());

    const std::string other = writeConfig(configWith({mixedInbound("other", freePort())}));
    // Code 2 marks a start refused because an instance runs, as against 1 for the configuration
    // failures tested below.
    EXPECT_EQ(core.start(other.c_str()), 2);
    EXPECT_STREQ(core.lastError(), "内核已在运行,请先停止");
    // The refused start must not have disturbed the running listener.
    expectEchoThroughSocks(port, echo.port());

    EXPECT_EQ(core.stop(), 0);
    // Stop must have closed the inbound's listener before returning.
    EXPECT_TRUE(portIsFree(port)) << "the listener outlived CoreStop";
    EXPECT_EQ(core.stop(), 0);
}

TEST_F(CoreExports, FailuresAreReportedWithTheirStep) {
    struct Case {
        std::string name;
        std::string config;  // empty: a path that does not exist
        std::string prefix;
    };
    const Case cases[] = {
        {"missing file", "", "读取配置失败: "},
        {"syntax error", "{\"inbounds\": [}", "解析配置失败: "},
        {"unknown inbound type", R"({"inbounds": [{"type": "carrier-pigeon", "tag": "x"}]})",
         "解析配置失败: "},
    };
    for (const Case& c : cases) {
        // An empty config selects a path whose directory does not exist instead of writing a file.
        const std::string path =
            c.config.empty() ? "/nonexistent/kenvor/config.json" : writeConfig(c.config);
        EXPECT_EQ(core.start(path.c_str()), 1) << c.name;
        EXPECT_TRUE(core.lastErrorText().starts_with(c.prefix))
            << c.name << ": " << core.lastErrorText();
    }
    // After the loop the stored text is the unknown-type failure, which must name the offending
    // type.
    EXPECT_NE(core.lastErrorText().find("carrier-pigeon"), std::string::npos)
        << core.lastErrorText();
}

// Values that once reached undefined behaviour or escaped as a fault are
// configuration errors like any other.
TEST_F(CoreExports, HostileValuesAreConfigurationErrors) {
    auto mixedWith = [](const std::string& field) {
        return R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", )" + field +
               "}]}";
    };
    struct Case {
        std::string config;
        std::string error;
    };
    // 1e300 decodes as a number but exceeds the port range, 1e400 does not decode as a number at
    // all, and a million nested brackets must be refused at the nesting limit named in the
    // expected text.
    const Case cases[] = {
        {mixedWith(R"("listen_port": 1e300)"),
         "inbounds[0].listen_port: value 1e+300 out of range 0 to 65535"},
        {mixedWith(R"("listen_port": 1e400)"), "a number too large to decode"},
        {mixedWith(R"("listen_port": 1080, "udp_timeout": ".")"),
         "inbounds[0].udp_timeout: invalid duration: ."},
        {mixedWith(R"("listen_port": 1080, "users": )" + std::string(1'000'000, '[') +
                   std::string(1'000'000, ']')),
         "values nested more than 128 levels deep: row 1, column "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core.start(writeConfig(c.config).c_str()), 1) << c.error;
        const std::string text = core.lastErrorText();
        // Failure output is cut to 300 characters to keep it readable.
        EXPECT_TRUE(text.starts_with("解析配置失败: ")) << text.substr(0, 300);
        EXPECT_NE(text.find(c.error), std::string::npos) << text.substr(0, 300);
    }
}

TEST_F(CoreExports, ASuccessfulStartKeepsTheLastFailureText) {
    // The missing-file failure sets the text that the two later checks expect to survive.
    ASSERT_EQ(core.start("/nonexistent/kenvor/config.json"), 1);
    const std::string failure = core.lastErrorText();
    ASSERT_EQ(core.start(writeConfig(configWith({mixedInbound("in", freePort())})).c_str()), 0)
        << core.lastErrorText();
    // A successful start must not clear or replace the earlier failure text.
    EXPECT_EQ(core.lastErrorText(), failure);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_EQ(core.lastErrorText(), failure);
}

TEST_F(CoreExports, CommentsDecodeLikeTheSameTextWithout) {
    const EchoServer echo;
    const uint16_t port = freePort();
    // Were the "#" inside the tag taken for a comment, the rest of its line
    // would go and the document would no longer decode.
    const std::string commented = R"(// the client's document
{
  # where the local proxy listens
  "inbounds": [
    {"type": "mixed", "tag": "mixed#in", "listen": "127.0.0.1", /* loopback only */
     "listen_port": )" + std::to_string(port) +
                                  R"(}
  ],
  /* one way out:
     straight to the destination */
  "outbounds": [{"type": "direct", "tag": "direct // not a comment"}]  // trailing
}
)";
    // Starting proves the comments were stripped without touching "#" or "//" inside strings. The
    // echo check proves the inbound took the listed port.
    ASSERT_EQ(core.start(writeConfig(commented).c_str()), 0) << core.lastErrorText();
    expectEchoThroughSocks(port, echo.port());
    EXPECT_EQ(core.stop(), 0);
}

// The position counts the decoder's stop offset, taken in the text without
// comments, in the file's own bytes.
TEST_F(CoreExports, SyntaxErrorNamesRowAndColumn) {
    struct Case {
        std::string config;
        std::string position;
    };
    const Case cases[] = {
        {"{\n  \"inbounds\": [],\n}", "row 3, column 1"},
        {"{\"log\": {\"level\": \"info\"}\n \"inbounds\": []}", "row 2, column 11"},
        {"// comment\n{\"log\": nul}", "row 2, column 2"},
        {"/* a block comment */\n{\n  \"log\": 1,,\n}", "row 1, column 15"},
        {"{\n  # note\n  \"log\": [1 2]\n}", "row 3, column 7"},
    };
    // Each case must fail with the parse prefix and end exactly in ": row R, column C".
    for (const Case& c : cases) {
        EXPECT_EQ(core.start(writeConfig(c.config).c_str()), 1) << c.config;
        const std::string text = core.lastErrorText();
        EXPECT_TRUE(text.starts_with("解析配置失败: ")) << text;
        EXPECT_TRUE(text.ends_with(": " + c.position)) << c.config << "\n -> " << text;
    }
}

TEST_F(CoreExports, VersionIsOneTextForTheLifeOfTheLibrary) {
    // The version must be non-null and the same pointer on every call, including after stop.
    const char* first = core.version();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "1.13.14");
    EXPECT_EQ(core.version(), first);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_EQ(core.version(), first);
}

// The second inbound's port is already held, so start fails while bringing inbounds up. Any
// listener already opened for the first inbound must be closed again.
TEST_F(CoreExports, AFailedStartFreesThePortsItHadOpened) {
    const uint16_t first = freePort();
    // Held for the whole test, so the second inbound cannot bind this port.
    const Socket taken = listenOn(0);
    const std::string config =
        configWith({mixedInbound("first", first), mixedInbound("second", portOf(taken))});
    EXPECT_EQ(core.start(writeConfig(config).c_str()), 1);
    EXPECT_TRUE(core.lastErrorText().starts_with("启动内核失败: ")) << core.lastErrorText();
    EXPECT_TRUE(portIsFree(first)) << "the first inbound still listens";
    EXPECT_EQ(core.stop(), 0);
}

TEST_F(CoreExports, StartAndStopFromTwoThreadsStayConsistent) {
    const uint16_t port = freePort();
    const std::string config = writeConfig(configWith({mixedInbound("in", port)}));
    std::atomic<int> unexpected = 0;
    std::thread starter([&] {
        for (int i = 0; i < 30; ++i) {
            // Depending on how the threads interleave, start finds nothing running and returns 0,
            // or finds an instance and returns 2. Any other code counts as unexpected.
            const int result = core.start(config.c_str());
            unexpected += result != 0 && result != 2;
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < 30; ++i) {
            // Stop must return 0 whether or not an instance is running. Reading lastError
            // concurrently must not crash.
            unexpected += core.stop() != 0;
            (void)core.lastError();
        }
    });
    starter.join();
    stopper.join();
    EXPECT_EQ(unexpected, 0) << core.lastErrorText();

    // Either thread may have finished last, so stop brings the instance to a known state before
    // the port and a fresh start are checked.
    EXPECT_EQ(core.stop(), 0);
    EXPECT_TRUE(portIsFree(port));
    const EchoServer echo;
    ASSERT_EQ(core.start(config.c_str()), 0) << core.lastErrorText();
    expectEchoThroughSocks(port, echo.port());
    EXPECT_EQ(core.stop(), 0);
}

}  // namespace
