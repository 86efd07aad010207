#include "app/main/start_heap.h"

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#if defined(Q_OS_LINUX) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kenvor {

namespace {

// glibc's own values of the two settings (its manual page of mallopt).
constexpr int kUsualLargestFromHeap = 128 * 1024;
constexpr int kUsualGrowth = 128 * 1024;

#if defined(Q_OS_LINUX) && defined(__GLIBC__)
constexpr std::uintptr_t kHugePage = 2 << 20;

// The threads a start creates (the toolkit's event reader, the QML type
// loader, the network and credential workers) each take a malloc arena of
// their own at their first allocation: a heap of its own whose pages fault
// in one by one, the QML loader's about a thousand of them, while the window
// waits for its types. The arenas made here are advised for huge pages and
// wait on glibc's list of free arenas, from which the next threads that need
// one take them.
void prepareThreadArenas() {
    // More than a start creates threads before its QML loader.
    constexpr int kArenas = 6;
    // glibc's size of a thread arena's heap on 64-bit systems; each is
    // aligned to it, so the heap of any block is found from its address.
    constexpr std::uintptr_t kArenaHeap = 64 << 20;
    // MADV_COLLAPSE of Linux 6.1, which glibc 2.36's headers lack.
    constexpr int kCollapse = 25;
    // All alive at once, so that each makes an arena instead of taking the
    // one another left.
    std::latch allMade(kArenas);
    std::vector<std::thread> makers;
    makers.reserve(kArenas);
    for (int i = 0; i < kArenas; ++i) {
        makers.emplace_back([&allMade] {
            void* volatile block = std::malloc(1);
            void* heap = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(block) &
                                                 ~(kArenaHeap - 1));
            madvise(heap, kArenaHeap, MADV_HUGEPAGE);
            // The arena's own header already lies in the first 2 MiB, which
            // would stay in small pages; where the kernel can, that range
            // becomes one huge page now.
            madvise(heap, kHugePage, kCollapse);
            std::free(block);
            allMade.arrive_and_wait();
        });
    }
    for (std::thread& maker : makers)
        maker.join();
}
#endif

}  // namespace

void prepareStartHeap() {
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    // Blocks below this size come from the heap; a window-sized image is
    // about 3.3 MiB.
    constexpr int kLargestFromHeap = 32 << 20;
    // What the heap grows by beyond a request: about what a start allocates.
    constexpr std::size_t kGrowth = 64 << 20;
    if (!mallopt(M_MMAP_THRESHOLD, kLargestFromHeap) || !mallopt(M_TOP_PAD, kGrowth))
        return;
    // A block larger than the heap's free top makes it grow now, by the
    // request and the growth above; freeing it leaves that memory on top.
    // (Through a volatile pointer: the pair must not be optimised away.)
    constexpr std::size_t kRequest = 1 << 20;
    void* volatile block = std::malloc(kRequest);
    std::free(block);
    const auto top = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t begin = (top - kGrowth + kHugePage - 1) & ~(kHugePage - 1);
    if (top > begin)
        madvise(reinterpret_cast<void*>(begin), top - begin, MADV_HUGEPAGE);
    // With the growth above, each new arena's heap is made whole at once.
    prepareThreadArenas();
#endif
}

void settleStartHeap() {
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kUsualLargestFromHeap);
    mallopt(M_TOP_PAD, kUsualGrowth);
    malloc_trim(0);
#endif
}

}  // namespace kenvor
