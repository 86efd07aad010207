// Rule-set load time, lookup rate and memory, against a plain peer: hash sets
// of names walked one label at a time and hash sets of networks per prefix
// length, built from the same source lists. Limits (ratio to the peer): load
// time at most half; memory at most a fifth on the synthetic set, half on the
// published one (its names are shorter: less for the peer's nodes to waste);
// domain lookups at least as fast; IP lookups at least half as fast. The
// published geosite-cn set must also take at least 2 million lookups a second.
//
//   kenvor-bench-rules [TESTDATA_DIR]   (default: $KENVOR_TESTDATA or tests/data)

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "proxy/rules/metadata.h"
#include "proxy/ruleset/rule_set.h"

namespace {

using kenvor::proxy::Metadata;
using kenvor::proxy::RuleSet;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Reads VmRSS from /proc/self/status; substr(6) drops the "VmRSS:" label and stol skips the spaces
// and stops at " kB", so the result is in KiB, or -1 if the line is absent.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Resident memory (KiB) that loading `content` adds: "srs" loads it as a rule
// set, "peer" builds the peer from it. Runs in a fresh process of this program
// (--resident-kib KIND FILE), so that memory this process allocated and freed
// before does not hide it.
long residentKiBOf(const char* kind, const std::string& content) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char directory[] = "/tmp/kenvor-bench-rules-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        return -1;
    }
    const std::string path = std::string(directory) + "/content";
    std::ofstream(path, std::ios::binary) << content;
    // The child's stdout goes into this pipe, and the parent reads the single number the child
    // prints.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    // The child re-executes this very program through /proc/self/exe, so it starts with a fresh
    // heap; _exit(127) keeps a child whose exec failed from running the parent's benchmark.
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        execl("/proc/self/exe", "kenvor-bench-rules", "--resident-kib", kind, path.c_str(),
              nullptr);
        _exit(127);
    }
    // The parent must close its copy of the write end, or read below would never see end of file.
    close(pipeEnds[1]);
    std::string output;
    char buffer[64];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    waitpid(child, nullptr, 0);
    std::remove(path.c_str());
    rmdir(directory);
    // No output, as when exec failed, gives -1.
    return output.empty() ? -1 : std::stol(output);
}

// Milliseconds of the fastest of a few runs.
double bestMs(const std::function<void()>& run, int runs = 5) {
    // Starting at 1e18 means the first run always sets best; taking the minimum discards runs
    // slowed by other load.
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// Lookups per second of `match` over `samples`, for at least half a second.
template <class Sample, class Match>
double lookupsPerSecond(const std::vector<Sample>& samples, Match&& match) {
    std::size_t done = 0;
    std::size_t hits = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // Whole passes are timed until at least 0.5 s has passed, so done is always a multiple of
    // samples.size(): 20,000 samples over 37 passes in 0.51 s give 740,000 / 0.51 ≈ 1.45 M/s.
    // Counting hits lets a run where nothing ever matched be reported.
    while (elapsed < 0.5) {
        for (const Sample& sample : samples) {
            hits += match(sample) ? 1 : 0;
        }
        done += samples.size();
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (hits == 0) {
        std::cerr << "(no lookup matched)\n";
    }
    return static_cast<double>(done) / elapsed;
}

// ---- the peer ----

struct StringHash {
    using is_transparent = void;
    // With is_transparent and std::equal_to<> the sets can be searched with a string_view without
    // building a std::string; hashing string and string_view alike agrees because the standard
    // requires both hashes to match for the same characters.
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};
using NameSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Keywords and regexes are matched with the same engine as the rule set's
// (RE2), one pattern at a time.
struct PlainDomains {
    NameSet exact;
    NameSet dotted;  // ".x.com": names below x.com
    std::vector<std::string> keywords;
    std::vector<std::unique_ptr<re2::RE2>> regexes;

    void add(const Json& rule) {
        for (const auto& domain : rule.value("domain", Json::array())) {
            exact.insert(domain.get<std::string>());
        }
        for (const auto& suffix : rule.value("domain_suffix", Json::array())) {
            const std::string text = suffix.get<std::string>();
            // A suffix with a leading dot matches only names below it; a bare suffix matches the
            // name itself (exact) and every name below it (dotted, dot added).
            if (text.starts_with('.')) {
                dotted.insert(text);
            } else {
                exact.insert(text);
                dotted.insert("." + text);
            }
        }
        for (const auto& keyword : rule.value("domain_keyword", Json::array())) {
            keywords.push_back(keyword.get<std::string>());
        }
        for (const auto& regex : rule.value("domain_regex", Json::array())) {
            regexes.push_back(std::make_unique<re2::RE2>(regex.get<std::string>()));
        }
    }

    bool match(std::string_view name) const {
        if (exact.contains(name)) {
            return true;
        }
        for (std::size_t dot = name.find('.'); dot != name.npos; dot = name.find('.', dot + 1)) {
            if (dotted.contains(name.substr(dot))) {
                return true;
            }
        }
        // Keywords and regexes are only reached when both hash sets miss, and are tried one by
        // one.
        return std::any_of(
                   keywords.begin(), keywords.end(),
                   [&](const std::string& keyword) { return name.find(keyword) != name.npos; }) ||
               std::any_of(regexes.begin(), regexes.end(), [&](const auto& regex) {
                   return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()),
                                                 *regex);
               });
    }
};

