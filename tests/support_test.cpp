#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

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

// A child may be held to a file size, as ulimit -f does, and be sent a signal at a moment the
// test chooses.
TEST(RunProgram, FileSizeLimitAndSignalOnCue)
{
    TempDir dir;
    RunOptions limited;
    limited.file_size_limit = 1000;
    const RunResult big = RunProgram({"/bin/sh", "-c", "head -c 5000 /dev/zero > \"$0\"", dir / "big"}, {}, {}, limited);
    EXPECT_EQ(big.status, 128 + SIGXFSZ);
    EXPECT_EQ(ReadFileBytes(dir / "big").size(), 1000u);

    RunOptions cued;
    cued.signal = SIGTERM;
    cued.signal_when = [&] { return std::filesystem::exists(dir / "ready"); };
    cued.time_limit = 20;
    const RunResult r = RunProgram({"/bin/sh", "-c", "touch \"$0\"; exec sleep 30", dir / "ready"}, {}, {}, cued);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_FALSE(r.timed_out);
}
