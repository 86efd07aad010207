/*
 * Loads the account's devices, turns each into a card map for the view, and lets the user take one
 * offline. load() fetches the list, keeps only the devices that count toward the limit, and sets
 * the body to waiting, failed, empty or list. takeOffline() deletes one device, reports a failure
 * through the messenger object's show method, and reloads on success. Both check that this object
 * still exists after their service call.
 */
#include "app/screens/devices_logic.h"

#include <QVariant>

#include "app/core/api_client.h"
#include "app/core/detached.h"
#include "app/core/format.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/models/service_time.h"
#include "app/screens/app_context.h"
#include "app/services/token_store.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

// Unknown platform strings get the generic devices icon.
QString _iconFor(const QString& platform) {
    if (platform == QLatin1String("ios") || platform == QLatin1String("android"))
        return QStringLiteral("smartphone");
    if (platform == QLatin1String("androidtv"))
        return QStringLiteral("tv");
    if (platform == QLatin1String("windows") || platform == QLatin1String("macos") ||
        platform == QLatin1String("linux"))
        return QStringLiteral("computer");
    return QStringLiteral("devices_other");
}

QList<Device> devicesShown(const QList<Device>& devices) {
    QList<Device> shown;
    for (const Device& device : devices) {
        // Devices that do not count toward the limit are dropped from both the list and the empty
        // check.
        if (device.countsTowardLimit)
            shown.append(device);
    }
    return shown;
}

bool isThisInstallation(const Device& device) {
    const Json self = currentDevice();
    // Compares against this installation's stored id, empty when none is stored, and against the
    // name and platform of the current device description.
    return device.isSelf(deviceId().value_or(QString()),
                         QString::fromStdString(self.value("name", std::string())),
                         QString::fromStdString(self.value("platform", std::string())));
}

DeviceCardTexts deviceCardTexts(const Device& device) {
    DeviceCardTexts texts;
    const QString platform = _platformLabel(device.platform);
    const QString name = device.name.value_or(QString());
    // An empty or missing name falls back to the platform label.
    texts.name = name.isEmpty() ? platform : name;
    const QString lastIp = device.lastIp.value_or(QString());
    // With a last IP the detail reads as the platform label, the spaced dot separator, then the
    // IP; activeAt stays empty without a last-seen time.
    texts.detail = lastIp.isEmpty() ? platform : platform + QStringLiteral("   ·   ") + lastIp;
    if (device.lastSeenAt)
        texts.activeAt =
            trg(QStringLiteral("devices.activeAt"), {{"time", _fmtSeen(*device.lastSeenAt)}});
    return texts;
}

DevicesLogic::DevicesLogic(QObject* parent) : QObject(parent) {}

AppContext* DevicesLogic::app() const {
    return _app;
}

void DevicesLogic::setApp(AppContext* app) {
    if (_app == app)
        return;
    followAccount(this, _app, app, [this] { emit changed(); });
    _app = app;
    emit changed();
}

QVariantList DevicesLogic::devices() const {
    QVariantList cards;
    for (const Device& device : _devices) {
        const DeviceCardTexts texts = deviceCardTexts(device);
        cards.append(QVariantMap{{"id", device.id},
                                 {"name", texts.name},
                                 {"detail", texts.detail},
                                 {"activeAt", texts.activeAt},
                                 {"icon", _iconFor(device.platform)},
                                 {"own", isThisInstallation(device)}});
    }
    return cards;
}

QString DevicesLogic::headerDescription() const {
    QString text = trg(QStringLiteral("devices.headerDesc"));
    // The limit suffix is added only when there is an entitlement.
    if (_app && _app->appState()->entitlement()) {
        text += trg(QStringLiteral("devices.headerLimitSuffix"),
                    {{"limit", _app->appState()->entitlement()->limits.deviceLimit}});
    }
    return text;
}

void DevicesLogic::reload() {
    // Runs on by itself; the body shows how it goes.
    detached(load());
}

QCoro::Task<> DevicesLogic::load() {
    if (!_app)
        co_return;
    const QPointer<DevicesLogic> alive(this);
    // Each load takes a new number, and a reply whose number is no longer the latest is dropped.
    // Example: loads 1 and 2 overlap, and the late reply to load 1 is ignored.
    const int request = ++_request;
    Api& api = _app->appState()->api();
    _body = Body::Waiting;
    emit changed();
    QList<Device> devices;
    QString failure;
    bool loaded = false;
    try {
        devices = co_await api.devices();
        loaded = true;
    } catch (const ApiError& error) {
        failure = error.message();
    } catch (...) {
        failure = trg(QStringLiteral("devices.loadFailed"));
    }
    if (!alive || request != _request)
        co_return;
    _devices = devicesShown(devices);
    _loadError = failure;
    // A failed load leaves the list empty and shows Failed; otherwise the filtered count chooses
    // between Empty and List.
    _body = !loaded ? Body::Failed : _devices.isEmpty() ? Body::Empty : Body::List;
    emit changed();
}

void DevicesLogic::kick(const QString& id, QObject* messenger) {
    detached(takeOffline(id, messenger));
}

QCoro::Task<> DevicesLogic::takeOffline(QString id, QPointer<QObject> messenger) {
    // While one removal runs, further kicks are ignored, not queued.
    if (_busy || !_app)
        co_return;
    const QPointer<DevicesLogic> alive(this);
    Api& api = _app->appState()->api();
    _busy = true;
    emit changed();
    QString failure;
    bool done = false;
    try {
        co_await api.deleteDevice(id);
        done = true;
    } catch (const ApiError& error) {
        failure = error.message();
    } catch (...) {
        failure = trg(QStringLiteral("devices.networkErrorRetry"));
    }
    // The messenger is checked through its own guarded pointer, so the failure is still shown when
    // this object is gone.
    if (!done && messenger)
        QMetaObject::invokeMethod(messenger, "show", Q_ARG(QVariant, failure));
    if (!alive)
        co_return;
    _busy = false;
    emit changed();
    // A successful removal refreshes the list from the service.
    if (done)
        reload();
}

}  // namespace kenvor
