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
    const auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) {
        return tags;
    }
    for (const Json& inbound : *inbounds) {
        if (inbound.is_object() && inbound.value("type", Json()) == kTunType) {
            tags.insert(inbound.value("tag", std::string()));
        }
    }
    return tags;
}

// Whether the rule matches on "inbound" and names only tags in `tags`.
bool onlyForInbounds(const Json& rule, const std::set<std::string>& tags) {
    if (!rule.is_object()) {
        return false;
    }
    const auto inbound = rule.find("inbound");
    if (inbound == rule.end()) {
        return false;
    }
    const Json names = inbound->is_array() ? *inbound : Json::array({*inbound});
    return !names.empty() && std::all_of(names.begin(), names.end(), [&](const Json& name) {
        return name.is_string() && tags.count(name.get<std::string>()) > 0;
    });
}

void dropRulesOnlyFor(Json& section, const std::set<std::string>& tags) {
    if (!section.is_object()) {
        return;
    }
    const auto rules = section.find("rules");
    if (rules == section.end() || !rules->is_array()) {
        return;
    }
    Json kept = Json::array();
    for (const Json& rule : *rules) {
        if (!onlyForInbounds(rule, tags)) {
            kept.push_back(rule);
        }
    }
    *rules = std::move(kept);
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
    return config.is_object() && !tunTags(config).empty();
}

void applySystemProxyMode(Json& config) {
    const std::set<std::string> tags = tunTags(config);
    if (tags.empty()) {
        return;
    }
    Json& inbounds = config["inbounds"];
    Json kept = Json::array();
    for (Json& inbound : inbounds) {
        const Json type = inbound.is_object() ? inbound.value("type", Json()) : Json();
        if (type == kTunType) {
            continue;
        }
        if (type == "mixed" || type == "http") {
            inbound["set_system_proxy"] = true;
        }
        kept.push_back(std::move(inbound));
    }
    inbounds = std::move(kept);
    if (const auto route = config.find("route"); route != config.end()) {
        dropRulesOnlyFor(*route, tags);
        if (route->is_object()) {
            route->erase("auto_detect_interface");
        }
    }
    if (const auto dns = config.find("dns"); dns != config.end()) {
        dropRulesOnlyFor(*dns, tags);
    }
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
