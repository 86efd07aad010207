/*
 * Turns application data into the sidebar's texts: the subscription and unread badges, and the
 * avatar letter, display name and contact line of a SidebarUser. Apart from translation lookups
 * and the current time, each result depends only on its arguments.
 */
#include "app/screens/home_sidebar.h"

#include <QTextBoundaryFinder>

#include "app/core/format.h"
#include "app/core/i18n.h"

namespace kenvor {

std::optional<QString> expiryBadge(const std::optional<QString>& expiresAt, const QDateTime& now) {
    const std::optional<QDateTime> expiry =
        expiresAt ? parseServiceDateTime(*expiresAt) : std::nullopt;
    if (!expiry) {
        return std::nullopt;
    }
    constexpr qint64 kDayMs = 86'400'000;
    // Integer division truncates toward zero: up to a day past still reads 0.
    const qint64 days = now.msecsTo(*expiry) / kDayMs;
    // Example: an expiry 36 hours ahead gives 1 day; 20 hours past gives 0 and no "expired"; 30
    // hours past gives -1, so "expired".
    if (days < 0) {
        return trg("badge.expired");
    }
    return trg("badge.days", {{"n", days}});
}

std::optional<QString> unreadBadge(int unreadCount) {
    // Zero and negative counts both give no badge.
    if (unreadCount < 1) {
        return std::nullopt;
    }
    return QString::number(unreadCount);
}

SidebarUser SidebarUser::from(const std::optional<User>& user) {
    if (!user) {
        return {};
    }
    SidebarUser shown{.email = user->email, .phone = user->phone};
    if (!user->nickname.isEmpty()) {
        shown.nickname = user->nickname;
    }
    return shown;
}

QString avatarLetter(const SidebarUser& user) {
    const std::optional<QString>& source = user.nickname ? user.nickname : user.email;
    if (!source || source->isEmpty()) {
        return QStringLiteral("?");
    }
    // A grapheme boundary keeps a first character made of several code units, such as an emoji or
    // a letter with a combining accent, whole; when no boundary is found, one code unit is taken.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, *source);
    const qsizetype end = graphemes.toNextBoundary();
    return source->left(end > 0 ? end : 1).toUpper();
}

QString displayName(const SidebarUser& user) {
    return user.nickname ? *user.nickname : trg("user.fallback");
}

QString contactLine(const SidebarUser& user) {
    // An e-mail that is present but empty still wins over the phone.
    return user.email.value_or(user.phone.value_or(QString()));
}

}  // namespace kenvor
