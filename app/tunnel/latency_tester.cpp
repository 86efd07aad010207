/*
 * Measures node latency as the time to open a TCP connection. testAll shares one queue of nodes
 * among up to kWorkers worker coroutines, and each pops a node, times it with tcpPing and emits
 * measured. tcpPing bounds each attempt by kTimeout. The two free functions work on the results:
 * one picks the fastest tag, the other drops results of nodes no longer listed.
 */
#include "app/tunnel/latency_tester.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>
#include <algorithm>
#include <vector>

namespace kenvor {

QCoro::Task<> LatencyTester::testAll(QList<KnNode> nodes) {
    auto queue = std::make_shared<QList<KnNode>>(std::move(nodes));
    // One worker per node up to the cap: 5 nodes give 5 workers, 30 give 12, and none give none,
    // so the call completes at once.
    const qsizetype count = std::min<qsizetype>(kWorkers, queue->size());
    std::vector<QCoro::Task<>> workers;
    workers.reserve(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        workers.push_back(_worker(queue));
    }
    // The call completes only after every worker has returned.
    for (QCoro::Task<>& worker : workers) {
        co_await worker;
    }
}

QCoro::Task<> LatencyTester::_worker(std::shared_ptr<QList<KnNode>> queue) {
    QPointer<LatencyTester> self(this);
    while (!queue->isEmpty()) {
        // From the end: the last node of the list is among the first tested.
        const KnNode node = queue->takeLast();
        const std::optional<QString> host = node.server();
        const std::optional<qint64> port = node.serverPort();
        const std::optional<int> latency = co_await tcpPing(host, port);
        // If the tester was destroyed during the test, the worker ends without emitting and leaves
        // the rest of the queue untested.
        if (!self) {
            co_return;
        }
        emit measured(node.tag(), latency);
    }
}

QCoro::Task<std::optional<int>> LatencyTester::tcpPing(std::optional<QString> host,
                                                       std::optional<qint64> port) {
    if (!host || host->isEmpty() || !port) {
        co_return std::nullopt;
    }
    // Out-of-range ports are refused here because the cast to quint16 would wrap them, e.g. 65536
    // to 0.
    if (*port < 0 || *port > 65535) {
        co_return std::nullopt;
    }
    QTcpSocket socket;
    QElapsedTimer stopwatch;
    stopwatch.start();
    socket.connectToHost(*host, static_cast<quint16>(*port));
    const auto settled = [&] {
        return socket.state() == QAbstractSocket::ConnectedState ||
               socket.state() == QAbstractSocket::UnconnectedState;
    };
    // Intermediate states such as host lookup and connecting each raise stateChanged, so the loop
    // waits again with only the time that is left.
    while (!settled()) {
        const auto remaining = kTimeout - std::chrono::milliseconds(stopwatch.elapsed());
        if (remaining <= std::chrono::milliseconds(0)) {
            break;
        }
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, remaining);
    }
    // Read before abort so the teardown is not counted; milliseconds are truncated, e.g. 42900 µs
    // gives 42.
    const qint64 elapsedUs = stopwatch.nsecsElapsed() / 1000;
    const QAbstractSocket::SocketState state = socket.state();
    socket.abort();
    if (state == QAbstractSocket::ConnectedState) {
        co_return static_cast<int>(elapsedUs / 1000);
    }
    // Still trying when the time limit ended the attempt, or an error after it.
    if (state != QAbstractSocket::UnconnectedState ||
        std::chrono::microseconds(elapsedUs) >= kTimeout) {
        co_return std::nullopt;
    }
    // A quick refusal still tells how far away the server is.
    co_return static_cast<int>(elapsedUs / 1000);
}

std::optional<QString> fastestNodeTag(const QList<KnNode>& nodes, const NodeLatencies& latencies) {
    if (nodes.isEmpty()) {
        return std::nullopt;
    }
    const KnNode* fastest = nullptr;
    int best = 0;
    for (const KnNode& node : nodes) {
        const std::optional<int> latency = latencies.value(node.tag());
        // Strict < keeps the earliest of equal results: with A 80, B 50 and C 50 the answer is B.
        // Nodes without a result are skipped.
        if (latency && (fastest == nullptr || *latency < best)) {
            fastest = &node;
            best = *latency;
        }
    }
    return fastest != nullptr ? fastest->tag() : nodes.first().tag();
}

void dropVanishedLatencies(NodeLatencies& latencies, const QList<KnNode>& nodes) {
    QSet<QString> tags;
    for (const KnNode& node : nodes) {
        tags.insert(node.tag());
    }
    latencies.removeIf([&tags](const auto& entry) { return !tags.contains(entry.key()); });
}

}  // namespace kenvor
