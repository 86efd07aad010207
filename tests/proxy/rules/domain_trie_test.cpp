#include "proxy/rules/domain_trie.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kenvor::proxy::test {
namespace {

TEST(DomainTrie, ReversesNamesByCharacters) {
    EXPECT_EQ(reverseName("a.b.com"), "moc.b.a");
    EXPECT_EQ(reverseName("ab.例子"), "子例.ba");
    EXPECT_EQ(reverseName(reverseName("пример.рф")), "пример.рф");
    // A byte that begins no well-formed character stays one character.
    EXPECT_EQ(reverseName("a\xC3"),
              "\xC3"
              "a");
}

TEST(DomainTrie, CollectsWhatItWasBuiltFrom) {
    const DomainTrie trie = DomainTrie::fromNames({"b.com", "a.com", "a.com"}, {".c.com", "d.com"});
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    trie.collect(domains, suffixes);
    EXPECT_EQ(domains, (std::vector<std::string>{"a.com", "b.com"}));
    EXPECT_EQ(suffixes, (std::vector<std::string>{".c.com", "d.com"}));

    // The version-1 form spells "d.com" as the name and its subdomains.
    domains.clear();
    suffixes.clear();
    const DomainTrie versionOne = trie.withoutNameMarks();
    versionOne.collect(domains, suffixes);
    EXPECT_EQ(domains, (std::vector<std::string>{"a.com", "b.com", "d.com"}));
    EXPECT_EQ(suffixes, (std::vector<std::string>{".c.com", ".d.com"}));
}

TEST(DomainTrie, LayoutIsBreadthFirstWithZeroPerChildAndOnePerNode) {
    // Keys "ab", "ac", "b": root has children a, b; "a" has b, c.
    const DomainTrie trie = DomainTrie::build({"ac", "b", "ab"});
    EXPECT_EQ(trie.labels(), "abbc");
    // Bits: root 0 0 1 | a: 0 0 1 | b: 1 | ab: 1 | ac: 1
    ASSERT_EQ(trie.labelBitmapWords().size(), 1u);
    EXPECT_EQ(trie.labelBitmapWords()[0], 0b111100100u);
    // Nodes: 0 root, 1 "a", 2 "b", 3 "ab", 4 "ac": leaves 2, 3, 4.
    ASSERT_EQ(trie.leafWords().size(), 1u);
    EXPECT_EQ(trie.leafWords()[0], 0b11100u);
}

TEST(DomainTrie, RefusesArraysThatFormNoTrie) {
    const DomainTrie good = DomainTrie::build({"ac", "b", "ab"});
    const auto leaves = good.leafWords();
    const auto bits = good.labelBitmapWords();
    EXPECT_NO_THROW(DomainTrie::fromParts(leaves, bits, good.labels()));
    EXPECT_THROW(DomainTrie::fromParts(leaves, bits, "abb"),
                 std::invalid_argument);  // a label short
    EXPECT_THROW(DomainTrie::fromParts(leaves, bits, "abbcd"),
                 std::invalid_argument);  // one too many
    EXPECT_THROW(DomainTrie::fromParts(leaves, bits, "abcb"), std::invalid_argument);  // unsorted
    EXPECT_THROW(DomainTrie::fromParts(leaves, {0b11100101}, "abbc"), std::invalid_argument);
    EXPECT_THROW(DomainTrie::fromParts(leaves, {0b100}, "abbc"), std::invalid_argument);
    EXPECT_TRUE(DomainTrie::fromParts({}, {}, "").empty());
}

}  // namespace
}  // namespace kenvor::proxy::test
