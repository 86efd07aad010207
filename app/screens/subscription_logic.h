#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "app/models/models.h"

// AppContext needs its holders complete.
Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")
Q_MOC_INCLUDE("app/screens/app_context.h")

namespace kenvor {

class AppContext;

// The plan card's texts in the current language.
struct PlanCardTexts {
    // "sub.noPlan", or "sub.planDevices" with the plan's name and device limit.
    QString planLine;
    // "—" without an expiry; else the expiry with the days left when they are known.
    QString expiry;
    // The renewal provider as the service sent it, or "sub.autoRenewOff".
    QString autoRenew;
};
PlanCardTexts planCardTexts(const std::optional<Entitlement>& entitlement,
                            const QDateTime& now = QDateTime::currentDateTime());

// The quota card's rows below the usage headline, in the current language.
struct QuotaRows {
    QString speed;
    QString deviceLimit;
    QString nodeLevel;
};
QuotaRows quotaRows(const std::optional<Entitlement>& entitlement);

// The subscription view's state over the application state: the plan card's
// and the quota card's texts, whether an outside store locks purchasing, and
// the refresh, one at a time. Texts follow the language.
class SubscriptionLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application (App).
    Q_PROPERTY(kenvor::AppContext* app READ app WRITE setApp NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    // The plan is active (Entitlement::isActive): the plan card is highlighted.
    Q_PROPERTY(bool planActive READ planActive NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(kenvor::SubscriptionLogic::Tone statusTone READ statusTone NOTIFY changed)
    Q_PROPERTY(QString planLine READ planLine NOTIFY changed)
    Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
    Q_PROPERTY(QString autoRenewText READ autoRenewText NOTIFY changed)
    // The outside store that renews the plan (lower-cased); empty when the
    // user may buy on the service's purchase page.
    Q_PROPERTY(QString lockedProvider READ lockedProvider NOTIFY changed)
    // Why purchasing is disabled; empty while it is not.
    Q_PROPERTY(QString lockedNotice READ lockedNotice NOTIFY changed)
    Q_PROPERTY(QString speedText READ speedText NOTIFY changed)
    Q_PROPERTY(QString deviceLimitText READ deviceLimitText NOTIFY changed)
    Q_PROPERTY(QString nodeLevelText READ nodeLevelText NOTIFY changed)

public:
    // The tone of the status pill, in the order of the kit's KPill.Kind.
    enum class Tone { Ok, Warn, Off };
    Q_ENUM(Tone)

    explicit SubscriptionLogic(QObject* parent = nullptr);

    AppContext* app() const;
    void setApp(AppContext* app);

    bool refreshing() const { return _refreshing; }
    bool planActive() const;
    QString statusText() const;
    Tone statusTone() const;
    QString planLine() const;
    QString expiryText() const;
    QString autoRenewText() const;
    QString lockedProvider() const;
    QString lockedNotice() const;
    QString speedText() const;
    QString deviceLimitText() const;
    QString nodeLevelText() const;

    // Reloads the user, the plan and the usage, unless a reload from this view
    // is running; `toast` tells how it went.
    Q_INVOKABLE void refresh();
    QCoro::Task<> refreshSession();

signals:
    void changed();
    void refreshingChanged();
    // A short message for the view's toast.
    void toast(const QString& text);

private:
    std::optional<Entitlement> _entitlement() const;

    QPointer<AppContext> _app;
    bool _refreshing = false;
};

// The plan card's status pill. It follows the status text alone: an "active"
// plan whose expiry has passed still reads as active.
struct PlanStatusPill {
    QString textKey;
    SubscriptionLogic::Tone tone = SubscriptionLogic::Tone::Off;

    bool operator==(const PlanStatusPill&) const = default;
};
PlanStatusPill planStatusPill(const std::optional<Entitlement>& entitlement);

}  // namespace kenvor
