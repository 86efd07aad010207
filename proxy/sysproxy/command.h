#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kenvor::proxy {

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output
};

// Runs the program argv[0] (looked up in PATH) with exactly these arguments,
// without a shell, and collects its standard output. nullopt when it cannot
// be started, is killed by a signal or does not finish within ten seconds
// (then it is killed).
std::optional<CommandResult> runCommand(const std::vector<std::string>& argv);

}  // namespace kenvor::proxy
