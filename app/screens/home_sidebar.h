#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "app/models/models.h"

namespace kenvor {

// The texts of the home screen's sidebar, in the current language.

// The badge of the subscription row: "expired" once the expiry lies a full
// day or more in the past, else the whole days left (an expiry less than a day
// ago still reads 0); none without a readable expiry.
std::optional<QString> expiryBadge(const std::optional<QString>& expiresAt,
                                   const QDateTime& now = QDateTime::currentDateTime());
// The badge of the messages row: the count when there is something unread.
std::optional<QString> unreadBadge(int unreadCount);

// What the user block shows of the signed-in user; absent fields are none.
struct SidebarUser {
    std::optional<QString> nickname;
    std::optional<QString> email;
    std::optional<QString> phone;

    // The service sends no nickname as an empty one, so that reads as none.
    static SidebarUser from(const std::optional<User>& user);
};

// The capital first character of the nickname, else of the e-mail; "?" when
// that text is absent or empty.
QString avatarLetter(const SidebarUser& user);
// The nickname, else the fallback name.
QString displayName(const SidebarUser& user);
// The e-mail, else the phone number, else empty.
QString contactLine(const SidebarUser& user);

}  // namespace kenvor
