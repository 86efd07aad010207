/*
 * Turns the outbounds of a configuration document into nodes, skipping groups, built-ins and
 * entries without a type or tag, and finds the automatic-selection group as a tag-only node. A
 * node's region and flag are looked up on demand by matching its tag against the alias lists of a
 * fixed region table.
 */
#include "app/tunnel/nodes.h"

#include <array>

namespace kenvor {

namespace {

// The outbound types that are groups or built-ins rather than nodes.
constexpr std::array<const char*, 6> kNotNodeTypes = {"selector", "urltest", "direct",
                                                      "block",    "dns",     "dns-out"};

// Exact, case-sensitive comparison: a type spelled in other letter cases counts as a node type.
bool isNodeType(const QString& type) {
    for (const char* excluded : kNotNodeTypes) {
        if (type == QLatin1String(excluded)) {
            return false;
        }
    }
    return true;
}

// A missing type or tag makes the entry no node rather than an error; server and port may each be
// absent.
std::optional<KnNode> nodeOf(const Json& outbound) {
    const JsonReader reader(outbound);
    const std::optional<QString> type = reader.optionalString("type");
    const std::optional<QString> tag = reader.optionalString("tag");
    if (!type || !tag || !isNodeType(*type)) {
        return std::nullopt;
    }
    return KnNode(*tag, reader.optionalString("server"), reader.optionalNumber("server_port"));
}

}  // namespace

// Built once, on first use. Row order matters because the first matching row wins, and aliases
// match as substrings, also inside longer words of a tag.
const QList<_Region>& regionTable() {
    static const QList<_Region> table = {
        {QStringLiteral("🇭🇰"), QStringLiteral("香港"), {"香港", "HK", "Hong"}},
        {QStringLiteral("🇯🇵"),
         QStringLiteral("日本"),
         {"日本", "东京", "大阪", "JP", "Japan", "Tokyo", "Osaka"}},
        {QStringLiteral("🇸🇬"), QStringLiteral("新加坡"), {"新加坡", "狮城", "SG", "Singapore"}},
        {QStringLiteral("🇰🇷"), QStringLiteral("韩国"), {"韩国", "首尔", "KR", "Korea", "Seoul"}},
        {QStringLiteral("🇺🇸"),
         QStringLiteral("美国"),
         {"美国", "美西", "美东", "US", "USA", "United States", "Los", "San Jose"}},
        {QStringLiteral("🇹🇼"),
         QStringLiteral("台湾"),
         {"台湾", "臺灣", "台北", "TW", "Taiwan", "Taipei"}},
        {QStringLiteral("🇬🇧"), QStringLiteral("英国"), {"英国", "UK", "London"}},
        {QStringLiteral("🇩🇪"), QStringLiteral("德国"), {"德国", "DE", "Germany", "Frankfurt"}},
    };
    return table;
}

const _Region& fallbackRegion() {
    static const _Region fallback{QStringLiteral("🌐"), QStringLiteral("其他"), {}};
    return fallback;
}

KnNode::KnNode(QString tag, std::optional<QString> server, std::optional<qint64> serverPort)
    : _tag(std::move(tag)), _server(std::move(server)), _serverPort(serverPort) {}

// Rows are tried in table order and aliases in row order; a tag such as "HK-US" lands in the first
// row, which is checked before the "US" one. A tag matching no alias gets the fallback region.
const _Region& KnNode::_region() const {
    for (const _Region& region : regionTable()) {
        for (const QString& alias : region.aliases) {
            if (_tag.contains(alias, Qt::CaseSensitive)) {
                return region;
            }
        }
    }
    return fallbackRegion();
}

// Without an "outbounds" list the result is empty; entries that are not objects are skipped, and a
// DecodeError is rethrown with the entry's index, e.g. ".outbounds[3]", so that the message points
// at the bad entry.
QList<KnNode> parseNodes(const Json& config) {
    QList<KnNode> nodes;
    const Json* outbounds = listMember(config, "outbounds");
    if (outbounds == nullptr) {
        return nodes;
    }
    for (std::size_t index = 0; index < outbounds->size(); ++index) {
        const Json& outbound = (*outbounds)[index];
        if (!outbound.is_object()) {
            continue;
        }
        try {
            if (std::optional<KnNode> node = nodeOf(outbound)) {
                nodes.append(std::move(*node));
            }
        } catch (const DecodeError& error) {
            throw error.within(".outbounds[" + std::to_string(index) + "]");
        }
    }
    return nodes;
}

// The first object whose type is "urltest" and whose tag is non-empty; it has no server or port,
// so tcpPing gives it an absent result at once.
std::optional<KnNode> parseAutoNode(const Json& config) {
    const Json* outbounds = listMember(config, "outbounds");
    if (outbounds == nullptr) {
        return std::nullopt;
    }
    for (const Json& outbound : *outbounds) {
        if (!outbound.is_object()) {
            continue;
        }
        const std::optional<std::string> tag = textMember(outbound, "tag");
        if (memberEquals(outbound, "type", "urltest") && tag && !tag->empty()) {
            return KnNode(QString::fromStdString(*tag), std::nullopt, std::nullopt);
        }
    }
    return std::nullopt;
}

}  // namespace kenvor
