// Counting wrappers around glibc's allocator, for the benchmarks' heap figures.
// SPDX-License-Identifier: MIT
#include "heapCount.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEN_BENCH_SANITIZED 1
// The sanitizer runtimes' allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_current_allocated_bytes();
}
#endif

extern "C" {
// These entry points reach glibc's allocator directly; a wrapper that called plain malloc would
// call itself without end.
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

// Constant-initialized, so the counters are already valid when malloc runs before any constructor.
std::atomic<uint64_t> allocations{0};
// Signed because a free can be counted whose allocation was not, which may take the total below
// zero.
std::atomic<int64_t> liveBlocks{0};

// Passes the pointer through, so a wrapper can return the result directly; a null result, a failed
// allocation, changes neither counter.
void* counted(void* p)
{
    if (p != nullptr) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

} // namespace

#ifdef QEN_BENCH_SANITIZED
// A sanitizer build owns malloc: replacing it would hand the sanitizer's
// blocks to glibc's free. Its allocator hooks see the same events.
namespace
{

void onMalloc(const volatile void* p, size_t)
{
    counted(const_cast<void*>(p));
}

void onFree(const volatile void* p)
{
    if (p != nullptr)
        liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

// Initialized for its side effect. Blocks allocated before this runs are missed, though their
// later frees are still subtracted.
[[maybe_unused]] const int hooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);

} // namespace
#else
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

// A null p acts as malloc and adds a live block. Otherwise a successful resize adds one allocation
// but leaves liveBlocks alone, since one block takes the place of another. On failure the old
// block stays valid and neither counter moves.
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
    // A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, 24 & 23 is
    // 16 and gives EINVAL. On failure *out is left untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = counted(__libc_memalign(alignment, size));
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
#endif

namespace qenbench
{

HeapCounts heapCounts()
{
    // Two separate relaxed loads, so while other threads allocate the pair may not describe a
    // single moment.
    return {allocations.load(std::memory_order_relaxed),
            liveBlocks.load(std::memory_order_relaxed)};
}

size_t heapBytesInUse()
{
#ifdef QEN_BENCH_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

} // namespace qenbench
