// DNS messages: queries from applications (hijacked port 53, the DNS
// inbound) and responses from name servers.

#include <span>

#include "proxy/dns/message.h"

namespace dns = kenvor::proxy::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> message(data, size);
    if (auto query = dns::parseQuery(message)) {
        dns::buildResponse(message, dns::kRcodeNoError,
                           {kenvor::proxy::asio::ip::make_address("127.0.0.1"),
                            kenvor::proxy::asio::ip::make_address("::1")},
                           60);
    }
    try {
        dns::parseResponse(message);
    } catch (const std::runtime_error&) {
        // A malformed response is refused by throwing.
    }
    return 0;
}
