// The purchase hand-off: which plans lock purchasing, the address the browser
// opens, and openBilling against the reference service with a launcher that
// records what it was asked to open.

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>

#include "app/core/billing.h"
#include "app/core/i18n.h"
#include "dev_service.h"

namespace kenvor::test {
namespace {

// Builds an entitlement with only the status, the renewal provider and the optional expiry set.
Entitlement planOf(const QString& status, std::optional<QString> provider,
                   std::optional<QString> expiresAt = std::nullopt) {
    Entitlement entitlement;
    entitlement.status = status;
    entitlement.autoRenewProvider = std::move(provider);
    entitlement.expiresAt = std::move(expiresAt);
    return entitlement;
}

TEST(BillingLock, OnlyAnActivePlanRenewedOutsideTheOwnChannelsIsLocked) {
    const QString past = QStringLiteral("2001-01-01T00:00:00Z");
    const QString future = QStringLiteral("2999-01-01T00:00:00Z");
    struct Case {
        const char* name;
        std::optional<Entitlement> entitlement;
        std::optional<QString> locked;
    };
    // Read together, these cases show the rule. The provider is trimmed and lowercased, a blank
    // provider never locks, and stripe, paypal, alipay and wechat never lock in any case. An
    // active plan past its expiry does not lock, a grace plan with a past expiry still locks, and
    // unknown statuses such as paused never lock.
    const std::vector<Case> cases = {
        {"no entitlement", std::nullopt, std::nullopt},
        {"active, Apple with spaces", planOf("active", " Apple "), "apple"},
        {"active with future expiry, Google", planOf("active", "Google", future), "google"},
        {"active, Stripe in any case", planOf("active", "StRiPe"), std::nullopt},
        {"active, paypal", planOf("active", "paypal"), std::nullopt},
        {"active, alipay", planOf("active", "alipay"), std::nullopt},
        {"active, wechat", planOf("active", "WeChat"), std::nullopt},
        {"active, no provider", planOf("active", std::nullopt), std::nullopt},
        {"active, blank provider", planOf("active", "  "), std::nullopt},
        {"grace, another store", planOf("grace", "Some Store", past), "some store"},
        {"expired, apple", planOf("expired", "apple"), std::nullopt},
        {"active but past its expiry, apple", planOf("active", "apple", past), std::nullopt},
        {"unknown status, apple", planOf("paused", "apple"), std::nullopt},
    };
    for (const Case& c : cases) {
        // The case name is streamed into the failure message so that a failure points at its row.
        EXPECT_EQ(billingLockedProvider(c.entitlement), c.locked) << c.name;
    }
}

TEST(BillingLock, TheNoticeNamesAppleOrAnotherChannel) {
    // Only "apple" gets its own text, and every other provider shares managedByOther. The last
    // check keeps the two texts distinct, so the first three checks can tell them apart.
    EXPECT_EQ(billingLockedNotice("apple"), trg("billing.managedByApple"));
    EXPECT_EQ(billingLockedNotice("google"), trg("billing.managedByOther"));
    EXPECT_EQ(billingLockedNotice("some store"), trg("billing.managedByOther"));
    EXPECT_NE(trg("billing.managedByApple"), trg("billing.managedByOther"));
}

TEST(BillingAddress, TheHandOffCarriesTheTicketAndThePurchasePageAsQueryComponents) {
    AppConfig::setWebOrigin("http://127.0.0.1:8787");
    // Both values are percent-encoded as query components, so +, /, = and & become %2B, %2F, %3D
    // and %26. A ticket containing & therefore cannot start a new parameter.
    EXPECT_EQ(AppConfig::handoffUrl("ab+c/d=&e"),
              "http://127.0.0.1:8787/auth/handoff?ticket=ab%2Bc%2Fd%3D%26e"
              "&next=%2Fconsole%2Fpurchase");
    EXPECT_EQ(AppConfig::purchaseUrl(), "http://127.0.0.1:8787/console/purchase");
}

// A browser that does not follow redirects: the status, where it is sent and
// whether it was given a session cookie.
struct BrowserVisit {
    // Stays 0 when the reply carries no HTTP status.
    int status = 0;
    QString location;
    bool sessionCookie = false;
};

QCoro::Task<BrowserVisit> visit(QNetworkAccessManager& http, QString address) {
    QNetworkRequest request{QUrl(address)};
    // With manual redirects, the 302 and its Location header are returned instead of being
    // followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // The reply is owned here and is awaited until it finishes. Its attributes and headers are
    // read only after that.
    std::unique_ptr<QNetworkReply> reply(http.get(request));
    co_await reply.get();
    co_return BrowserVisit{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                           QString::fromUtf8(reply->rawHeader("Location")),
                           reply->hasRawHeader("Set-Cookie")};
}

class OpenBillingTest : public ApiServiceTest {
protected:
    // What the hand-off asked of the window and the browser.
    QStringList opened;
    QStringList alerts;
    QStringList snackBars;
    // Returned by launch, so setting it to false simulates a browser that fails to start.
    bool browserStarts = true;
    // Returned by mounted, and read when the failure is reported.
    bool mounted = true;
    std::optional<Entitlement> entitlement;

