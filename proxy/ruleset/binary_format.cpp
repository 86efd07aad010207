/*
 * Reads and writes the compressed binary rule-set format: a magic, one version byte, then a zlib
 * stream holding a rule count and the rules. readBinaryRules checks the header, inflates the body
 * within a memory budget derived from the file size, and walks the content with Reader, whose
 * count and spend checks refuse any count the remaining data or the budget cannot hold before
 * anything is allocated. readRule picks a decoder from a kind byte: default rules are typed items
 * ended by 0xFF plus an invert byte, and logical rules recurse with a depth limit. Writer and
 * writeRule produce the same layout and refuse fields that have no item number.
 */
#include "proxy/ruleset/binary_format.h"

#include <array>
#include <bitset>
#include <stdexcept>

#include <zlib.h>

#include "proxy/box.h"
#include "proxy/rules/default_rule.h"

namespace kenvor::proxy {

namespace {

constexpr std::string_view kMagic = "SRS";
// What decoding one file may take: its inflated content may reach, and the
// rules decoded from it may hold, a fixed allowance plus a multiple of the
// file's own size, never more than the cap. Published sets inflate to under 5
// times their size; a zlib body can inflate to a thousand times its size.
constexpr std::size_t kBudgetAllowance = std::size_t{32} << 20;
// A 1 MiB file gets 32 MiB + 64 MiB = 96 MiB; from 3.5 MiB of file on, the 256 MiB cap applies.
constexpr std::size_t kBudgetPerFileByte = 64;
constexpr std::size_t kMaxBudget = std::size_t{256} << 20;
// What one domain_regex may hold at most: its program and matching state.
constexpr std::size_t kRegexCost = kMaxRegexMemory;

// The values are the item type bytes in the data; the reader accepts 0..10 and the end marker.
enum Item : std::uint8_t {
    kQueryType = 0,
    kNetwork = 1,
    kDomain = 2,
    kDomainKeyword = 3,
    kDomainRegex = 4,
    kSourceIpCidr = 5,
    kIpCidr = 6,
    kSourcePort = 7,
    kSourcePortRange = 8,
    kPort = 9,
    kPortRange = 10,
};
// Ends a default rule's item list; the invert byte follows it.
constexpr std::uint8_t kItemsEnd = 0xFF;
constexpr std::uint8_t kDefaultRuleKind = 0;
constexpr std::uint8_t kLogicalRuleKind = 1;
constexpr std::uint8_t kTrieVersion = 1;
constexpr std::uint8_t kIpSetVersion = 1;

// Every item type of the format, by number, for messages.
constexpr std::array<std::string_view, 23> kItemNames{
    "query_type",
    "network",
    "domain",
    "domain_keyword",
    "domain_regex",
    "source_ip_cidr",
    "ip_cidr",
    "source_port",
    "source_port_range",
    "port",
    "port_range",
    "process_name",
    "process_path",
    "package_name",
    "wifi_ssid",
    "wifi_bssid",
    "adguard_domain",
    "process_path_regex",
    "network_type",
    "network_is_expensive",
    "network_is_constrained",
    "network_interface_address",
    "default_interface_address",
};

// readBinaryRules prefixes every such message with "invalid binary rule set: ".
[[noreturn]] void fail(const std::string& message) {
    throw DecodeError(message);
}

std::size_t budgetFor(std::size_t fileBytes) {
    // The comparison comes before the multiplication so fileBytes * 64 never overflows: a large
    // enough file gets the cap directly.
    return fileBytes >= (kMaxBudget - kBudgetAllowance) / kBudgetPerFileByte
               ? kMaxBudget
               : kBudgetAllowance + fileBytes * kBudgetPerFileByte;
}

std::string mebibytes(std::size_t bytes) {
    // Rounds down: 1.5 MiB prints as "1 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

// Inflates at most `limit` bytes; more fails before the buffer grows past it.
std::string inflateBody(std::string_view compressed, std::size_t limit) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw std::runtime_error("zlib cannot start");
    }
    // zlib's input pointer is not const, hence the cast; inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string content;
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t have = content.size();
        // Checked before each growth, so content never exceeds limit; once it is full and the
        // stream has not ended, decoding stops with this error.
        if (have >= limit) {
            inflateEnd(&stream);
            fail("content larger than " + mebibytes(limit) + " (the limit for a file of " +
                 std::to_string(compressed.size()) + " bytes)");
        }
        // The buffer doubles from at least 64 KiB and is clipped to limit: 0, 64 KiB, 128 KiB, 256
        // KiB, and so on.
        content.resize(std::min(std::max<std::size_t>(have * 2, 64 * 1024), limit));
        stream.next_out = reinterpret_cast<Bytef*>(content.data() + have);
        stream.avail_out = static_cast<uInt>(content.size() - have);
        // The loop goes on while inflate returns Z_OK; it ends on Z_STREAM_END or any error
        // status.
        status = inflate(&stream, Z_NO_FLUSH);
        // Shrinks back to the bytes inflate actually wrote, so content.size() is always the output
        // produced so far.
        content.resize(content.size() - stream.avail_out);
    }
    const std::size_t unused = stream.avail_in;
    // The message is copied before inflateEnd releases the stream's state.
    const std::string message = stream.msg != nullptr ? stream.msg : "";
    inflateEnd(&stream);
    // Output room is always given, so Z_BUF_ERROR here means the input ran out before the stream's
    // end.
    if (status == Z_BUF_ERROR) {
        fail("compressed body ends early");
    }
    if (status != Z_STREAM_END) {
        fail("damaged compressed body" + (message.empty() ? "" : ": " + message));
    }
    // Bytes after the end of the zlib stream are refused rather than ignored.
    if (unused != 0) {
        fail("data after the compressed body");
    }
    return content;
}

