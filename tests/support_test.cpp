#include <gtest/gtest.h>

#include "process.h"

// The runner itself: output, error and status come back separately and the input arrives.
TEST(RunProgram, CapturesStreamsAndStatus)
{
    const RunResult r = RunProgram({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, {}, "hello");
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.status, 3);
}
