#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kenvor {

// Pushes what was written to `file` through to the disk; false on failure.
bool flushToDisk(QFile& file);

// Replaces the file at `path` in one step with one that holds `bytes`: a new
// file beside it, readable and writable by the owner only from the moment it
// exists, flushed to disk and then renamed over the old one. A reader sees
// the old file or the new one, never a part, and a failure leaves the old one
// as it was. Throws std::runtime_error naming the file and the cause.
void replaceOwnerOnlyFile(const QString& path, const QByteArray& bytes);

}  // namespace kenvor
