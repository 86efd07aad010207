#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/models/json_reader.h"
#include "app/models/models.h"
#include "app/tunnel/clash_api_client.h"
#include "app/tunnel/nodes.h"

namespace kenvor {

// The few edits the client makes to the service's configuration document
// before the proxy core runs it. Everything the edits do not touch stays as
// the service sent it: same keys, same order, same values. A shape that does
// not fit makes a step do nothing; only a value of the wrong type that a step
// must convert throws.

// The file the pipeline writes in the application-support directory.
inline constexpr char kConfigFileName[] = "config.json";
// The proxy core's log file in the application-support directory.
inline constexpr char kLogFileName[] = "kenvor-core.log";

// The user's choices that the edits write into the document.
struct PipelineSettings {
    // A node tag, or kAutoNodeTag for automatic selection.
    QString preferredNode = kAutoNodeTag;
    RoutingMode mode = RoutingMode::app;
    // The service's categories in its order, and the keys switched on.
    QList<RouteCategory> categories;
    QStringList selectedCategories;
    bool bypassLan = true;
    std::optional<QString> customDns;
};

// The "proxy" selector's default becomes the preferred node when it lists it.
void applyPreferredNode(Json& config, const PipelineSettings& settings);
// Application routing: the selected categories' rule sets and the rules that
// send their traffic through the node; the sniff rule first.
void applyMode(Json& config, const PipelineSettings& settings);
// The bypass-LAN switch and the custom DNS server.
void applyConnSettings(Json& config, const PipelineSettings& settings);

// A free loopback port and a new secret for the proxy core's control API.
QCoro::Task<ClashApiEndpoint> pickClashEndpoint();
// Whether nothing listens on the loopback port or holds it.
bool loopbackPortIsFree(int port);
void injectClashApi(Json& config, const ClashApiEndpoint& endpoint);
void injectCacheFile(Json& config, const QString& directory);
void injectLogFile(Json& config, const QString& directory);
// Remote rule sets become local files of the rule-set cache where it has them.
QCoro::Task<> localizeRuleSets(Json& config);

// Writes the document as `directory`/config.json, owner-only; its path.
QString writeConfig(const Json& config, const QString& directory);
// The application-support directory, created when missing.
QString supportDirectory();

}  // namespace kenvor
