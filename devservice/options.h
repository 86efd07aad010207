#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kenvor::devservice {

// Command-line settings of the reference service.
struct ServiceOptions {
    // The address of the service, its name server, its node servers and the demo site, which
    // /config and the name server name. Another address than loopback is for a network
    // namespace of its own, whose other hosts reach the service there.
    std::string listenHost = "127.0.0.1";
    int listenPort = 8787;
    bool demo = false;
    std::string demoPassword = "demo12345";
    int nodes = 0;
    std::filesystem::path dataFile;  // empty: state lives in memory only
    int accessTokenTtlSeconds = 3600;
    int refreshTokenTtlSeconds = 30 * 24 * 3600;
    int codeTtlSeconds = 600;
    // PBKDF2-HMAC-SHA256 rounds for stored passwords; tests lower it to stay fast.
    int pbkdf2Iterations = 600000;
    std::filesystem::path rulesDir;      // empty: "rules" beside the executable
    int mixedPort = 0;                   // 0: a free loopback port for each /config document
    std::filesystem::path proxyProgram;  // empty: kenvor-proxy beside the executable
    // The /config document also carries a tun inbound that captures the
    // machine's traffic: only for a network namespace of its own.
    bool tun = false;
};

// The folder of the running executable.
std::filesystem::path executableDirectory();

// Parses the arguments after the program name. Fills `error` and gives nothing on a bad
// argument; `--help` gives nothing with an empty `error`.
std::optional<ServiceOptions> parseOptions(const std::vector<std::string>& args,
                                           std::string& error);

std::string usageText();

}  // namespace kenvor::devservice
