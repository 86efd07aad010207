#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "proxy/rules/domain_set.h"
#include "proxy/rules/ip_set.h"
#include "proxy/rules/rule.h"

// The two kinds of rule behind Rule, shared by the JSON and the binary codecs.

namespace kenvor::proxy {

// Rules nest at most this deep (logical rules inside logical rules).
inline constexpr int kMaxRuleDepth = 32;

struct PortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;

    bool contains(std::uint16_t port) const { return first <= port && port <= last; }
    std::string text() const;
};

// "1000:2000", ":3000" (from 0), "4000:" (to 65535). Throws DecodeError
// "<path>: invalid range "<text>"".
PortRange parsePortRange(std::string_view text, const std::string& path);
// ASCII letters in lower case: how names and keywords are compared.
std::string lowerAscii(std::string_view text);
// "tcp" or "udp"; throws DecodeError naming `path` otherwise.
std::string parseNetwork(std::string_view text, const std::string& path);

// The memory one domain_regex may take for its program and matching state:
// ample for a domain pattern (past it RE2 matches more slowly, still in linear
// time), and a bound on what the patterns of a downloaded rule set can take.
inline constexpr std::size_t kMaxRegexMemory = std::size_t{256} << 10;

// A domain_regex pattern, matched with RE2 (linear time, no recursion, a
// bounded program): patterns come from downloaded rule sets.
struct DomainRegex {
    std::string pattern;
    std::shared_ptr<const re2::RE2> regex;

    // Throws DecodeError naming `path` for a pattern RE2 refuses (such as a
    // back-reference or a lookaround, which cannot be matched in linear time).
    static DomainRegex compile(std::string_view pattern, const std::string& path);
    // Whether the pattern matches somewhere in `name`.
    bool search(std::string_view name) const;
};

// The domain_regex patterns of a rule, searched for in one pass over a name.
class DomainRegexes {
public:
    DomainRegexes() = default;
    explicit DomainRegexes(std::vector<DomainRegex> each);

    bool empty() const { return _each.empty(); }
    const std::vector<DomainRegex>& each() const { return _each; }
    // Whether one of the patterns matches somewhere in `name`.
    bool search(std::string_view name) const;

private:
    std::vector<DomainRegex> _each;
    // All patterns in one automaton; null when it could not be built within
    // its memory, and then, like when it runs out of memory while searching,
    // the patterns are tried one by one.
    std::shared_ptr<const re2::RE2::Set> _all;
};

struct RuleSetReference {
    std::string tag;
    std::string path;  // where the tag was written, for the unknown-tag error
    std::shared_ptr<const RuleSetSlot> slot;
};

// The fields of a default rule; an empty list is an absent field.
struct RuleItems {
    std::vector<std::uint16_t> queryTypes;
    std::vector<std::string> networks;
    DomainSet domains;  // domain and domain_suffix
    std::vector<std::string> domainKeywords;
    DomainRegexes domainRegexes;
    IpSet sourceIps;
    IpSet destinationIps;
    bool ipIsPrivate = false;
    std::vector<std::uint16_t> sourcePorts;
    std::vector<PortRange> sourcePortRanges;
    std::vector<std::uint16_t> ports;
    std::vector<PortRange> portRanges;
    int ipVersion = 0;  // 4, 6, or 0 when absent
    // Route rules only.
    std::vector<std::string> inbounds;
    std::vector<std::string> protocols;
    std::vector<RuleSetReference> ruleSets;
    bool invert = false;
};

class DefaultRule final : public Rule {
public:
    explicit DefaultRule(RuleItems items) : _items(std::move(items)) {}

    const RuleItems& items() const { return _items; }

    bool match(const Metadata& metadata) const override;
    void resolveRuleSets(const RuleSetLookup& lookup) override;
    std::string describe() const override;
    nlohmann::ordered_json toJson() const override;

    // Per mergeable group (destination address, destination port, source
    // address, source port): whether the rule has fields of it and whether one
    // of them matched; and whether every other group matched.
    struct Groups {
        unsigned present = 0;
        unsigned matched = 0;
        bool others = true;
    };
    Groups evaluate(const Metadata& metadata) const;

private:
    bool _matchRuleSets(const Metadata& metadata, const Groups& own) const;

    RuleItems _items;
};

class LogicalRule final : public Rule {
public:
    enum class Mode { all, any };  // "and", "or"

    LogicalRule(Mode mode, std::vector<std::unique_ptr<Rule>> rules, bool invert)
        : _mode(mode), _rules(std::move(rules)), _invert(invert) {}

    Mode mode() const { return _mode; }
    const std::vector<std::unique_ptr<Rule>>& rules() const { return _rules; }
    bool invert() const { return _invert; }

    bool match(const Metadata& metadata) const override;
    void resolveRuleSets(const RuleSetLookup& lookup) override;
    std::string describe() const override;
    nlohmann::ordered_json toJson() const override;

private:
    Mode _mode;
    std::vector<std::unique_ptr<Rule>> _rules;
    bool _invert;
};

}  // namespace kenvor::proxy
