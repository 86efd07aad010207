#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include "app/models/models.h"

Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")
Q_MOC_INCLUDE("app/screens/app_context.h")

namespace kenvor {

class AppContext;

// A tab of the routing view: its label and its categories in the
// controller's order.
struct CategoryGroup {
    QString label;
    QList<RouteCategory> members;
};

// The tabs of the routing view: one per rule group that has categories
// (labelled in English when `english` and the group has an English name),
// then the categories of no kept group under "routing.groupOther" (or
// "routing.groupAll" when no group was kept), when there are any.
QList<CategoryGroup> categoryGroups(const QList<RuleGroup>& ruleGroups,
                                    const QList<RouteCategory>& categories, bool english);

// `index` clamped to the groups present (0 when there are none).
int shownGroupIndex(int index, int groupCount);

// How many members of `group` are selected.
int selectedIn(const CategoryGroup& group, const QStringList& selected);

// What the select-all button does to the unlocked members of the shown group:
// deselects them when all are selected, else selects them; disabled when the
// group has no unlocked member.
struct BulkAction {
    bool enabled = false;
    bool deselect = false;
    QStringList keys;
};
BulkAction bulkActionOf(const CategoryGroup& group, const QStringList& selected);

// The entries of a category's six rule lists.
int ruleCount(const RouteCategory& category);

// The routing view: the category picker's state, its tabs and rows, and its
// actions on the tunnel controller. It lives as long as its view.
class RoutingLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kenvor::AppContext* app READ app WRITE setApp NOTIFY changed)
    // The tab asked for; the shown one is shownIndex.
    Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY changed)
    Q_PROPERTY(kenvor::RoutingLogic::Picker picker READ picker NOTIFY changed)
    // [{label, count}]; empty with fewer than two groups.
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    Q_PROPERTY(int shownIndex READ shownIndex NOTIFY changed)
    // [{key, name, locked, on, badge, count}] of the shown group.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool bulkEnabled READ bulkEnabled NOTIFY changed)
    Q_PROPERTY(bool bulkDeselects READ bulkDeselects NOTIFY changed)

public:
    // What the picker shows, in the order the states are checked.
    enum class Picker { Loading, Failed, Empty, Full };
    Q_ENUM(Picker)
    // What follows a category's name in its row.
    enum class Badge { None, Locked, RuleSet, MatchCount };
    Q_ENUM(Badge)

    explicit RoutingLogic(QObject* parent = nullptr);

    AppContext* app() const;
    void setApp(AppContext* app);
    int tabIndex() const { return _tabIndex; }
    void setTabIndex(int index);
    Picker picker() const;
    QVariantList tabs() const;
    int shownIndex() const;
    QVariantList rows() const;
    bool bulkEnabled() const { return _bulk().enabled; }
    bool bulkDeselects() const { return _bulk().deselect; }

    static Badge badgeOf(const RouteCategory& category);

    // Loads the categories when none are there and no load runs.
    Q_INVOKABLE void prepare();
    Q_INVOKABLE void retry();
    // A locked category does not react.
    Q_INVOKABLE void toggle(const QString& key);
    Q_INVOKABLE void bulk();
    // Emits restored once the defaults are back.
    Q_INVOKABLE void restoreDefault();
    Q_INVOKABLE void reconnect();

signals:
    void changed();
    void restored();

private:
    QList<CategoryGroup> _groups() const;
    BulkAction _bulk() const;
    QCoro::Task<> _restoreDefault();

    QPointer<AppContext> _app;
    int _tabIndex = 0;
};

}  // namespace kenvor