// Cursor over the inflated content that fails on any read past its end and tracks how much of the
// memory budget is left; every decode step draws from one Reader.
class Reader {
public:
    // `budget`: the bytes of memory the decoded rules may take.
    Reader(std::string_view data, std::size_t budget) : _data(data), _budget(budget) {}

    bool atEnd() const { return _at == _data.size(); }
    std::size_t remaining() const { return _data.size() - _at; }

    std::uint8_t byte() { return static_cast<std::uint8_t>(bytes(1)[0]); }

    // The returned view points into the content, so it is valid only while that buffer lives.
    std::string_view bytes(std::size_t count) {
        if (count > remaining()) {
            fail("data ends early");
        }
        const std::string_view part = _data.substr(_at, count);
        _at += count;
        return part;
    }

    // Base-128 with the low group first: seven bits per byte, high bit set on every byte but the
    // last; bytes 0xAC 0x02 give 44 + 2 * 128 = 300.
    std::uint64_t uvarint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            value |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) {
                return value;
            }
        }
        fail("number too long");
    }

    // A count of items that each take at least `minBytes` of the data and
    // `memoryEach` bytes once decoded, both checked before anything is
    // allocated: larger counts cannot be right.
    std::size_t count(std::size_t minBytes, std::size_t memoryEach) {
        const std::uint64_t value = uvarint();
        // Dividing remaining by minBytes avoids overflow: with 10 bytes left and minBytes 3, any
        // count above 3 fails.
        if (value > remaining() / minBytes) {
            fail("count " + std::to_string(value) + " exceeds the data");
        }
        spend(value, memoryEach);
        return static_cast<std::size_t>(value);
    }

    // Takes `count` times `each` bytes from the memory budget.
    void spend(std::uint64_t count, std::size_t each) {
        // The division keeps count * each from overflowing; after this check the subtraction below
        // cannot go below zero.
        if (each != 0 && count > _budget / each) {
            overBudget();
        }
        _budget -= static_cast<std::size_t>(count) * each;
    }
    std::size_t budgetLeft() const { return _budget; }
    [[noreturn]] void overBudget() const {
        fail("decoding would take more than " + mebibytes(_initialBudget) +
             " of memory (the limit for this file)");
    }

    std::uint64_t bigEndian64() {
        std::uint64_t value = 0;
        for (unsigned char b : bytes(8)) {
            value = value << 8 | b;
        }
        return value;
    }

    std::vector<std::string> stringList() {
        // Each string is charged its std::string object now and its bytes when its own length is
        // read.
        std::vector<std::string> list(count(1, sizeof(std::string)));
        for (std::string& text : list) {
            text = bytes(count(1, 1));
        }
        return list;
    }

    std::vector<std::uint16_t> u16List() {
        std::vector<std::uint16_t> list(count(2, sizeof(std::uint16_t)));
        for (std::uint16_t& value : list) {
            const std::string_view two = bytes(2);
            value = static_cast<std::uint16_t>(static_cast<unsigned char>(two[0]) << 8 |
                                               static_cast<unsigned char>(two[1]));
        }
        return list;
    }

    std::vector<std::uint64_t> wordList() {
        // Each word is charged 16 bytes of budget, though the vector stores 8.
        std::vector<std::uint64_t> words(count(8, 2 * sizeof(std::uint64_t)));
        for (std::uint64_t& word : words) {
            word = bigEndian64();
        }
        return words;
    }

