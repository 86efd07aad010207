#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/rules/metadata.h"
#include "proxy/rules/rule.h"
#include "proxy/ruleset/format.h"

namespace kenvor::proxy {

// The rules of one rule set, from the source (JSON) or the binary (.srs)
// format. Immutable once loaded; matches when any of its rules matches.
class RuleSet {
public:
    using Format = RuleSetFormat;

    // {"version": N, "rules": [headless rules]}; versions 1 to 5. Throws
    // DecodeError (a JSON syntax error ends with ": row R, column C").
    static std::shared_ptr<const RuleSet> fromSource(std::string_view jsonText);
    // The "rules" list of an inline rule set; `path` names it in errors.
    static std::shared_ptr<const RuleSet> fromRules(const nlohmann::ordered_json& rules,
                                                    const std::string& path);
    // The binary format, versions 1 to 3. Throws DecodeError for a newer
    // version, an unsupported item or a damaged file.
    static std::shared_ptr<const RuleSet> fromBinary(std::string_view bytes);
    // Content in `format`: fromSource or fromBinary.
    static std::shared_ptr<const RuleSet> fromContent(std::string_view content, Format format);
    // Reads a file in `format`; throws std::runtime_error when it cannot be
    // read and DecodeError when its content is wrong.
    static std::shared_ptr<const RuleSet> fromFile(const std::string& path, Format format);
    // The format a rule-set entry without "format" has: by the name's ending
    // (".json" or ".srs"). Throws DecodeError for any other name.
    static Format formatOf(std::string_view fileName);

    explicit RuleSet(std::vector<std::unique_ptr<Rule>> rules);

    bool match(const Metadata& metadata) const;
    const std::vector<std::unique_ptr<Rule>>& rules() const { return _rules; }

    // The binary format (version 1). Throws DecodeError for a rule the binary
    // format cannot carry (ip_is_private, ip_version).
    std::string toBinary() const;
    // The source format: {"version": 1 or 2, "rules": [...]}, indented.
    std::string toSource() const;

private:
    std::vector<std::unique_ptr<Rule>> _rules;
};

// Where the router keeps the current content of one declared rule set; a
// remote set is replaced when it is downloaded or updated, while rules that
// name it keep matching. Empty until the first set() (matches nothing).
class RuleSetSlot {
public:
    std::shared_ptr<const RuleSet> get() const { return _set.load(); }
    void set(std::shared_ptr<const RuleSet> set) { _set.store(std::move(set)); }

private:
    std::atomic<std::shared_ptr<const RuleSet>> _set;
};

// `kenvor-proxy rule-set compile`: source JSON text to .srs bytes (version 1,
// readable by every reader of the format).
std::string compileRuleSet(std::string_view sourceJsonText);
// `kenvor-proxy rule-set decompile`: .srs bytes to source JSON text.
std::string decompileRuleSet(std::string_view srsBytes);

}  // namespace kenvor::proxy