struct PlainNetworks {
    std::array<std::unordered_set<std::uint32_t>, 33> v4;  // by prefix length
    std::array<NameSet, 129> v6;                           // masked 16 bytes by prefix length

    // The array is taken by value, so clearing every bit from prefix through 127 changes only the
    // copy; with prefix 20 the low four bits of byte 2 and all later bytes become zero.
    static std::string masked(std::array<unsigned char, 16> bytes, int prefix) {
        for (int bit = prefix; bit < 128; ++bit) {
            bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
        }
        return std::string(bytes.begin(), bytes.end());
    }

    void add(const Json& rule) {
        for (const auto& cidr : rule.value("ip_cidr", Json::array())) {
            const std::string text = cidr.get<std::string>();
            const std::size_t slash = text.find('/');
            const auto base = boost::asio::ip::make_address(text.substr(0, slash));
            const int prefix = std::stoi(text.substr(slash + 1));
            if (base.is_v4()) {
                v4[prefix].insert(prefix == 0 ? 0
                                              : base.to_v4().to_uint() & (~0u << (32 - prefix)));
            } else {
                v6[prefix].insert(masked(base.to_v6().to_bytes(), prefix));
            }
        }
    }

    bool match(const boost::asio::ip::address& address) const {
        if (address.is_v4()) {
            const std::uint32_t value = address.to_v4().to_uint();
            // Lengths are tried from 32 down to 0, skipping lengths with no network; any hit
            // returns true, so the order only changes how soon it is found.
            for (int prefix = 32; prefix >= 0; --prefix) {
                if (!v4[prefix].empty() &&
                    v4[prefix].contains(prefix == 0 ? 0 : value & (~0u << (32 - prefix)))) {
                    return true;
                }
            }
            return false;
        }
        // IPv6 masks the address again for each non-empty length, one string per length tried.
        for (int prefix = 128; prefix >= 0; --prefix) {
            if (!v6[prefix].empty() &&
                v6[prefix].contains(masked(address.to_v6().to_bytes(), prefix))) {
                return true;
            }
        }
        return false;
    }
};

// The peer's own build cost, used as the reference for load time and memory.
struct Peer {
    PlainDomains domains;
    PlainNetworks networks;

    // Each rule goes to both halves; each add reads only its own keys, so a rule with only domains
    // leaves the networks untouched.
    explicit Peer(const std::string& sourceJson) {
        const Json document = Json::parse(sourceJson);
        for (const Json& rule : document["rules"]) {
            domains.add(rule);
            networks.add(rule);
        }
    }
};

// ---- the synthetic set ----

struct Synthetic {
    std::string sourceJson;
    std::vector<std::string> suffixes;
};

// Draws names until 100,000 distinct ones exist (seen rejects repeats), a quarter of them under a
// "cdn" label, then 9,000 IPv4 networks of prefix 12 to 24 and 1,000 IPv6 networks of prefix 20 to
// 48, the 10,000 CIDRs main reports.
Synthetic makeSynthetic(std::mt19937& random) {
    const std::array<const char*, 12> tlds{"com", "net",   "org",    "cn",   "io", "jp",
                                           "de",  "co.uk", "com.cn", "info", "tv", "app"};
    Synthetic synthetic;
    std::unordered_set<std::string> seen;
    while (synthetic.suffixes.size() < 100000) {
        std::string name = "n" + std::to_string(random() % 10000000) + "x" +
                           std::to_string(random() % 97) + "." + tlds[random() % tlds.size()];
        if (random() % 4 == 0) {
            name = "cdn" + std::to_string(random() % 50) + "." + name;
        }
        if (seen.insert(name).second) {
            synthetic.suffixes.push_back(name);
        }
    }
    Json cidrs = Json::array();
    for (int i = 0; i < 9000; ++i) {
        const int prefix = 12 + static_cast<int>(random() % 13);
        cidrs.push_back(
            boost::asio::ip::address_v4(static_cast<std::uint32_t>(random())).to_string() + "/" +
            std::to_string(prefix));
    }
    for (int i = 0; i < 1000; ++i) {
        std::array<unsigned char, 16> bytes{};
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(random());
        }
        // The first IPv6 byte is forced into 0x20 to 0x2F; addressSamples does the same, so IPv6
        // samples fall in the same range as these networks.
        bytes[0] = static_cast<unsigned char>(0x20 | (bytes[0] & 0x0F));
        cidrs.push_back(boost::asio::ip::address_v6(bytes).to_string() + "/" +
                        std::to_string(20 + random() % 29));
    }
    const Json source = {
        {"version", 1},
        {"rules", Json::array({{{"domain_suffix", synthetic.suffixes}}, {{"ip_cidr", cidrs}}})}};
    synthetic.sourceJson = source.dump();
    return synthetic;
}

