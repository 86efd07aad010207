#include "proxy/rules/domain_set.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <stdexcept>

namespace kenvor::proxy {

namespace {

// Names hash as polynomials modulo the prime 2^61 - 1 at a point chosen at
// random per process: two different names of at most n bytes collide with a
// probability below n / 2^61 whatever they are, so a rule set cannot be built
// to crowd the table.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t hashPoint() {
    static const std::uint64_t point = [] {
        std::random_device device;
        const std::uint64_t random = (std::uint64_t{device()} << 32) ^ device();
        return random % (kPrime - 2) + 2;
    }();
    return point;
}

std::uint64_t multiplyModPrime(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const std::uint64_t sum =
        (static_cast<std::uint64_t>(product) & kPrime) + static_cast<std::uint64_t>(product >> 61);
    return sum >= kPrime ? sum - kPrime : sum;
}

// The hash of `byte` followed by the name whose hash is `hash`: names hash
// from their last byte, so one pass over a queried name from its end yields
// the hash of every suffix.
std::uint64_t prependByte(std::uint64_t hash, std::uint64_t point, char byte) {
    const std::uint64_t next = multiplyModPrime(hash, point) + static_cast<unsigned char>(byte) + 1;
    return next >= kPrime ? next - kPrime : next;
}

std::uint64_t hashName(std::string_view name) {
    const std::uint64_t point = hashPoint();
    std::uint64_t hash = 0;
    for (std::size_t at = name.size(); at-- > 0;) {
        hash = prependByte(hash, point, name[at]);
    }
    return hash;
}

std::size_t slotOf(std::uint64_t hash, std::size_t slots) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots) >> 61);
}

std::uint32_t tagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash);
}

// Reads the record at `at`: its kinds, and its name from `name`. Returns the
// offset after it.
std::size_t readRecord(const std::string& records, std::size_t at, std::uint8_t& kinds,
                       std::string_view& name) {
    kinds = static_cast<std::uint8_t>(records[at++]);
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(records[at++]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80) {
            break;
        }
    }
    name = std::string_view(records).substr(at, length);
    return at + length;
}

}  // namespace

template <class Visit>
void DomainSet::_forEachRecord(Visit&& visit) const {
    for (std::size_t at = 0; at < _records.size();) {
        const std::size_t offset = at;
        std::uint8_t kinds = 0;
        std::string_view name;
        at = readRecord(_records, at, kinds, name);
        visit(name, kinds, offset);
    }
}

// Adds names one at a time; a name added twice keeps one record with the
// kinds of both.
class DomainSet::Builder {
public:
    // `names`: at most this many add() calls; `memoryLimit`: bytes the set may take.
    Builder(std::size_t names, std::size_t memoryLimit) : _memoryLimit(memoryLimit) {
        _charge(slotsFor(names) * sizeof(Slot));
        _set._slots.resize(slotsFor(names));
    }

    void add(std::string_view name, std::uint8_t kind) {
        if (_set._records.size() + name.size() + 16 > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("domain names take more than 4 GiB");
        }
        const std::uint64_t hash = hashName(name);
        Slot& slot = _set._slots[probe(_set._slots, _set._records, name, hash)];
        if (slot.record != 0) {
            _set._records[slot.record - 1] |= static_cast<char>(kind);
            return;
        }
        slot = {tagOf(hash), static_cast<std::uint32_t>(_set._records.size() + 1)};
        _append(name, kind);
        ++_names;
    }

    DomainSet finish() {
        _set._records.shrink_to_fit();
        // Names given twice (the older form of the binary format stores every
        // dotless suffix as two keys) leave the table emptier than it need be.
        if (slotsFor(_names) < _set._slots.size()) {
            std::vector<Slot> slots(slotsFor(_names));
            _set._forEachRecord([&](std::string_view name, std::uint8_t, std::size_t offset) {
                const std::uint64_t hash = hashName(name);
                slots[probe(slots, _set._records, name, hash)] = {
                    tagOf(hash), static_cast<std::uint32_t>(offset + 1)};
            });
            _set._slots = std::move(slots);
        }
        return std::move(_set);
    }

private:
    void _append(std::string_view name, std::uint8_t kind) {
        _charge(name.size() + 2);
        std::string& records = _set._records;
        records.push_back(static_cast<char>(kind));
        std::size_t length = name.size();
        for (; length >= 0x80; length >>= 7) {
            records.push_back(static_cast<char>((length & 0x7F) | 0x80));
        }
        records.push_back(static_cast<char>(length));
        records.append(name);
    }

    void _charge(std::size_t bytes) {
        if (bytes > _memoryLimit - _used) {
            throw std::length_error("domain names take more memory than allowed");
        }
        _used += bytes;
    }

