/*
 * Builds, checks and walks a LOUDS trie over reversed domain names. build sorts the keys and lays
 * the trie out level by level: for each node, one zero bit and one label byte per child, then a
 * closing one bit, with node ids in breadth-first order and a separate bit vector marking the
 * nodes where a key ends. RankSelectBits answers the select and next-one queries that locate a
 * node's block of child bits. fromParts checks arrays read from storage against the layout that
 * _forEachKey relies on. fromNames, collect and withoutNameMarks convert between source lists and
 * keys through reverseName.
 */
#include "proxy/rules/domain_trie.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace kenvor::proxy {

namespace {

// One sampled position per this many one bits: a select scans about two words.
constexpr std::size_t kSampleOnes = 64;

// Per-byte counts of one bits, each in its byte. Plain arithmetic, because
// std::popcount is a library call on CPUs the build does not assume.
std::uint64_t byteCounts(std::uint64_t word) {
    // Each 2-bit field becomes its own count, then each 4-bit field, then each byte; a byte holds
    // at most 8, so no count spills into the next byte.
    word -= (word >> 1) & 0x5555555555555555;
    word = (word & 0x3333333333333333) + ((word >> 2) & 0x3333333333333333);
    return (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0F;
}

unsigned countOnes(std::uint64_t word) {
    return static_cast<unsigned>((byteCounts(word) * 0x0101010101010101) >> 56);
}

// The position (0..63) of the k-th one bit (1-based) of `word`.
unsigned selectInWord(std::uint64_t word, unsigned k) {
    // Byte i of `running` counts the ones of bytes 0..i.
    const std::uint64_t running = byteCounts(word) * 0x0101010101010101;
    // Precondition: k is 1..countOnes(word). Finds the first byte whose running count reaches k;
    // base is that byte's bit offset.
    unsigned base = 0;
    while (((running >> base) & 0xFF) < k) {
        base += 8;
    }
    if (base > 0) {
        k -= static_cast<unsigned>((running >> (base - 8)) & 0xFF);
    }
    word >>= base;
    // Clears the k-1 lowest ones, so the lowest remaining one is the answer. Example: word 0b1011
    // and k 3: byte 0 already counts 3, two ones are cleared, 0b1000 remains, giving position 3.
    for (; k > 1; --k) {
        word &= word - 1;
    }
    return base + static_cast<unsigned>(std::countr_zero(word));
}

// Length of the UTF-8 character that starts at `text[at]`; 1 for a byte that
// does not begin a well-formed one.
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // Lead bytes 0x80..0xBF are continuation bytes and 0xF8 and above begin no character, so both
    // count as one byte.
    const std::size_t length = lead < 0xC0   ? 1
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF8 ? 4
                                             : 1;
    if (at + length > text.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return length;
}

}  // namespace

// Copies each character into place from the end backward, so characters swap order while the bytes
// inside a multi-byte character keep theirs: "a.bc" becomes "cb.a". The result has the same byte
// length as `name`.
std::string reverseName(std::string_view name) {
    std::string reversed(name.size(), '\0');
    char* end = reversed.data() + name.size();
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = characterLength(name, at);
        end -= length;
        std::copy_n(name.data() + at, length, end);
        at += length;
    }
    return reversed;
}

RankSelectBits::RankSelectBits(std::vector<std::uint64_t> words) : _words(std::move(words)) {
    for (std::size_t word = 0; word < _words.size(); ++word) {
        // Remember the position of the 1st, 65th, 129th, ... one.
        for (std::uint64_t bits = _words[word]; bits != 0; bits &= bits - 1) {
            if (_ones++ % kSampleOnes == 0) {
                _selectSamples.push_back(
                    static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits)));
            }
        }
    }
    _selectSamples.shrink_to_fit();
}

std::size_t RankSelectBits::select1(std::size_t k) const {
    // Sample (k-1)/64 is the ((k-1)/64*64+1)-th one, and remaining is how many ones lie beyond it.
    // Example: k 70 uses sample 1, the 65th one, with remaining 5.
    const std::size_t sampled = _selectSamples[(k - 1) / kSampleOnes];
    auto remaining = static_cast<unsigned>((k - 1) % kSampleOnes);
    if (remaining == 0) {
        return sampled;
    }
    // The remaining-th one after the sampled one: at most kSampleOnes ones away.
    std::size_t word = sampled / 64;
    // Keeps only the bits above the sampled one; when that is bit 63, the shifted 2 becomes 0 and
    // the mask clears the whole word.
    std::uint64_t bits = _words[word] & ~((std::uint64_t{2} << (sampled % 64)) - 1);
    while (true) {
        const unsigned count = countOnes(bits);
        if (remaining <= count) {
            return word * 64 + selectInWord(bits, remaining);
        }
        remaining -= count;
        bits = _words[++word];
    }
}

