#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

// AppContext needs its holders complete.
Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")
Q_MOC_INCLUDE("app/screens/app_context.h")
Q_MOC_INCLUDE("app/screens/messages_logic.h")
Q_MOC_INCLUDE(<QQuickWindow>)
class QQuickWindow;

namespace kenvor {

class AppContext;
class MessagesLogic;

// What the home screen's sidebar shows of the signed-in user and the start-up
// work of the home screen. The texts follow the application state and the
// language.
class HomeLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application (App).
    Q_PROPERTY(kenvor::AppContext* app READ app WRITE setApp NOTIFY changed)
    // Empty when the row has no badge.
    Q_PROPERTY(QString expiryBadge READ expiryBadge NOTIFY changed)
    Q_PROPERTY(QString unreadBadge READ unreadBadge NOTIFY changed)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString contactLine READ contactLine NOTIFY changed)
    // The messages view's lists, loaded from the first frame on whether or
    // not the view is shown.
    Q_PROPERTY(kenvor::MessagesLogic* messages READ messages CONSTANT)
    // Whether the home screen's first frame is drawn and its start-up work begun.
    Q_PROPERTY(bool started READ started NOTIFY startedChanged)

public:
    explicit HomeLogic(QObject* parent = nullptr);

    AppContext* app() const;
    void setApp(AppContext* app);

    QString expiryBadge() const;
    QString unreadBadge() const;
    QString avatarLetter() const;
    QString displayName() const;
    QString contactLine() const;
    MessagesLogic* messages() const { return _messages; }
    bool started() const { return _started; }

    // Once `window` has drawn its next frame: prepares the node list once,
    // refreshes the unread count and loads the messages view's lists, all in
    // the background and unawaited.
    Q_INVOKABLE void startAfterFirstFrame(QQuickWindow* window);

signals:
    void changed();
    void startedChanged();

private:
    void _startBackgroundWork();

    QPointer<AppContext> _app;
    MessagesLogic* const _messages;
    bool _started = false;
};

}  // namespace kenvor
