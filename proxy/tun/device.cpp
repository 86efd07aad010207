/*
 * Opens /dev/net/tun and attaches it to a TUN adapter that has no packet-info prefix and does
 * carry a virtio header, asking for checksum and segmentation offload.
 */
#include "proxy/tun/device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kenvor::proxy {

TunDevice::TunDevice(const std::string& name) {
    _fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (_fd < 0) {
        throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    // At most IFNAMSIZ-1 bytes are copied, so the value-initialised request keeps its final zero.
    // Longer names are cut short.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(_fd, TUNSETIFF, &request) < 0) {
        int error = errno;
        ::close(_fd);
        throw std::runtime_error("create tun device: " + std::string(std::strerror(error)));
    }
    // Without offload (a kernel that refuses it) every packet comes whole,
    // behind an empty header.
    ::ioctl(_fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    // The kernel writes back the name it actually used, which matters when `name` was empty.
    _name = request.ifr_name;
    // if_nametoindex gives 0 if the name cannot be resolved.
    _index = if_nametoindex(request.ifr_name);
}

TunDevice::~TunDevice() {
    ::close(_fd);
}

}  // namespace kenvor::proxy
