/*
 * Checks DomainSet against the name lists it was built from, in three forms: built straight from
 * the lists, and read from a DomainTrie with and without name marks. Every expectation runs
 * against all three forms, so a form that drifts from the others fails. A random test compares the
 * sets with a linear scan of the same lists; the other tests cover many and long names, writing a
 * set back to a trie, and tries the set refuses.
 */
#include "proxy/rules/domain_set.h"

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kenvor::proxy::test {
namespace {

// The same names from the source lists, from the stored trie of either
// version of the binary format.
std::vector<DomainSet> everyForm(const std::vector<std::string>& domains,
                                 const std::vector<std::string>& suffixes) {
    const DomainTrie trie = DomainTrie::fromNames(domains, suffixes);
    std::vector<DomainSet> forms;
    forms.push_back(DomainSet::fromNames(domains, suffixes));
    forms.push_back(DomainSet::fromTrie(trie, std::size_t{1} << 30));
    forms.push_back(DomainSet::fromTrie(trie.withoutNameMarks(), std::size_t{1} << 30));
    return forms;
}

TEST(DomainSet, MatchesExactNamesAndBothSuffixForms) {
    struct Case {
        const char* name;
        bool expected;
    };
    // The suffix "name.com" has no leading dot, so it matches the name itself and its subdomains.
    // ".sub.net" matches only names below "sub.net", yet a query spelled ".sub.net" ends with it
    // and matches. Non-ASCII names keep the same label boundaries: "子例.jp" fails because "例.jp" is
    // not preceded by a dot.
    for (const DomainSet& set :
         everyForm({"exact.org", "例子.cn"}, {"name.com", ".sub.net", "例.jp"})) {
        for (const Case& c : std::initializer_list<Case>{
                 {"exact.org", true},  {"a.exact.org", false}, {"xexact.org", false},
                 {"exact.or", false},  {"name.com", true},     {"a.name.com", true},
                 {"xname.com", false}, {"name.co", false},     {"sub.net", false},
                 {"a.sub.net", true},  {"a.b.sub.net", true},  {"asub.net", false},
                 {"例子.cn", true},    {"www.例子.cn", false}, {"例.jp", true},
                 {"a.例.jp", true},    {"子例.jp", false},     {"", false},
                 {"org", false},       {".sub.net", true},
             }) {
            EXPECT_EQ(set.match(c.name), c.expected) << c.name;
        }
    }
    EXPECT_FALSE(DomainSet().match("a.com"));
    EXPECT_TRUE(DomainSet::fromNames({}, {}).empty());
}

// Random names over "a", "b" and ".", so that empty labels, leading dots and
// names of more labels than a lookup batches at once all occur, against a
// plain scan of the lists.
TEST(DomainSet, AgreesWithAPlainScanOfItsLists) {
    std::mt19937 random(7);
    auto randomName = [&](std::size_t maxLength) {
        std::string name(1 + random() % maxLength, 'a');
        for (char& c : name) {
            c = "ab."[random() % 3];
        }
        return name;
    };
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    for (int i = 0; i < 300; ++i) {
        domains.push_back(randomName(6));
        suffixes.push_back(randomName(6));
    }
    auto listed = [&](const std::string& name) {
        for (const std::string& domain : domains) {
            if (name == domain) {
                return true;
            }
        }
        for (const std::string& suffix : suffixes) {
            // A dotted suffix only has to end the name. A dotless one must equal the name or
            // follow a dot, so "name.com" matches "a.name.com" but not "xname.com".
            if (suffix.starts_with('.') ? name.ends_with(suffix)
                                        : name == suffix || name.ends_with("." + suffix)) {
                return true;
            }
        }
        return false;
    };
    const std::vector<DomainSet> forms = everyForm(domains, suffixes);
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        // Every tenth name may reach 80 characters and so holds many labels. The rest stay short
        // enough to hit list entries often.
        const std::string name = randomName(i % 10 == 0 ? 80 : 12);
        const bool expected = listed(name);
        matched += expected ? 1 : 0;
        for (const DomainSet& set : forms) {
            ASSERT_EQ(set.match(name), expected) << name;
        }
    }
    // With the fixed seed, both bounds keep the comparison meaningful: names must neither almost
    // never nor almost always match.
    EXPECT_GT(matched, 1000);
    EXPECT_LT(matched, 19000);
}

TEST(DomainSet, HoldsManyNamesAndLongOnes) {
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    for (int i = 0; i < 20000; ++i) {
        domains.push_back("host" + std::to_string(i) + ".example");
        // Suffix numbers are multiples of seven, so "zone700" (7 × 100) is listed and "zone701" is
        // not.
        suffixes.push_back("zone" + std::to_string(i * 7) + ".test");
    }
    const std::string longName(1000, 'a');
    domains.push_back(longName);
    for (const DomainSet& set : everyForm(domains, suffixes)) {
        EXPECT_TRUE(set.match("host19999.example"));
        EXPECT_FALSE(set.match("host20000.example"));
        EXPECT_TRUE(set.match("deep.zone700.test"));
        EXPECT_FALSE(set.match("zone701.test"));
        EXPECT_TRUE(set.match(longName));
        EXPECT_FALSE(set.match(longName + "a"));
    }
    // Written back: the trie it was read from.
    const DomainTrie trie = DomainTrie::fromNames(domains, suffixes);
    for (const DomainTrie& stored : {trie, trie.withoutNameMarks()}) {
        // A set read from a trie writes back the same three arrays, for both the marked and the
        // unmarked layout.
        const DomainTrie written = DomainSet::fromTrie(stored, std::size_t{1} << 30).toTrie();
        EXPECT_EQ(written.labels(), stored.labels());
        EXPECT_EQ(written.labelBitmapWords(), stored.labelBitmapWords());
        EXPECT_EQ(written.leafWords(), stored.leafWords());
    }
}

TEST(DomainSet, RefusesTriesItCannotHold) {
    // A subdomain mark that follows no dot ("com" then the mark).
    const DomainTrie noDot = DomainTrie::build({std::string("moc") + DomainTrie::kSubdomainMark});
    EXPECT_THROW(DomainSet::fromTrie(noDot, std::size_t{1} << 30), std::invalid_argument);

    const DomainTrie trie = DomainTrie::fromNames({"a.example", "b.example"}, {});
    // A budget of 64 is too small for these two names and throws length_error. With 4096 the set
    // builds and matches normally.
    EXPECT_THROW(DomainSet::fromTrie(trie, 64), std::length_error);
    EXPECT_TRUE(DomainSet::fromTrie(trie, 4096).match("b.example"));
}

}  // namespace
}  // namespace kenvor::proxy::test
