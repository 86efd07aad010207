#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/rules/metadata.h"

namespace kenvor::proxy {

class RuleSetSlot;

// Finds a loaded rule set by tag for the rules that name it in `rule_set`;
// returns nullptr for an unknown tag.
using RuleSetLookup = std::function<std::shared_ptr<const RuleSetSlot>(std::string_view tag)>;

// Which fields a rule accepts.
enum class RuleScope {
    // A rule of a rule set: no inbound, protocol, rule_set and no action.
    headless,
    // The match part of a route or DNS rule: the headless fields plus inbound,
    // protocol and rule_set.
    route,
};

// One match rule: a default rule (fields of one group OR-ed, groups AND-ed)
// or a logical rule ({"type": "logical", "mode": "and" | "or", "rules": [...]}).
class Rule {
public:
    // Decodes `json`, whose JSON path is `path` (e.g. "route.rules[3]"); any
    // list-valued field may also be a single value. Keys listed in
    // `callerKeys` (the action fields of a route or DNS rule) are left to the
    // caller; any other unknown key is an error. Throws DecodeError naming the
    // path of the wrong value, e.g. `route.rules[3].port_range[0]: invalid range "x"`.
    static std::unique_ptr<Rule> fromJson(const nlohmann::ordered_json& json,
                                          const std::string& path, RuleScope scope,
                                          const std::vector<std::string_view>& callerKeys = {});

    virtual ~Rule() = default;

    virtual bool match(const Metadata& metadata) const = 0;

    // Binds every `rule_set` reference (call once, after the rule sets are
    // declared). Throws DecodeError naming the path of an unknown tag. A rule
    // whose references are not bound matches nothing through them.
    virtual void resolveRuleSets(const RuleSetLookup& lookup) = 0;

    // Short readable form for logs and the control API, e.g.
    // "domain_suffix=[example.com] port=[443]".
    virtual std::string describe() const = 0;

    // The rule as source-format JSON (rule-set decompiling).
    virtual nlohmann::ordered_json toJson() const = 0;
};

}  // namespace kenvor::proxy
