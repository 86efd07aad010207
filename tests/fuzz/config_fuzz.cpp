// A configuration document as the core reads it: JSON with comments, then
// every option of every inbound, outbound, rule and DNS server.

#include <string_view>

#include "proxy/config/jsonc.h"
#include "proxy/config/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        kenvor::proxy::decodeOptionsJson(kenvor::proxy::parseJsonc(text));
    } catch (const std::exception&) {
        // A configuration error, reported to whoever supplied the document.
    }
    return 0;
}