private:
    std::string_view _data;
    std::size_t _at = 0;
    std::size_t _budget;
    // Initialized from _budget, which is declared before it, so it keeps the starting budget for
    // the over-budget message.
    const std::size_t _initialBudget = _budget;
};

DomainSet readDomainNames(Reader& reader, const std::string& path) {
    reader.byte();  // the trie's own version: nothing depends on it
    std::vector<std::uint64_t> leaves = reader.wordList();
    std::vector<std::uint64_t> labelBitmap = reader.wordList();
    // The label bytes are charged one budget byte each as their length is read.
    std::string labels(reader.bytes(reader.count(1, 1)));
    try {
        const DomainTrie trie =
            DomainTrie::fromParts(std::move(leaves), std::move(labelBitmap), std::move(labels));
        // DomainSet::fromTrie gets what is left of the budget; a std::length_error from this block
        // is reported as over budget, and the built set's size is charged afterwards.
        DomainSet names = DomainSet::fromTrie(trie, reader.budgetLeft());
        reader.spend(names.memoryBytes(), 1);
        return names;
    } catch (const std::invalid_argument& error) {
        fail(path + ": damaged domain trie: " + error.what());
    } catch (const std::length_error&) {
        reader.overBudget();
    }
}

void readIpSet(Reader& reader, IpSet& set, const std::string& path) {
    const std::uint8_t version = reader.byte();
    if (version != kIpSetVersion) {
        fail(path + ": unsupported IP set version " + std::to_string(version));
    }
    // The range count is a fixed 8-byte big-endian number here, unlike the varint counts
    // elsewhere, matching writeIpSet.
    const std::uint64_t ranges = reader.bigEndian64();
    // Each range needs at least 10 bytes, two one-byte lengths and two 4-byte addresses, so with
    // 100 bytes left at most 10 ranges fit.
    if (ranges > reader.remaining() / 10) {  // two lengths and two 4-byte addresses at least
        fail(path + ": range count " + std::to_string(ranges) + " exceeds the data");
    }
    // Charged as if every address were IPv6, before any range is read.
    reader.spend(ranges, 2 * 16);  // two addresses of up to 16 bytes each
    for (std::uint64_t i = 0; i < ranges; ++i) {
        // Lengths use count(1, 0): checked against the data but charged nothing, since the range
        // was charged above; addRange refuses differing lengths and first > last.
        const std::string_view first = reader.bytes(reader.count(1, 0));
        const std::string_view last = reader.bytes(reader.count(1, 0));
        if (!set.addRange(first, last)) {
            fail(path + ": damaged IP range " + std::to_string(i));
        }
    }
    set.finish();
}

std::vector<PortRange> readPortRanges(Reader& reader, const std::string& path) {
    std::vector<PortRange> ranges;
    const std::vector<std::string> texts = reader.stringList();
    // Ranges are stored as text and parsed by the same parser as JSON, so "1000:" means
    // 1000..65535 here too.
    reader.spend(texts.size(), sizeof(PortRange));
    for (const std::string& text : texts) {
        ranges.push_back(parsePortRange(text, path));
    }
    return ranges;
}

std::unique_ptr<Rule> readRule(Reader& reader, const std::string& path, int depth);

