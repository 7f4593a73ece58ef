#include "heapCount.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);
}

namespace
{

std::atomic<uint64_t> allocations{0};
std::atomic<int64_t> liveBlocks{0};

void* counted(void* p)
{
    if (p != nullptr) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

} // namespace

extern "C" {

void* malloc(size_t size)
{
    return counted(__libc_malloc(size));
}

void* calloc(size_t n, size_t size)
{
    return counted(__libc_calloc(n, size));
}

void free(void* p)
{
    if (p != nullptr)
        liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}

void* realloc(void* p, size_t size)
{
    if (p == nullptr)
        return counted(__libc_realloc(nullptr, size));
    void* q = __libc_realloc(p, size);
    if (size == 0) {
        // glibc frees the block and returns null.
        liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    } else if (q != nullptr) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return q;
}

void* memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

void* valloc(size_t size)
{
    return counted(__libc_valloc(size));
}

void* pvalloc(size_t size)
{
    return counted(__libc_pvalloc(size));
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = counted(__libc_memalign(alignment, size));
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

namespace qenbench
{

HeapCounts heapCounts()
{
    return {allocations.load(std::memory_order_relaxed),
            liveBlocks.load(std::memory_order_relaxed)};
}

size_t heapBytesInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

} // namespace qenbench
