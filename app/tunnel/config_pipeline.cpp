/*
 * Performs the client's edits to the service's configuration document before the proxy core runs
 * it, then writes the result to disk. The apply functions read PipelineSettings and change the
 * selector default, the route and DNS rules and rule sets, and the DNS server. The inject
 * functions add control API, cache and log settings, and localizeRuleSets swaps remote rule sets
 * for cached files. pickClashEndpoint supplies what injectClashApi writes, and writeConfig stores
 * the result owner-only in supportDirectory's folder. Each step edits the document in place and
 * returns quietly when a section it needs is missing.
 */
#include "app/tunnel/config_pipeline.h"

#include <QDir>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <algorithm>
#include <stdexcept>

#include "app/core/file_write.h"
#include "app/core/ruleset_cache.h"

namespace kenvor {

namespace {

QString joinPath(const QString& directory, const char* name) {
    return directory + QDir::separator() + QString::fromUtf8(name);
}

}  // namespace

void applyPreferredNode(Json& config, const PipelineSettings& settings) {
    // Automatic selection leaves the service's default untouched. Otherwise only the first
    // selector with the proxy tag is examined, and its default changes only when its member list
    // names the preferred node, so a stale preference never points the selector at a missing tag.
    if (settings.preferredNode == kAutoNodeTag) {
        return;
    }
    Json* outbounds = listMember(config, "outbounds");
    if (outbounds == nullptr) {
        return;
    }
    const std::string preferred = settings.preferredNode.toStdString();
    for (Json& entry : *outbounds) {
        if (!memberEquals(entry, "type", "selector") ||
            !memberEquals(entry, "tag", kProxySelectorTag.data())) {
            continue;
        }
        if (const Json* members = member(entry, "outbounds");
            members != nullptr && listHoldsText(*members, preferred)) {
            entry["default"] = preferred;
        }
        return;
    }
}

void applyMode(Json& config, const PipelineSettings& settings) {
    if (settings.mode != RoutingMode::app) {
        return;
    }
    Json* route = objectMember(config, "route");
    if (route == nullptr) {
        return;
    }
    // Both lists are edited as copies and written back only at the end, so when either comes back
    // absent the route is left exactly as it was.
    std::optional<Json> ruleSets = listOrEmpty(*route, "rule_set");
    std::optional<Json> rules = listOrEmpty(*route, "rules");
    if (!ruleSets || !rules) {
        return;
    }
    Json* dns = objectMember(config, "dns");
    // With no dns object, DNS rules go to a scratch list that is never written back.
    std::optional<Json> dnsRules = dns != nullptr ? listOrEmpty(*dns, "rules") : Json::array();
    if (!dnsRules) {
        dns = nullptr;
    }

    const bool hasSniff = std::any_of(rules->begin(), rules->end(), [](const Json& rule) {
        return memberEquals(rule, "action", "sniff");
    });
    // A sniff rule is put first only when none exists anywhere in the list, so running the step
    // twice adds no second one.
    if (!hasSniff) {
        rules->insert(rules->begin(), Json{{"action", "sniff"}});
    }

    Json tags = Json::array();
    for (const RouteCategory& category : settings.categories) {
        // Locked categories and categories not switched on add nothing. A category with a
        // non-empty srsUrl becomes a remote binary rule set downloaded over direct; otherwise its
        // rules become an inline set. A category without rules is left out entirely.
        if (!settings.selectedCategories.contains(category.key) || category.locked) {
            continue;
        }
        const std::string key = category.key.toStdString();
        if (category.srsUrl && !category.srsUrl->isEmpty()) {
            tags.push_back(key);
            Json entry = Json::object();
            entry["type"] = "remote";
            entry["tag"] = key;
            entry["format"] = "binary";
            entry["url"] = category.srsUrl->toStdString();
            entry["download_detour"] = "direct";
            ruleSets->push_back(std::move(entry));
            continue;
        }
        Json headless = category.toHeadlessRules();
        if (headless.empty()) {
            continue;
        }
        tags.push_back(key);
        Json entry = Json::object();
        entry["type"] = "inline";
        entry["tag"] = key;
        entry["rules"] = std::move(headless);
        ruleSets->push_back(std::move(entry));
    }

    // The service's own rule for the "geosite-cn" list gives way to the rule
    // for the selected categories.
    rules->erase(std::remove_if(rules->begin(), rules->end(),
                                [](const Json& rule) {
                                    // Only rules on the proxy selector whose rule_set names
                                    // geosite-cn are removed; the same list routed to "direct"
                                    // stays.
                                    if (!memberEquals(rule, "outbound", kProxySelectorTag.data())) {
                                        return false;
                                    }
                                    const Json* sets = member(rule, "rule_set");
                                    return sets != nullptr && listHoldsText(*sets, "geosite-cn");
                                }),
                 rules->end());

    // The route rule and the DNS rule share one tag list: matching traffic goes through the proxy
    // selector, and its names resolve through "dns_cn". Both rules are appended, so the document's
    // existing rules still come first.
    if (!tags.empty()) {
        Json proxyRule = Json::object();
        proxyRule["rule_set"] = tags;
        proxyRule["outbound"] = kProxySelectorTag.data();
        rules->push_back(std::move(proxyRule));
        Json dnsRule = Json::object();
        dnsRule["rule_set"] = tags;
        dnsRule["server"] = "dns_cn";
        dnsRules->push_back(std::move(dnsRule));
    }

    (*route)["rule_set"] = std::move(*ruleSets);
    (*route)["rules"] = std::move(*rules);
    if (dns != nullptr) {
        (*dns)["rules"] = std::move(*dnsRules);
    }
}

void applyConnSettings(Json& config, const PipelineSettings& settings) {
    if (!settings.bypassLan) {
        Json* route = objectMember(config, "route");
        if (Json* rules = route != nullptr ? listMember(*route, "rules") : nullptr) {
            // With LAN bypass off, each rule that sends private addresses to direct is removed.
            // Rules with ip_is_private false or missing, or with another outbound, are kept.
            rules->erase(std::remove_if(rules->begin(), rules->end(),
                                        [](const Json& rule) {
                                            if (!memberEquals(rule, "outbound", "direct")) {
                                                return false;
                                            }
                                            const Json* priv = member(rule, "ip_is_private");
                                            return priv != nullptr && priv->is_boolean() &&
                                                   priv->get<bool>();
                                        }),
                         rules->end());
        }
    }
    if (settings.customDns) {
        Json* dns = objectMember(config, "dns");
        if (Json* servers = dns != nullptr ? listMember(*dns, "servers") : nullptr) {
            for (Json& server : *servers) {
                // Only servers tagged dns_direct get the custom address; when none exists, the
                // setting changes nothing.
                if (memberEquals(server, "tag", "dns_direct")) {
                    server["server"] = settings.customDns->toStdString();
                }
            }
        }
    }
}

QCoro::Task<ClashApiEndpoint> pickClashEndpoint() {
    int port = 0;
    {
        // Listening on port 0 lets the OS pick a free loopback port. The probe closes at the end
        // of this block, which releases the port for the core.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            throw std::runtime_error("no free loopback port for the control API: " +
                                     probe.errorString().toStdString());
        }
        port = probe.serverPort();
    }
    QString secret;
    secret.reserve(32);
    QRandomGenerator* random = QRandomGenerator::system();
    // Sixteen random bytes, each written as two zero-padded lowercase hex digits, give a
    // 32-character secret, which matches the reserve above.
    for (int i = 0; i < 16; ++i) {
        secret += QStringLiteral("%1").arg(random->bounded(256), 2, 16, QLatin1Char('0'));
    }
    co_return ClashApiEndpoint{QStringLiteral("127.0.0.1"), port, secret};
}

