/*
 * Decides whether a purchase may go ahead and opens the purchase page in the browser.
 * billingLockedProvider reads the entitlement, and ensureCanPurchase turns a lock into an alert
 * shown through the context. purchaseAddress picks the signed-in hand-off page or the plain page.
 * openBilling chains these steps and checks that the view is still mounted after each wait.
 */
#include "app/core/billing.h"

#include <QDebug>
#include <exception>

#include "app/core/config.h"
#include "app/core/i18n.h"

namespace kenvor {

namespace {

// Renewal providers through which the service bills itself.
bool isOwnPaymentChannel(const QString& provider) {
    // The input arrives already trimmed and lower-cased, so exact comparison is enough here.
    return provider == QLatin1String("stripe") || provider == QLatin1String("paypal") ||
           provider == QLatin1String("alipay") || provider == QLatin1String("wechat");
}

}  // namespace

std::optional<QString> billingLockedProvider(const std::optional<Entitlement>& entitlement) {
    // A missing or inactive entitlement never locks purchasing.
    if (!entitlement || !entitlement->isActive())
        return std::nullopt;
    // For example, " Apple " becomes "apple" and locks, "Stripe" becomes "stripe" and does not,
    // and no provider at all gives an empty string and does not.
    const QString provider = entitlement->autoRenewProvider.value_or(QString()).trimmed().toLower();
    if (provider.isEmpty() || isOwnPaymentChannel(provider))
        return std::nullopt;
    return provider;
}

QString billingLockedNotice(const QString& provider) {
    // Every provider other than "apple" gets the generic notice.
    return trg(provider == QLatin1String("apple") ? QStringLiteral("billing.managedByApple")
                                                  : QStringLiteral("billing.managedByOther"));
}

QCoro::Task<bool> ensureCanPurchase(BillingContext context,
                                    std::optional<Entitlement> entitlement) {
    const std::optional<QString> provider = billingLockedProvider(entitlement);
    if (!provider)
        co_return true;
    const QString title = trg(QStringLiteral("billing.cannotPurchaseTitle"));
    const QString body = billingLockedNotice(*provider);
    co_await context.alert(title, body);
    co_return false;
}

QCoro::Task<QString> purchaseAddress(std::function<QCoro::Task<QString>()> webTicket) {
    QString ticket;
    try {
        // Only std::exception is caught here; an empty ticket leads to the plain page in the same
        // way.
        ticket = co_await webTicket();
    } catch (const std::exception& error) {
        // The plain page still lets the user buy after signing in there.
        qDebug().noquote() << "[billing] no web ticket:" << error.what();
    }
    co_return ticket.isEmpty() ? AppConfig::purchaseUrl() : AppConfig::handoffUrl(ticket);
}

QCoro::Task<bool> openBilling(BillingContext context, QString failKey) {
    const std::optional<Entitlement> entitlement = context.entitlement();
    const bool allowed = co_await ensureCanPurchase(context, entitlement);
    // The view may have closed while the alert was open, so nothing more is shown or opened for
    // it.
    if (!allowed || !context.mounted())
        co_return false;
    const QString address = co_await purchaseAddress(context.webTicket);
    const bool opened = context.launch(address);
    if (!opened && context.mounted())
        context.snackBar(trg(failKey));
    co_return opened;
}

}  // namespace kenvor
