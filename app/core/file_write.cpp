#include "app/core/file_write.h"

#include <QTemporaryFile>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kenvor {

bool flushToDisk(QFile& file) {
    if (!file.flush()) {
        return false;
    }
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

void replaceOwnerOnlyFile(const QString& path, const QByteArray& bytes) {
    const auto failure = [&path](const QString& reason) {
        return std::runtime_error("writing " + path.toStdString() +
                                  " failed: " + reason.toStdString());
    };
    // Created new under an unused name (never an existing file or link),
    // owner-only, in the same folder, so that the rename stays on one file
    // system. Removed again unless it took the old file's place.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open()) {
        throw failure(file.errorString());
    }
    // Asked while open: it gives a file created without a name its name.
    const QString temporary = file.fileName();
    if (file.write(bytes) != bytes.size() || !flushToDisk(file)) {
        throw failure(file.errorString());
    }
    file.close();
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), error);
    if (error) {
        throw failure(QString::fromStdString(error.message()));
    }
    file.setAutoRemove(false);
}

}  // namespace kenvor
