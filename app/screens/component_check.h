#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace kenvor {

// A file the tunnel needs on this machine, checked by the settings view.
struct RequiredComponent {
    // The name the user and the debug log see.
    QString name;
    // Where it must exist.
    QString path;
    // When set, says whether it is present instead of the path's existence.
    std::function<bool()> present;
};

// What the component check found.
struct ComponentReport {
    // The names of the absent components, in the order they were checked.
    QStringList missing;
    // Whether the tunnel driver (the last component) is present.
    bool driverPresent = false;

    bool allPresent() const { return missing.isEmpty(); }
};

// The folder of the running executable, symbolic links resolved.
QString executableFolder();

// The components the tunnel needs, in order: the core library beside the
// executable, then the tunnel driver: "core.dll" and "wintun.dll" beside the
// executable on Windows; on Linux "libcore.so" beside it and full capture: the
// device /dev/net/tun and cap_net_admin on kenvor-proxy beside it (or root).
QList<RequiredComponent> requiredComponents(const QString& folder = executableFolder());

// Whether the component exists; any error reads as absent.
bool hasComponent(const RequiredComponent& component);

// Checks every component; when some are absent, writes "[verify] missing: "
// and their names to the debug log.
ComponentReport verifyComponents(const QList<RequiredComponent>& components);

}  // namespace kenvor
