/*
 * Turns the tunnel controller's node list into the nodes view's cards: nodeShown filters,
 * sortedNodes orders by latencySortKey, and shownNodes builds one map per card. NodesLogic holds
 * the filter and a guarded controller pointer. Filter setters emit filterChanged, which is
 * forwarded to shownChanged, as are the controller's node and phase changes. shownNodes and
 * regions are recomputed on every read.
 */
#include "app/screens/nodes_logic.h"

#include <QHash>
#include <algorithm>

#include "app/core/detached.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

// A tag absent from the map gets kUntestedLatencyKey, an entry with no value gets
// kFailedLatencyKey, and a measured entry sorts by its milliseconds.
qint64 latencySortKey(const NodeLatencies& latencies, const QString& tag) {
    const auto found = latencies.constFind(tag);
    if (found == latencies.cend())
        return kUntestedLatencyKey;
    return found.value() ? *found.value() : kFailedLatencyKey;
}

// Region is matched exactly, then favourites. Only the query is trimmed and lower-cased, so "  DE
// " matches any tag or region containing "de" in any case.
bool nodeShown(const KnNode& node, const NodeFilter& filter, const QStringList& favorites) {
    if (filter.region && node.region() != *filter.region)
        return false;
    if (filter.favoritesOnly && !favorites.contains(node.tag()))
        return false;
    const QString query = filter.query.trimmed().toLower();
    return query.isEmpty() || node.tag().toLower().contains(query) ||
           node.region().toLower().contains(query);
}

// The tag tie-break gives a total order, so two 80 ms nodes tagged "b" and "a" come out "a", "b".
QList<KnNode> sortedNodes(QList<KnNode> nodes, const NodeLatencies& latencies) {
    std::stable_sort(nodes.begin(), nodes.end(), [&](const KnNode& a, const KnNode& b) {
        const qint64 keyA = latencySortKey(latencies, a.tag());
        const qint64 keyB = latencySortKey(latencies, b.tag());
        // QString's operator< compares UTF-16 code units.
        return keyA != keyB ? keyA < keyB : a.tag() < b.tag();
    });
    return nodes;
}

// Regions A, B, A, C are counted A 2, B 1, C 1 and come out A, B, C. The comparator only looks up
// keys that were already counted.
QStringList regionsOf(const QList<KnNode>& nodes) {
    QHash<QString, int> counts;
    for (const KnNode& node : nodes)
        ++counts[node.region()];
    QStringList names = counts.keys();
    std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
        return counts[a] != counts[b] ? counts[a] > counts[b] : a < b;
    });
    return names;
}

// Tries 4 columns, then 3, and takes the first that fits 150 px per card after the gaps. For width
// 600, 4 columns have only 564 of the 600 px needed, while 3 columns have 576 of 450, so the
// result is 3 cards of 192 px. Narrow widths fall back to 2 columns, and a negative card width is
// clamped to 0.
NodeGrid nodeGrid(int width) {
    constexpr int kGap = 12;
    constexpr int kMinCard = 150;
    const auto cardWidth = [width](int columns) {
        return (width - (columns - 1) * kGap) / columns;
    };
    for (int columns : {4, 3}) {
        if (width - (columns - 1) * kGap >= kMinCard * columns)
            return {columns, cardWidth(columns)};
    }
    return {2, std::max(0, cardWidth(2))};
}

NodesLogic::NodesLogic(QObject* parent) : QObject(parent) {
    connect(this, &NodesLogic::filterChanged, this, &NodesLogic::shownChanged);
}

TunnelController* NodesLogic::tunnel() const {
    return _tunnel;
}

// Cuts every connection from the old controller first, so a replaced controller no longer triggers
// refreshes.
void NodesLogic::setTunnel(TunnelController* tunnel) {
    if (_tunnel == tunnel)
        return;
    if (_tunnel)
        disconnect(_tunnel, nullptr, this, nullptr);
    _tunnel = tunnel;
    if (tunnel) {
        connect(tunnel, &TunnelController::nodesChanged, this, &NodesLogic::shownChanged);
        connect(tunnel, &TunnelController::phaseChanged, this, &NodesLogic::shownChanged);
    }
    emit tunnelChanged();
    emit shownChanged();
}

