// The shadowsocks inbound against hostile clients: a recorded session sent
// again, probes of random bytes, lengths with the reserved bits set, and an
// empty password; and the subkeys against OpenSSL's HKDF. The server is
// kenvor-proxy; ss-local (shadowsocks-libev) is the honest client, and curl
// fetches through it from a loopback origin.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy/common/address.h"
#include "proxy/common/socks_datagram.h"
#include "proxy/common/stream.h"
#include "proxy/shadowsocks/aead.h"
#include "tests/proxy/proxy_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_peer.h"

namespace kenvor::test {
namespace {

namespace ss = proxy::shadowsocks;

constexpr const char* kMethod = "aes-128-gcm";
constexpr const char* kPassword = "hostile-client-test";

std::string shadowsocksToDirect(std::uint16_t port, const std::string& password) {
    return R"({"log": {"level": "warn"},
  "inbounds": [{"type": "shadowsocks", "tag": "ss-in", "listen": "127.0.0.1", "listen_port": )" +
           std::to_string(port) + R"(, "method": ")" + kMethod + R"(", "password": ")" + password +
           R"("}],
  "outbounds": [{"type": "direct", "tag": "direct"}]})";
}

// Bytes that look random and are the same in every run.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

enum class Ending { closed, failed, sentBytes, stillOpen };

// What the peer of `socket` has done so far, without waiting.
Ending endingNow(const Socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT);
    if (n > 0) {
        return Ending::sentBytes;
    }
    if (n == 0) {
        return Ending::closed;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? Ending::stillOpen : Ending::failed;
}

