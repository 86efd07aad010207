/*
 * Runs the purchase hand-off for a view by filling a BillingContext with closures over the
 * application context and this object, then awaiting kenvor::openBilling. busy is raised before
 * the hand-off and lowered only when it returns with this flow still alive. finished then reports
 * whether the browser opened.
 */
#include "app/screens/billing_flow.h"

#include <QCoroSignal>

#include "app/core/billing.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/screens/app_context.h"
#include "app/services/api.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

BillingFlow::BillingFlow(QObject* parent) : QObject(parent) {}

AppContext* BillingFlow::app() const {
    return _app;
}

void BillingFlow::setApp(AppContext* app) {
    if (_app == app)
        return;
    _app = app;
    emit appChanged();
}

QString BillingFlow::lockedProvider() const {
    // Without a context or its state nothing is locked, so the empty text lets the user buy.
    if (!_app || !_app->appState())
        return {};
    return billingLockedProvider(_app->appState()->entitlement()).value_or(QString());
}

QString BillingFlow::lockedNotice(const QString& provider) const {
    return billingLockedNotice(provider);
}

void BillingFlow::openBilling(const QString& failKey) {
    if (_busy || !_app || !_app->appState())
        return;
    detached(_openBilling(failKey));
}

QCoro::Task<> BillingFlow::_openBilling(QString failKey) {
    const QPointer<BillingFlow> self(this);
    const QPointer<AppContext> app(_app);
    _busy = true;
    emit busyChanged();
    // The closures hold QPointers to the flow and the context. Each one turns into a no-op or an
    // empty answer once its object has been destroyed during the awaits.
    BillingContext context{
        .entitlement = [app] { return app ? app->appState()->entitlement() : std::nullopt; },
        .webTicket = [app]() -> QCoro::Task<QString> {
            if (!app)
                co_return QString();
            co_return co_await app->appState()->api().createWebTicket();
        },
        .alert = [self](QString title, QString body) -> QCoro::Task<> {
            if (!self)
                co_return;
            emit self->alertRequested(title, body);
            // The alert's coroutine resumes only when the view calls alertClosed, which emits
            // _alertDone.
            co_await qCoro(self.data(), &BillingFlow::_alertDone);
        },
        .mounted = [self] { return !self.isNull(); },
        .launch = [app](const QString& address) { return app && app->openUrl(address); },
        .snackBar =
            [self](const QString& text) {
                if (self)
                    emit self->snackBarRequested(text);
            },
    };
    const bool opened = co_await kenvor::openBilling(context, failKey);
    if (!self)
        co_return;
    _busy = false;
    emit busyChanged();
    emit finished(opened);
}

}  // namespace kenvor
