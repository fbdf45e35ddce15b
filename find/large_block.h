#pragma once

// Blocks of many megabytes (trial slices, sinograms) that are written whole soon after they
// are taken. Such a block is placed on the system's large pages where it offers them: the
// first write of every small page is a fault, and on a virtual machine the faults of one
// 2048 x 2048 slice cost about as much as a fifth of its reconstruction.

#include <cstddef>
#include <new>
#include <vector>

// A block of at least `bytes` bytes, or null when the memory is not there; release it with
// FreeLargeBlock.
void* AllocateLargeBlock(std::size_t bytes);
void FreeLargeBlock(void* block) noexcept;

// An allocator for standard containers that takes its storage with AllocateLargeBlock.
template <class T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = AllocateLargeBlock(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { FreeLargeBlock(p); }
    template <class U>
    bool operator==(const LargeBlockAllocator<U>&) const noexcept
    {
        return true;
    }
};

// A width x width slice (or any image), row after row.
using ImageBlock = std::vector<float, LargeBlockAllocator<float>>;
