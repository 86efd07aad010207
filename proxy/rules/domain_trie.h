#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kenvor::proxy {

// A bit vector with the select index that LOUDS navigation needs (a node's
// children start after the node-th one bit; rank is not needed, since the
// label of bit p in node n's block is label p - n). Bit i is bit i % 64 (from
// the least significant) of word i / 64.
class RankSelectBits {
public:
    RankSelectBits() = default;
    explicit RankSelectBits(std::vector<std::uint64_t> words);

    bool get(std::size_t position) const {
        return position / 64 < _words.size() && (_words[position / 64] >> (position % 64) & 1) != 0;
    }
    std::size_t ones() const { return _ones; }
    // The position of the k-th one bit (1-based); k must be 1..ones().
    std::size_t select1(std::size_t k) const;
    // The first one bit at or after `position`, or size() when there is none.
    std::size_t nextOne(std::size_t position) const;
    std::size_t size() const { return _words.size() * 64; }
    const std::vector<std::uint64_t>& words() const { return _words; }
    std::size_t memoryBytes() const;

private:
    std::vector<std::uint64_t> _words;
    std::vector<std::uint32_t> _selectSamples;  // position of the (i * 64 + 1)-th one
    std::size_t _ones = 0;
};

// The stored form of `domain` and `domain_suffix` in binary rule sets: a LOUDS succinct trie over
// reversed names (see the binary rule-set format). Keys are names reversed character by character;
// an exact domain is its reversed name, a suffix with a leading dot (".x.com": subdomains only)
// ends with kSubdomainMark, a dotless suffix
// ("x.com": the name and its subdomains) ends with kNameMark.
class DomainTrie {
public:
    static constexpr char kNameMark = '\x0A';
    static constexpr char kSubdomainMark = '\x0D';

    DomainTrie() = default;  // empty: matches nothing

    // From source lists (lower case).
    static DomainTrie fromNames(const std::vector<std::string>& domains,
                                const std::vector<std::string>& suffixes);
    // From keys in stored form; sorts and de-duplicates them.
    static DomainTrie build(std::vector<std::string> keys);
    // From the stored arrays; throws std::invalid_argument when they do not
    // form a trie.
    static DomainTrie fromParts(std::vector<std::uint64_t> leaves,
                                std::vector<std::uint64_t> labelBitmap, std::string labels);

    bool empty() const { return _labels.empty() && !_leaves.get(0); }
    std::size_t keyCount() const { return _leaves.ones(); }
    // Calls `visit(key)` for every stored key, in key order.
    void forEachKey(const std::function<void(std::string_view key)>& visit) const;
    // The stored keys back in source form, in key order.
    void collect(std::vector<std::string>& domains, std::vector<std::string>& suffixes) const;
    // The same names with every dotless suffix stored as the exact name plus
    // ".name": the form of binary version 1, which every reader knows.
    DomainTrie withoutNameMarks() const;

    const std::vector<std::uint64_t>& leafWords() const { return _leaves.words(); }
    const std::vector<std::uint64_t>& labelBitmapWords() const { return _labelBitmap.words(); }
    const std::string& labels() const { return _labels; }
    std::size_t memoryBytes() const;

private:
    // Calls `visit(key)` for every stored key, in key order.
    template <class Visit>
    void _forEachKey(Visit&& visit) const;

    RankSelectBits _leaves;
    RankSelectBits _labelBitmap;
    std::string _labels;
};

// `name` reversed character by character (UTF-8 characters; a byte that does
// not begin a well-formed character counts as one).
std::string reverseName(std::string_view name);

}  // namespace kenvor::proxy
