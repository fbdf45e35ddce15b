// The programs' fault reporter: one fault, one line, whichever threads meet faults at once.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "error.h"

// Eight threads report their faults at the same moment: the run ends with status 1 and
// says exactly one of them, whole, on one line.
TEST(ErrorDeathTest, FaultsOnSeveralThreadsAtOnceSayOneLine)
{
    const auto reportAtOnce = [] {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 8; ++k)
            threads.emplace_back([k, &ready] {
                ready.fetch_add(1);
                while (ready.load() < 8) {
                }
                Error(("fault " + std::to_string(k) + " of the reader").c_str());
            });
        for (std::thread& t : threads) t.join();
    };
    for (int round = 0; round < 5; ++round)
        EXPECT_EXIT(reportAtOnce(), ::testing::ExitedWithCode(1), ::testing::MatchesRegex("fault [0-7] of the reader\n"));
}
