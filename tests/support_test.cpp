#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "process.h"

// The runner itself: output, error and status come back separately and the input arrives.
TEST(RunProgram, CapturesStreamsAndStatus)
{
    const RunResult r = RunProgram({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, {}, "hello");
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.status, 3);
}

// A child that outlives its time limit is killed, the result says so, and the test that ran
// it fails instead of hanging.
TEST(RunProgram, KillsChildPastItsTimeLimit)
{
    RunOptions options;
    options.time_limit = 0.3;
    RunResult r;
    EXPECT_NONFATAL_FAILURE(r = RunProgram({"/bin/sleep", "30"}, {}, {}, options), "was killed");
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + 9);
}

// A child that closes its output early and then hangs is bounded too.
TEST(RunProgram, KillsChildThatClosedItsOutputs)
{
    RunOptions options;
    options.time_limit = 0.3;
    RunResult r;
    EXPECT_NONFATAL_FAILURE(r = RunProgram({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, {}, {}, options), "was killed");
    EXPECT_TRUE(r.timed_out);
}

// Standard input and output can be a descriptor of the test's, or closed.
TEST(RunProgram, StreamsFromDescriptorsOrClosed)
{
    TempDir dir;
    const std::string path = dir / "out.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    RunOptions options;
    options.output = fileno(f);
    options.input = kClosed;
    const RunResult r = RunProgram({"/bin/sh", "-c", "echo to-file; cat 2>/dev/null || echo no-input >&2"}, {}, {}, options);
    std::fclose(f);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no-input\n");
    EXPECT_EQ(ReadFileBytes(path), "to-file\n");
}
