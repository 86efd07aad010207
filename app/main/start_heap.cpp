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

// A start's threads each take a malloc arena of their own at their first
// allocation: a heap whose pages fault in one by one. Each block here covers
// the first 2 MiB of an arena made for the threads to come until the start
// settles: those hold the arena's header, written before the advice for huge
// pages, so they would stay in small pages; what the thread allocates lies
// beyond them. The blocks themselves are never touched and cost no memory.
constexpr int kNextThreadArenas = 3;
void* nextThreadArenaPads[kNextThreadArenas] = {};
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
#endif
}

void prepareNextThreadArenas() {
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    // Once per start.
    if (nextThreadArenaPads[0])
        return;
    // glibc's size of a thread arena's heap on 64-bit systems; each is
    // aligned to it, so the heap of any block is found from its address.
    constexpr std::uintptr_t kArenaHeap = 64 << 20;
    // All alive at once, so that each makes an arena instead of taking the
    // one another left.
    std::latch allMade(kNextThreadArenas);
    std::vector<std::thread> makers;
    makers.reserve(kNextThreadArenas);
    for (void*& pad : nextThreadArenaPads) {
        makers.emplace_back([&allMade, &pad] {
            // The thread's first allocation makes its arena.
            void* volatile probe = std::malloc(1);
            const auto address = reinterpret_cast<std::uintptr_t>(probe);
            // Unless glibc had no arena to give and took the main heap.
            if (address >= reinterpret_cast<std::uintptr_t>(sbrk(0))) {
                madvise(reinterpret_cast<void*>(address & ~(kArenaHeap - 1)), kArenaHeap,
                        MADV_HUGEPAGE);
                // Made after the advice, so the first write beyond it (the
                // header of the heap's free rest) takes a huge page already.
                pad = std::malloc(kHugePage);
            }
            std::free(probe);
            allMade.arrive_and_wait();
        });
    }
    for (std::thread& maker : makers)
        maker.join();
#endif
}

void settleStartHeap() {
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kUsualLargestFromHeap);
    mallopt(M_TOP_PAD, kUsualGrowth);
    for (void*& pad : nextThreadArenaPads) {
        std::free(pad);
        pad = nullptr;
    }
    malloc_trim(0);
#endif
}

}  // namespace kenvor
