/*
 * Runs shell commands under a time limit and builds named network namespaces on top of them. Each
 * NetworkNamespace creates its namespace with ip netns add when constructed and deletes it when
 * destroyed; run and tryRun wrap commands in ip netns exec, while listenTcp and bindUdp make
 * sockets inside it from a short-lived thread. setResolver writes a resolv.conf of the namespace's
 * own that the destructor removes, and connectNamespaces links two namespaces with a veth pair.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kenvor::test {

namespace {

// Wraps text in single quotes for sh, writing each quote as '\'' ; for example it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::filesystem::path resolverDir(const std::string& name) {
    return std::filesystem::path("/etc/netns") / name;
}

}  // namespace

bool runningAsRoot() {
    return ::geteuid() == 0;
}

CommandResult runCommand(const std::string& command, int timeoutSeconds) {
    // timeout sends SIGTERM after `timeoutSeconds` and SIGKILL 5 seconds later; 2>&1 merges
    // standard error into the captured output.
    std::string line =
        "timeout -k 5 " + std::to_string(timeoutSeconds) + " sh -c " + quoted(command) + " 2>&1";
    CommandResult result;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    int status = ::pclose(pipe);
    // A command ended by a signal gives -1; one cut off by timeout gives timeout's own status,
    // such as 124.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

NetworkNamespace::NetworkNamespace(const std::string& role) {
    static std::atomic<int> counter{0};
    // The process id and an atomic counter keep names apart across parallel test processes and
    // within one; pid 4242, first object, role "client" gives "kt4242-0-client".
    _name = "kt" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + role;
    CommandResult added = runCommand("ip netns add " + _name);
    if (added.exitCode != 0) {
        throw std::runtime_error("ip netns add " + _name + ": " + added.output);
    }
    run("ip link set lo up");
}

NetworkNamespace::~NetworkNamespace() {
    // Processes still inside keep the namespace alive, but not its name.
    runCommand("ip netns del " + _name);
    if (_resolver) {
        std::error_code ignored;
        std::filesystem::remove_all(resolverDir(_name), ignored);
    }
}

CommandResult NetworkNamespace::tryRun(const std::string& command, int timeoutSeconds) const {
    // The command is quoted once for the inner sh and then, with the whole line, again by
    // runCommand, so the time limit covers ip netns exec as well.
    return runCommand("ip netns exec " + _name + " sh -c " + quoted(command), timeoutSeconds);
}

std::string NetworkNamespace::run(const std::string& command, int timeoutSeconds) const {
    CommandResult result = tryRun(command, timeoutSeconds);
    if (result.exitCode != 0) {
        throw std::runtime_error("in " + _name + ": " + command + ": exit " +
                                 std::to_string(result.exitCode) + ": " + result.output);
    }
    return result.output;
}

std::vector<std::string> NetworkNamespace::command(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"ip", "netns", "exec", _name};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

Socket NetworkNamespace::socketInside(int family, int type, const std::string& address,
                                      std::uint16_t port) const {
    // A thread joins the namespace and makes the socket there; the socket
    // stays in that namespace whichever thread uses it afterwards.
    Socket made;
    std::string error;
    // setns changes only the calling thread's namespace, so doing it in a joined thread leaves the
    // test's own threads where they were.
    std::thread maker([&] {
        int ns = ::open(("/var/run/netns/" + _name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            error = "cannot enter " + _name;
            if (ns >= 0) {
                ::close(ns);
            }
            return;
        }
        ::close(ns);
        Socket socket(::socket(family, type | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
            size = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
            ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            size = sizeof(sockaddr_in6);
        }
        if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
            (type == SOCK_STREAM && ::listen(socket.fd(), 128) != 0)) {
            error = "cannot bind " + address + " in " + _name;
            return;
        }
        made = std::move(socket);
    });
    maker.join();
    if (!made.valid()) {
        throw std::runtime_error(error);
    }
    return made;
}

Socket NetworkNamespace::listenTcp(const std::string& address, std::uint16_t port) const {
    int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return socketInside(family, SOCK_STREAM, address, port);
}

Socket NetworkNamespace::bindUdp(const std::string& address, std::uint16_t port) const {
    int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return socketInside(family, SOCK_DGRAM, address, port);
}

void NetworkNamespace::setResolver(const std::string& server) {
    std::filesystem::create_directories(resolverDir(_name));
    // Set before writing, so the destructor removes the directory even when the file cannot be
    // opened.
    _resolver = true;
    FILE* file = std::fopen((resolverDir(_name) / "resolv.conf").c_str(), "w");
    if (file == nullptr) {
        throw std::runtime_error("cannot write the resolv.conf of " + _name);
    }
    // One one-second try per query keeps an absent name server from stalling a test for long.
    std::fprintf(file, "nameserver %s\noptions timeout:1 attempts:1\n", server.c_str());
    std::fclose(file);
}

void connectNamespaces(const NetworkNamespace& a, const std::string& nameA,
                       const NetworkNamespace& b, const std::string& nameB) {
    // Made inside `a`, then one end moves to `b`: no adapter ever appears in
    // the machine's own namespace.
    a.run("ip link add " + nameA + " type veth peer name " + nameB + " && ip link set " + nameB +
          " netns " + b.name() + " && ip link set " + nameA + " up");
    // nameB now lives in b, so only a command run inside b can bring it up.
    b.run("ip link set " + nameB + " up");
}

}  // namespace kenvor::test