    // Each callback reads the fixture fields at call time, so a test changes the behaviour by
    // setting fields before calling open.
    BillingContext context() {
        return BillingContext{
            .entitlement = [this] { return entitlement; },
            .webTicket = [this] { return api->createWebTicket(); },
            .alert = [this](QString title, QString body) -> QCoro::Task<> {
                alerts.append(title + " | " + body);
                co_return;
            },
            .mounted = [this] { return mounted; },
            .launch =
                [this](const QString& address) {
                    opened.append(address);
                    return browserStarts;
                },
            .snackBar = [this](const QString& text) { snackBars.append(text); },
        };
    }

    // Reads the plan as the application state holds it, then hands off.
    bool open(const QString& failKey = QStringLiteral("connect.openBrowserFail")) {
        // The plan is fetched again on every open, so plan hooks applied after sign-in take
        // effect.
        auto plan = api->subscription();
        entitlement = wait(plan);
        auto task = openBilling(context(), failKey);
        return wait(task);
    }

    QString purchasePage() const { return AppConfig::webOrigin() + "/console/purchase"; }
};

TEST_F(OpenBillingTest, TheBrowserOpensSignedInOnceWithAFreshTicket) {
    signIn();
    ASSERT_TRUE(open());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].startsWith(AppConfig::webOrigin() + "/auth/handoff?ticket="));
    EXPECT_TRUE(opened[0].endsWith("&next=%2Fconsole%2Fpurchase"));
    EXPECT_TRUE(alerts.isEmpty());
    EXPECT_TRUE(snackBars.isEmpty());

    QNetworkAccessManager browser;
    // Both visits go through one manager and its cookie jar. The first visit trades the ticket for
    // a session cookie and a redirect to the purchase page. Reusing the ticket sends the browser
    // to sign-in without a cookie, so each ticket works only once.
    auto first = visit(browser, opened[0]);
    const BrowserVisit signedIn = wait(first);
    EXPECT_EQ(signedIn.status, 302);
    EXPECT_EQ(signedIn.location, "/console/purchase");
    EXPECT_TRUE(signedIn.sessionCookie);

    auto second = visit(browser, opened[0]);
    const BrowserVisit again = wait(second);
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(again.location, "/console/sign-in");
    EXPECT_FALSE(again.sessionCookie);

    // A second hand-off gets a ticket of its own.
    ASSERT_TRUE(open());
    ASSERT_EQ(opened.size(), 2);
    EXPECT_NE(opened[1], opened[0]);
}

TEST_F(OpenBillingTest, WithoutATicketThePlainPurchasePageOpens) {
    signIn();
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"empty reply", [&] { fault("/api/v1/auth/web-ticket", 200, "{}"); }},
        {"empty ticket", [&] { fault("/api/v1/auth/web-ticket", 200, R"({"ticket": ""})"); }},
        {"server error", [&] { fault("/api/v1/auth/web-ticket", 500, R"({"code": "internal"})"); }},
        {"no reply", [&] { dropConnection("/api/v1/auth/web-ticket"); }},
    };
    for (const auto& [name, breakTicket] : cases) {
        opened.clear();
        // Each case breaks the ticket in its own way. open still succeeds and opens the plain
        // purchase page. clearFaults runs before the next case, so each break starts from a
        // working service.
        breakTicket();
        EXPECT_TRUE(open()) << name;
        clearFaults();
        EXPECT_EQ(opened, QStringList{purchasePage()}) << name;
    }
    EXPECT_TRUE(snackBars.isEmpty());
}

TEST_F(OpenBillingTest, APlanRenewedByAnOutsideStoreOpensNothingAndExplainsWhy) {
    hook("POST", "/dev/plan",
         {{"email", kEmail.toStdString()}, {"state", "active"}, {"autoRenewProvider", " Apple "}});
    signIn();
    // Resetting the counts lets the zero ticket requests below show that the lock is decided
    // before any ticket is asked for.
    resetRequestCounts();
    EXPECT_FALSE(open());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(alerts, QStringList{trg("billing.cannotPurchaseTitle") + " | " +
                                  trg("billing.managedByApple")});
    EXPECT_EQ(requestCount("/api/v1/auth/web-ticket"), 0);

    // Once the plan has run out, renewing is allowed again.
    hook("POST", "/dev/plan",
         {{"email", kEmail.toStdString()}, {"state", "expired"}, {"autoRenewProvider", "apple"}});
    // Cleared so that the check below sees only alerts from the second open.
    alerts.clear();
    EXPECT_TRUE(open());
    EXPECT_TRUE(alerts.isEmpty());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].startsWith(AppConfig::webOrigin() + "/auth/handoff?ticket="));
}

TEST_F(OpenBillingTest, ABrowserThatDoesNotStartGivesTheSnackBarOfTheCaller) {
    signIn();
    browserStarts = false;
    // When launch returns false, open returns false, the address is still tried once, and the
    // snack bar shows the failKey the caller passed.
    EXPECT_FALSE(open("connect.openBrowserFail"));
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(snackBars, QStringList{trg("connect.openBrowserFail")});

    // Nothing is shown for a view that has gone meanwhile.
    mounted = false;
    snackBars.clear();
    EXPECT_FALSE(open("sub.openBrowserFailed"));
    EXPECT_TRUE(snackBars.isEmpty());
}

}  // namespace
}  // namespace kenvor::test
