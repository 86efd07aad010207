/*
 * Lists the files and capabilities the tunnel needs and checks each one. A component either
 * carries its own probe or is looked for at its path beside the executable. verifyComponents()
 * collects the absent names in order and logs them.
 */
#include "app/screens/component_check.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include "app/platform/full_capture.h"

namespace kenvor {

QString executableFolder() {
    return QCoreApplication::applicationDirPath();
}

QList<RequiredComponent> requiredComponents(const QString& folder) {
    const auto beside = [&folder](const QString& name) {
        return RequiredComponent{name, QDir::toNativeSeparators(QDir(folder).filePath(name))};
    };
#ifdef Q_OS_WIN
    return {beside(QStringLiteral("core.dll")), beside(QStringLiteral("wintun.dll"))};
#else
    RequiredComponent capture = beside(QStringLiteral("kenvor-proxy"));
    capture.name = QStringLiteral("/dev/net/tun + cap_net_admin");
    // The probe captures the path by value, so it stays usable after this function returns;
    // hasComponent() then calls it instead of testing the file.
    capture.present = [program = capture.path] {
        return probeCaptureSupport(program).fullCapture();
    };
    return {beside(QStringLiteral("libcore.so")), capture};
#endif
}

bool hasComponent(const RequiredComponent& component) {
    if (component.present)
        return component.present();
    // QFileInfo reports no errors: whatever it cannot see is absent.
    return !component.path.isEmpty() && QFileInfo::exists(component.path);
}

ComponentReport verifyComponents(const QList<RequiredComponent>& components) {
    ComponentReport report;
    for (const RequiredComponent& component : components) {
        const bool present = hasComponent(component);
        if (!present)
            report.missing << component.name;
        // Overwritten on each pass, so it ends as the last component's result, which by
        // requiredComponents()' order is the driver.
        report.driverPresent = present;
    }
    if (!report.allPresent())
        qDebug().noquote() << "[verify] missing: " + report.missing.join(QStringLiteral(", "));
    return report;
}

}  // namespace kenvor
