#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")
Q_MOC_INCLUDE("app/screens/app_context.h")

namespace kenvor {

class AppContext;

// The purchase hand-off as a view starts it: the lock, the one-time ticket and
// the browser of the application. It lives as long as the view that holds it,
// so nothing is shown once that view has gone. The view shows the alert and
// the snack bar it asks for (PurchaseHandoff.qml).
class BillingFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kenvor::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    // Whether a hand-off is under way.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    explicit BillingFlow(QObject* parent = nullptr);

    AppContext* app() const;
    void setApp(AppContext* app);
    bool busy() const { return _busy; }

    // The outside store that locks purchasing for the current plan; empty
    // when the user may buy.
    Q_INVOKABLE QString lockedProvider() const;
    Q_INVOKABLE QString lockedNotice(const QString& provider) const;

    // Starts the hand-off (nothing while one runs); `finished` tells whether
    // the browser opened.
    Q_INVOKABLE void openBilling(const QString& failKey = QStringLiteral("sub.openBrowserFailed"));
    // The view closed the alert that alertRequested asked for.
    Q_INVOKABLE void alertClosed() { emit _alertDone(); }

signals:
    void appChanged();
    void busyChanged();
    void alertRequested(const QString& title, const QString& body);
    void snackBarRequested(const QString& text);
    void finished(bool opened);
    void _alertDone();

private:
    QCoro::Task<> _openBilling(QString failKey);

    QPointer<AppContext> _app;
    bool _busy = false;
};

}  // namespace kenvor
