/*
 * Turns the application state's optional entitlement into the subscription view's texts. Free
 * functions map an entitlement, or none, to the status pill, the plan card and the quota rows.
 * SubscriptionLogic reads the entitlement anew on every property read and passes it through them.
 * followAccount links the current AppContext's account to changed, so every text is read again.
 * refresh starts refreshSession detached; refreshing allows one reload at a time, and toast
 * reports how it went.
 */
#include "app/screens/subscription_logic.h"

#include "app/core/billing.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/models/service_time.h"
#include "app/screens/app_context.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

PlanStatusPill planStatusPill(const std::optional<Entitlement>& entitlement) {
    using Tone = SubscriptionLogic::Tone;
    // No entitlement gives an empty status, which falls through to the inactive pill like any
    // unknown status.
    const QString status = entitlement ? entitlement->status : QString();
    if (status == QLatin1String("active"))
        return {QStringLiteral("sub.statusActive"), Tone::Ok};
    if (status == QLatin1String("grace"))
        return {QStringLiteral("sub.statusGrace"), Tone::Warn};
    if (status == QLatin1String("expired"))
        return {QStringLiteral("sub.statusExpired"), Tone::Off};
    return {QStringLiteral("sub.statusInactive"), Tone::Off};
}

PlanCardTexts planCardTexts(const std::optional<Entitlement>& entitlement, const QDateTime& now) {
    PlanCardTexts texts;
    // Both a missing entitlement and a plan without a name lead to "sub.noPlan", so entitlement is
    // only dereferenced in the other branch.
    const QString planName = entitlement ? entitlement->planName.value_or(QString()) : QString();
    texts.planLine =
        planName.isEmpty()
            ? trg(QStringLiteral("sub.noPlan"))
            : trg(QStringLiteral("sub.planDevices"),
                  {{"planName", planName}, {"deviceLimit", entitlement->limits.deviceLimit}});
    const QString expiresAt = entitlement ? entitlement->expiresAt.value_or(QString()) : QString();
    // A non-empty expiresAt can only come from an entitlement, so both branches below may
    // dereference it.
    if (expiresAt.isEmpty()) {
        texts.expiry = QStringLiteral("—");
    } else if (const std::optional<int> days = _daysLeft(expiresAt, now)) {
        texts.expiry = trg(QStringLiteral("sub.expiryWithDays"),
                           {{"expiry", entitlement->expiresText()}, {"days", *days}});
    } else {
        texts.expiry = entitlement->expiresText();
    }
    const std::optional<QString> provider =
        entitlement ? entitlement->autoRenewProvider : std::nullopt;
    texts.autoRenew = provider ? *provider : trg(QStringLiteral("sub.autoRenewOff"));
    return texts;
}

QuotaRows quotaRows(const std::optional<Entitlement>& entitlement) {
    // A missing speed limit, or no entitlement at all, reads as unlimited speed. No entitlement
    // also shows 0 devices and "-" as the node level.
    const std::optional<qint64> speed = entitlement ? entitlement->limits.speedMbps : std::nullopt;
    return {
        speed ? trg(QStringLiteral("sub.speedValue"), {{"speed", *speed}})
              : trg(QStringLiteral("sub.unlimitedSpeed")),
        trg(QStringLiteral("sub.deviceCount"),
            {{"count", entitlement ? entitlement->limits.deviceLimit : 0}}),
        entitlement ? entitlement->limits.nodeLevel : QStringLiteral("-"),
    };
}

SubscriptionLogic::SubscriptionLogic(QObject* parent) : QObject(parent) {}

AppContext* SubscriptionLogic::app() const {
    return _app;
}

void SubscriptionLogic::setApp(AppContext* app) {
    if (_app == app)
        return;
    // followAccount gets both the old and the new context, so it runs before _app is overwritten.
    followAccount(this, _app, app, [this] { emit changed(); });
    _app = app;
    emit changed();
}

std::optional<Entitlement> SubscriptionLogic::_entitlement() const {
    // With no context set, every getter shows the texts for no plan.
    return _app ? _app->appState()->entitlement() : std::nullopt;
}

bool SubscriptionLogic::planActive() const {
    const std::optional<Entitlement> entitlement = _entitlement();
    return entitlement && entitlement->isActive();
}

QString SubscriptionLogic::statusText() const {
    return trg(planStatusPill(_entitlement()).textKey);
}

SubscriptionLogic::Tone SubscriptionLogic::statusTone() const {
    return planStatusPill(_entitlement()).tone;
}

QString SubscriptionLogic::planLine() const {
    return planCardTexts(_entitlement()).planLine;
}

QString SubscriptionLogic::expiryText() const {
    return planCardTexts(_entitlement()).expiry;
}

QString SubscriptionLogic::autoRenewText() const {
    return planCardTexts(_entitlement()).autoRenew;
}

QString SubscriptionLogic::lockedProvider() const {
    return billingLockedProvider(_entitlement()).value_or(QString());
}

QString SubscriptionLogic::lockedNotice() const {
    const QString provider = lockedProvider();
    // billingLockedNotice is only asked for a real provider name; no lock gives an empty notice.
    return provider.isEmpty() ? QString() : billingLockedNotice(provider);
}

QString SubscriptionLogic::speedText() const {
    return quotaRows(_entitlement()).speed;
}

QString SubscriptionLogic::deviceLimitText() const {
    return quotaRows(_entitlement()).deviceLimit;
}

QString SubscriptionLogic::nodeLevelText() const {
    return quotaRows(_entitlement()).nodeLevel;
}

void SubscriptionLogic::refresh() {
    // Runs on by itself; `refreshing` and the toast show how it goes.
    detached(refreshSession());
}

QCoro::Task<> SubscriptionLogic::refreshSession() {
    // A second refresh while one runs, or one with no context, returns at once and emits no toast.
    if (_refreshing || !_app)
        co_return;
    // The view may go while the session reloads; after the await, only alive tells whether members
    // may still be touched.
    const QPointer<SubscriptionLogic> alive(this);
    AppState& appState = *_app->appState();
    _refreshing = true;
    emit refreshingChanged();
    bool refreshed = true;
    // Any exception from the reload counts as a failure and is swallowed; the toast tells which
    // outcome it was.
    try {
        co_await appState.refreshSession();
    } catch (...) {
        refreshed = false;
    }
    if (!alive)
        co_return;
    emit toast(
        trg(refreshed ? QStringLiteral("sub.refreshed") : QStringLiteral("sub.refreshFailed")));
    // refreshing clears only after the toast has been emitted.
    _refreshing = false;
    emit refreshingChanged();
}

}  // namespace kenvor
