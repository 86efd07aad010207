#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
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

// Whether Apple renews the active plan: deleting the account would not stop
// its charges.
bool appleAutoRenew(const std::optional<Entitlement>& entitlement);

// The account deletion page: the acknowledgement an Apple-renewed plan asks
// for, and the deletion, which signs the user out.
class DeleteAccountLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application (App).
    Q_PROPERTY(kenvor::AppContext* app READ app WRITE setApp NOTIFY changed)
    Q_PROPERTY(bool appleAutoRenew READ appleAutoRenew NOTIFY changed)
    Q_PROPERTY(bool acknowledged READ acknowledged WRITE setAcknowledged NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // Empty while there is no error.
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // The delete button may be pressed: not busy, and acknowledged when Apple
    // renews the plan.
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY changed)

public:
    explicit DeleteAccountLogic(QObject* parent = nullptr);

    AppContext* app() const;
    void setApp(AppContext* app);

    bool appleAutoRenew() const;
    bool acknowledged() const { return _acknowledged; }
    void setAcknowledged(bool acknowledged);
    bool busy() const { return _busy; }
    QString error() const { return _error; }
    bool canDelete() const;

    // Deletes the account at once; there is no further confirmation.
    Q_INVOKABLE void submit();
    // Deletes the account and signs out, then finished(); a failure becomes
    // the error line.
    QCoro::Task<> deleteAccount();

signals:
    void changed();
    // The account is gone and the user signed out: the view closes every page.
    void finished();

private:
    QPointer<AppContext> _app;
    bool _acknowledged = false;
    bool _busy = false;
    QString _error;
};

}  // namespace kenvor
