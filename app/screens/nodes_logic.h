#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <optional>

#include "app/tunnel/latency_tester.h"
#include "app/tunnel/nodes.h"

Q_MOC_INCLUDE("app/state/tunnel_controller.h")

namespace kenvor {

class TunnelController;

// Sort keys of nodes without a measured latency: untested ones after every
// measured one, failed ones last.
inline constexpr qint64 kUntestedLatencyKey = 536870912;
inline constexpr qint64 kFailedLatencyKey = 1073741824;

// The milliseconds a node sorts by.
qint64 latencySortKey(const NodeLatencies& latencies, const QString& tag);

// What the nodes view shows of the list.
struct NodeFilter {
    QString query;  // as typed; trimmed and lower-cased when matched
    bool favoritesOnly = false;
    std::optional<QString> region;  // an untranslated region name; none: every region
};

// Whether `node` passes the filter: its region, a favourite when asked, and
// the query in its lower-cased tag or untranslated region name.
bool nodeShown(const KnNode& node, const NodeFilter& filter, const QStringList& favorites);

// By latency sort key, then by tag (UTF-16 code units).
QList<KnNode> sortedNodes(QList<KnNode> nodes, const NodeLatencies& latencies);

// The region names of `nodes`, the most frequent first, equal counts by name.
QStringList regionsOf(const QList<KnNode>& nodes);

// The cards' grid for an available width: 4, 3 or 2 columns 12 px apart, the
// most for which a card stays at least 150 px wide, and never fewer than 2.
struct NodeGrid {
    int columns = 2;
    int cardWidth = 0;
};
NodeGrid nodeGrid(int width);

// The nodes view: its filter, the shown cards and its actions on the tunnel
// controller. It lives as long as its view, so an answer that arrives after
// the view has gone shows nothing.
class NodesLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kenvor::TunnelController* tunnel READ tunnel WRITE setTunnel NOTIFY tunnelChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
    Q_PROPERTY(bool favoritesOnly READ favoritesOnly WRITE setFavoritesOnly NOTIFY filterChanged)
    // An untranslated region name; empty for every region.
    Q_PROPERTY(QString regionFilter READ regionFilter WRITE setRegionFilter NOTIFY filterChanged)
    // [{tag, region, flag, pill, latency, favorite, selected}] in the order
    // shown; latency is missing unless measured.
    Q_PROPERTY(QVariantList shownNodes READ shownNodes NOTIFY shownChanged)
    // The region tabs after "all", by regionsOf of the whole list.
    Q_PROPERTY(QStringList regions READ regions NOTIFY shownChanged)

public:
    // What a node's latency pill shows.
    enum class DelayPill { Spinner, Untested, Failed, Fast, Medium, Slow };
    Q_ENUM(DelayPill)

    explicit NodesLogic(QObject* parent = nullptr);

    TunnelController* tunnel() const;
    void setTunnel(TunnelController* tunnel);
    QString query() const { return _filter.query; }
    void setQuery(const QString& query);
    bool favoritesOnly() const { return _filter.favoritesOnly; }
    void setFavoritesOnly(bool value);
    QString regionFilter() const { return _filter.region.value_or(QString()); }
    void setRegionFilter(const QString& region);
    QVariantList shownNodes() const;
    QStringList regions() const;

    static DelayPill delayPillOf(bool testing, const NodeLatencies& latencies, const QString& tag);
    // The toast after a pick: none when the running core switched.
    static std::optional<QString> selectToast(bool couldSwitchLive, bool switched);

    Q_INVOKABLE int columnsFor(int width) const { return nodeGrid(width).columns; }
    Q_INVOKABLE int cardWidthFor(int width) const { return nodeGrid(width).cardWidth; }

    // The controller's operations, started without waiting.
    Q_INVOKABLE void prepare();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void testAll();
    Q_INVOKABLE void toggleFavorite(const QString& tag);
    // Picks a node; `toast` tells the outcome when there is one to tell.
    Q_INVOKABLE void select(const QString& tag);

signals:
    void tunnelChanged();
    void filterChanged();
    void shownChanged();
    void toast(const QString& key);
    // A pick has ended (after its toast, when it has one).
    void picked(const QString& tag);

private:
    QCoro::Task<> _select(QString tag);

    QPointer<TunnelController> _tunnel;
    NodeFilter _filter;
};

}  // namespace kenvor