bool loopbackPortIsFree(int port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
}

void injectClashApi(Json& config, const ClashApiEndpoint& endpoint) {
    Json api = Json::object();
    api["external_controller"] =
        QStringLiteral("%1:%2").arg(endpoint.host).arg(endpoint.port).toStdString();
    api["secret"] = endpoint.secret.toStdString();
    objectMemberOrNew(config, "experimental")["clash_api"] = std::move(api);
}

void injectCacheFile(Json& config, const QString& directory) {
    Json cache = Json::object();
    cache["enabled"] = true;
    cache["path"] = joinPath(directory, "cache.db").toStdString();
    objectMemberOrNew(config, "experimental")["cache_file"] = std::move(cache);
}

void injectLogFile(Json& config, const QString& directory) {
    Json& log = objectMemberOrNew(config, "log");
    log["output"] = joinPath(directory, kLogFileName).toStdString();
    log["timestamp"] = true;
}

QCoro::Task<> localizeRuleSets(Json& config) {
    Json* route = objectMember(config, "route");
    Json* ruleSets = route != nullptr ? listMember(*route, "rule_set") : nullptr;
    if (ruleSets == nullptr) {
        co_return;
    }
    // Remote URLs are collected once each, in document order, so the cache is asked once per file
    // even when several entries share a URL.
    const auto urlOf = [](const Json& entry) {
        return QString::fromStdString(textMember(entry, "url").value_or(std::string()));
    };
    QStringList urls;
    for (const Json& entry : *ruleSets) {
        if (memberEquals(entry, "type", "remote")) {
            const QString url = urlOf(entry);
            if (!url.isEmpty() && !urls.contains(url)) {
                urls.append(url);
            }
        }
    }
    const RuleSetPaths local = co_await RuleSetCache::ensure(urls);
    if (local.isEmpty()) {
        co_return;
    }
    for (Json& entry : *ruleSets) {
        if (!memberEquals(entry, "type", "remote")) {
            continue;
        }
        const QString url = urlOf(entry);
        // Entries match cached files by the URL's last path segment: for example,
        // ".../rules/geoip-cn.srs" looks up "geoip-cn.srs". An entry without a cached file stays
        // remote.
        const QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
        const auto cached = std::find_if(local.cbegin(), local.cend(),
                                         [&](const auto& file) { return file.first == name; });
        if (cached == local.cend()) {
            continue;
        }
        Json localEntry = Json::object();
        localEntry["type"] = "local";
        // The local entry keeps the tag and the format, which defaults to binary; url and
        // download_detour are not carried over.
        localEntry["tag"] = entry.contains("tag") ? entry["tag"] : Json();
        const Json* format = member(entry, "format");
        localEntry["format"] = format != nullptr ? *format : Json("binary");
        localEntry["path"] = cached->second.toStdString();
        entry = std::move(localEntry);
    }
}

QString supportDirectory() {
    const QString directory =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (directory.isEmpty() || !QDir().mkpath(directory)) {
        throw std::runtime_error("the application-support directory is not available");
    }
    return directory;
}

QString writeConfig(const Json& config, const QString& directory) {
    const QString path = joinPath(directory, kConfigFileName);
    // Node passwords and the control secret: owner-only from the moment the
    // file exists. Written beside and renamed over the old file, so that a
    // failed write leaves the last good configuration whole.
    replaceOwnerOnlyFile(path, QByteArray::fromStdString(config.dump(2)));
    return path;
}

}  // namespace kenvor
