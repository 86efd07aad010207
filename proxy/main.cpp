// kenvor-proxy: the proxy core's command-line program.
//   run -c PATH       runs until SIGINT or SIGTERM
//   check -c PATH     decodes and checks a configuration
//   version           prints the version
//   help              prints the usage
//   rule-set compile SOURCE.json [-o OUT.srs]
//   rule-set decompile IN.srs [-o OUT.json]
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/box.h"
#include "proxy/common/errors.h"
#include "proxy/ruleset/rule_set.h"

namespace {

using namespace kenvor::proxy;

// Printed to stderr with exit code 2 on usage errors, and to stdout with exit code 0 for help.
constexpr const char* kUsage =
    "Usage: kenvor-proxy run -c PATH\n"
    "  or:  kenvor-proxy check -c PATH\n"
    "  or:  kenvor-proxy version\n"
    "  or:  kenvor-proxy help\n"
    "  or:  kenvor-proxy rule-set compile SOURCE.json [-o OUT.srs]\n"
    "  or:  kenvor-proxy rule-set decompile IN.srs [-o OUT.json]\n";

// Returns 1 so callers can write `return fatal(...)` as their exit status.
int fatal(const std::string& text) {
    std::cerr << "FATAL " << text << std::endl;
    return 1;
}

std::string readFile(const std::string& path) {
    // Binary mode keeps the content byte-exact, which compiled rule sets need.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("open " + path + ": " + errnoText(errno));
    }
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // An open failure leaves the stream failed, so it is reported by the same flush check as a
    // write error.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        throw std::runtime_error("write " + path + ": " + errnoText(errno));
    }
}

// The value after `flag`, or "" when absent.
std::string option(const std::vector<std::string>& args, const std::string& flag) {
    // The bound `i + 1 < size` treats a flag in last position, with no value after it, as absent.
    // The first occurrence wins.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            return args[i + 1];
        }
    }
    return {};
}

// The configuration named by -c, decoded.
std::shared_ptr<const Options> loadConfig(const std::vector<std::string>& args) {
    std::string path = option(args, "-c");
    if (path.empty()) {
        // Without -c, or with an empty -c value, the configuration is read from config.json in the
        // working directory.
        path = "config.json";
    }
    std::string text;
    try {
        text = readFile(path);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("read config: ") + error.what());
    }
    // Decode errors propagate unprefixed, while read errors carry the "read config:" prefix.
    return decodeOptions(text);
}

int run(const std::vector<std::string>& args) {
    // The signals are taken by sigwait below, never by a handler, so every
    // thread the instance starts must have them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Masking happens before Box::create because threads inherit the blocking mask of the thread
    // that creates them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<Box> box;
    try {
        auto options = loadConfig(args);
        try {
            // A default-constructed stop_token can never be stopped, so shutdown comes only
            // through close() below.
            box = Box::create(std::stop_token(), options);
        } catch (const std::exception& error) {
            return fatal(std::string("create service: ") + error.what());
        }
        try {
            box->start();
        } catch (const std::exception& error) {
            return fatal(std::string("start service: ") + error.what());
        }
    } catch (const std::exception& error) {
        return fatal(error.what());
    }
    int received = 0;
    // Blocks until the first SIGINT or SIGTERM arrives; which of the two arrived is not used.
    sigwait(&signals, &received);
    try {
        box->close();
    } catch (const std::exception& error) {
        return fatal(std::string("close service: ") + error.what());
    }
    return 0;
}

int check(const std::vector<std::string>& args) {
    try {
        auto options = loadConfig(args);
        // The instance is created but never started, and it is discarded. Creation alone validates
        // the configuration.
        Box::create(std::stop_token(), options);
    } catch (const std::exception& error) {
        return fatal(error.what());
    }
    return 0;
}

// OUT from -o, or IN with its extension replaced.
std::string outputPath(const std::vector<std::string>& args, const std::string& input,
                       const std::string& extension) {
    std::string out = option(args, "-o");
    if (!out.empty()) {
        return out;
    }
    // The extension is stripped only when the last dot comes after the last slash. For example,
    // "rules/a.json" gives "rules/a.srs", while "dir.v2/rules" gives "dir.v2/rules.srs".
    auto dot = input.rfind('.');
    auto slash = input.rfind('/');
    std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                           ? input.substr(0, dot)
                           : input;
    return base + extension;
}

int ruleSet(const std::vector<std::string>& args) {
    // args[0] is "rule-set", so a subcommand and an input path are both required.
    if (args.size() < 3 || (args[1] != "compile" && args[1] != "decompile")) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string& input = args[2];
    try {
        if (args[1] == "compile") {
            // Both arguments are evaluated before writeFile truncates its target. As a result, the
            // input is fully read even when -o names the same file.
            writeFile(outputPath(args, input, ".srs"), compileRuleSet(readFile(input)));
        } else {
            writeFile(outputPath(args, input, ".json"), decompileRuleSet(readFile(input)));
        }
    } catch (const std::exception& error) {
        return fatal(error.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Drops the program name, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string& command = args[0];
    if (command == "run") {
        return run(args);
    }
    if (command == "check") {
        return check(args);
    }
    if (command == "version") {
        std::cout << "kenvor-proxy version " << kVersion << std::endl;
        return 0;
    }
    if (command == "rule-set") {
        return ruleSet(args);
    }
    if (command == "help" || command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}