// Reads until the peer closes; the bytes read, or nullopt when the read
// failed or went quiet for the socket's receive timeout instead.
std::optional<std::string> readToEnd(const Socket& socket) {
    std::string bytes;
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n == 0) {
            return bytes;
        }
        if (n < 0) {
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Passes one connection from its port to 127.0.0.1:target and keeps what
// the client sent.
class Recorder {
public:
    explicit Recorder(std::uint16_t target)
        : _listener(listenOn(0)), _port(portOf(_listener)), _target(target) {
        _thread = std::thread([this] { relay(); });
    }
    ~Recorder() {
        ::shutdown(_listener.fd(), SHUT_RDWR);
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    std::uint16_t port() const { return _port; }
    // The client's bytes, once both sides have closed.
    const std::string& sent() {
        _thread.join();
        return _sent;
    }

private:
    void relay() {
        Socket client(::accept(_listener.fd(), nullptr, nullptr));
        Socket server = connectTo(_target);
        if (!client.valid() || !server.valid()) {
            return;
        }
        pollfd ends[2] = {{client.fd(), POLLIN, 0}, {server.fd(), POLLIN, 0}};
        bool open[2] = {true, true};
        char buffer[16384];
        while ((open[0] || open[1]) && ::poll(ends, 2, 20'000) > 0) {
            for (int side = 0; side < 2; ++side) {
                if (!open[side] || ends[side].revents == 0) {
                    continue;
                }
                ssize_t n = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
                const Socket& other = side == 0 ? server : client;
                if (n <= 0) {
                    open[side] = false;
                    ends[side].fd = -1;
                    ::shutdown(other.fd(), SHUT_WR);
                    continue;
                }
                if (side == 0) {
                    _sent.append(buffer, static_cast<std::size_t>(n));
                }
                sendAll(other, std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
    }

    Socket _listener;
    std::uint16_t _port;
    std::uint16_t _target;
    std::string _sent;
    std::thread _thread;
};

class ShadowsocksServer : public ::testing::Test {
protected:
    // kenvor-proxy with a shadowsocks inbound to direct (its port).
    std::uint16_t startInbound() {
        std::uint16_t port = 0;
        _processes.push_back(startListening(port, [&](std::uint16_t candidate) {
            std::string name = "proxy-" + std::to_string(candidate);
            std::string path =
                _dir.write(name + ".json", shadowsocksToDirect(candidate, kPassword));
            return Process({proxyProgram(), "run", "-c", path}, _dir.path() / (name + ".log"));
        }));
        return port;
    }

    // ss-local to the shadowsocks server on `serverPort` (its SOCKS5 port).
    std::uint16_t startSsLocal(std::uint16_t serverPort) {
        std::uint16_t port = 0;
        _processes.push_back(startListening(port, [&](std::uint16_t candidate) {
            return Process(
                {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b", "127.0.0.1",
                 "-l", std::to_string(candidate), "-m", kMethod, "-k", kPassword},
                _dir.path() / ("ss-local-" + std::to_string(candidate) + ".log"));
        }));
        return port;
    }

    // curl through ss-local on `socksPort`: the origin's /bytes/1000 intact.
    void expectFetch(std::uint16_t socksPort) {
        CurlResult result =
            curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort)},
                 "http://127.0.0.1:" + std::to_string(_origin.port()) + "/bytes/1000");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.body, payload(1000));
    }

    Origin _origin;
    TempDir _dir;
    std::vector<Process> _processes;
};

TEST_F(ShadowsocksServer, ARecordedSessionSentAgainIsRefused) {
    std::uint16_t inbound = startInbound();
    Recorder recorder(inbound);
    expectFetch(startSsLocal(recorder.port()));
    const std::string recorded = recorder.sent();
    ASSERT_GT(recorded.size(), 16u);
    ASSERT_EQ(_origin.hosts().size(), 1u);

    Socket replay = connectTo(inbound);
    ASSERT_TRUE(sendAll(replay, recorded));
    ::shutdown(replay.fd(), SHUT_WR);
    // Nothing comes back, the server closes once the sender has, and the
    // origin saw only the first session.
    EXPECT_EQ(readToEnd(replay), std::string());
    EXPECT_EQ(_origin.hosts().size(), 1u);
}

TEST_F(ShadowsocksServer, AProbeIsReadUntilItsSenderCloses) {
    std::uint16_t inbound = startInbound();
    std::uint16_t local = startSsLocal(inbound);
    // Shorter than a salt, a few chunk headers' worth, several chunks' worth.
    for (std::size_t size : {10u, 200u, 40'000u}) {
        SCOPED_TRACE("probe of " + std::to_string(size) + " bytes");
        Socket probe = connectTo(inbound);
        ASSERT_TRUE(sendAll(probe, noise(size, static_cast<unsigned>(size))));
        // An honest client is served meanwhile, and the probe is still open.
        expectFetch(local);
        EXPECT_EQ(endingNow(probe), Ending::stillOpen);
        ASSERT_TRUE(sendAll(probe, noise(1000, 7)));
        EXPECT_EQ(endingNow(probe), Ending::stillOpen);
        // Its sender closes: then so does the server, with nothing sent.
        ::shutdown(probe.fd(), SHUT_WR);
        EXPECT_EQ(readToEnd(probe), std::string());
    }
}

TEST_F(ShadowsocksServer, AClientThatLeavesBeforeItsFirstChunkIsNoError) {
    std::uint16_t inbound = startInbound();
    const Process& server = _processes.back();
    // A connection check: connected, then closed without a byte.
    connectTo(inbound);
    // A salt and half a chunk header, then the end: an error, logged.
    {
        Socket cut = connectTo(inbound);
        ASSERT_TRUE(sendAll(cut, noise(ss::findMethod(kMethod).saltSize + 9, 3)));
    }
    const auto errors = [&] {
        std::size_t count = 0;
        for (std::size_t at = 0;
             (at = server.log().find("process connection", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (errors() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(errors(), 1u) << server.log();
    EXPECT_EQ(server.log().find("before the target address"), std::string::npos) << server.log();
}

// A stream of one chunk: the salt, the sealed length `lengthField` and the
// sealed `payload`.
std::string sealedStream(const std::string& payload, std::uint16_t lengthField) {
    const ss::Method& method = ss::findMethod(kMethod);
    std::vector<std::uint8_t> key = ss::passwordKey(kPassword, method.keySize);
    std::vector<std::uint8_t> salt(method.saltSize);
    std::mt19937 generator(std::random_device{}());
    for (auto& byte : salt) {
        byte = static_cast<std::uint8_t>(generator() & 0xFF);
    }
    ss::AeadCipher cipher(method, key, salt, true);
    std::vector<std::uint8_t> out = salt;
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(lengthField >> 8),
                                    static_cast<std::uint8_t>(lengthField & 0xFF)};
    out.resize(salt.size() + 2 + ss::kTagSize + payload.size() + ss::kTagSize);
    cipher.seal(length, out.data() + salt.size());
    cipher.seal(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                out.data() + salt.size() + 2 + ss::kTagSize);
    return std::string(out.begin(), out.end());
}

TEST_F(ShadowsocksServer, ALengthWithReservedBitsIsRefused) {
    std::uint16_t inbound = startInbound();
    std::vector<std::uint8_t> address;
    proxy::appendSocksAddress(address, proxy::Destination::fromHost("127.0.0.1", _origin.port()));
    const std::string request = std::string(address.begin(), address.end()) +
                                "GET /bytes/10 HTTP/1.1\r\nHost: reserved-bits\r\n\r\n";
    struct Case {
        std::uint16_t reservedBits;
        bool relayed;
    };
    for (Case test :
         {Case{0x4000, false}, Case{0x8000, false}, Case{0xC000, false}, Case{0x0000, true}}) {
        SCOPED_TRACE("reserved bits " + std::to_string(test.reservedBits));
        Socket client = connectTo(inbound);
        ASSERT_TRUE(sendAll(
            client,
            sealedStream(request, static_cast<std::uint16_t>(test.reservedBits | request.size()))));
        if (test.relayed) {
            EXPECT_FALSE(receiveExactly(client, 1).empty());
        } else {
            // Closed at once, with nothing relayed.
            EXPECT_EQ(readToEnd(client).value_or("(no end)"), "");
        }
    }
    EXPECT_EQ(_origin.hosts(), std::vector<std::string>{"reserved-bits"});
}

TEST_F(ShadowsocksServer, ADatagramSentAgainIsDropped) {
    UdpPeer echo(udpOnLoopback());
    std::uint16_t inbound = startInbound();
    const ss::Method& method = ss::findMethod(kMethod);
    std::vector<std::uint8_t> key = ss::passwordKey(kPassword, method.keySize);
    auto sealed = [&](const std::string& data) {
        std::vector<std::uint8_t> payload;
        proxy::appendSocksAddress(payload, proxy::Destination::fromHost("127.0.0.1", echo.port()));
        payload.insert(payload.end(), data.begin(), data.end());
        return ss::sealPacket(method, key, payload);
    };
    Socket client = udpOnLoopback();
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(inbound);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const std::vector<std::uint8_t>& datagram) {
        ::sendto(client.fd(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server), sizeof server);
    };

    const std::vector<std::uint8_t> first = sealed("first");
    send(first);
    send(first);
    send(sealed("second"));
    // The replies come in order: once "second" is back, every copy of
    // "first" before it has been relayed or dropped.
    std::vector<std::string> replies;
    std::vector<std::uint8_t> buffer(2048);
    while (replies.empty() || replies.back() != "second") {
        ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0) << "no reply";
        auto opened =
            ss::openPacket(method, key, std::span(buffer).first(static_cast<std::size_t>(n)));
        ASSERT_TRUE(opened);
        proxy::Destination from;
        std::size_t used = proxy::parseDatagramAddress(*opened, from);
        ASSERT_GT(used, 0u);
        replies.emplace_back(opened->begin() + static_cast<std::ptrdiff_t>(used), opened->end());
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(echo.received(), (std::vector<std::string>{"first", "second"}));
}

TEST(ShadowsocksPassword, AnEmptyPasswordIsAConfigurationError) {
    TempDir dir;
    const std::string inbound = shadowsocksToDirect(freePort(), "");
    const std::string outbound = R"({"outbounds": [{"type": "shadowsocks", "tag": "node",
        "server": "127.0.0.1", "server_port": 8388, "method": "aes-128-gcm", "password": ""}]})";
    for (const std::string& config : {inbound, outbound}) {
        Process check =
            runProxy({"check", "-c", dir.write("config.json", config)}, dir.path() / "check.log");
        EXPECT_NE(check.wait(std::chrono::seconds(20)), 0);
        EXPECT_NE(check.log().find("shadowsocks: missing password"), std::string::npos)
            << check.log();
    }
}

// The subkeys against OpenSSL's own HKDF: key and salt sizes of every method,
// a salt longer than SHA-1's block (hashed before use) and outputs of several
// blocks.
TEST(ShadowsocksKeys, HkdfAgreesWithOpenSsl) {
    struct Case {
        std::size_t key, salt, info, output;
    };
    const Case cases[] = {{16, 16, 9, 16}, {24, 24, 9, 24},  {32, 32, 9, 32},
                          {32, 80, 9, 32}, {11, 13, 10, 42}, {80, 80, 80, 82}};
    std::mt19937 random(3);
    auto bytes = [&](std::size_t size) {
        std::vector<std::uint8_t> out(size);
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(random());
        }
        return out;
    };
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    ASSERT_NE(hkdf, nullptr);
    for (const Case& c : cases) {
        std::vector<std::uint8_t> key = bytes(c.key);
        std::vector<std::uint8_t> salt = bytes(c.salt);
        std::vector<std::uint8_t> info = bytes(c.info);
        std::vector<std::uint8_t> ours(c.output);
        ss::hkdfSha1(key, salt, info, ours);

        std::vector<std::uint8_t> theirs(c.output);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
            OSSL_PARAM_construct_end(),
        };
        EVP_KDF_CTX* context = EVP_KDF_CTX_new(hkdf);
        ASSERT_GT(EVP_KDF_derive(context, theirs.data(), theirs.size(), params), 0);
        EVP_KDF_CTX_free(context);
        EXPECT_EQ(ours, theirs) << c.key << " " << c.salt << " " << c.info << " " << c.output;
    }
    EVP_KDF_free(hkdf);
}

