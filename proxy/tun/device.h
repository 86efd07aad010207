#pragma once

#include <string>

namespace kenvor::proxy {

// A layer-3 virtual network adapter from /dev/net/tun: each read gives one IP
// packet that the system routed into it, each write hands one to the system.
// The adapter goes away with its descriptor, and with it its addresses and
// routes.
class TunDevice {
public:
    // Creates the adapter; `name` empty lets the system pick ("tun0"). Throws
    // std::runtime_error, e.g. "open /dev/net/tun: No such file or directory"
    // or "create tun device: Operation not permitted" without cap_net_admin.
    explicit TunDevice(const std::string& name);
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    // Non-blocking.
    int fd() const { return _fd; }
    const std::string& name() const { return _name; }
    unsigned index() const { return _index; }

private:
    int _fd = -1;
    std::string _name;
    unsigned _index = 0;
};

}  // namespace kenvor::proxy
