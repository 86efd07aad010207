/*
 * Turns raw error text from the proxy core into a kind by trying an ordered list of substring
 * tests, then maps each kind to a translated message and a short code; friendlyTunnelError joins
 * the two. TunnelStartException carries such a message.
 */
#include "app/tunnel/tunnel_error.h"

#include <array>

#include "app/core/i18n.h"

namespace kenvor {

namespace {

// One test of the classification: the text holds `needle` and, when the test
// names alternatives, also `either` or `or_`.
struct ErrorTest {
    const char* needle;
    TunnelErrorKind kind;
    const char* either = nullptr;
    // Every test that sets `either` also sets `or_`, since holds reads both whenever `either` is
    // set.
    const char* or_ = nullptr;
};

// Tried in order on the lower-cased text; the first that holds decides.
const std::array<ErrorTest, 35> kErrorTests = {{
    {"create adapter", TunnelErrorKind::tunBusy},
    {"open existing adapter", TunnelErrorKind::tunBusy},
    {"device is in use", TunnelErrorKind::tunBusy},
    {"already exists", TunnelErrorKind::tunBusy},
    {"being used", TunnelErrorKind::tunBusy},
    {"another vpn", TunnelErrorKind::tunBusy},
    {"tun", TunnelErrorKind::tunBusy, "in use", "exist"},
    {"denied", TunnelErrorKind::permission},
    {"not permitted", TunnelErrorKind::permission},
    {"permission", TunnelErrorKind::permission},
    {"拒绝", TunnelErrorKind::permission},
    {"administrator", TunnelErrorKind::permission},
    {"elevat", TunnelErrorKind::permission},
    {"context deadline exceeded", TunnelErrorKind::network},
    {"lookup ", TunnelErrorKind::network},
    {"no such host", TunnelErrorKind::network},
    {"dial tcp", TunnelErrorKind::network},
    {"dial udp", TunnelErrorKind::network},
    {"connection refused", TunnelErrorKind::network},
    {"network is unreachable", TunnelErrorKind::network},
    {"no available network", TunnelErrorKind::network},
    {"i/o timeout", TunnelErrorKind::network},
    {"tls handshake", TunnelErrorKind::network},
    {"not found", TunnelErrorKind::missingCore, "core", ".dll"},
    {"decode config", TunnelErrorKind::config},
    {"parse config", TunnelErrorKind::config},
    {"invalid config", TunnelErrorKind::config},
    {"unknown field", TunnelErrorKind::config},
    {"json", TunnelErrorKind::config},
    {"unmarshal", TunnelErrorKind::config},
    {"timeout", TunnelErrorKind::timeout},
    {"timed out", TunnelErrorKind::timeout},
    {"exited", TunnelErrorKind::crashed},
    {"panic", TunnelErrorKind::crashed},
    {"crash", TunnelErrorKind::crashed},
}};

// With alternatives, the text must hold the needle and one of the two words: "tun adapter exists"
// passes the "tun" test through "exist".
bool holds(const ErrorTest& test, const QString& text) {
    if (!text.contains(QString::fromUtf8(test.needle))) {
        return false;
    }
    if (test.either == nullptr) {
        return true;
    }
    return text.contains(QString::fromUtf8(test.either)) ||
           text.contains(QString::fromUtf8(test.or_));
}

struct KindText {
    const char* messageKey;
    const char* code;
};

// The unknown kind falls out of the switch to the shared unknown texts at the end.
KindText textsOf(TunnelErrorKind kind) {
    switch (kind) {
        case TunnelErrorKind::tunBusy:
            return {"tunnelErr.tunBusy", "E-TUN"};
        case TunnelErrorKind::permission:
            return {"tunnelErr.permission", "E-PERM"};
        case TunnelErrorKind::network:
            return {"tunnelErr.network", "E-NET"};
        case TunnelErrorKind::config:
            return {"tunnelErr.config", "E-CFG"};
        case TunnelErrorKind::missingCore:
            return {"tunnelErr.missingCore", "E-CORE"};
        case TunnelErrorKind::timeout:
            return {"tunnelErr.timeout", "E-TIME"};
        case TunnelErrorKind::crashed:
            return {"tunnelErr.crashed", "E-EXIT"};
        case TunnelErrorKind::unknown:
            break;
    }
    return {"tunnelErr.unknown", "E-UNK"};
}

}  // namespace

// Absent or empty text is unknown without running the tests. The text is lower-cased, so the
// lower-case needles match any case: "Access is DENIED" gives permission.
TunnelErrorKind classifyTunnelError(const std::optional<QString>& raw) {
    const QString text = raw.value_or(QString()).toLower();
    if (text.isEmpty()) {
        return TunnelErrorKind::unknown;
    }
    // Order decides between overlapping tests: "dial tcp: i/o timeout" is network, not timeout,
    // because the network tests come first.
    for (const ErrorTest& test : kErrorTests) {
        if (holds(test, text)) {
            return test.kind;
        }
    }
    return TunnelErrorKind::unknown;
}

QString tunnelErrorMessage(TunnelErrorKind kind) {
    return trg(QString::fromLatin1(textsOf(kind).messageKey));
}

QString tunnelErrorCode(TunnelErrorKind kind) {
    return QString::fromLatin1(textsOf(kind).code);
}

// An absent raw text gives the unknown message followed directly by "(E-UNK)".
QString friendlyTunnelError(const std::optional<QString>& raw) {
    const TunnelErrorKind kind = classifyTunnelError(raw);
    return tunnelErrorMessage(kind) + u'(' + tunnelErrorCode(kind) + u')';
}

// The std::string copy of the message is made once, at construction.
TunnelStartException::TunnelStartException(QString message)
    : _message(std::move(message)), _what(_message.toStdString()) {}

}  // namespace kenvor
