/*
 * Builds the routing view's category tabs and rows from the tunnel controller's rule groups,
 * categories and selection, relabelling on locale changes. RoutingLogic recomputes the groups with
 * categoryGroups on each property read. It clamps the requested tab with shownGroupIndex and
 * passes toggles, bulk changes, restores and reconnects to the controller. A single changed signal
 * drives every property.
 */
#include "app/screens/routing_logic.h"

#include <QSet>
#include <algorithm>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/screens/app_context.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

// Example: rule groups x and y with categories of types x and z give a tab for x and then
// "routing.groupOther" holding z. Group y is dropped because it has no members. With no rule group
// kept, every category lands in one "routing.groupAll" tab.
QList<CategoryGroup> categoryGroups(const QList<RuleGroup>& ruleGroups,
                                    const QList<RouteCategory>& categories, bool english) {
    QList<CategoryGroup> groups;
    QSet<QString> keptKeys;
    for (const RuleGroup& ruleGroup : ruleGroups) {
        CategoryGroup group{
            english && !ruleGroup.nameEn.isEmpty() ? ruleGroup.nameEn : ruleGroup.nameZh, {}};
        for (const RouteCategory& category : categories) {
            if (category.type == ruleGroup.key)
                group.members.append(category);
        }
        if (group.members.isEmpty())
            continue;
        keptKeys.insert(ruleGroup.key);
        groups.append(group);
    }
    CategoryGroup rest{trg(groups.isEmpty() ? QStringLiteral("routing.groupAll")
                                            : QStringLiteral("routing.groupOther")),
                       {}};
    for (const RouteCategory& category : categories) {
        if (!keptKeys.contains(category.type))
            rest.members.append(category);
    }
    if (!rest.members.isEmpty())
        groups.append(rest);
    return groups;
}

// Index 5 with 3 groups gives 2, a negative index gives 0, and zero groups give 0.
int shownGroupIndex(int index, int groupCount) {
    return std::clamp(index, 0, std::max(0, groupCount - 1));
}

int selectedIn(const CategoryGroup& group, const QStringList& selected) {
    return static_cast<int>(std::count_if(
        group.members.cbegin(), group.members.cend(),
        [&](const RouteCategory& category) { return selected.contains(category.key); }));
}

// Locked members are skipped both when collecting keys and when testing whether all are selected.
// So a group whose unlocked members are all selected deselects, even if a locked one is off.
BulkAction bulkActionOf(const CategoryGroup& group, const QStringList& selected) {
    BulkAction action;
    bool allSelected = true;
    for (const RouteCategory& category : group.members) {
        if (category.locked)
            continue;
        action.keys.append(category.key);
        allSelected = allSelected && selected.contains(category.key);
    }
    action.enabled = !action.keys.isEmpty();
    action.deselect = action.enabled && allSelected;
    return action;
}

int ruleCount(const RouteCategory& category) {
    return static_cast<int>(category.domainSuffix.size() + category.domainKeyword.size() +
                            category.domainExact.size() + category.ipCidr.size() +
                            category.tcpPorts.size() + category.udpPorts.size());
}

RoutingLogic::RoutingLogic(QObject* parent) : QObject(parent) {}

AppContext* RoutingLogic::app() const {
    return _app;
}

// Drops the old app's tunnel and locale connections before wiring the new ones.
void RoutingLogic::setApp(AppContext* app) {
    if (_app == app)
        return;
    if (_app) {
        disconnect(_app->tunnel(), nullptr, this, nullptr);
        disconnect(_app->locale(), nullptr, this, nullptr);
    }
    _app = app;
    if (app) {
        connect(app->tunnel(), &TunnelController::categoriesChanged, this, &RoutingLogic::changed);
        connect(app->locale(), &LocaleController::localeChanged, this, &RoutingLogic::changed);
    }
    emit changed();
}

void RoutingLogic::setTabIndex(int index) {
    if (_tabIndex == index)
        return;
    _tabIndex = index;
    emit changed();
}

// Loading and Failed apply only while the list is empty. Once categories exist the picker is Full,
// even during a reload.
RoutingLogic::Picker RoutingLogic::picker() const {
    const TunnelController* tunnel = _app ? _app->tunnel() : nullptr;
    if (!tunnel)
        return Picker::Empty;
    const bool none = tunnel->categories().isEmpty();
    if (none && tunnel->loadingCategories())
        return Picker::Loading;
    if (none && tunnel->categoriesError())
        return Picker::Failed;
    return none ? Picker::Empty : Picker::Full;
}

