#pragma once

#include <cstdint>
#include <string>

namespace kenvor::proxy {

// The virtio_net_hdr in front of every packet (its system header cannot be
// included from C++), in the machine's byte order.
struct TunHeader {
    static constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerSize = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(TunHeader) == 10);

// A layer-3 virtual network adapter from /dev/net/tun: each read gives one IP
// packet that the system routed into it, each write hands one to the system,
// both behind a TunHeader. The adapter takes checksum and segmentation
// offload, so the system's TCP hands over segments of up to 64 KiB that the
// header describes (the transport checksum left to complete, the segment
// size) instead of one packet per MTU: one read and one write per 64 KiB.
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
