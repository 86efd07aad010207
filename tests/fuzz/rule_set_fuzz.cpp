// Rule sets downloaded from the network, in both formats: the binary .srs
// form, and the source JSON form (compiled, then read back).

#include <string_view>

#include "proxy/ruleset/binary_format.h"
#include "proxy/ruleset/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        kenvor::proxy::readBinaryRules(bytes);
    } catch (const std::exception&) {
        // Refused with an error: what a hostile file must get.
    }
    try {
        kenvor::proxy::decompileRuleSet(kenvor::proxy::compileRuleSet(bytes));
    } catch (const std::exception&) {
    }
    return 0;
}
