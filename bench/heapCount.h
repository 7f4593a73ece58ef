// Heap accounting inside a benchmark binary: the binary that links
// heapCount.cpp replaces malloc and friends with counting wrappers around
// glibc's own allocator, so Qt's and the C++ runtime's allocations are seen
// too. Counts are process-wide.
// SPDX-License-Identifier: MIT
#ifndef QEN_BENCH_HEAPCOUNT_H
#define QEN_BENCH_HEAPCOUNT_H

#include <cstddef>
#include <cstdint>

namespace qenbench
{

struct HeapCounts {
    uint64_t allocations; // malloc, calloc, realloc and aligned allocations that succeeded
    int64_t liveBlocks;   // blocks allocated and not yet freed
};

HeapCounts heapCounts();

// Bytes the allocator reports in use (arena chunks in use plus mmapped blocks).
size_t heapBytesInUse();

} // namespace qenbench

#endif
