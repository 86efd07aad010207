/*
 * Checks how classifyTunnelError sorts raw core error texts into kinds through an ordered series
 * of text tests, where the first test that matches decides. It also checks how each kind maps to a
 * translated sentence and a short code in every app locale, and how friendlyTunnelError joins the
 * two. The fixture owns a LocaleController, and its use method switches the language for the
 * current test. The last test checks that TunnelStartException carries its user-facing text
 * through both message() and what().
 */
#include <gtest/gtest.h>

#include "app/core/i18n.h"
#include "app/tunnel/tunnel_error.h"

// Raw error texts of the proxy core sorted into kinds, and the sentence and
// code the user reads for each.

namespace kenvor {
namespace {

using Kind = TunnelErrorKind;

// A raw text paired with the kind it must be sorted into.
struct Classified {
    const char* raw;
    Kind kind;
};

// One text per test of the classification, in the order in which the tests
// are tried: each holds its test's words and none of an earlier test's.
const std::vector<Classified> kOnePerTest = {
    {"failed to create adapter", Kind::tunBusy},
    {"cannot open existing adapter", Kind::tunBusy},
    {"the device is in use", Kind::tunBusy},
    {"interface already exists", Kind::tunBusy},
    {"the file is being used by another process", Kind::tunBusy},
    {"Another VPN is active", Kind::tunBusy},
    {"configure tun0: in use", Kind::tunBusy},
    {"TUN interface does not exist", Kind::tunBusy},
    {"open /dev/net: access denied", Kind::permission},
    {"operation not permitted", Kind::permission},
    {"missing Permission", Kind::permission},
    {"启动失败: 访问被拒绝", Kind::permission},
    {"must run as Administrator", Kind::permission},
    {"requires elevation", Kind::permission},
    {"context deadline exceeded", Kind::network},
    {"lookup node.test on 127.0.0.53:53: server misbehaving", Kind::network},
    {"node.test: no such host", Kind::network},
    {"dial tcp 127.0.0.1:9: connect: broken pipe", Kind::network},
    {"dial udp 127.0.0.1:53: broken pipe", Kind::network},
    {"connect: connection refused", Kind::network},
    {"connect: network is unreachable", Kind::network},
    {"no available network interface", Kind::network},
    {"read: i/o timeout", Kind::network},
    {"remote error: TLS handshake failure", Kind::network},
    {"kenvor core not found", Kind::missingCore},
    {"wintun.dll not found", Kind::missingCore},
    {"decode config at outbounds[0]", Kind::config},
    {"parse config failed", Kind::config},
    {"invalid config", Kind::config},
    {"unknown field \"colour\"", Kind::config},
    {"bad JSON", Kind::config},
    {"cannot unmarshal number", Kind::config},
    {"start timeout", Kind::timeout},
    {"the operation timed out", Kind::timeout},
    {"exited code 1", Kind::crashed},
    {"panic: runtime error: index out of range", Kind::crashed},
    {"the core crashed", Kind::crashed},
    {"something else happened", Kind::unknown},
};

// Each row matches one test only, so together the rows pin down the words that every test looks
// for.
TEST(TunnelErrors, EachTestInTurnDecidesItsKind) {
    for (const Classified& c : kOnePerTest) {
        EXPECT_EQ(classifyTunnelError(QString::fromUtf8(c.raw)), c.kind) << c.raw;
    }
}

// These texts match more than one test, so the order decides. "permission denied" loses to the tun
// wording before it, "json" wins over "exited", and "tls handshake" counts as network before
// "timeout" is tried. The last two rows show that matching ignores case.
TEST(TunnelErrors, TheFirstTestThatHoldsWins) {
    const std::vector<Classified> cases = {
        {"tun device exists, permission denied", Kind::tunBusy},
        {"access denied: context deadline exceeded", Kind::permission},
        {"read tcp: i/o timeout", Kind::network},
        {"dial tcp: lookup node.test: no such host", Kind::network},
        {"Post \"http://127.0.0.1:9/\": context deadline exceeded", Kind::network},
        {"lookupnode.test failed", Kind::unknown},   // the blank after "lookup" counts
        {"rule-set file not found", Kind::unknown},  // "not found" alone falls through
        {"config not found: json: cannot unmarshal", Kind::config},
        {"core.dll not found: exited", Kind::missingCore},
        {"tls handshake timeout", Kind::network},
        {"json: exited", Kind::config},
        {"内核已在运行,请先停止", Kind::unknown},
        {"解析配置失败: json: cannot unmarshal string into bool", Kind::config},
        {"解析配置失败: unknown field \"x\"", Kind::config},
        {"ACCESS DENIED", Kind::permission},
        {"Exited Code 3", Kind::crashed},
    };
    for (const Classified& c : cases) {
        EXPECT_EQ(classifyTunnelError(QString::fromUtf8(c.raw)), c.kind) << c.raw;
    }
}

// No text, a null string, an empty string and blanks only all count as unknown, so there is no
// error when there is nothing to sort.
TEST(TunnelErrors, NothingToClassifyIsUnknown) {
    EXPECT_EQ(classifyTunnelError(std::nullopt), Kind::unknown);
    EXPECT_EQ(classifyTunnelError(QString()), Kind::unknown);
    EXPECT_EQ(classifyTunnelError(QStringLiteral("")), Kind::unknown);
    EXPECT_EQ(classifyTunnelError(QStringLiteral("   ")), Kind::unknown);
}

// Each test starts in Simplified Chinese, the language a new controller has.
class TunnelErrorTexts : public testing::Test {
protected:
    // Changes the language of the controller that the message lookups read from.
    void use(AppLocale locale) { _locale.setLocale(locale); }

private:
    LocaleController _locale;
};

// For every locale, the message must be the rendered text of its key and must differ from the key
// itself, since a key returned as it stands means no translation was found. The code does not
// depend on the locale.
TEST_F(TunnelErrorTexts, EveryKindHasItsMessageKeyAndCode) {
    struct Row {
        Kind kind;
        const char* key;
        const char* code;
    };
    const std::vector<Row> rows = {
        {Kind::tunBusy, "tunnelErr.tunBusy", "E-TUN"},
        {Kind::permission, "tunnelErr.permission", "E-PERM"},
        {Kind::network, "tunnelErr.network", "E-NET"},
        {Kind::config, "tunnelErr.config", "E-CFG"},
        {Kind::missingCore, "tunnelErr.missingCore", "E-CORE"},
        {Kind::timeout, "tunnelErr.timeout", "E-TIME"},
        {Kind::crashed, "tunnelErr.crashed", "E-EXIT"},
        {Kind::unknown, "tunnelErr.unknown", "E-UNK"},
    };
    for (AppLocale locale : kAppLocales) {
        use(locale);
        for (const Row& row : rows) {
            const QString message = tunnelErrorMessage(row.kind);
            EXPECT_EQ(message, renderText(QString::fromLatin1(row.key), locale)) << row.key;
            EXPECT_NE(message, QString::fromLatin1(row.key)) << "untranslated " << row.key;
            EXPECT_EQ(tunnelErrorCode(row.kind), QString::fromLatin1(row.code));
        }
    }
}

// The code is added in parentheses straight after the sentence's final stop, with no space
// between.
TEST_F(TunnelErrorTexts, TheFriendlyTextIsTheSentenceWithItsCodeRightAfterIt) {
    use(AppLocale::en);
    EXPECT_EQ(friendlyTunnelError(std::nullopt),
              "Connection failed. Please try again later, or contact support if it "
              "persists.(E-UNK)");
    EXPECT_EQ(friendlyTunnelError(QStringLiteral("exited code 137")),
              "The acceleration service stopped unexpectedly. Try again, or restart the app if "
              "it keeps happening.(E-EXIT)");
    EXPECT_EQ(friendlyTunnelError(QStringLiteral("dial tcp 127.0.0.1:1: connection refused")),
              "Network problem. Check your connection and try again.(E-NET)");
    use(AppLocale::zhHans);
    // The same joining holds for the Chinese sentence, here for a missing-component error.
    EXPECT_EQ(friendlyTunnelError(QStringLiteral("core.dll not found")),
              QStringLiteral("缺少必要组件。请重新安装应用。(E-CORE)"));
}

// what() gives the message back as UTF-8 bytes, and catching it as std::exception shows the class
// derives from it.
TEST(TunnelStartExceptions, CarryTheUserFacingMessage) {
    const TunnelStartException error(QStringLiteral("内核启动超时 (E-TIME)"));
    EXPECT_EQ(error.message(), QStringLiteral("内核启动超时 (E-TIME)"));
    EXPECT_STREQ(error.what(), "内核启动超时 (E-TIME)");
    try {
        throw TunnelStartException(QStringLiteral("no"));
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "no");
    }
}

}  // namespace
}  // namespace kenvor
