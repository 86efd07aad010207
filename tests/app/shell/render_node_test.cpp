/*
 * Checks hasGpuRenderNode on a temporary directory that gains an empty card0 file and then an
 * empty renderD128 file; only the second one changes the answer to true.
 */
#include "app/platform/render_node.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace kenvor {
namespace {

TEST(RenderNodeTest, OnlyARenderNodeCountsAsAGpu) {
    QTemporaryDir drm;
    ASSERT_TRUE(drm.isValid());
    EXPECT_FALSE(hasGpuRenderNode(drm.path()));
    // A display-only card node is not enough to render with.
    QFile card(drm.filePath(QStringLiteral("card0")));
    ASSERT_TRUE(card.open(QIODevice::WriteOnly));
    EXPECT_FALSE(hasGpuRenderNode(drm.path()));
    QFile render(drm.filePath(QStringLiteral("renderD128")));
    ASSERT_TRUE(render.open(QIODevice::WriteOnly));
    EXPECT_TRUE(hasGpuRenderNode(drm.path()));
    // A directory that does not exist reads as having no render node rather than failing.
    EXPECT_FALSE(hasGpuRenderNode(drm.filePath(QStringLiteral("missing"))));
}

}  // namespace
}  // namespace kenvor