std::unique_ptr<Rule> readDefaultRule(Reader& reader, const std::string& path) {
    // Each default rule is charged its own object before any of its items.
    reader.spend(1, sizeof(DefaultRule));
    RuleItems items;
    // Items may come in any order but each at most once; seen is indexed by the type byte.
    std::bitset<256> seen;
    while (true) {
        const std::uint8_t item = reader.byte();
        if (item == kItemsEnd) {
            break;
        }
        // Types 11 to 22 have names and are reported by name, e.g. 13 gives "unsupported item
        // package_name (13)"; higher types are reported as unknown.
        if (item > kPortRange) {
            fail(path + ": " +
                 (item < kItemNames.size() ? "unsupported item " + std::string(kItemNames[item])
                                           : "unknown item type") +
                 " (" + std::to_string(item) + ")");
        }
        const std::string itemPath = path + "." + std::string(kItemNames[item]);
        if (seen.test(item)) {
            fail(itemPath + ": repeated item");
        }
        seen.set(item);
        switch (item) {
            case kQueryType:
                items.queryTypes = reader.u16List();
                break;
            case kNetwork:
                for (const std::string& network : reader.stringList()) {
                    items.networks.push_back(parseNetwork(network, itemPath));
                }
                break;
            case kDomain:
                items.domains = readDomainNames(reader, itemPath);
                break;
            case kDomainKeyword:
                for (const std::string& keyword : reader.stringList()) {
                    // Keywords are lower-cased as in the JSON decoder, since matching compares
                    // them with a lower-cased name.
                    items.domainKeywords.push_back(lowerAscii(keyword));
                }
                break;
            case kDomainRegex: {
                std::vector<DomainRegex> regexes;
                for (const std::string& pattern : reader.stringList()) {
                    // Each pattern is charged twice the regex cap: once for its own compiled
                    // program and once for its share of the combined set.
                    reader.spend(2, kRegexCost);  // alone, and in the automaton of all
                    regexes.push_back(DomainRegex::compile(pattern, itemPath));
                }
                items.domainRegexes = DomainRegexes(std::move(regexes));
                break;
            }
            case kSourceIpCidr:
                readIpSet(reader, items.sourceIps, itemPath);
                break;
            case kIpCidr:
                readIpSet(reader, items.destinationIps, itemPath);
                break;
            case kSourcePort:
                items.sourcePorts = reader.u16List();
                break;
            case kSourcePortRange:
                items.sourcePortRanges = readPortRanges(reader, itemPath);
                break;
            case kPort:
                items.ports = reader.u16List();
                break;
            case kPortRange:
                items.portRanges = readPortRanges(reader, itemPath);
                break;
        }
    }
    // Any byte other than 0 or 1 after the items is refused.
    const std::uint8_t invert = reader.byte();
    if (invert > 1) {
        fail(path + ": invalid invert flag " + std::to_string(invert));
    }
    items.invert = invert == 1;
    return std::make_unique<DefaultRule>(std::move(items));
}

std::unique_ptr<Rule> readLogicalRule(Reader& reader, const std::string& path, int depth) {
    const std::uint8_t mode = reader.byte();
    if (mode > 1) {
        fail(path + ": invalid logical mode " + std::to_string(mode));
    }
    // Each child rule takes at least 3 bytes (kind, end marker, invert), which bounds the count by
    // the data left.
    const std::size_t count = reader.count(3, sizeof(std::unique_ptr<Rule>));
    if (count == 0) {
        fail(path + ": logical rule without rules");
    }
    reader.spend(1, sizeof(LogicalRule));
    std::vector<std::unique_ptr<Rule>> rules;
    for (std::size_t i = 0; i < count; ++i) {
        rules.push_back(readRule(reader, path + ".rules[" + std::to_string(i) + "]", depth + 1));
    }
    const std::uint8_t invert = reader.byte();
    if (invert > 1) {
        fail(path + ": invalid invert flag " + std::to_string(invert));
    }
    // Mode 0 is "and" (all) and 1 is "or" (any), as writeRule writes them.
    return std::make_unique<LogicalRule>(
        mode == 0 ? LogicalRule::Mode::all : LogicalRule::Mode::any, std::move(rules), invert == 1);
}

std::unique_ptr<Rule> readRule(Reader& reader, const std::string& path, int depth) {
    // Depth starts at 0 for each top-level rule and grows per nested logical rule.
    if (depth > kMaxRuleDepth) {
        fail(path + ": rules nested too deeply");
    }
    const std::uint8_t kind = reader.byte();
    if (kind == kDefaultRuleKind) {
        return readDefaultRule(reader, path);
    }
    if (kind == kLogicalRuleKind) {
        return readLogicalRule(reader, path, depth);
    }
    fail(path + ": unknown rule kind " + std::to_string(kind));
}

class Writer {
public:
    void byte(std::uint8_t value) { _out.push_back(static_cast<char>(value)); }

