#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "memory.h"

// PageArray: null for counts that cannot be a block, otherwise a block that starts on the
// boundary its size calls for, holds zeros throughout and takes writes to its last element.
TEST(PageArray, ZeroedAlignedBlocksAndRefusedCounts)
{
    struct Case {
        int64_t count;      // floats asked for
        bool block;         // whether a block comes back
        uintptr_t align;    // the boundary it starts on
    };
    const int64_t hugeFloats = static_cast<int64_t>(kHugePage / sizeof(float));
    const Case cases[] = {
        {-1, false, 0},
        {std::numeric_limits<int64_t>::max(), false, 0},
        {std::numeric_limits<int64_t>::max() / 4, false, 0},
        {0, true, 4096},
        {1, true, 4096},
        {hugeFloats - 1, true, 4096},
        {hugeFloats, true, kHugePage},
        {3 * hugeFloats + 7, true, kHugePage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        PagePtr<float> p = PageArray<float>(c.count);
        ASSERT_EQ(p != nullptr, c.block);
        if (!p) continue;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % c.align, 0u);
        int64_t nonzero = 0;
        for (int64_t i = 0; i < c.count; ++i) nonzero += p[i] != 0.0f;
        EXPECT_EQ(nonzero, 0);
        if (c.count > 0) {
            p[c.count - 1] = 1.5f;
            EXPECT_EQ(p[c.count - 1], 1.5f);
        }
    }
}

// Blocks freed and taken again come back zero, whatever the previous owner left in them.
TEST(PageArray, FreshBlocksAreZeroAfterReuse)
{
    const int64_t count = static_cast<int64_t>(kHugePage / sizeof(int32_t)) + 123;
    for (int round = 0; round < 3; ++round) {
        PagePtr<int32_t> p = PageArray<int32_t>(count);
        ASSERT_NE(p, nullptr);
        int64_t nonzero = 0;
        for (int64_t i = 0; i < count; ++i) {
            nonzero += p[i] != 0;
            p[i] = -1;
        }
        EXPECT_EQ(nonzero, 0) << "round " << round;
    }
}
