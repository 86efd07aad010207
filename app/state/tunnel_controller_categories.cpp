// Routing categories: loading the service's lists, the default selection and
// the user's changes to it.

#include <QCoroSignal>
#include <QDebug>
#include <QPointer>

#include "app/core/i18n.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

// A second call while a load runs returns at once; it does not wait for that load to end. Waiting
// for the preferences first makes the stored selection and _categoriesInitialized known before
// deciding whether defaults apply.
QCoro::Task<> TunnelController::loadCategories() {
    if (_loadingCategories) {
        co_return;
    }
    _loadingCategories = true;
    _categoriesError.reset();
    emit categoriesChanged();

    // Every await below may outlive the controller, so each resumption checks this pointer before
    // touching members.
    QPointer<TunnelController> self(this);
    try {
        co_await prefsLoaded();
        if (!self) {
            co_return;
        }
        // Both requests run at once; a failing group list only leaves the
        // categories ungrouped.
        QCoro::Task<QList<RouteCategory>> categoriesRequest = _api.routingCategories();
        QCoro::Task<QList<RuleGroup>> groupsRequest = _api.routingRuleGroups();
        // When the categories request throws, control jumps to the outer catch and the group
        // request's result is never used.
        QList<RouteCategory> categories = co_await categoriesRequest;
        QList<RuleGroup> groups;
        try {
            groups = co_await groupsRequest;
        } catch (const std::exception& error) {
            qDebug().noquote() << "[tunnel] rule groups not loaded:" << error.what();
        }
        if (!self) {
            co_return;
        }
        _categories = std::move(categories);
        _ruleGroups = std::move(groups);
        // Only a first non-empty list applies the defaults and stores them. An empty reply leaves
        // the selection uninitialized, so a later load tries the defaults again.
        if (!_categoriesInitialized && !_categories.isEmpty()) {
            _applyDefaultSelection();
            _categoriesInitialized = true;
            _persistCategories();
        } else if (_categoriesInitialized) {
            // Only in memory: the stored list keeps vanished keys until the
            // selection next changes.
            _selectedCategories.removeIf([this](const QString& key) {
                return std::none_of(_categories.cbegin(), _categories.cend(),
                                    [&](const RouteCategory& category) {
                                        return category.key == key && !category.locked;
                                    });
            });
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
        _categoriesError = _failureText(
            std::current_exception(), QStringLiteral("tunnel.categoriesInactive"),
            [](const std::exception& error) {
                return trg(QStringLiteral("tunnel.rulesLoadFailed"),
                           {{QStringLiteral("error"), QString::fromUtf8(error.what())}});
            });
    }
    // Reached after success and after a handled failure alike, so the loading flag never stays set
    // while the controller lives.
    _loadingCategories = false;
    emit categoriesChanged();
}

void TunnelController::_applyDefaultSelection() {
    for (const RouteCategory& category : _categories) {
        if (category.defaultEnabled && !category.locked) {
            _setCategory(category.key, true);
        }
    }
}

// The selection holds each key at most once, in the order the keys were switched on; removal drops
// every copy.
bool TunnelController::_setCategory(const QString& key, bool value) {
    if (value) {
        if (_selectedCategories.contains(key)) {
            return false;
        }
        _selectedCategories.append(key);
        return true;
    }
    return _selectedCategories.removeAll(key) > 0;
}

void TunnelController::setCategories(const QStringList& keys, bool value) {
    bool changedAny = false;
    for (const QString& key : keys) {
        // _setCategory is called before the ||, so every key is applied. With the operands
        // swapped, short-circuiting would skip the keys after the first change.
        changedAny = _setCategory(key, value) || changedAny;
    }
    if (!changedAny) {
        return;
    }
    _persistCategories();
    emit categoriesChanged();
}

void TunnelController::toggleCategory(const QString& key) {
    // A toggle always changes the selection, so it always stores and announces the change.
    _setCategory(key, !_selectedCategories.contains(key));
    _persistCategories();
    emit categoriesChanged();
}

// Only adds default keys; keys the user switched on stay selected. When no categories can be
// obtained, nothing changes and nothing is stored.
QCoro::Task<> TunnelController::restoreDefaultCategories() {
    QPointer<TunnelController> self(this);
    if (_categories.isEmpty()) {
        // A load that is already running counts as the load asked for here.
        while (_loadingCategories) {
            // Each categoriesChanged wakes the loop, which checks the flag again, so the loop ends
            // only when the running load has finished.
            co_await qCoro(this, &TunnelController::categoriesChanged);
            if (!self) {
                co_return;
            }
        }
        if (_categories.isEmpty()) {
            co_await loadCategories();
            if (!self) {
                co_return;
            }
        }
    }
    if (_categories.isEmpty()) {
        co_return;
    }
    _applyDefaultSelection();
    // Marks the selection as initialized, so later loads prune vanished keys instead of applying
    // the defaults again.
    _categoriesInitialized = true;
    _persistCategories();
    emit categoriesChanged();
}

}  // namespace kenvor
