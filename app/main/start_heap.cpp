#include "app/main/start_heap.h"

#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

}  // namespace

void prepareStartHeap() {
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    // Blocks below this size come from the heap; a window-sized image is
    // about 3.3 MiB.
    constexpr int kLargestFromHeap = 32 << 20;
    // What the heap grows by beyond a request: about what a start allocates.
    constexpr std::size_t kGrowth = 64 << 20;
    constexpr std::uintptr_t kHugePage = 2 << 20;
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

void settleStartHeap() {
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kUsualLargestFromHeap);
    mallopt(M_TOP_PAD, kUsualGrowth);
    malloc_trim(0);
#endif
}

}  // namespace kenvor
