#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "app/models/models.h"

namespace kenvor {

// The outside store that renews an active plan (lower-cased), or none when the
// user may buy on the service's own purchase page. Buying there while an
// outside store renews the plan would charge twice.
std::optional<QString> billingLockedProvider(const std::optional<Entitlement>& entitlement);

// Why purchasing is disabled for a plan that `provider` renews.
QString billingLockedNotice(const QString& provider);

// What the purchase hand-off reaches through the view that starts it and the
// application behind it.
struct BillingContext {
    // The current entitlement of the application state.
    std::function<std::optional<Entitlement>()> entitlement;
    // A one-time web ticket from the service (empty when it gave none).
    std::function<QCoro::Task<QString>()> webTicket;
    // Shows the alert that explains a locked plan; ends once it is closed.
    std::function<QCoro::Task<>(QString title, QString body)> alert;
    // Whether the calling view is still shown.
    std::function<bool()> mounted;
    // Opens an address in the default browser; whether it could.
    std::function<bool(const QString& address)> launch;
    // Shows a plain snack bar.
    std::function<void(const QString& text)> snackBar;
};

// True when a purchase may proceed; otherwise shows why not and gives false
// once the alert is closed.
QCoro::Task<bool> ensureCanPurchase(BillingContext context, std::optional<Entitlement> entitlement);

// The page a purchase opens: the hand-off address that signs the browser in
// with a fresh ticket, or the plain purchase page when there is no ticket or
// getting one failed.
QCoro::Task<QString> purchaseAddress(std::function<QCoro::Task<QString>()> webTicket);

// Opens the purchase page in the browser, signed in when the service gives a
// ticket; a snack bar with the text of `failKey` when no browser opens. True
// when the browser was opened.
QCoro::Task<bool> openBilling(BillingContext context,
                              QString failKey = QStringLiteral("sub.openBrowserFailed"));

}  // namespace kenvor
