// IP packets read from the virtual adapter: whatever any program on the
// machine sends. Parsed, then translated as a captured connection's packets
// are, and answered with a reset.

#include <vector>

#include "proxy/tun/packet.h"

using namespace kenvor::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    auto packet = parseIpPacket(bytes);
    if (!packet) {
        return 0;
    }
    packet->payload();
    if (packet->protocol == kProtocolTcp) {
        tcpFlags(*packet);
        tcpResetFor(*packet);
    }
    auto from =
        packet->v4 ? asio::ip::make_address("172.19.0.2") : asio::ip::make_address("fdfe::2");
    auto to = packet->v4 ? asio::ip::make_address("172.19.0.1") : asio::ip::make_address("fdfe::1");
    packet->checksumPartial = size % 2;
    packet->rewrite(from, 40000, to, 1080);
    return 0;
}
