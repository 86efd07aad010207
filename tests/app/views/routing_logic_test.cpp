/*
 * Checks the routing screen's pure logic with hand-built categories. It covers how categories
 * split into labelled groups in rule-group order, which tab index is shown, what the select-all
 * action does, how many members count as selected, and which badge and rule count a row gets. The
 * helpers build minimal values, and shapeOf reduces results to label-and-keys pairs so each
 * table-driven case compares only structure. Every case streams its description into the failure
 * message, so a failing row is named.
 */
#include "app/screens/routing_logic.h"

#include <gtest/gtest.h>

#include "app/core/i18n.h"

namespace kenvor {
namespace {

// Builds a category of the given type with names derived from its key: the Chinese name is the key
// plus 中 and the English name is the key itself, so labels in the cases can be read off the key.
RouteCategory category(const QString& key, const QString& type, bool locked = false) {
    RouteCategory value;
    value.key = key;
    value.type = type;
    value.nameZh = key + QStringLiteral("中");
    value.nameEn = key;
    value.locked = locked;
    return value;
}

// Builds a rule group whose Chinese name is the key plus 组. An empty nameEn makes the English
// label fall back to that Chinese name, as the third grouping case expects.
RuleGroup group(const QString& key, const QString& nameEn) {
    return RuleGroup{key, key + QStringLiteral("组"), nameEn};
}

// Holds the part of a CategoryGroup the cases compare: its label and its member keys in order. The
// defaulted == compares both.
struct Shape {
    QString label;
    QStringList keys;
    bool operator==(const Shape&) const = default;
};

// Reduces groups to shapes, so a case can state its expected members by key, in the order
// categoryGroups keeps them.
std::vector<Shape> shapeOf(const QList<CategoryGroup>& groups) {
    std::vector<Shape> shape;
    for (const CategoryGroup& g : groups) {
        QStringList keys;
        for (const RouteCategory& c : g.members)
            keys.append(c.key);
        shape.push_back({g.label, keys});
    }
    return shape;
}

// Lets gtest print a shape as "label: keys" when an EXPECT_EQ fails, instead of raw bytes.
void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.label.toStdString() << ": " << shape.keys.join(',').toStdString();
}

TEST(RoutingLogic, GroupsFollowTheRuleGroupsThenTheRest) {
    // Four categories of three types, with A's members apart. Grouping collects a1 and a2 together
    // in their input order, and c1, whose type C has no rule group, falls to the rest.
    const QList<RouteCategory> mixed{category("a1", "A"), category("c1", "C"), category("b1", "B"),
                                     category("a2", "A")};
    // The labels for the rest and for a single all-group come from the translations, so the cases
    // follow whatever text they hold.
    const QString other = trg("routing.groupOther");
    const QString all = trg("routing.groupAll");
    const struct {
        const char* what;
        QList<RuleGroup> ruleGroups;
        QList<RouteCategory> categories;
        bool english;
        std::vector<Shape> groups;
    } cases[] = {
        {"A, B and the rest",
         {group("A", "Alpha"), group("B", "Beta")},
         mixed,
         true,
         {{"Alpha", {"a1", "a2"}}, {"Beta", {"b1"}}, {other, {"c1"}}}},
        {"Chinese labels",
         {group("A", "Alpha"), group("B", "Beta")},
         mixed,
         false,
         {{"A组", {"a1", "a2"}}, {"B组", {"b1"}}, {other, {"c1"}}}},
        {"English without an English name",
         {group("A", ""), group("B", "Beta")},
         mixed,
         true,
         {{"A组", {"a1", "a2"}}, {"Beta", {"b1"}}, {other, {"c1"}}}},
        {"a group without members is skipped",
         {group("Z", "Zed"), group("A", "Alpha")},
         {category("a1", "A")},
         true,
         {{"Alpha", {"a1"}}}},
        {"no rule groups: one group of all", {}, mixed, true, {{all, {"a1", "c1", "b1", "a2"}}}},
        {"no group kept: the rest is all",
         {group("Z", "Zed")},
         {category("c1", "C")},
         true,
         {{all, {"c1"}}}},
        {"nothing", {group("A", "Alpha")}, {}, true, {}},
    };
    // Worked example: rule groups A and B over a1, c1, b1, a2 give Alpha {a1, a2}, Beta {b1}, then
    // the rest {c1}. A rule group with no members is dropped. With no rule groups, or none kept,
    // every category forms one group labelled with the all text, in input order. No categories
    // give no groups.
    for (const auto& c : cases) {
        EXPECT_EQ(shapeOf(categoryGroups(c.ruleGroups, c.categories, c.english)), c.groups)
            << c.what;
    }
}

TEST(RoutingLogic, TheShownTabIsClampedToTheGroups) {
    const struct {
        int index;
        int count;
        int shown;
    } cases[] = {{0, 3, 0}, {2, 3, 2}, {5, 3, 2}, {-1, 3, 0}, {4, 0, 0}, {1, 1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(shownGroupIndex(c.index, c.count), c.shown) << c.index << " of " << c.count;
    }
}

TEST(RoutingLogic, SelectAllActsOnTheUnlockedMembersOfTheShownGroup) {
    const CategoryGroup shown{
        "A", {category("a1", "A"), category("a2", "A"), category("locked", "A", true)}};
    const CategoryGroup lockedOnly{"L", {category("l1", "L", true), category("l2", "L", true)}};
    const struct {
        const char* what;
        CategoryGroup group;
        QStringList selected;
        bool enabled;
        bool deselect;
        QStringList keys;
    } cases[] = {
        {"none selected", shown, {}, true, false, {"a1", "a2"}},
        {"one selected", shown, {"a1", "b1"}, true, false, {"a1", "a2"}},
        {"all unlocked selected", shown, {"b1", "a2", "a1"}, true, true, {"a1", "a2"}},
        {"locked only", lockedOnly, {"l1"}, false, false, {}},
        {"empty", CategoryGroup{"E", {}}, {}, false, false, {}},
    };
    // The action's keys are the unlocked members of the group in every case, whatever is selected,
    // and keys from other groups such as b1 are ignored. It deselects only when every unlocked
    // member is selected, and it is disabled when the group has no unlocked member.
    for (const auto& c : cases) {
        const BulkAction action = bulkActionOf(c.group, c.selected);
        EXPECT_EQ(action.enabled, c.enabled) << c.what;
        EXPECT_EQ(action.deselect, c.deselect) << c.what;
        EXPECT_EQ(action.keys, c.keys) << c.what;
    }
}

TEST(RoutingLogic, TabsCountTheSelectedMembers) {
    const CategoryGroup shown{
        "A", {category("a1", "A"), category("a2", "A"), category("locked", "A", true)}};
    EXPECT_EQ(selectedIn(shown, {}), 0);
    // b1 is not a member of the group, so only a2 counts.
    EXPECT_EQ(selectedIn(shown, {"b1", "a2"}), 1);
    EXPECT_EQ(selectedIn(shown, {"a1", "a2"}), 2);
}

TEST(RoutingLogic, ARowShowsTheLockTheRuleSetOrItsRuleCount) {
    using Badge = RoutingLogic::Badge;
    RouteCategory plain = category("plain", "A");
    RouteCategory lists = category("lists", "A");
    // Seven entries spread over six lists (two suffixes, plus one each of keyword, exact domain,
    // CIDR, TCP port and UDP port), so ruleCount gives 7.
    lists.domainSuffix = {"a.test", "b.test"};
    lists.domainKeyword = {"k"};
    lists.domainExact = {"x.test"};
    lists.ipCidr = {"127.0.0.0/8"};
    lists.tcpPorts = {"443"};
    lists.udpPorts = {"8000:9000"};
    // A non-empty rule-set address turns the badge to RuleSet while the count stays 7. An empty
    // address leaves a plain category at None and 0.
    RouteCategory ruleSet = lists;
    ruleSet.srsUrl = QStringLiteral("http://127.0.0.1:8787/api/v1/rules/x.srs");
    RouteCategory emptyRuleSet = plain;
    emptyRuleSet.srsUrl = QString();
    RouteCategory locked = ruleSet;
    // Locked takes precedence over the rule set in the badge, while the rule count is still 7.
    locked.locked = true;
    const struct {
        const char* what;
        RouteCategory category;
        Badge badge;
        int count;
    } cases[] = {
        {"no rules", plain, Badge::None, 0},
        {"six lists", lists, Badge::MatchCount, 7},
        {"a rule set", ruleSet, Badge::RuleSet, 7},
        {"an empty rule-set address", emptyRuleSet, Badge::None, 0},
        {"locked", locked, Badge::Locked, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoutingLogic::badgeOf(c.category), c.badge) << c.what;
        EXPECT_EQ(ruleCount(c.category), c.count) << c.what;
    }
}

}  // namespace
}  // namespace kenvor