std::size_t RankSelectBits::nextOne(std::size_t position) const {
    std::size_t word = position / 64;
    if (word >= _words.size()) {
        return size();
    }
    std::uint64_t bits = _words[word] & (~std::uint64_t{0} << (position % 64));
    while (bits == 0) {
        if (++word == _words.size()) {
            return size();
        }
        bits = _words[word];
    }
    return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
}

std::size_t RankSelectBits::memoryBytes() const {
    return _words.capacity() * sizeof(std::uint64_t) +
           _selectSamples.capacity() * sizeof(std::uint32_t);
}

DomainTrie DomainTrie::fromNames(const std::vector<std::string>& domains,
                                 const std::vector<std::string>& suffixes) {
    std::vector<std::string> keys;
    keys.reserve(domains.size() + suffixes.size());
    for (const std::string& domain : domains) {
        keys.push_back(reverseName(domain));
    }
    for (const std::string& suffix : suffixes) {
        // The leading dot of a suffix ends up last in the reversed key, just before the mark:
        // ".x.com" gives "moc.x." plus kSubdomainMark, and "x.com" gives "moc.x" plus kNameMark.
        keys.push_back(reverseName(suffix) +
                       (suffix.starts_with('.') ? kSubdomainMark : kNameMark));
    }
    return build(std::move(keys));
}

DomainTrie DomainTrie::build(std::vector<std::string> keys) {
    // std::string compares bytes as unsigned char, so each node's labels come out strictly rising,
    // as fromParts requires. Dropping duplicates gives each key exactly one leaf.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    std::vector<std::uint64_t> leaves;
    std::vector<std::uint64_t> bitmap;
    std::size_t bitCount = 0;
    std::string labels;
    auto appendBit = [&](bool one) {
        if (bitCount % 64 == 0) {
            bitmap.push_back(0);
        }
        if (one) {
            bitmap.back() |= std::uint64_t{1} << (bitCount % 64);
        }
        ++bitCount;
    };

    // Breadth-first over ranges of keys that share their first `depth` bytes.
    struct Node {
        std::size_t first;
        std::size_t last;  // exclusive
    };
    std::vector<Node> level{{0, keys.size()}};
    std::size_t nodeId = 0;
    for (std::size_t depth = 0; !level.empty(); ++depth) {
        std::vector<Node> nextLevel;
        for (auto [first, last] : level) {
            // After sorting, a key equal to the node's path comes first in its range, so only
            // keys[first] can end here; it marks the node as a leaf and leaves the range.
            if (first < last && keys[first].size() == depth) {
                leaves.resize(std::max(leaves.size(), nodeId / 64 + 1), 0);
                leaves[nodeId / 64] |= std::uint64_t{1} << (nodeId % 64);
                ++first;
            }
            // Each run of keys with the same byte at `depth` becomes one child: one label, one
            // zero bit and one node on the next level. Example: keys "a", "ab", "b" give bitmap
            // 001 01 1 1 and labels "abb".
            while (first < last) {
                const char label = keys[first][depth];
                std::size_t end = first + 1;
                while (end < last && keys[end][depth] == label) {
                    ++end;
                }
                labels.push_back(label);
                appendBit(false);
                nextLevel.push_back({first, end});
                first = end;
            }
            // Every node gets exactly one closing bit, so the k-th one bit closes node k-1.
            appendBit(true);
            ++nodeId;
        }
        level = std::move(nextLevel);
    }

    DomainTrie trie;
    trie._leaves = RankSelectBits(std::move(leaves));
    trie._labelBitmap = RankSelectBits(std::move(bitmap));
    trie._labels = std::move(labels);
    return trie;
}

