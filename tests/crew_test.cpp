// A crew runs every task of every step once, whatever the threads and the tasks, and a
// step's results are there to read when run returns.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "crew.h"

// Steps of varied sizes, fewer and more tasks than threads and none, one after another as
// a search takes them: every task's count must be one, and a plain (not atomic) write made
// by a task must be seen by the caller.
TEST(Crew, EveryTaskOfEveryStepRunsOnce)
{
    for (const int threads : {1, 2, 3, 5}) {
        Crew crew(threads);
        EXPECT_EQ(crew.size(), threads);
        for (int step = 0; step < 300; ++step) {
            const int tasks = (step * 7) % 19;  // 0 .. 18
            std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
            std::vector<int> written(static_cast<size_t>(tasks), -1);
            crew.run(tasks, [&](int i) {
                ++runs[static_cast<size_t>(i)];
                written[static_cast<size_t>(i)] = step + i;
            });
            for (int i = 0; i < tasks; ++i) {
                ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << threads << " threads, step " << step << ", task " << i;
                ASSERT_EQ(written[static_cast<size_t>(i)], step + i) << threads << " threads, step " << step;
            }
        }
    }
}

// Steps far apart in time, so that the helpers fall asleep between them: they must wake
// for the next.
TEST(Crew, HelpersAsleepWakeForTheNextStep)
{
    Crew crew(4);
    for (int step = 0; step < 5; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::atomic<int> done{0};
        crew.run(40, [&](int) { ++done; });
        EXPECT_EQ(done.load(), 40);
    }
}
