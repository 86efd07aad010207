/*
 * Keeps the messages view's two lists and its tab, builds the rows the view shows, and keeps the
 * application state's unread count in step. load, markRead and markAllRead start coroutines
 * unawaited; each holds a QPointer to this object and stops before touching members if the object
 * is gone when the service answers. A successful load replaces both lists through showLoaded and
 * hands the reply's unread figure to the application state, while marking read edits the local
 * list and sends the recounted unread messages. listsChanged is wired to changed, so every list
 * change also refreshes the counts and the body.
 */
#include "app/screens/messages_logic.h"

#include <QDebug>
#include <algorithm>
#include <limits>
#include <utility>

#include "app/core/api_client.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/models/service_time.h"
#include "app/state/app_state.h"

namespace kenvor {

// An empty list gives 0.
int unreadIn(const QList<UserMessage>& messages) {
    return static_cast<int>(
        std::count_if(messages.cbegin(), messages.cend(),
                      [](const UserMessage& message) { return !message.read; }));
}

// Works on the copy taken by value and returns it; every message with the id is marked, and an
// unknown id returns the list unchanged.
QList<UserMessage> withRead(QList<UserMessage> messages, const QString& id) {
    for (UserMessage& message : messages) {
        if (message.id == id)
            message.read = true;
    }
    return messages;
}

QList<UserMessage> allRead(QList<UserMessage> messages) {
    for (UserMessage& message : messages)
        message.read = true;
    return messages;
}

QString dialogBody(const QString& body) {
    return body.isEmpty() ? QStringLiteral("—") : body;
}

MessagesLogic::MessagesLogic(QObject* parent) : QObject(parent) {
    // Properties that depend on the lists, such as inboxCount and body, are refreshed whenever the
    // rows are.
    connect(this, &MessagesLogic::listsChanged, this, &MessagesLogic::changed);
}

AppState* MessagesLogic::appState() const {
    return _appState;
}

// Setting the state starts no load; only load does.
void MessagesLogic::setAppState(AppState* appState) {
    if (_appState == appState)
        return;
    _appState = appState;
    emit changed();
}

void MessagesLogic::setTab(Tab tab) {
    if (_tab == tab)
        return;
    _tab = tab;
    emit changed();
}

// The order matters: a running load hides an earlier error, and an error hides the lists. The
// empty check follows the tab, so an empty announcements tab shows Empty even while the inbox has
// messages.
MessagesLogic::Body MessagesLogic::body() const {
    if (_loading)
        return Body::Loading;
    if (!_errorMessage.isEmpty())
        return Body::Failed;
    const bool empty = _tab == Tab::Inbox ? _messages.isEmpty() : _announcements.isEmpty();
    return empty ? Body::Empty : Body::Rows;
}

namespace {

// What a row of either list holds: {id, title, dialogBody, date}.
QVariantMap rowOf(const QString& id, const QString& title, const QString& body,
                  const std::optional<QString>& publishedAt) {
    // A missing publish date is passed to _fmtDate as an empty string.
    return QVariantMap{
        {QStringLiteral("id"), id},
        {QStringLiteral("title"), title},
        {QStringLiteral("dialogBody"), dialogBody(body)},
        {QStringLiteral("date"), _fmtDate(publishedAt.value_or(QString()))},
    };
}

}  // namespace

QVariantList MessagesLogic::announcementRows() const {
    QVariantList rows;
    for (const Announcement& announcement : _announcements) {
        QVariantMap row =
            rowOf(announcement.id, announcement.title, announcement.body, announcement.publishedAt);
        // Announcement rows get `pinned` on top of the shared fields, while message rows get
        // `read` instead.
        row.insert(QStringLiteral("pinned"), announcement.pinned);
        rows.append(row);
    }
    return rows;
}

QVariantList MessagesLogic::messageRows() const {
    QVariantList rows;
    for (const UserMessage& message : _messages) {
        QVariantMap row = rowOf(message.id, message.title, message.body, message.publishedAt);
        row.insert(QStringLiteral("read"), message.read);
        rows.append(row);
    }
    return rows;
}

void MessagesLogic::showLoaded(QList<Announcement> announcements, QList<UserMessage> messages,
                               int replyUnread) {
    _announcements = std::move(announcements);
    _messages = std::move(messages);
    // Loading turns false before listsChanged, so the changed it triggers reads the final body.
    _loading = false;
    emit listsChanged();
    // The reply's count goes to the application state as is, not the number of unread messages
    // listed.
    if (_appState)
        _appState->setUnread(replyUnread);
}

void MessagesLogic::load() {
    // Without an application state nothing is requested, and `_loading` keeps its value, which is
    // true at first, so the body stays Loading.
    if (_appState)
        detached(_load());
}

void MessagesLogic::markRead(const QString& id) {
    // Only a listed message that is still unread sends a request; an unknown or already read id
    // sends nothing.
    const bool unread = std::any_of(_messages.cbegin(), _messages.cend(), [&](const auto& message) {
        return message.id == id && !message.read;
    });
    if (_appState && unread)
        detached(_markRead(id));
}

void MessagesLogic::markAllRead() {
    if (_appState)
        detached(_markAllRead());
}

QCoro::Task<> MessagesLogic::_load() {
    const QPointer<MessagesLogic> self(this);
    const QPointer<AppState> appState(_appState);
    // Loading is set and the error cleared before the first await, so the view shows Loading even
    // over an earlier failure.
    _loading = true;
    _errorMessage.clear();
    emit changed();
    QString failure;
    try {
        QList<Announcement> announcements = co_await appState->api().announcements();
        // If this object or the application state went away while waiting, nothing more is done.
        if (!self || !appState)
            co_return;
        const MessagesPage page = co_await appState->api().messages();
        if (!self)
            co_return;
        // The reply's count is wider than int: a negative value becomes 0, and one above the int
        // maximum becomes that maximum.
        const auto unread =
            static_cast<int>(std::clamp<qint64>(page.unread, 0, std::numeric_limits<int>::max()));
        showLoaded(std::move(announcements), page.items, unread);
        co_return;
    } catch (const ApiError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[messages] load failed:" << error.what();
        failure = trg(QStringLiteral("messages.loadFailed"));
    }
    // The failure is dropped when this object is gone.
    if (!self)
        co_return;
    _errorMessage = failure;
    _loading = false;
    emit changed();
}

QCoro::Task<> MessagesLogic::_markRead(QString id) {
    const QPointer<MessagesLogic> self(this);
    // The id is wrapped in an optional for readMessage; _markAllRead passes an empty optional to
    // the same call.
    const std::optional<QString> target = id;
    try {
        co_await _appState->api().readMessage(target);
    } catch (const std::exception& error) {
        qDebug().noquote() << "[messages] marking read failed:" << error.what();
        // On failure the local list is left as it was, so the message stays unread.
        co_return;
    }
    if (!self)
        co_return;
    // The list changes only after the service has accepted the change.
    _messages = withRead(std::move(_messages), id);
    emit listsChanged();
    _syncUnread();
}

QCoro::Task<> MessagesLogic::_markAllRead() {
    const QPointer<MessagesLogic> self(this);
    const std::optional<QString> everyMessage;
    bool failed = false;
    try {
        co_await _appState->api().readMessage(everyMessage);
    } catch (const std::exception& error) {
        qDebug().noquote() << "[messages] marking all read failed:" << error.what();
        failed = true;
    }
    if (!self)
        co_return;
    // A failure leaves every message as it was and reports the key through toast.
    if (failed) {
        emit toast(QStringLiteral("messages.loadFailed"));
        co_return;
    }
    _messages = allRead(std::move(_messages));
    emit listsChanged();
    _syncUnread();
}

// After marking read, the application state gets the local count of unread listed messages, not a
// figure from the service.
void MessagesLogic::_syncUnread() {
    if (_appState)
        _appState->setUnread(inboxCount());
}

}  // namespace kenvor