QList<CategoryGroup> RoutingLogic::_groups() const {
    if (!_app || !_app->tunnel())
        return {};
    const bool english = _app->locale() && _app->locale()->locale() == AppLocale::en;
    return categoryGroups(_app->tunnel()->ruleGroups(), _app->tunnel()->categories(), english);
}

// A single group needs no tab bar, so fewer than two groups give no tabs.
QVariantList RoutingLogic::tabs() const {
    const QList<CategoryGroup> groups = _groups();
    QVariantList tabs;
    if (groups.size() < 2)
        return tabs;
    for (const CategoryGroup& group : groups) {
        tabs.append(QVariantMap{
            {QStringLiteral("label"), group.label},
            {QStringLiteral("count"), selectedIn(group, _app->tunnel()->selectedCategories())}});
    }
    return tabs;
}

int RoutingLogic::shownIndex() const {
    return shownGroupIndex(_tabIndex, static_cast<int>(_groups().size()));
}

RoutingLogic::Badge RoutingLogic::badgeOf(const RouteCategory& category) {
    if (category.locked)
        return Badge::Locked;
    if (category.srsUrl && !category.srsUrl->isEmpty())
        return Badge::RuleSet;
    return ruleCount(category) > 0 ? Badge::MatchCount : Badge::None;
}

// shownIndex clamps a stale tab index to a group that still exists. A locked row is never shown
// on, even if its key is selected.
QVariantList RoutingLogic::rows() const {
    const QList<CategoryGroup> groups = _groups();
    QVariantList rows;
    if (groups.isEmpty())
        return rows;
    const QStringList& selected = _app->tunnel()->selectedCategories();
    for (const RouteCategory& category : groups[shownIndex()].members) {
        rows.append(QVariantMap{
            {QStringLiteral("key"), category.key},
            {QStringLiteral("name"), _app->locale()->localeName(category.nameZh, category.nameEn)},
            {QStringLiteral("locked"), category.locked},
            {QStringLiteral("on"), !category.locked && selected.contains(category.key)},
            {QStringLiteral("badge"), static_cast<int>(badgeOf(category))},
            {QStringLiteral("count"), ruleCount(category)},
        });
    }
    return rows;
}

BulkAction RoutingLogic::_bulk() const {
    const QList<CategoryGroup> groups = _groups();
    if (groups.isEmpty())
        return {};
    return bulkActionOf(groups[shownIndex()], _app->tunnel()->selectedCategories());
}

void RoutingLogic::prepare() {
    TunnelController* tunnel = _app ? _app->tunnel() : nullptr;
    if (tunnel && tunnel->categories().isEmpty() && !tunnel->loadingCategories())
        detached(tunnel->loadCategories());
}

void RoutingLogic::retry() {
    if (_app && _app->tunnel())
        detached(_app->tunnel()->loadCategories());
}

// Ignores keys not in the controller's list, as well as locked categories.
void RoutingLogic::toggle(const QString& key) {
    if (!_app || !_app->tunnel())
        return;
    TunnelController* tunnel = _app->tunnel();
    const auto found = std::find_if(tunnel->categories().cbegin(), tunnel->categories().cend(),
                                    [&](const RouteCategory& c) { return c.key == key; });
    if (found == tunnel->categories().cend() || found->locked)
        return;
    tunnel->toggleCategory(key);
}

// The second argument selects when the action does not deselect. A disabled action changes
// nothing.
void RoutingLogic::bulk() {
    const BulkAction action = _bulk();
    if (action.enabled)
        _app->tunnel()->setCategories(action.keys, !action.deselect);
}

void RoutingLogic::restoreDefault() {
    if (_app && _app->tunnel())
        detached(_restoreDefault());
}

// Emits restored only if this object outlived the await.
QCoro::Task<> RoutingLogic::_restoreDefault() {
    const QPointer<RoutingLogic> self(this);
    co_await _app->tunnel()->restoreDefaultCategories();
    if (self)
        emit restored();
}

void RoutingLogic::reconnect() {
    if (_app && _app->tunnel())
        detached(_app->tunnel()->reconnect());
}

}  // namespace kenvor
