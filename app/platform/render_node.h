#pragma once

#include <QString>

namespace kenvor {

// Whether `folder` (the kernel's DRM device folder) holds a GPU render node
// ("renderD128", ...). Without one, every OpenGL on Linux is a software
// rasterizer.
bool hasGpuRenderNode(const QString& folder = QStringLiteral("/dev/dri"));

}  // namespace kenvor