    void uvarint(std::uint64_t value) {
        // The same base-128 form Reader::uvarint reads: 300 is written as 0xAC 0x02.
        while (value >= 0x80) {
            byte(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        byte(static_cast<std::uint8_t>(value));
    }

    // Writes a length prefix before the data, the form Reader::count(1, 1) and bytes read back.
    void bytes(std::string_view data) {
        uvarint(data.size());
        _out.append(data);
    }

    // Writes the low `size` bytes, most significant first: bigEndian(0x1234, 2) gives 0x12 0x34.
    void bigEndian(std::uint64_t value, int size) {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
            byte(static_cast<std::uint8_t>(value >> shift));
        }
    }

    void stringList(const std::vector<std::string>& list) {
        uvarint(list.size());
        for (const std::string& text : list) {
            bytes(text);
        }
    }

    void u16List(const std::vector<std::uint16_t>& list) {
        uvarint(list.size());
        for (std::uint16_t value : list) {
            bigEndian(value, 2);
        }
    }

    void wordList(const std::vector<std::uint64_t>& words) {
        uvarint(words.size());
        for (std::uint64_t word : words) {
            bigEndian(word, 8);
        }
    }

    std::string& data() { return _out; }

private:
    std::string _out;
};

std::vector<std::string> rangeTexts(const std::vector<PortRange>& ranges) {
    std::vector<std::string> texts;
    for (const PortRange& range : ranges) {
        texts.push_back(range.text());
    }
    return texts;
}

void writeIpSet(Writer& writer, const IpSet& set) {
    writer.byte(kIpSetVersion);
    writer.bigEndian(set.rangeCount(), 8);
    // Each address is written with its length, 4 or 16, which readIpSet hands to addRange.
    auto writeAddress = [&](auto value) {
        if constexpr (std::is_same_v<decltype(value), std::uint32_t>) {
            writer.uvarint(4);
            writer.bigEndian(value, 4);
        } else {
            writer.uvarint(16);
            writer.bigEndian(value.high, 8);
            writer.bigEndian(value.low, 8);
        }
    };
    // IPv4 ranges come before IPv6 ones; the count written above covers both families.
    for (const auto& [first, last] : set.v4()) {
        writeAddress(first);
        writeAddress(last);
    }
    for (const auto& [first, last] : set.v6()) {
        writeAddress(first);
        writeAddress(last);
    }
}

void writeDefaultRule(Writer& writer, const RuleItems& items, const std::string& path) {
    auto refuse = [&](bool present, const char* field) {
        if (present) {
            throw DecodeError(path + "." + field + ": cannot be written to a binary rule set");
        }
    };
    // Fields without an item number in the format are refused instead of being dropped from the
    // written rule.
    refuse(items.ipIsPrivate, "ip_is_private");
    refuse(items.ipVersion != 0, "ip_version");
    refuse(!items.inbounds.empty(), "inbound");
    refuse(!items.protocols.empty(), "protocol");
    refuse(!items.ruleSets.empty(), "rule_set");

    writer.byte(kDefaultRuleKind);
    auto item = [&](Item type, bool present, auto&& write) {
        if (present) {
            writer.byte(type);
            write();
        }
    };
    item(kQueryType, !items.queryTypes.empty(), [&] { writer.u16List(items.queryTypes); });
    item(kNetwork, !items.networks.empty(), [&] { writer.stringList(items.networks); });
    item(kDomain, !items.domains.empty(), [&] {
        // The trie goes out as its version byte, leaf words, label bitmap words and label bytes,
        // the order readDomainNames reads them in.
        const DomainTrie trie = items.domains.toTrie().withoutNameMarks();
        writer.byte(kTrieVersion);
        writer.wordList(trie.leafWords());
        writer.wordList(trie.labelBitmapWords());
        writer.bytes(trie.labels());
    });
    item(kDomainKeyword, !items.domainKeywords.empty(),
         [&] { writer.stringList(items.domainKeywords); });
    item(kDomainRegex, !items.domainRegexes.empty(), [&] {
        std::vector<std::string> patterns;
        for (const DomainRegex& regex : items.domainRegexes.each()) {
            patterns.push_back(regex.pattern);
        }
        writer.stringList(patterns);
    });
    item(kSourceIpCidr, !items.sourceIps.empty(), [&] { writeIpSet(writer, items.sourceIps); });
    item(kIpCidr, !items.destinationIps.empty(), [&] { writeIpSet(writer, items.destinationIps); });
    item(kSourcePort, !items.sourcePorts.empty(), [&] { writer.u16List(items.sourcePorts); });
    item(kSourcePortRange, !items.sourcePortRanges.empty(),
         [&] { writer.stringList(rangeTexts(items.sourcePortRanges)); });
    item(kPort, !items.ports.empty(), [&] { writer.u16List(items.ports); });
    item(kPortRange, !items.portRanges.empty(),
         [&] { writer.stringList(rangeTexts(items.portRanges)); });
    // Items are written in type order, each at most once, matching the reader's repeat check.
    writer.byte(kItemsEnd);
    writer.byte(items.invert ? 1 : 0);
}

void writeRule(Writer& writer, const Rule& rule, const std::string& path) {
    if (const auto* plain = dynamic_cast<const DefaultRule*>(&rule)) {
        writeDefaultRule(writer, plain->items(), path);
        return;
    }
    // Any rule that is not a DefaultRule is taken to be a LogicalRule; the reference dynamic_cast
    // throws std::bad_cast for anything else.
    const auto& logical = dynamic_cast<const LogicalRule&>(rule);
    writer.byte(kLogicalRuleKind);
    writer.byte(logical.mode() == LogicalRule::Mode::all ? 0 : 1);
    writer.uvarint(logical.rules().size());
    for (std::size_t i = 0; i < logical.rules().size(); ++i) {
        writeRule(writer, *logical.rules()[i], path + ".rules[" + std::to_string(i) + "]");
    }
    writer.byte(logical.invert() ? 1 : 0);
}

}  // namespace