// The stream on its own, with a time limit for probes short enough to wait
// out: a server reads a probe until its sender closes or the limit passes; a
// client gives up at once.
TEST(ShadowsocksStream, AServerWaitsOutAProbeUntilItsSenderClosesOrTheLimitPasses) {
    struct Case {
        const char* what;
        bool server;
        bool senderCloses;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"server, sender closes", true, true, std::chrono::hours(1)},
        {"server, sender stays", true, false, std::chrono::milliseconds(200)},
        {"client, sender stays", false, false, std::chrono::hours(1)},
    };
    const ss::Method& method = ss::findMethod(kMethod);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        boost::asio::io_context io;
        proxy::tcp::acceptor acceptor(
            io, proxy::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        Socket peer = connectTo(acceptor.local_endpoint().port());
        auto inner = std::make_unique<proxy::TcpStream>(acceptor.accept());
        std::vector<std::uint8_t> header;
        if (!test.server) {
            header = {1, 127, 0, 0, 1, 0, 80};
        }
        ss::AeadStream stream(std::move(inner), method, ss::passwordKey(kPassword, method.keySize),
                              header, test.limit);
        ASSERT_TRUE(sendAll(peer, noise(300, 3)));
        if (test.senderCloses) {
            ::shutdown(peer.fd(), SHUT_WR);
        }
        std::string failure;
        boost::asio::co_spawn(
            io,
            [&]() -> proxy::awaitable<void> {
                std::vector<std::uint8_t> buffer(1024);
                co_await stream.readSome(buffer);
            },
            [&](std::exception_ptr error) {
                try {
                    if (error) {
                        std::rethrow_exception(error);
                    }
                } catch (const std::exception& thrown) {
                    failure = thrown.what();
                }
            });
        io.run();
        EXPECT_NE(failure.find("authentication failed"), std::string::npos) << failure;
    }
}

// A salt repeated under the same key repeats the cipher's nonces. Salts come
// from a reserve per thread; a forked child must not hand out the ones its
// parent will.
TEST(ShadowsocksKeys, AForkedChildNeverRepeatsItsParentsSalts) {
    std::vector<std::uint8_t> first(32);
    ss::randomSalt(first);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint8_t salt[32];
        ss::randomSalt(salt);
        const bool sent = ::write(pipe[1], salt, sizeof salt) == sizeof salt;
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe[1]);
    std::vector<std::uint8_t> childs(32);
    const ssize_t got = ::read(pipe[0], childs.data(), childs.size());
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 32);
    std::vector<std::uint8_t> parents(32);
    ss::randomSalt(parents);
    EXPECT_NE(childs, parents);
    EXPECT_NE(first, parents);
}

}  // namespace
}  // namespace kenvor::test