DomainTrie DomainTrie::fromParts(std::vector<std::uint64_t> leaves,
                                 std::vector<std::uint64_t> labelBitmap, std::string labels) {
    DomainTrie trie;
    trie._leaves = RankSelectBits(std::move(leaves));
    trie._labelBitmap = RankSelectBits(std::move(labelBitmap));
    trie._labels = std::move(labels);

    // Every node closes with a one bit, every other node is some node's child
    // (a zero bit with a label), children come after their parent in
    // breadth-first order and the labels of one node rise strictly. Lookups
    // and key enumeration rely on exactly this.
    const RankSelectBits& bits = trie._labelBitmap;
    const std::size_t nodes = bits.ones();
    if (nodes == 0) {
        if (!trie._labels.empty()) {
            throw std::invalid_argument("labels without nodes");
        }
        return trie;
    }
    const std::size_t end = bits.select1(nodes);
    std::size_t node = 0;
    std::size_t edges = 0;
    bool firstOfNode = true;
    for (std::size_t position = 0; position <= end; ++position) {
        if (bits.get(position)) {
            ++node;
            firstOfNode = true;
            continue;
        }
        // This zero bit is edge number `edges`, which creates node edges+1 with label `edges`.
        // That child needs a label and an id above its parent's.
        if (edges >= trie._labels.size() || edges + 1 <= node) {
            throw std::invalid_argument("child before its parent or without a label");
        }
        if (!firstOfNode && static_cast<unsigned char>(trie._labels[edges]) <=
                                static_cast<unsigned char>(trie._labels[edges - 1])) {
            throw std::invalid_argument("labels of a node out of order");
        }
        firstOfNode = false;
        ++edges;
    }
    // Each node except the root has exactly one incoming edge, so a trie has one more node than
    // labels.
    if (edges != trie._labels.size() || edges + 1 != nodes) {
        throw std::invalid_argument("node and label counts disagree");
    }
    return trie;
}

template <class Visit>
void DomainTrie::_forEachKey(Visit&& visit) const {
    if (_labelBitmap.ones() == 0) {
        return;
    }
    // Depth-first without recursion: a chain of nodes may be very long.
    struct Step {
        std::size_t node;
        std::size_t depth;
    };
    std::vector<Step> pending{{0, 0}};
    std::string key;
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        key.resize(depth);
        if (depth > 0) {
            key[depth - 1] = _labels[node - 1];
        }
        // The key is visited before its children, so prefixes come before their extensions, which
        // is key order.
        if (_leaves.get(node)) {
            visit(std::string_view(key));
        }
        // Node n's child bits run from just after the n-th one bit up to its own closing one.
        // Child bit p is node p-n+1 with label p-n, and children are pushed last to first so the
        // smallest label is popped first.
        const std::size_t begin = node == 0 ? 0 : _labelBitmap.select1(node) + 1;
        const std::size_t end = _labelBitmap.nextOne(begin);
        for (std::size_t position = end; position > begin; --position) {
            pending.push_back({position - 1 - node + 1, depth + 1});
        }
    }
}

void DomainTrie::forEachKey(const std::function<void(std::string_view key)>& visit) const {
    _forEachKey(visit);
}

void DomainTrie::collect(std::vector<std::string>& domains,
                         std::vector<std::string>& suffixes) const {
    _forEachKey([&](std::string_view key) {
        if (key.ends_with(kSubdomainMark) || key.ends_with(kNameMark)) {
            suffixes.push_back(reverseName(key.substr(0, key.size() - 1)));
        } else {
            domains.push_back(reverseName(key));
        }
    });
}

DomainTrie DomainTrie::withoutNameMarks() const {
    std::vector<std::string> keys;
    _forEachKey([&](std::string_view key) {
        if (!key.ends_with(kNameMark)) {
            keys.emplace_back(key);
            return;
        }
        // "moc.x" plus kNameMark becomes the exact key "moc.x" and "moc.x." plus kSubdomainMark,
        // that is x.com and .x.com; build drops either one if it is already stored.
        const std::string_view name = key.substr(0, key.size() - 1);
        keys.emplace_back(name);
        keys.push_back(std::string(name) + '.' + kSubdomainMark);
    });
    return build(std::move(keys));
}

std::size_t DomainTrie::memoryBytes() const {
    return _leaves.memoryBytes() + _labelBitmap.memoryBytes() + _labels.capacity();
}

}  // namespace kenvor::proxy