std::vector<std::unique_ptr<Rule>> readBinaryRules(std::string_view bytes) {
    // Needs the magic and one version byte; the zlib body follows directly after them.
    if (!bytes.starts_with(kMagic) || bytes.size() < kMagic.size() + 1) {
        throw DecodeError("not a binary rule set: it does not begin with \"SRS\" and a version");
    }
    const auto version = static_cast<unsigned char>(bytes[kMagic.size()]);
    // Version 0 and versions above kNewestBinaryVersion are refused before inflating anything.
    if (version == 0 || version > kNewestBinaryVersion) {
        throw DecodeError("unsupported binary rule-set version " + std::to_string(version) +
                          " (this reader knows versions 1 to " +
                          std::to_string(kNewestBinaryVersion) + ")");
    }
    try {
        // The same budget caps the inflated size and, through Reader, the memory the decoded rules
        // may take.
        const std::size_t budget = budgetFor(bytes.size());
        const std::string content = inflateBody(bytes.substr(kMagic.size() + 1), budget);
        Reader reader(content, budget);
        // The rule count is checked against the content at 3 bytes per rule before the vector is
        // sized.
        std::vector<std::unique_ptr<Rule>> rules(reader.count(3, sizeof(std::unique_ptr<Rule>)));
        for (std::size_t i = 0; i < rules.size(); ++i) {
            rules[i] = readRule(reader, "rules[" + std::to_string(i) + "]", 0);
        }
        if (!reader.atEnd()) {
            fail("data after the last rule");
        }
        return rules;
    } catch (const DecodeError& error) {
        // Every decode error gets the prefix once here, keeping its path and reason.
        throw DecodeError(std::string("invalid binary rule set: ") + error.what());
    }
}

std::string writeBinaryRules(const std::vector<std::unique_ptr<Rule>>& rules) {
    Writer writer;
    writer.uvarint(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        writeRule(writer, *rules[i], "rules[" + std::to_string(i) + "]");
    }
    const std::string& content = writer.data();
    // compressBound gives the worst-case size, so compress2 always has room; the buffer is trimmed
    // to the real size after.
    uLongf compressedSize = compressBound(static_cast<uLong>(content.size()));
    std::string out(kMagic);
    // The written version byte is kWrittenBinaryVersion.
    out.push_back(static_cast<char>(kWrittenBinaryVersion));
    out.resize(out.size() + compressedSize);
    if (compress2(reinterpret_cast<Bytef*>(out.data() + kMagic.size() + 1), &compressedSize,
                  reinterpret_cast<const Bytef*>(content.data()),
                  static_cast<uLong>(content.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib cannot compress the rule set");
    }
    out.resize(kMagic.size() + 1 + compressedSize);
    return out;
}

}  // namespace kenvor::proxy
