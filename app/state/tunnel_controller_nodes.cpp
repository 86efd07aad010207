// Nodes: loading the list, latency tests, favourites and the choice of node.

#include <QCoroSignal>
#include <QDebug>
#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>
#include <algorithm>
#include <vector>

#include "app/core/i18n.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

QCoro::Task<> TunnelController::loadNodes() {
    if (_loadingNodes) {
        co_return;
    }
    _loadingNodes = true;
    _nodesError.reset();
    emit changed();

    QPointer<TunnelController> self(this);
    try {
        const Json config = co_await _api.config();
        if (!self) {
            co_return;
        }
        _setNodes(parseNodes(config));
        _autoNode = parseAutoNode(config);
    } catch (...) {
        if (!self) {
            co_return;
        }
        _nodesError = _failureText(
            std::current_exception(), QStringLiteral("tunnel.nodesInactive"),
            [](const std::exception& error) {
                return trg(QStringLiteral("tunnel.nodesLoadFailed"),
                           {{QStringLiteral("error"), QString::fromUtf8(error.what())}});
            });
    }
    _loadingNodes = false;
    emit changed();
}

QCoro::Task<> TunnelController::prepareNodesOnce() {
    if (_nodesPrepared || _loadingNodes || _testing) {
        co_return;
    }
    _nodesPrepared = true;
    emit changed();

    QPointer<TunnelController> self(this);
    co_await prefsLoaded();
    if (!self) {
        co_return;
    }
    if (_categories.isEmpty() && !_loadingCategories) {
        loadCategories();
    }
    if (_nodes.isEmpty()) {
        co_await loadNodes();
        if (!self) {
            co_return;
        }
    }
    if (_nodes.isEmpty()) {
        // Nothing to test: a later call tries again.
        _nodesPrepared = false;
        emit changed();
        co_return;
    }
    co_await testAll();
    if (!self) {
        co_return;
    }
    _autoPickFastestIfNeeded();
}

void TunnelController::resetNodePreparation() {
    _nodesPrepared = false;
    emit changed();
}

QCoro::Task<> TunnelController::testAll() {
    if (_testing || _nodes.isEmpty()) {
        co_return;
    }
    _testing = true;
    emit changed();

    QPointer<TunnelController> self(this);
    auto queue = std::make_shared<QList<KnNode>>(_nodes);
    const qsizetype count = std::min<qsizetype>(kLatencyWorkers, queue->size());
    std::vector<QCoro::Task<>> workers;
    workers.reserve(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        workers.push_back(_latencyWorker(queue));
    }
    for (QCoro::Task<>& worker : workers) {
        co_await worker;
    }
    if (!self) {
        co_return;
    }
    _testing = false;
    _updateCurrentNode();
    emit changed();
}

QCoro::Task<> TunnelController::_latencyWorker(std::shared_ptr<QList<KnNode>> queue) {
    QPointer<TunnelController> self(this);
    while (!queue->isEmpty()) {
        // From the end: the last node of the list is among the first tested.
        const KnNode node = queue->takeLast();
        const std::optional<QString> host = node.server();
        const std::optional<qint64> port = node.serverPort();
        const std::optional<int> latency = co_await _tcpPing(host, port);
        if (!self) {
            co_return;
        }
        _latencies.insert(node.tag(), latency);
        emit changed();
    }
}

QCoro::Task<std::optional<int>> TunnelController::_tcpPing(std::optional<QString> host,
                                                           std::optional<qint64> port) {
    if (!host || host->isEmpty() || !port) {
        co_return std::nullopt;
    }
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
    while (!settled()) {
        const auto remaining = kLatencyTimeout - std::chrono::milliseconds(stopwatch.elapsed());
        if (remaining <= std::chrono::milliseconds(0)) {
            break;
        }
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, remaining);
    }
    const qint64 elapsedUs = stopwatch.nsecsElapsed() / 1000;
    const QAbstractSocket::SocketState state = socket.state();
    socket.abort();
    if (state == QAbstractSocket::ConnectedState) {
        co_return static_cast<int>(elapsedUs / 1000);
    }
    // Still trying when the time limit ended the attempt, or an error after it.
    if (state != QAbstractSocket::UnconnectedState || elapsedUs >= 3'000'000) {
        co_return std::nullopt;
    }
    // A quick refusal still tells how far away the server is.
    co_return static_cast<int>(elapsedUs / 1000);
}

std::optional<QString> TunnelController::_fastestNodeTag() const {
    if (_nodes.isEmpty()) {
        return std::nullopt;
    }
    const KnNode* fastest = nullptr;
    int best = 0;
    for (const KnNode& node : _nodes) {
        const std::optional<int> latency = _latencies.value(node.tag());
        if (latency && (fastest == nullptr || *latency < best)) {
            fastest = &node;
            best = *latency;
        }
    }
    return fastest != nullptr ? fastest->tag() : _nodes.first().tag();
}

void TunnelController::_autoPickFastestIfNeeded() {
    if (_preferredNode == QLatin1String("auto")) {
        return;
    }
    const bool listed = std::any_of(_nodes.cbegin(), _nodes.cend(), [&](const KnNode& node) {
        return node.tag() == _preferredNode;
    });
    if (listed) {
        return;
    }
    // A stored choice that the service no longer lists.
    if (const std::optional<QString> fastest = _fastestNodeTag()) {
        selectNode(*fastest);
    }
}

QCoro::Task<bool> TunnelController::selectNode(QString tag) {
    _preferredNode = tag;
    _persistPreferred();
    _updateCurrentNode();
    emit changed();

    const std::shared_ptr<ClashApiClient> control = _backend->control();
    if (_phase != TunnelPhase::connected || !control) {
        co_return false;
    }
    QPointer<TunnelController> self(this);
    const bool accepted = co_await control->selectNode(tag);
    if (accepted && self) {
        co_await refreshSelection();
    }
    co_return accepted;
}

QCoro::Task<> TunnelController::toggleFavorite(QString tag) {
    if (_favorites.contains(tag)) {
        _favorites.removeAll(tag);
    } else {
        _favorites.append(tag);
    }
    emit changed();
    _persistFavorites();
    co_return;
}

}  // namespace kenvor
