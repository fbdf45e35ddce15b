#include "large_block.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace {

// The large-page size of x86-64 and of most 64-bit Linux systems; a block smaller than one
// gains nothing from the advice.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

void* AllocateLargeBlock(std::size_t bytes)
{
    if (bytes < kLargePage) return std::malloc(bytes == 0 ? 1 : bytes);
    if (bytes > SIZE_MAX - kLargePage) return nullptr;
    const std::size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    void* p = std::aligned_alloc(kLargePage, rounded);
#ifdef MADV_HUGEPAGE
    // Only advice: where the system has no large pages to give, the block works as it is.
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void FreeLargeBlock(void* block) noexcept
{
    std::free(block);
}
