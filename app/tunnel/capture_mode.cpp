/*
 * Decides how a configuration document runs on this machine and, when no adapter can be had,
 * rewrites it so that the desktop's proxy setting stands in for its tun inbounds. The anonymous
 * helpers collect the tags of inbounds whose type is "tun" and remove route or DNS rules whose
 * "inbound" names nothing but those tags. applySystemProxyMode uses both helpers, so no rule is
 * left naming an inbound that was removed. decideCapture only reads its flags.
 * configFileHasTunInbound parses a file from disk and passes it to the same tag scan.
 */
#include "app/tunnel/capture_mode.h"

#include <QFile>
#include <algorithm>
#include <set>
#include <string>

namespace kenvor {

namespace {

constexpr char kTunType[] = "tun";

// The tags of the document's tun inbounds.
std::set<std::string> tunTags(const Json& config) {
    std::set<std::string> tags;
    if (const Json* inbounds = listMember(config, "inbounds")) {
        for (const Json& inbound : *inbounds) {
            if (memberEquals(inbound, "type", kTunType)) {
                // A tun inbound without a text "tag" is stored under an empty tag, so
                // hasTunInbound still reports it.
                tags.insert(textMember(inbound, "tag").value_or(std::string()));
            }
        }
    }
    return tags;
}

// Whether the rule matches on "inbound" and names only tags in `tags`.
bool onlyForInbounds(const Json& rule, const std::set<std::string>& tags) {
    const Json* inbound = member(rule, "inbound");
    if (inbound == nullptr) {
        return false;
    }
    // A single name is wrapped into a one-element array, so both forms of "inbound" go through the
    // same check. An empty array is refused below because all_of is true for it, and the rule
    // would otherwise be dropped.
    const Json names = inbound->is_array() ? *inbound : Json::array({*inbound});
    return !names.empty() && std::all_of(names.begin(), names.end(), [&](const Json& name) {
        return name.is_string() && tags.count(name.get<std::string>()) > 0;
    });
}

void dropRulesOnlyFor(Json* section, const std::set<std::string>& tags) {
    Json* rules = section != nullptr ? listMember(*section, "rules") : nullptr;
    if (rules == nullptr) {
        return;
    }
    rules->erase(std::remove_if(rules->begin(), rules->end(),
                                [&](const Json& rule) { return onlyForInbounds(rule, tags); }),
                 rules->end());
}

}  // namespace

CaptureRun decideCapture(bool documentHasTun, bool coreInProcess, const CaptureSupport& support) {
    if (!documentHasTun) {
        return CaptureRun::asWritten;
    }
    if (!support.fullCapture()) {
        return CaptureRun::systemProxy;
    }
    // The window's program holds no capability: only as root can the core
    // inside it create the adapter.
    if (coreInProcess && !support.runningAsRoot) {
        return CaptureRun::sidecar;
    }
    return CaptureRun::asWritten;
}

bool hasTunInbound(const Json& config) {
    return !tunTags(config).empty();
}

void applySystemProxyMode(Json& config) {
    const std::set<std::string> tags = tunTags(config);
    if (tags.empty()) {
        return;
    }
    // Not null here: tunTags found at least one tun inbound, so the "inbounds" list exists.
    Json& inbounds = *listMember(config, "inbounds");
    inbounds.erase(
        std::remove_if(inbounds.begin(), inbounds.end(),
                       [](const Json& inbound) { return memberEquals(inbound, "type", kTunType); }),
        inbounds.end());
    for (Json& inbound : inbounds) {
        if (memberEquals(inbound, "type", "mixed") || memberEquals(inbound, "type", "http")) {
            inbound["set_system_proxy"] = true;
        }
    }
    Json* route = objectMember(config, "route");
    dropRulesOnlyFor(route, tags);
    if (route != nullptr) {
        route->erase("auto_detect_interface");
    }
    dropRulesOnlyFor(objectMember(config, "dns"), tags);
}

bool configFileHasTunInbound(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray bytes = file.readAll();
    const Json config = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    return hasTunInbound(config);
}

}  // namespace kenvor