// Half subdomains of listed suffixes, a quarter near misses ("x" glued on),
// a quarter unrelated names.
std::vector<std::string> domainSamples(const std::vector<std::string>& suffixes,
                                       std::mt19937& random) {
    std::vector<std::string> samples;
    for (int i = 0; i < 20000; ++i) {
        const std::string& suffix = suffixes[random() % suffixes.size()];
        // By i % 4: 0 and 1 build subdomains that must match, 2 glues "x" onto a listed suffix,
        // which misses unless that longer name happens to be listed too, and 3 builds a name under
        // unlisted.example.
        switch (i % 4) {
            case 0:
            case 1:
                samples.push_back("www.static." + suffix);
                break;
            case 2:
                samples.push_back("x" + suffix);
                break;
            default:
                samples.push_back("host" + std::to_string(random()) + ".unlisted.example");
                break;
        }
    }
    return samples;
}

std::vector<boost::asio::ip::address> addressSamples(std::mt19937& random) {
    std::vector<boost::asio::ip::address> samples;
    for (int i = 0; i < 20000; ++i) {
        if (i % 4 == 3) {
            std::array<unsigned char, 16> bytes{};
            for (auto& b : bytes) {
                b = static_cast<unsigned char>(random());
            }
            bytes[0] = static_cast<unsigned char>(0x20 | (bytes[0] & 0x0F));
            samples.emplace_back(boost::asio::ip::address_v6(bytes));
        } else {
            samples.emplace_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(random())));
        }
    }
    return samples;
}

// ---- report ----

bool allWithin = true;

void row(const char* what, double ours, double peer, const char* unit, double limit, bool atMost) {
    // The ratio is always ours over the peer's; costs use atMost, rates use at least. Load of 40
    // ms against 100 ms gives 0.4, within a 0.5 limit.
    const double ratio = ours / peer;
    const bool within = atMost ? ratio <= limit : ratio >= limit;
    allWithin = allWithin && within;
    std::printf("  %-22s %12.2f %-6s %12.2f %-6s ratio %6.3f  limit %s %.2f  %s\n", what, ours,
                unit, peer, unit, ratio, atMost ? "<=" : ">=", limit, within ? "ok" : "OVER LIMIT");
}

// memory has no default, so every caller must set it.
struct Limits {
    double memory;                      // at most this ratio to the peer
    double domainLookupsPerSecond = 0;  // at least this many, when not 0
};

