#pragma once

// Owners and checked sizes for the few large blocks each program takes with std::malloc.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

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
