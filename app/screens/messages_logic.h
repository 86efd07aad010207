#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include "app/models/models.h"

Q_MOC_INCLUDE("app/state/app_state.h")

namespace kenvor {

class AppState;

// The messages that `read` is false for.
int unreadIn(const QList<UserMessage>& messages);

// `messages` with the one whose id is `id` read; the others as they were.
QList<UserMessage> withRead(QList<UserMessage> messages, const QString& id);

// `messages`, every one read.
QList<UserMessage> allRead(QList<UserMessage> messages);

// What a dialog shows of a message's or announcement's body: "—" for none.
QString dialogBody(const QString& body);

// The messages view's state and actions: the announcements and the inbox as
// they were last loaded (in the order the service sent them), the tab, the
// load's progress and failure, marking read, and the application state's
// unread count kept in step. It belongs to the home screen and lives as long
// as it, so the first load runs after the first frame whether or not the view
// was ever shown, and an answer that arrives after the home screen has gone
// is dropped.
class MessagesLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kenvor::AppState* appState READ appState WRITE setAppState NOTIFY changed)
    // The tab shown; it survives switching to other views and back.
    Q_PROPERTY(kenvor::MessagesLogic::Tab tab READ tab WRITE setTab NOTIFY changed)
    Q_PROPERTY(kenvor::MessagesLogic::Body body READ body NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // The last load's failure; empty when it succeeded.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    // The tabs' counts: every announcement, and the unread messages listed.
    Q_PROPERTY(int announcementCount READ announcementCount NOTIFY changed)
    Q_PROPERTY(int inboxCount READ inboxCount NOTIFY changed)
    // Only on the inbox tab while a listed message is unread.
    Q_PROPERTY(bool canMarkAllRead READ canMarkAllRead NOTIFY changed)
    // [{id, title, dialogBody, pinned, date}] in the order received.
    Q_PROPERTY(QVariantList announcementRows READ announcementRows NOTIFY listsChanged)
    // [{id, title, dialogBody, read, date}] in the order received.
    Q_PROPERTY(QVariantList messageRows READ messageRows NOTIFY listsChanged)

public:
    enum class Tab { Announcements, Inbox };
    Q_ENUM(Tab)
    // What fills the view below the tabs, in the order the states are checked.
    enum class Body { Loading, Failed, Empty, Rows };
    Q_ENUM(Body)

    explicit MessagesLogic(QObject* parent = nullptr);

    AppState* appState() const;
    void setAppState(AppState* appState);
    Tab tab() const { return _tab; }
    void setTab(Tab tab);
    Body body() const;
    bool loading() const { return _loading; }
    QString errorMessage() const { return _errorMessage; }
    int announcementCount() const { return static_cast<int>(_announcements.size()); }
    int inboxCount() const { return unreadIn(_messages); }
    bool canMarkAllRead() const { return _tab == Tab::Inbox && inboxCount() > 0; }
    QVariantList announcementRows() const;
    QVariantList messageRows() const;

    // Takes the lists of a load, and the reply's unread count for the
    // application state (the sidebar's badge), which may differ from the
    // unread messages listed.
    void showLoaded(QList<Announcement> announcements, QList<UserMessage> messages,
                    int replyUnread);

    // Announcements, then messages; started without waiting. Loads are not
    // serialised: the last to finish sets the lists.
    Q_INVOKABLE void load();
    // Once the dialog of message `id` has closed: marks it read at the
    // service unless the list shows it read. A failure leaves it unread,
    // silently.
    Q_INVOKABLE void markRead(const QString& id);
    // Marks every message read at the service; `toast` tells a failure.
    Q_INVOKABLE void markAllRead();

signals:
    // Any state of the view; also after listsChanged.
    void changed();
    // The lists' contents, so that switching tabs or loading keeps the rows.
    void listsChanged();
    void toast(const QString& key);

private:
    QCoro::Task<> _load();
    QCoro::Task<> _markRead(QString id);
    QCoro::Task<> _markAllRead();
    // The local unread number to the application state.
    void _syncUnread();

    QPointer<AppState> _appState;
    Tab _tab = Tab::Announcements;
    bool _loading = true;
    QString _errorMessage;
    QList<Announcement> _announcements;
    QList<UserMessage> _messages;
};

}  // namespace kenvor
