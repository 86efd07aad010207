#pragma once

namespace kenvor {

// Readies the memory allocator for the window's start: large blocks (images
// of the size of the window) come from the heap instead of mappings of their
// own, and the heap grows in one large step whose memory the kernel may back
// with huge pages. Every page the start touches for the first time costs a
// page fault, and those faults are much of a start's time (several
// milliseconds per megabyte on virtual machines); huge pages take one fault
// per 2 MiB instead of one per 4 KiB. Does nothing but with glibc on Linux.
void prepareStartHeap();

// Makes a few malloc arenas whose heaps the kernel may back with huge pages,
// for the threads created next: each thread takes an arena at its first
// allocation, and one made now instead of then spares it a page fault per
// 4 KiB it uses. Called right before the QML engine, whose type loader
// thread allocates several megabytes while the window waits for it. Does
// nothing but with glibc on Linux.
void prepareNextThreadArenas();

// Puts the allocator back to its usual settings once the start is over and
// hands the memory the heap no longer uses back to the system.
void settleStartHeap();

}  // namespace kenvor
