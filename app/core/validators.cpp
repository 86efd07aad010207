#include "app/core/validators.h"

#include <QRegularExpression>

namespace kenvor {

bool isValidEmail(const QString& text) {
    // The part after the last dot has at least two characters, so the final
    // class excludes the dot; \s covers every Unicode space.
    static const QRegularExpression email(QStringLiteral("\\A[^@\\s]+@[^@\\s]+\\.[^@\\s.]{2,}\\z"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    const QString address = text.trimmed();
    return address.size() < 255 && email.match(address).hasMatch();
}

bool isValidPassword(const QString& password) {
    qsizetype characters = 0;
    bool hasLetter = false;
    bool hasDigit = false;
    for (const char32_t c : password.toUcs4()) {
        if (c == U'\n' || c == U'\r' || c == U'\u2028' || c == U'\u2029') {
            return false;
        }
        ++characters;
        hasLetter = hasLetter || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
        hasDigit = hasDigit || (c >= U'0' && c <= U'9');
    }
    return characters >= 8 && hasLetter && hasDigit;
}

}  // namespace kenvor
