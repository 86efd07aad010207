/*
 * Turns the service's command-line arguments into ServiceOptions. It starts from the struct's
 * defaults and overwrites one field for each recognised flag, in the order given, so a repeated
 * flag keeps its last value. Numeric flags go through one strict parser that checks both the text
 * and the range. --listen is split at its last colon, and its host must be one concrete IPv4
 * address. Parsing stops at the first bad argument and leaves a message in `error`.
 */
#include "devservice/options.h"

#include <arpa/inet.h>

#include <charconv>

namespace kenvor::devservice {
namespace {

// Succeeds only when from_chars consumes the whole text and the value lies in [min, max]; on
// failure `out` is left untouched. For example, "80x" stops at 'x' and fails. "-1" with min 0
// parses but fails the range check. An empty or overflowing text fails through the error code.
bool parseInt(const std::string& text, int min, int max, int& out) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

// One IPv4 address: /config and the name server name it, so "any address" will not do.
bool isOneAddress(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && address.s_addr != INADDR_ANY &&
           address.s_addr != INADDR_BROADCAST;
}

}  // namespace

// Reads the procfs link of the running process, so this works only where /proc is mounted.
// read_symlink throws filesystem_error when the link cannot be read.
std::filesystem::path executableDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::string usageText() {
    return "usage: kenvor-devservice --listen HOST:PORT [--demo] [--demo-password PW]\n"
           "                         [--nodes N] [--data FILE] [--access-token-ttl SECONDS]\n"
           "                         [--code-ttl SECONDS] [--pbkdf2-iterations N]\n"
           "                         [--rules-dir DIR] [--mixed-port PORT]\n"
           "                         [--proxy-program PATH] [--tun]\n";
}

std::optional<ServiceOptions> parseOptions(const std::vector<std::string>& args,
                                           std::string& error) {
    ServiceOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as this flag's value and advances `i` past it, so the loop never
        // treats the value as a flag. At the end of the list it sets the error instead and returns
        // false.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // On a bad value the message names the flag and its range; for example, `--nodes 99`
        // gives: --nodes takes a whole number from 0 to 64, not "99".
        auto number = [&](int min, int max, int& out) {
            std::string text;
            if (!value(text)) {
                return false;
            }
            if (!parseInt(text, min, max, out)) {
                error = arg + " takes a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max) + ", not \"" + text + "\"";
                return false;
            }
            return true;
        };
        std::string text;
        bool ok = true;
        // Clears any earlier text so the caller can tell a help request, with an empty error, from
        // a failure; arguments after it are not read.
        if (arg == "--help" || arg == "-h") {
            error.clear();
            return std::nullopt;
        } else if (arg == "--listen") {
            if (!value(text)) {
                return std::nullopt;
            }
            auto colon = text.rfind(':');
            if (colon == std::string::npos) {
                error = "--listen takes HOST:PORT, not \"" + text + "\"";
                return std::nullopt;
            }
            options.listenHost = text.substr(0, colon);
            if (!isOneAddress(options.listenHost)) {
                error = "--listen must name one IPv4 address, such as 127.0.0.1, not \"" +
                        options.listenHost + "\"";
                return std::nullopt;
            }
            // The port range includes 0.
            if (!parseInt(text.substr(colon + 1), 0, 65535, options.listenPort)) {
                error = "--listen has a bad port in \"" + text + "\"";
                return std::nullopt;
            }
        } else if (arg == "--demo") {
            options.demo = true;
        } else if (arg == "--demo-password") {
            ok = value(options.demoPassword);
        } else if (arg == "--nodes") {
            // At most 64 nodes; 0 starts none.
            ok = number(0, 64, options.nodes);
        } else if (arg == "--data") {
            ok = value(text);
            options.dataFile = text;
        } else if (arg == "--access-token-ttl") {
            ok = number(1, 365 * 24 * 3600, options.accessTokenTtlSeconds);
        } else if (arg == "--code-ttl") {
            ok = number(1, 24 * 3600, options.codeTtlSeconds);
        } else if (arg == "--pbkdf2-iterations") {
            ok = number(1, 10000000, options.pbkdf2Iterations);
        } else if (arg == "--rules-dir") {
            ok = value(text);
            options.rulesDir = text;
        } else if (arg == "--mixed-port") {
            ok = number(0, 65535, options.mixedPort);
        } else if (arg == "--tun") {
            options.tun = true;
        } else if (arg == "--proxy-program") {
            ok = value(text);
            options.proxyProgram = text;
        } else {
            // Any text that is not one of the flags above, including a stray value, ends parsing
            // here.
            error = "unknown argument \"" + arg + "\"";
            ok = false;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace kenvor::devservice
