#include "app/main/start_heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <cstdint>
#include <cstdlib>

namespace kenvor {
namespace {

// Whether `address` lies in the heap that sbrk grows (mappings of their own
// lie above it).
bool inHeap(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) < reinterpret_cast<std::uintptr_t>(sbrk(0));
}

// Whether part of the heap's memory is advised for huge pages (the flag "hg"
// of a mapping of the heap).
bool heapAdvisedForHugePages() {
    QFile maps(QStringLiteral("/proc/self/smaps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    bool heap = false;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        if (line.endsWith("[heap]"))
            heap = true;
        else if (line.startsWith("VmFlags:")) {
            if (heap && line.mid(8).simplified().split(' ').contains("hg"))
                return true;
            heap = false;
        }
    }
    return false;
}

TEST(StartHeapTest, AStartTakesLargeBlocksFromAGrownHeapUntilItSettles) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the allocator's settings are glibc's";
#endif
    const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
    prepareStartHeap();
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(sbrk(0)) - before, std::uintptr_t{32} << 20);
    // Where the kernel has huge pages for those who ask.
    QFile hugePages(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
    if (hugePages.open(QIODevice::ReadOnly) && !hugePages.readAll().contains("[never]"))
        EXPECT_TRUE(heapAdvisedForHugePages());
    // A window-sized image.
    void* image = std::malloc(4 << 20);
    EXPECT_TRUE(inHeap(image));
    std::free(image);

    settleStartHeap();
    image = std::malloc(4 << 20);
    EXPECT_FALSE(inHeap(image));
    std::free(image);
}

}  // namespace
}  // namespace kenvor
