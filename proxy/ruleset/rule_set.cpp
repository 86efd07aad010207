#include "proxy/ruleset/rule_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "proxy/box.h"
#include "proxy/config/json_object.h"
#include "proxy/config/jsonc.h"
#include "proxy/ruleset/binary_format.h"

namespace kenvor::proxy {

namespace {

// Highest "version" fromSource accepts; 0, 6 or a non-integer version is refused.
constexpr int kNewestSourceVersion = 5;

}  // namespace

RuleSet::RuleSet(std::vector<std::unique_ptr<Rule>> rules) : _rules(std::move(rules)) {}

std::shared_ptr<const RuleSet> RuleSet::fromSource(std::string_view jsonText) {
    const nlohmann::ordered_json document = parseJsonc(jsonText);
    if (!document.is_object()) {
        throw DecodeError("rule set: expected an object with \"version\" and \"rules\"");
    }
    // Every top-level key is checked, so a misspelled field fails rather than being ignored.
    // "version" itself is optional: only a present one is validated.
    for (const auto& [key, value] : document.items()) {
        if (key == "version") {
            if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
                value.get<std::int64_t>() > kNewestSourceVersion) {
                throw DecodeError("version: unsupported rule-set version " +
                                  describeJsonValue(value) + " (supported: 1 to " +
                                  std::to_string(kNewestSourceVersion) + ")");
            }
        } else if (key != "rules") {
            throw DecodeError(key + ": unknown field");
        }
    }
    // "rules" must be present, even as an empty list.
    const auto rules = document.find("rules");
    if (rules == document.end()) {
        throw DecodeError("rules: missing");
    }
    return fromRules(*rules, "rules");
}

std::shared_ptr<const RuleSet> RuleSet::fromRules(const nlohmann::ordered_json& rules,
                                                  const std::string& path) {
    if (!rules.is_array()) {
        throw DecodeError(path + ": expected a list of rules");
    }
    std::vector<std::unique_ptr<Rule>> decoded;
    decoded.reserve(rules.size());
    // Each rule's error path carries its index; for example, the third entry reports as
    // "rules[2]".
    for (std::size_t i = 0; i < rules.size(); ++i) {
        decoded.push_back(
            Rule::fromJson(rules[i], path + "[" + std::to_string(i) + "]", RuleScope::headless));
    }
    return std::make_shared<const RuleSet>(std::move(decoded));
}

std::shared_ptr<const RuleSet> RuleSet::fromBinary(std::string_view bytes) {
    return std::make_shared<const RuleSet>(readBinaryRules(bytes));
}

std::shared_ptr<const RuleSet> RuleSet::fromContent(std::string_view content, Format format) {
    return format == Format::binary ? fromBinary(content) : fromSource(content);
}

std::shared_ptr<const RuleSet> RuleSet::fromFile(const std::string& path, Format format) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    // A failure to open the file and a failure to copy its contents both end here.
    if (!file || !(content << file.rdbuf())) {
        throw std::runtime_error("cannot read rule set \"" + path + "\": " + std::strerror(errno));
    }
    return fromContent(content.view(), format);
}

RuleSet::Format RuleSet::formatOf(std::string_view fileName) {
    // Only the name's exact ending decides: "set.JSON" or "set.srs.gz" is refused.
    if (fileName.ends_with(".json")) {
        return Format::source;
    }
    if (fileName.ends_with(".srs")) {
        return Format::binary;
    }
    throw DecodeError("cannot tell the format of \"" + std::string(fileName) +
                      "\" from its name: set \"format\" to \"source\" or \"binary\"");
}

bool RuleSet::match(const Metadata& metadata) const {
    // Stops at the first rule that matches; an empty set never matches.
    return std::any_of(_rules.begin(), _rules.end(),
                       [&](const std::unique_ptr<Rule>& rule) { return rule->match(metadata); });
}

std::string RuleSet::toBinary() const {
    return writeBinaryRules(_rules);
}

std::string RuleSet::toSource() const {
    // Always writes version 1, whatever version the set was read from.
    nlohmann::ordered_json document = {{"version", 1}, {"rules", nlohmann::ordered_json::array()}};
    for (const std::unique_ptr<Rule>& rule : _rules) {
        document["rules"].push_back(rule->toJson());
    }
    // Names in a damaged file need not be UTF-8; write them rather than fail.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string compileRuleSet(std::string_view sourceJsonText) {
    return RuleSet::fromSource(sourceJsonText)->toBinary();
}

std::string decompileRuleSet(std::string_view srsBytes) {
    return RuleSet::fromBinary(srsBytes)->toSource();
}

}  // namespace kenvor::proxy
