#pragma once

// Owners and checked sizes for the few large blocks each program takes with std::malloc.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

// Blocks come straight from the system where it offers mappings, except under
// AddressSanitizer, which watches the edges of heap blocks only.
#if defined(__SANITIZE_ADDRESS__)
#define PAGE_ARRAY_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGE_ARRAY_ON_HEAP 1
#endif
#endif
#if !defined(PAGE_ARRAY_ON_HEAP) && __has_include(<sys/mman.h>)
#define PAGE_ARRAY_MAPPED 1
#include <sys/mman.h>
#endif

// Frees a block taken with std::malloc or std::calloc.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// a * b, or -1 when either is negative or the product leaves the 64-bit range.
inline int64_t CheckedMul(int64_t a, int64_t b)
{
    int64_t r;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return -1;
    return r;
}

// count elements of T from std::malloc, or null when count is negative, the size cannot be
// addressed or the memory is not there. An empty block still takes one byte, so that null
// always means failure.
template <class T>
MallocPtr<T[]> MallocArray(int64_t count)
{
    if (count < 0 || static_cast<uint64_t>(count) > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T))
        return nullptr;
    const auto bytes = static_cast<size_t>(count) * sizeof(T);
    return MallocPtr<T[]>(static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

// A block of whole pages straight from the system, zero-filled, that the kernel may back with
// 2 MiB pages. The engine's big buffers are first written a few bytes per 4 KiB page at a
// time; on small pages every one of those first writes is a fault, and they added up to a
// fifth of a one-trial run.
inline constexpr size_t kHugePage = size_t{2} << 20;

// Returns a block of the given size to the system; bytes is the whole length mapped.
struct PageDeleter {
    size_t bytes = 0;
    void operator()(void* p) const noexcept
    {
#ifdef PAGE_ARRAY_MAPPED
        munmap(p, bytes);
#else
        std::free(p);
#endif
    }
};
template <class T>
using PagePtr = std::unique_ptr<T[], PageDeleter>;

// Where a block of `asked` bytes starts: on a 2 MiB boundary when it is at least that large
// (so that whole huge pages cover it), else on a page boundary.
inline constexpr size_t PageBlockAlignment(size_t asked)
{
    constexpr size_t kSmallPage = 4096;
    return asked >= kHugePage ? kHugePage : kSmallPage;
}

// The whole length mapped for a block of `asked` bytes: rounded up to its alignment, so at
// most one partial huge page more than asked for.
inline constexpr size_t PageBlockBytes(size_t asked)
{
    const size_t align = PageBlockAlignment(asked);
    return asked == 0 ? align : (asked + align - 1) / align * align;
}

// count zero elements of T, aligned as PageBlockAlignment says; null when count is negative,
// the size cannot be addressed or the memory is not there. Where the system offers
// transparent huge pages on request, they are requested; elsewhere (and under
// AddressSanitizer) the block is ordinary heap memory, cleared, and only the alignment is kept.
template <class T>
PagePtr<T> PageArray(int64_t count)
{
    constexpr uint64_t kMostBytes = std::numeric_limits<std::ptrdiff_t>::max() / 2 - kHugePage;
    if (count < 0 || static_cast<uint64_t>(count) > kMostBytes / sizeof(T)) return PagePtr<T>(nullptr, PageDeleter{});
    const size_t asked = static_cast<size_t>(count) * sizeof(T);
    const size_t align = PageBlockAlignment(asked);
    const size_t bytes = PageBlockBytes(asked);
#ifdef PAGE_ARRAY_MAPPED
    // Mapped one alignment longer, then the unaligned head and the rest of the tail given back.
    void* const mapped = mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return PagePtr<T>(nullptr, PageDeleter{});
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + align - 1) / align * align;
    if (aligned > start) munmap(mapped, aligned - start);
    if (start + align > aligned) munmap(reinterpret_cast<void*>(aligned + bytes), start + align - aligned);
#ifdef MADV_HUGEPAGE
    // Only a request: where huge pages are off or none is free, small ones serve as before.
    if (align == kHugePage) madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
    return PagePtr<T>(reinterpret_cast<T*>(aligned), PageDeleter{bytes});
#else
    void* const block = std::aligned_alloc(align, bytes);
    if (block != nullptr) std::memset(block, 0, bytes);
    return PagePtr<T>(static_cast<T*>(block), PageDeleter{bytes});
#endif
}

// PageArray's blocks for standard containers: images of many megabytes that are written
// whole soon after they are taken, and whose first touches would otherwise be page faults.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > static_cast<size_t>(std::numeric_limits<int64_t>::max())) throw std::bad_array_new_length();
        PagePtr<T> block = PageArray<T>(static_cast<int64_t>(n));
        if (!block) throw std::bad_alloc();
        return block.release();
    }
    void deallocate(T* p, size_t n) noexcept { PageDeleter{PageBlockBytes(n * sizeof(T))}(p); }
    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept
    {
        return true;
    }
};
