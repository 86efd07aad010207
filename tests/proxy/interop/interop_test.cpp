// Our shadowsocks against shadowsocks-libev, a peer that nobody here wrote:
// our outbound through ss-server, and ss-local through our inbound, for each
// AEAD method both support. curl moves a file of a few megabytes through each
// chain from a loopback origin, and the checksums are compared.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/proxy/proxy_test_support.h"
#include "tests/support/loopback.h"

namespace kenvor::test {
namespace {

// 6 << 20 is 6291456 bytes, so each transfer crosses many encrypted chunks in each direction.
constexpr std::size_t kFileSize = 6 << 20;
// Our configs and the shadowsocks-libev command lines all use this one password, so both ends
// derive the same key.
constexpr const char* kPassword = "interop-test-password";

// Returns the lowercase hex SHA-256 of bytes, two digits per digest byte with the high nibble
// first, so a byte 0xA5 becomes "a5".
std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

std::string mixedToShadowsocks(uint16_t port, const std::string& method, uint16_t serverPort) {
    return R"({"log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
           std::to_string(port) + R"(}],
  "outbounds": [{"type": "shadowsocks", "tag": "node", "server": "127.0.0.1", "server_port": )" +
           std::to_string(serverPort) + R"(, "method": ")" + method + R"(", "password": ")" +
           kPassword + R"("}]})";
}

// Config for a shadowsocks inbound on port that sends every decrypted connection straight out.
std::string shadowsocksToDirect(uint16_t port, const std::string& method) {
    return R"({"log": {"level": "warn"},
  "inbounds": [{"type": "shadowsocks", "tag": "ss-in", "listen": "127.0.0.1", "listen_port": )" +
           std::to_string(port) + R"(, "method": ")" + method + R"(", "password": ")" + kPassword +
           R"("}],
  "outbounds": [{"type": "direct", "tag": "direct"}]})";
}

class ShadowsocksInterop : public ::testing::TestWithParam<std::string> {
protected:
    // kenvor-proxy run -c <config(port)> on a free port.
    Process startProxy(uint16_t& port, const std::function<std::string(uint16_t)>& config) {
        // Each candidate port gets its own config and log file named after it, so attempts on
        // different ports do not overwrite each other.
        return startListening(port, [&](uint16_t candidate) {
            const std::string name = "kenvor-proxy-" + std::to_string(candidate);
            const std::string path = _dir.write(name + ".json", config(candidate));
            return Process({proxyProgram(), "run", "-c", path}, _dir.path() / (name + ".log"));
        });
    }

    // ss-server or ss-local with `args`, listening where `portFlag` says.
    Process startLibev(uint16_t& port, const std::vector<std::string>& args,
                       const std::string& portFlag) {
        return startListening(port, [&](uint16_t candidate) {
            std::vector<std::string> command = args;
            // Method and password come from the test parameter and kPassword, which match what
            // startProxy writes into our side's config; portFlag then names the listening port.
            command.insert(command.end(), {"-m", GetParam(), "-k", kPassword, portFlag,
                                           std::to_string(candidate)});
            // The log name starts with the program name, so the ss-server and ss-local logs can be
            // told apart.
            return Process(command,
                           _dir.path() / (args[0] + "-" + std::to_string(candidate) + ".log"));
        });
    }

    // curl through the SOCKS5 proxy on `socksPort`, naming the origin by host
    // name so that the far end resolves it.
    void expectFileThroughSocks(uint16_t socksPort) {
        const CurlResult result =
            curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort)},
                 "http://localhost:" + std::to_string(_origin.port()) + "/bytes/" +
                     std::to_string(kFileSize));
        // The size is checked first; comparing digests rather than bodies keeps a failure message
        // to two short hex strings instead of megabytes of data.
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.body.size(), kFileSize);
        EXPECT_EQ(sha256(result.body), sha256(payload(kFileSize)));
    }

    Origin _origin;
    TempDir _dir;
};

TEST_P(ShadowsocksInterop, OurOutboundThroughSsServer) {
    uint16_t serverPort = 0;
    // ss-server is started first because our outbound's config needs its port.
    const Process server = startLibev(serverPort, {"ss-server", "-s", "127.0.0.1"}, "-p");
    uint16_t proxyPort = 0;
    // The lambda captures serverPort by reference and reads it only when the config is built,
    // after the server is already listening.
    const Process proxy = startProxy(
        proxyPort, [&](uint16_t port) { return mixedToShadowsocks(port, GetParam(), serverPort); });
    expectFileThroughSocks(proxyPort);
}

TEST_P(ShadowsocksInterop, SsLocalThroughOurInbound) {
    uint16_t inboundPort = 0;
    // Here our inbound is the server side, so it starts first; ss-local is then pointed at it with
    // -p, and its -l port is the SOCKS port that curl uses.
    const Process proxy = startProxy(
        inboundPort, [&](uint16_t port) { return shadowsocksToDirect(port, GetParam()); });
    uint16_t localPort = 0;
    const Process local = startLibev(
        localPort,
        {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(inboundPort), "-b", "127.0.0.1"},
        "-l");
    expectFileThroughSocks(localPort);
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksInterop,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in parameter
                             // names, so the dashes are removed and "chacha20-ietf-poly1305"
                             // becomes "chacha20ietfpoly1305".
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace kenvor::test
