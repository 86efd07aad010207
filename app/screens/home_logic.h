#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")

Q_MOC_INCLUDE(<QQuickWindow>)
class QQuickWindow;

namespace kenvor {

class AppState;
class LocaleController;
class TunnelController;

// What the home screen's sidebar shows of the signed-in user and the start-up
// work of the home screen. The texts follow the application state and the
// language.
class HomeLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kenvor::AppState* appState READ appState WRITE setAppState NOTIFY changed)
    Q_PROPERTY(kenvor::TunnelController* tunnel READ tunnel WRITE setTunnel NOTIFY changed)
    Q_PROPERTY(kenvor::LocaleController* locale READ locale WRITE setLocale NOTIFY changed)
    // Empty when the row has no badge.
    Q_PROPERTY(QString expiryBadge READ expiryBadge NOTIFY changed)
    Q_PROPERTY(QString unreadBadge READ unreadBadge NOTIFY changed)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString contactLine READ contactLine NOTIFY changed)

public:
    explicit HomeLogic(QObject* parent = nullptr);

    AppState* appState() const;
    void setAppState(AppState* appState);
    TunnelController* tunnel() const;
    void setTunnel(TunnelController* tunnel);
    LocaleController* locale() const;
    void setLocale(LocaleController* locale);

    QString expiryBadge() const;
    QString unreadBadge() const;
    QString avatarLetter() const;
    QString displayName() const;
    QString contactLine() const;

    // Once `window` has drawn its next frame: prepares the node list once and
    // refreshes the unread count, both in the background and unawaited.
    Q_INVOKABLE void startAfterFirstFrame(QQuickWindow* window);

signals:
    void changed();
    // The start-up work has been started.
    void backgroundWorkStarted();

private:
    void _startBackgroundWork();
    template <typename T>
    void _follow(QPointer<T>& field, T* holder, void (T::*signal)());

    QPointer<AppState> _appState;
    QPointer<TunnelController> _tunnel;
    QPointer<LocaleController> _locale;
};

}  // namespace kenvor