    // At most three quarters full: a miss then looks at about eight slots, a
    // line of the processor's cache.
    static std::size_t slotsFor(std::size_t names) {
        return std::max<std::size_t>(8, names + names / 3 + 1);
    }

    DomainSet _set;
    std::size_t _memoryLimit;
    std::size_t _used = 0;
    std::size_t _names = 0;
};

DomainSet DomainSet::fromNames(const std::vector<std::string>& domains,
                               const std::vector<std::string>& suffixes) {
    if (domains.empty() && suffixes.empty()) {
        return {};
    }
    Builder builder(domains.size() + suffixes.size(), std::numeric_limits<std::size_t>::max());
    for (const std::string& domain : domains) {
        builder.add(domain, kExact);
    }
    for (const std::string& suffix : suffixes) {
        if (suffix.starts_with('.')) {
            builder.add(std::string_view(suffix).substr(1), kSubdomains);
        } else {
            builder.add(suffix, kWithName);
        }
    }
    return builder.finish();
}

DomainSet DomainSet::fromTrie(const DomainTrie& trie, std::size_t memoryLimit) {
    const std::size_t keys = trie.keyCount();
    if (keys == 0) {
        return {};
    }
    Builder builder(keys, memoryLimit);
    trie.forEachKey([&](std::string_view key) {
        const bool subdomains = key.ends_with(DomainTrie::kSubdomainMark);
        const bool withName = key.ends_with(DomainTrie::kNameMark);
        const std::string name =
            reverseName(subdomains || withName ? key.substr(0, key.size() - 1) : key);
        if (!subdomains) {
            builder.add(name, withName ? kWithName : kExact);
        } else if (name.starts_with('.')) {
            builder.add(std::string_view(name).substr(1), kSubdomains);
        } else {
            throw std::invalid_argument("a subdomain mark that follows no dot");
        }
    });
    return builder.finish();
}

std::size_t DomainSet::probe(const std::vector<Slot>& slots, const std::string& records,
                             std::string_view name, std::uint64_t hash) {
    for (std::size_t at = slotOf(hash, slots.size());; at = at + 1 == slots.size() ? 0 : at + 1) {
        const Slot& slot = slots[at];
        if (slot.record == 0) {
            return at;
        }
        if (slot.tag == tagOf(hash)) {
            std::uint8_t kinds = 0;
            std::string_view stored;
            readRecord(records, slot.record - 1, kinds, stored);
            if (stored == name) {
                return at;
            }
        }
    }
}

std::uint8_t DomainSet::_kindsOf(std::string_view name, std::uint64_t hash) const {
    const Slot& slot = _slots[probe(_slots, _records, name, hash)];
    return slot.record == 0 ? 0 : static_cast<std::uint8_t>(_records[slot.record - 1]);
}

bool DomainSet::match(std::string_view name) const {
    if (_slots.empty()) {
        return false;
    }
    // The names to look up (the name after each dot, then the whole name)
    // are hashed first and looked up in batches, so that the processor
    // fetches their slots at the same time rather than one after another.
    struct Lookup {
        std::size_t start;
        std::uint64_t hash;
        std::uint8_t kinds;  // that match the queried name
    };
    std::array<Lookup, 16> batch;
    std::size_t batched = 0;
    auto add = [&](std::size_t start, std::uint64_t hash, std::uint8_t kinds) {
        __builtin_prefetch(&_slots[slotOf(hash, _slots.size())]);
        batch[batched++] = {start, hash, kinds};
    };
    auto anyMatches = [&] {
        for (std::size_t i = 0; i < batched; ++i) {
            if (_kindsOf(name.substr(batch[i].start), batch[i].hash) & batch[i].kinds) {
                return true;
            }
        }
        batched = 0;
        return false;
    };

    const std::uint64_t point = hashPoint();
    std::uint64_t hash = 0;
    for (std::size_t at = name.size(); at-- > 0;) {
        if (name[at] == '.') {
            add(at + 1, hash, kWithName | kSubdomains);
            if (batched == batch.size() && anyMatches()) {
                return true;
            }
        }
        hash = prependByte(hash, point, name[at]);
    }
    add(0, hash, kExact | kWithName);
    return anyMatches();
}

DomainTrie DomainSet::toTrie() const {
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    _forEachRecord([&](std::string_view name, std::uint8_t kinds, std::size_t) {
        if (kinds & kExact) {
            domains.emplace_back(name);
        }
        if (kinds & kWithName) {
            suffixes.emplace_back(name);
        }
        if (kinds & kSubdomains) {
            suffixes.push_back("." + std::string(name));
        }
    });
    return DomainTrie::fromNames(domains, suffixes);
}

std::size_t DomainSet::memoryBytes() const {
    return _records.capacity() + _slots.capacity() * sizeof(Slot);
}

}  // namespace kenvor::proxy
