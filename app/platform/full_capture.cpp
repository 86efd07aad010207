/*
 * Probes on Linux whether a virtual network adapter can be created, by checking the tun device,
 * the core program's file capabilities and the effective user. Other systems get a default
 * CaptureSupport with every flag false.
 */
#include "app/platform/full_capture.h"

#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <sys/capability.h>
#include <unistd.h>
#endif

namespace kenvor {

#ifdef Q_OS_LINUX
namespace {

bool holdsNetAdmin(const QString& programPath) {
    const QByteArray path = QFile::encodeName(programPath);
    cap_t capabilities = cap_get_file(path.constData());
    // A missing file, or one without file capabilities, yields no capability set and so false.
    if (!capabilities) {
        return false;
    }
    cap_flag_value_t value = CAP_CLEAR;
    const bool read = cap_get_flag(capabilities, CAP_NET_ADMIN, CAP_PERMITTED, &value) == 0;
    cap_free(capabilities);
    return read && value == CAP_SET;
}

}  // namespace

CaptureSupport probeCaptureSupport(const QString& coreProgramPath) {
    return CaptureSupport{QFileInfo::exists(QStringLiteral("/dev/net/tun")),
                          holdsNetAdmin(coreProgramPath), ::geteuid() == 0};
}
#else
CaptureSupport probeCaptureSupport(const QString&) {
    return {};
}
#endif

}  // namespace kenvor
