#include "app/main/start_heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace kenvor {
namespace {

// Whether `address` lies in the heap that sbrk grows (mappings of their own
// lie above it).
bool inHeap(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) < reinterpret_cast<std::uintptr_t>(sbrk(0));
}

// Whether a mapping that `which` picks (by its address range and name) is
// advised for huge pages (the flag "hg" of /proc/self/smaps).
template <typename Which>
bool mappingAdvisedForHugePages(Which which) {
    QFile maps(QStringLiteral("/proc/self/smaps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    bool picked = false;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        if (line.startsWith("VmFlags:")) {
            if (picked && line.mid(8).simplified().split(' ').contains("hg"))
                return true;
            picked = false;
            continue;
        }
        // A mapping's first line: "begin-end perms offset device inode [name]".
        const QList<QByteArray> fields = line.simplified().split(' ');
        const qsizetype dash = fields.value(0).indexOf('-');
        if (fields.size() < 5 || dash < 0)
            continue;
        bool beginOk = false;
        bool endOk = false;
        const std::uintptr_t begin = fields[0].left(dash).toULongLong(&beginOk, 16);
        const std::uintptr_t end = fields[0].mid(dash + 1).toULongLong(&endOk, 16);
        if (beginOk && endOk)
            picked = which(begin, end, fields.size() > 5 ? fields[5] : QByteArray());
    }
    return false;
}

bool hugePagesOnRequest() {
    QFile hugePages(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
    return hugePages.open(QIODevice::ReadOnly) && !hugePages.readAll().contains("[never]");
}

TEST(StartHeapTest, AStartTakesLargeBlocksFromAGrownHeapUntilItSettles) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the allocator's settings are glibc's";
#endif
    const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
    prepareStartHeap();
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(sbrk(0)) - before, std::uintptr_t{32} << 20);
    // Where the kernel has huge pages for those who ask, for the heap and
    // for the arena of a thread started after the arenas were made, whose
    // blocks lie beyond the arena's first 2 MiB (where its header lies).
    if (hugePagesOnRequest()) {
        EXPECT_TRUE(
            mappingAdvisedForHugePages([](std::uintptr_t, std::uintptr_t, const QByteArray& name) {
                return name == "[heap]";
            }));
        prepareNextThreadArenas();
        bool threadBlockAdvised = false;
        std::thread([&threadBlockAdvised] {
            void* block = std::malloc(64);
            const auto address = reinterpret_cast<std::uintptr_t>(block);
            constexpr std::uintptr_t kArenaHeap = 64 << 20;
            threadBlockAdvised =
                !inHeap(block) && (address & (kArenaHeap - 1)) >= (std::uintptr_t{2} << 20) &&
                mappingAdvisedForHugePages(
                    [address](std::uintptr_t begin, std::uintptr_t end, const QByteArray&) {
                        return begin <= address && address < end;
                    });
            std::free(block);
        }).join();
        EXPECT_TRUE(threadBlockAdvised);
    }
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
