// Nodes: loading the list, latency tests, favourites and the choice of node.

#include <QPointer>
#include <algorithm>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

// A call while a load runs returns at once. On success _setNodes replaces the list; on failure the
// old list stays and nodesError holds the text.
QCoro::Task<> TunnelController::loadNodes() {
    if (_loadingNodes) {
        co_return;
    }
    _loadingNodes = true;
    _nodesError.reset();
    emit nodesChanged();

    QPointer<TunnelController> self(this);
    try {
        const Json config = co_await _api.config();
        if (!self) {
            co_return;
        }
        _setNodes(config);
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
    emit nodesChanged();
}

// The flag is set before the first await, so calls made meanwhile return at once. It is cleared
// again only when no nodes could be obtained.
QCoro::Task<> TunnelController::prepareNodesOnce() {
    if (_nodesPrepared || _loadingNodes || _testing) {
        co_return;
    }
    _nodesPrepared = true;
    emit nodesChanged();

    QPointer<TunnelController> self(this);
    co_await prefsLoaded();
    if (!self) {
        co_return;
    }
    if (_categories.isEmpty() && !_loadingCategories) {
        // The categories load runs in the background; node preparation does not wait for it.
        detached(loadCategories());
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
        emit nodesChanged();
        co_return;
    }
    co_await testAll();
    if (!self) {
        co_return;
    }
    // Runs only after the latencies are measured, so the fastest pick can use fresh figures.
    _autoPickFastestIfNeeded();
}

void TunnelController::resetNodePreparation() {
    _nodesPrepared = false;
    emit nodesChanged();
}

QCoro::Task<> TunnelController::testAll() {
    // With no nodes nothing is measured, and the testing flag never goes up.
    if (_testing || _nodes.isEmpty()) {
        co_return;
    }
    _testing = true;
    emit nodesChanged();

    QPointer<TunnelController> self(this);
    co_await _latencyTester.testAll(_nodes);
    if (!self) {
        co_return;
    }
    _testing = false;
    _updateCurrentNode();
    emit nodesChanged();
}

// A nullopt latency records a failed test, which is different from an untested tag; untested tags
// are absent from the map.
void TunnelController::_onMeasured(const QString& tag, std::optional<int> latencyMs) {
    _latencies.insert(tag, latencyMs);
    emit nodesChanged();
}

// Acts only when the stored choice names a specific node that the service's list no longer
// contains; the automatic group is never replaced. When no node has a usable latency, the stale
// choice stays.
void TunnelController::_autoPickFastestIfNeeded() {
    if (_preferredNode == kAutoNodeTag) {
        return;
    }
    const bool listed = std::any_of(_nodes.cbegin(), _nodes.cend(), [&](const KnNode& node) {
        return node.tag() == _preferredNode;
    });
    if (listed) {
        return;
    }
    // A stored choice that the service no longer lists.
    if (const std::optional<QString> fastest = fastestNodeTag(_nodes, _latencies)) {
        detached(selectNode(*fastest));
    }
}

// The choice is stored and announced before any control call, so it applies to the next connection
// even when this returns false because there is no connection or no control client.
QCoro::Task<bool> TunnelController::selectNode(QString tag) {
    _preferredNode = tag;
    _persistPreferred();
    _updateCurrentNode();
    emit nodesChanged();

    const std::shared_ptr<ClashApiClient> control = _backend->control();
    if (_phase != TunnelPhase::Connected || !control) {
        co_return false;
    }
    QPointer<TunnelController> self(this);
    const bool accepted = co_await control->selectNode(tag);
    if (accepted && self) {
        // The current node is asked for again only after the core accepted the switch.
        co_await refreshSelection();
    }
    co_return accepted;
}

// A new favourite goes to the end, which keeps the list in the order the tags were marked.
QCoro::Task<> TunnelController::toggleFavorite(QString tag) {
    if (_favorites.contains(tag)) {
        _favorites.removeAll(tag);
    } else {
        _favorites.append(tag);
    }
    emit nodesChanged();
    _persistFavorites();
    co_return;
}

}  // namespace kenvor
