/*
 * Looks for a renderD* entry; QDir::System is needed because device nodes are not regular files.
 */
#include "app/platform/render_node.h"

#include <QDir>

namespace kenvor {

bool hasGpuRenderNode(const QString& folder) {
    return !QDir(folder)
                .entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files)
                .isEmpty();
}

}  // namespace kenvor
