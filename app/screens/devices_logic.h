#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include "app/models/models.h"

// AppContext needs its holders complete.
Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")
Q_MOC_INCLUDE("app/screens/app_context.h")

namespace kenvor {

class AppContext;

// The Material icon of a device's platform: a phone, a television, a
// computer, or the generic icon for other devices.
QString _iconFor(const QString& platform);

// The entries of the device list that count toward the plan's device limit,
// in the order the service sent them.
QList<Device> devicesShown(const QList<Device>& devices);

// Whether the entry is this installation (its device identifier, host name
// and platform as the service is told at sign-in).
bool isThisInstallation(const Device& device);

// A device card's texts in the current language.
struct DeviceCardTexts {
    // The device's name, or its platform label when it has none.
    QString name;
    // The platform label, and the last address when there is one.
    QString detail;
    // "devices.activeAt" with the last-seen time; empty when never seen.
    QString activeAt;
};
DeviceCardTexts deviceCardTexts(const Device& device);

// The device list: the service's devices that count toward the limit, and
// taking one offline. It lives as long as its page, so an answer that
// arrives after the page has gone shows nothing.
class DevicesLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application (App).
    Q_PROPERTY(kenvor::AppContext* app READ app WRITE setApp NOTIFY changed)
    Q_PROPERTY(kenvor::DevicesLogic::Body body READ body NOTIFY changed)
    // Why the list could not be loaded (Body::Failed).
    Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
    // The cards: {id, name, detail, activeAt, icon, own}.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    // A device is being taken offline: every kick button is disabled.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // "devices.headerDesc", with the plan's device limit when the plan is known.
    Q_PROPERTY(QString headerDescription READ headerDescription NOTIFY changed)

public:
    // What the page's body shows.
    enum class Body { Waiting, Failed, Empty, List };
    Q_ENUM(Body)

    explicit DevicesLogic(QObject* parent = nullptr);

    AppContext* app() const;
    void setApp(AppContext* app);

    Body body() const { return _body; }
    QString loadError() const { return _loadError; }
    QVariantList devices() const;
    bool busy() const { return _busy; }
    QString headerDescription() const;

    // Asks the service for the list again; an answer to an earlier request
    // is dropped.
    Q_INVOKABLE void reload();
    QCoro::Task<> load();
    // Takes the device with the record identifier `id` offline (the view has
    // confirmed it), unless one is being taken offline already; the list
    // reloads after success. A failure shows on `messenger` (a KMessenger),
    // which the view hands over because it outlives the page.
    Q_INVOKABLE void kick(const QString& id, QObject* messenger);
    QCoro::Task<> takeOffline(QString id, QPointer<QObject> messenger);

signals:
    void changed();

private:
    QPointer<AppContext> _app;
    Body _body = Body::Waiting;
    QString _loadError;
    QList<Device> _devices;
    bool _busy = false;
    // Which request the body waits for.
    int _request = 0;
};

}  // namespace kenvor