void measure(const std::string& title, const std::string& srs, const std::string& sourceJson,
             const std::vector<std::string>& names,
             const std::vector<boost::asio::ip::address>& addresses, const Limits& limits) {
    std::printf("%s (.srs %.1f KiB, source %.1f KiB)\n", title.c_str(), srs.size() / 1024.0,
                sourceJson.size() / 1024.0);
    std::printf("  %-22s %19s %19s\n", "", "kenvor (.srs)", "peer (hash sets)");

    // Each load is built and thrown away inside the timed run, so freeing it is timed too; the
    // peer gets three runs, the rule set five.
    const double loadMs = bestMs([&] { RuleSet::fromBinary(srs); });
    const double peerLoadMs = bestMs([&] { Peer peer(sourceJson); }, 3);
    row("load time", loadMs, peerLoadMs, "ms", 0.5, true);

    // Each figure comes from its own child process, so neither load sees memory the other, or this
    // process, left behind.
    const double memory = static_cast<double>(residentKiBOf("srs", srs)) / 1024;
    const double peerMemory = static_cast<double>(residentKiBOf("peer", sourceJson)) / 1024;
    row("resident memory", memory, peerMemory, "MiB", limits.memory, true);

    // Built once, outside any timing, for the lookups below.
    const auto set = RuleSet::fromBinary(srs);
    const Peer peer(sourceJson);
    std::vector<Metadata> nameQueries;
    for (const std::string& name : names) {
        nameQueries.push_back(Metadata{.domain = name});
    }
    // The rule set is asked through Metadata carrying only the domain, the peer with the bare
    // name.
    const double domainRate =
        lookupsPerSecond(nameQueries, [&](const Metadata& m) { return set->match(m); });
    const double peerDomainRate =
        lookupsPerSecond(names, [&](const std::string& name) { return peer.domains.match(name); });
    row("domain lookups", domainRate / 1e6, peerDomainRate / 1e6, "M/s", 1.0, false);
    if (limits.domainLookupsPerSecond > 0) {
        const bool within = domainRate >= limits.domainLookupsPerSecond;
        allWithin = allWithin && within;
        std::printf("  %-22s %12.2f %-6s %33s limit >= %.2f  %s\n", "domain lookups",
                    domainRate / 1e6, "M/s", "", limits.domainLookupsPerSecond / 1e6,
                    within ? "ok" : "UNDER LIMIT");
    }

    // The published set passes no addresses, so only the synthetic set gets an IP row.
    if (!addresses.empty()) {
        std::vector<Metadata> addressQueries;
        for (const auto& address : addresses) {
            addressQueries.push_back({.destinationIp = address});
        }
        const double ipRate =
            lookupsPerSecond(addressQueries, [&](const Metadata& m) { return set->match(m); });
        const double peerIpRate = lookupsPerSecond(
            addresses,
            [&](const boost::asio::ip::address& address) { return peer.networks.match(address); });
        row("IP lookups", ipRate / 1e6, peerIpRate / 1e6, "M/s", 0.5, false);
    }
    std::printf("\n");
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The child of residentKiBOf.
int printResidentKiB(const std::string& kind, const std::string& path) {
    const std::string content = readFile(path);
    // The file is read before the baseline, so its bytes are not counted; trimming first returns
    // already freed heap to the system.
    malloc_trim(0);
    const long before = residentKiB();
    // Holding the result as shared_ptr<const void> keeps either kind alive until after the second
    // reading.
    std::shared_ptr<const void> loaded;
    if (kind == "srs") {
        loaded = RuleSet::fromBinary(content);
    } else {
        loaded = std::make_shared<const Peer>(content);
    }
    malloc_trim(0);  // what loading allocated and freed again does not count
    std::printf("%ld\n", residentKiB() - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is checked first, so a child started by residentKiBOf runs only the measurement.
    if (argc == 4 && std::string(argv[1]) == "--resident-kib") {
        return printResidentKiB(argv[2], argv[3]);
    }
    const char* env = std::getenv("KENVOR_TESTDATA");
    // A command-line directory wins over KENVOR_TESTDATA, which wins over tests/data.
    const std::string testData = argc > 1 ? argv[1] : env != nullptr ? env : "tests/data";
    // A fixed seed gives the same sets and samples on every run; all draws share this generator,
    // so their order matters.
    std::mt19937 random(1);

    const Synthetic synthetic = makeSynthetic(random);
    std::string srs;
    // Compilation is timed once; its output is the .srs measured next.
    const double compileMs =
        bestMs([&] { srs = kenvor::proxy::compileRuleSet(synthetic.sourceJson); }, 1);
    std::printf("compiled 100,000 domain suffixes and 10,000 CIDRs in %.0f ms\n\n", compileMs);
    measure("synthetic: 100,000 domain suffixes + 10,000 CIDRs", srs, synthetic.sourceJson,
            domainSamples(synthetic.suffixes, random), addressSamples(random), {.memory = 0.2});

    const std::string geositeCn = readFile(testData + "/rule-sets/geosite-cn.srs");
    if (geositeCn.empty()) {
        std::fprintf(stderr, "cannot read %s/rule-sets/geosite-cn.srs\n", testData.c_str());
        return 2;
    }
    // The published set is turned back into JSON so that the peer is built from the same rules;
    // leading dots are dropped so domainSamples builds names under each suffix.
    const std::string source = kenvor::proxy::decompileRuleSet(geositeCn);
    std::vector<std::string> suffixes;
    const Json document = Json::parse(source);
    for (const Json& rule : document["rules"]) {
        for (const auto& suffix : rule.value("domain_suffix", Json::array())) {
            const std::string text = suffix.get<std::string>();
            suffixes.push_back(text.starts_with('.') ? text.substr(1) : text);
        }
    }
    measure("geosite-cn.srs", geositeCn, source, domainSamples(suffixes, random), {},
            {.memory = 0.5, .domainLookupsPerSecond = 2e6});

    std::printf("%s\n",
                allWithin ? "all figures within their limits" : "some figures over their limits");
    // Exit 1 if any figure missed its limit; 2 is used only when the published set cannot be read.
    return allWithin ? 0 : 1;
}
