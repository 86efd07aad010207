// HTTP heads: requests from proxy clients, responses from servers (remote
// rule sets, URL tests, the HTTP outbound's CONNECT).

#include <string_view>

#include "proxy/common/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kenvor::proxy::parseRequestHead(text);
    kenvor::proxy::parseResponseHead(text);
    return 0;
}
