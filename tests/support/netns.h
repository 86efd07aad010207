#pragma once

// Network namespaces made by a test, so that virtual adapters, routes and
// rules never touch the machine's own network. Needs root; every command is
// bounded in time and every namespace is deleted with its object.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace kenvor::test {

bool runningAsRoot();

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs `command` with /bin/sh, ended after `timeoutSeconds`.
CommandResult runCommand(const std::string& command, int timeoutSeconds = 60);

// A network namespace of its own, "kt<pid>-<role>", with its loopback up.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string& role);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return _name; }
    // `command` run by /bin/sh inside the namespace; throws when it fails.
    std::string run(const std::string& command, int timeoutSeconds = 60) const;
    // Like run, but gives the result whatever it is.
    CommandResult tryRun(const std::string& command, int timeoutSeconds = 60) const;
    // The arguments that start `args` inside the namespace, for Process.
    std::vector<std::string> command(const std::vector<std::string>& args) const;
    // A TCP listener on `address`:`port` inside the namespace.
    Socket listenTcp(const std::string& address, std::uint16_t port) const;
    // A UDP socket bound to `address`:`port` inside the namespace.
    Socket bindUdp(const std::string& address, std::uint16_t port) const;
    // Gives the namespace its own resolv.conf (ip netns exec mounts it).
    void setResolver(const std::string& server);

private:
    Socket socketInside(int family, int type, const std::string& address, std::uint16_t port) const;

    std::string _name;
    bool _resolver = false;
};

// Connects two namespaces with a veth pair named `nameA` in `a` and `nameB`
// in `b`, both up.
void connectNamespaces(const NetworkNamespace& a, const std::string& nameA,
                       const NetworkNamespace& b, const std::string& nameB);

}  // namespace kenvor::test
