#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/rule.h"

// The binary rule-set format (.srs): "SRS", a version byte, then one zlib
// stream holding the rules.

namespace kenvor::proxy {

// The newest binary version this reader knows.
inline constexpr int kNewestBinaryVersion = 3;
// The version the writer produces: readable by every reader of the format.
inline constexpr int kWrittenBinaryVersion = 1;

// Throws DecodeError for a newer version, an unsupported item or damaged data.
std::vector<std::unique_ptr<Rule>> readBinaryRules(std::string_view bytes);
// Throws DecodeError naming the rule field the format cannot carry.
std::string writeBinaryRules(const std::vector<std::unique_ptr<Rule>>& rules);

}  // namespace kenvor::proxy
