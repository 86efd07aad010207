#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/models/json_reader.h"
#include "app/models/selector_tags.h"

namespace kenvor {

// How traffic is routed. The client always runs `app`: only the traffic of the
// selected routing categories goes through the node.
enum class RoutingMode { smart, global, app };

// A place that node tags name, with the flag the screens show for it.
struct _Region {
    QString flag;
    QString name;
    QStringList aliases;
};

// The regions in the order in which tags are matched against them.
const QList<_Region>& regionTable();
// The region of a tag that names none of the table's places.
const _Region& fallbackRegion();

// One node of the service's configuration: an outbound that is not a group or a
// built-in. The tag is its name and identity everywhere.
class KnNode {
public:
    KnNode(QString tag, std::optional<QString> server, std::optional<qint64> serverPort);

    const QString& tag() const { return _tag; }
    const std::optional<QString>& server() const { return _server; }
    const std::optional<qint64>& serverPort() const { return _serverPort; }

    // The first region of the table one of whose aliases the tag contains.
    const _Region& _region() const;
    const QString& region() const { return _region().name; }
    const QString& flag() const { return _region().flag; }

private:
    QString _tag;
    std::optional<QString> _server;
    std::optional<qint64> _serverPort;
};

// The nodes of a configuration document in document order; throws DecodeError
// when an outbound's "type", "tag", "server" or "server_port" has the wrong kind.
QList<KnNode> parseNodes(const Json& config);

// The automatic-selection group as a node with only a tag.
std::optional<KnNode> parseAutoNode(const Json& config);

}  // namespace kenvor