void NodesLogic::setQuery(const QString& query) {
    if (_filter.query == query)
        return;
    _filter.query = query;
    emit filterChanged();
}

void NodesLogic::setFavoritesOnly(bool value) {
    if (_filter.favoritesOnly == value)
        return;
    _filter.favoritesOnly = value;
    emit filterChanged();
}

void NodesLogic::setRegionFilter(const QString& region) {
    std::optional<QString> value = region.isEmpty() ? std::nullopt : std::optional(region);
    if (_filter.region == value)
        return;
    _filter.region = std::move(value);
    emit filterChanged();
}

// Boundaries: 149 ms is Fast, 150 is Medium and 300 is Slow.
NodesLogic::DelayPill NodesLogic::delayPillOf(bool testing, const NodeLatencies& latencies,
                                              const QString& tag) {
    const auto found = latencies.constFind(tag);
    if (found == latencies.cend())
        return testing ? DelayPill::Spinner : DelayPill::Untested;
    if (!found.value())
        return DelayPill::Failed;
    const int ms = *found.value();
    return ms < 150 ? DelayPill::Fast : ms < 300 ? DelayPill::Medium : DelayPill::Slow;
}

std::optional<QString> NodesLogic::selectToast(bool couldSwitchLive, bool switched) {
    if (!couldSwitchLive)
        return QStringLiteral("nodes.setPreferred");
    if (!switched)
        return QStringLiteral("nodes.switchFailed");
    return std::nullopt;
}

// The pill is passed as its enum's integer. The latency key is added only when measured, so
// untested and failed cards lack it.
QVariantList NodesLogic::shownNodes() const {
    QVariantList shown;
    if (!_tunnel)
        return shown;
    QList<KnNode> passing;
    for (const KnNode& node : _tunnel->nodes()) {
        if (nodeShown(node, _filter, _tunnel->favorites()))
            passing.append(node);
    }
    const NodeLatencies& latencies = _tunnel->latencies();
    for (const KnNode& node : sortedNodes(passing, latencies)) {
        QVariantMap card{
            {QStringLiteral("tag"), node.tag()},
            {QStringLiteral("region"), node.region()},
            {QStringLiteral("flag"), node.flag()},
            {QStringLiteral("pill"),
             static_cast<int>(delayPillOf(_tunnel->testing(), latencies, node.tag()))},
            {QStringLiteral("favorite"), _tunnel->isFavorite(node.tag())},
            {QStringLiteral("selected"), _tunnel->preferredNode() == node.tag()},
        };
        if (const auto found = latencies.constFind(node.tag());
            found != latencies.cend() && found.value())
            card.insert(QStringLiteral("latency"), *found.value());
        shown.append(card);
    }
    return shown;
}

QStringList NodesLogic::regions() const {
    return _tunnel ? regionsOf(_tunnel->nodes()) : QStringList();
}

void NodesLogic::prepare() {
    if (_tunnel)
        detached(_tunnel->prepareNodesOnce());
}

void NodesLogic::reload() {
    if (_tunnel && !_tunnel->loadingNodes())
        detached(_tunnel->loadNodes());
}

void NodesLogic::testAll() {
    if (_tunnel && !_tunnel->testing() && !_tunnel->nodes().isEmpty())
        detached(_tunnel->testAll());
}

void NodesLogic::toggleFavorite(const QString& tag) {
    if (_tunnel)
        detached(_tunnel->toggleFavorite(tag));
}

void NodesLogic::select(const QString& tag) {
    if (_tunnel)
        detached(_select(tag));
}

// The tag is taken by value so it outlives the caller in the coroutine frame. couldSwitchLive is
// read before the await, so the toast reflects the moment of the pick. If this object is gone
// after the await, nothing is emitted.
QCoro::Task<> NodesLogic::_select(QString tag) {
    const QPointer<NodesLogic> self(this);
    const QPointer<TunnelController> tunnel(_tunnel);
    const bool couldSwitchLive = tunnel->canControlNodes();
    const bool switched = co_await tunnel->selectNode(tag);
    if (!self)
        co_return;
    if (const std::optional<QString> key = selectToast(couldSwitchLive, switched))
        emit toast(*key);
    emit picked(tag);
}

}  // namespace kenvor
