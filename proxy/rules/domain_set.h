#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/domain_trie.h"

namespace kenvor::proxy {

// The in-memory matcher of `domain` and `domain_suffix`: every listed name
// once, in a byte string, found through an open-addressing hash table. A
// lookup hashes the queried name once, from its end, and probes the table at
// each dot, so it costs one probe per label, like a hash set of names, in
// under a fifth of the memory of one. The trie of the binary format is only
// the stored form: it is rebuilt from here when a rule set is written.
class DomainSet {
public:
    DomainSet() = default;  // empty: matches nothing

    // From source lists (lower case): ".x.com" is a suffix for subdomains only,
    // "x.com" one for the name and its subdomains.
    static DomainSet fromNames(const std::vector<std::string>& domains,
                               const std::vector<std::string>& suffixes);
    // From the stored trie. Throws std::invalid_argument for a key the
    // format cannot mean (a subdomain mark that follows no dot), and
    // std::length_error when the names would take more than `memoryLimit`
    // bytes (a trie's keys can take far more memory than its labels).
    static DomainSet fromTrie(const DomainTrie& trie, std::size_t memoryLimit);

    // `name` in lower case without a trailing dot.
    bool match(std::string_view name) const;

    bool empty() const { return _slots.empty(); }
    // The stored form, for writing.
    DomainTrie toTrie() const;
    std::size_t memoryBytes() const;

private:
    enum Kind : std::uint8_t {
        kExact = 1,       // the name itself
        kWithName = 2,    // the name and its subdomains
        kSubdomains = 4,  // its subdomains only
    };
    struct Slot {
        std::uint32_t tag = 0;     // low bits of the name's hash
        std::uint32_t record = 0;  // 1 + offset of the name's record in _records; 0: free
    };
    class Builder;

    // The slot of `slots` that holds `name` (whose hash is `hash`), or the
    // free one where it would go.
    static std::size_t probe(const std::vector<Slot>& slots, const std::string& records,
                             std::string_view name, std::uint64_t hash);
    // The kinds stored for `name`, whose hash is `hash`; 0 when not listed.
    std::uint8_t _kindsOf(std::string_view name, std::uint64_t hash) const;
    // Calls `visit(name, kinds, offset)` for every record.
    template <class Visit>
    void _forEachRecord(Visit&& visit) const;

    // Per name: its kinds (one byte), its length (uvarint), its bytes.
    std::string _records;
    std::vector<Slot> _slots;
};

}  // namespace kenvor::proxy
