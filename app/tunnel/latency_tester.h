#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "app/tunnel/nodes.h"

namespace kenvor {

// Test results by node tag: milliseconds, or absent for a failed test.
using NodeLatencies = QHash<QString, std::optional<int>>;

// Measures the latency of nodes as a timed TCP connection to each node's
// server, a few at a time. Each result is announced with `measured` as soon as
// it arrives.
class LatencyTester : public QObject {
    Q_OBJECT

public:
    // At most this many tests run at once.
    static constexpr int kWorkers = 12;
    // The connection time limit of one test.
    static constexpr std::chrono::milliseconds kTimeout{3000};

    using QObject::QObject;

    // Tests every node, from the last one backwards; completes when all are
    // tested. Nodes without a server or port get an absent result at once.
    QCoro::Task<> testAll(QList<KnNode> nodes);

    // The milliseconds until a connection to the server succeeded, or failed
    // quickly; absent without a server or port and after the time limit.
    static QCoro::Task<std::optional<int>> tcpPing(std::optional<QString> host,
                                                   std::optional<qint64> port);

signals:
    void measured(const QString& tag, std::optional<int> latencyMs);

private:
    // Tests nodes from the end of the shared queue until it is empty.
    QCoro::Task<> _worker(std::shared_ptr<QList<KnNode>> queue);
};

// The earliest node with the smallest latency; the first node when none has
// one; absent without nodes.
std::optional<QString> fastestNodeTag(const QList<KnNode>& nodes, const NodeLatencies& latencies);

// Drops the results of tags that no node of `nodes` has.
void dropVanishedLatencies(NodeLatencies& latencies, const QList<KnNode>& nodes);

}  // namespace kenvor
