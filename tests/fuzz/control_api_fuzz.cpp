// Requests to the control API, as any program on the machine (or a web page
// through the browser) can send them: running instances with a control API
// on loopback ports, each input sent on a connection of its own. The first
// byte picks the instance with or without a secret.
//
// A request can make the core connect somewhere (a delay test to any URL),
// so the fuzzer runs in a network namespace of its own with nothing but a
// loopback interface (root), and the instances' outbounds block everything.

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>

#include "proxy/box.h"

namespace {

constexpr std::uint16_t kPorts[] = {39090, 39091};

std::unique_ptr<kenvor::proxy::Box> startInstance(std::uint16_t port, const std::string& secret) {
    std::string config = R"({
  "log": {"level": "error"},
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["block", "reject"]},
    {"type": "block", "tag": "block"},
    {"type": "block", "tag": "reject"}],
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
                         std::to_string(port) + R"(", "secret": ")" + secret + R"("}}
})";
    auto box = kenvor::proxy::Box::create(std::stop_token(), kenvor::proxy::decodeOptions(config));
    box->start();
    return box;
}

// Sends `request`, then reads until the server closes (or 5 s pass).
void exchange(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        while (size > 0) {
            ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) {
                break;
            }
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        ::shutdown(fd, SHUT_WR);
        char reply[4096];
        while (::recv(fd, reply, sizeof reply, 0) > 0) {
        }
    }
    ::close(fd);
}

// A network namespace with only a loopback interface, up.
bool isolateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    request.ifr_flags = IFF_UP;
    bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!isolateNetwork()) {
        std::fprintf(stderr, "control_api_fuzz: skipped: it needs root for a network namespace\n");
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto withSecret = startInstance(kPorts[0], "fuzz-secret");
    static auto withoutSecret = startInstance(kPorts[1], "");
    if (size == 0) {
        return 0;
    }
    exchange(kPorts[data[0] & 1], data + 1, size - 1);
    return 0;
}
