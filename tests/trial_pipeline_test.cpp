// corvane's trials made and stored in turn, with a writer slower than the reconstruction:
// every image reaches its storing whole and unchanged while the next one is made, in
// order, the sinogram first. A buffer refilled before the storing before it has ended
// (a race that an end-to-end run shows only when the disk happens to be slow) shows here
// every time, as the slow writer reads each image only after the next one is made.

#include "trial_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kWidth = 48;

// What the slow writer saw: each image's name and whether every sample held the value
// its name gives (the image's number plus one), read after a pause that outlasts a trial.
std::mutex seenLock;
std::vector<std::pair<std::string, bool>> seen;

void SlowStore(const StoreJob* job)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const float expected = static_cast<float>(std::stoi(job->name) + 1);
    bool whole = true;
    for (int32_t y = 0; y < job->height; ++y)
        for (int32_t x = 0; x < job->width; ++x) whole = whole && job->rows[y][x] == expected;
    const std::lock_guard<std::mutex> lock(seenLock);
    seen.emplace_back(job->name, whole);
}

// An image whose every sample is `value`, with its row table.
struct Image {
    std::vector<float> samples;
    std::vector<float*> rows;
    Image(int32_t width, int32_t height, float value) : samples(static_cast<size_t>(width) * height, value)
    {
        for (int32_t y = 0; y < height; ++y) rows.push_back(samples.data() + static_cast<size_t>(y) * width);
    }
};

TEST(TrialPipeline, EveryImageIsStoredWholeWhileTheNextIsMade)
{
    for (const int count : {1, 2, 5}) {
        seen.clear();
        const Image sinogram(kWidth, 7, 0.0f);  // image 0 is "-1" + 1
        Image engine(kWidth, kWidth, 0.0f), buffer(kWidth, kWidth, 0.0f);
        StoreJob first;
        first.width = kWidth;
        first.height = 7;
        first.rows = sinogram.rows.data();
        first.name = "-1";
        int made = 0;
        // The engine's one slice, overwritten by each trial, as the engine does.
        const auto make = [&](int i) {
            EXPECT_EQ(i, made++);
            std::fill(engine.samples.begin(), engine.samples.end(), static_cast<float>(i + 1));
            return engine.rows.data();
        };
        const auto describe = [](int i, StoreJob& job) { job.name = std::to_string(i); };
        MakeAndStoreTrials(first, count, make, describe, buffer.rows.data(), SlowStore);
        EXPECT_EQ(made, count);
        ASSERT_EQ(seen.size(), static_cast<size_t>(count) + 1) << count;
        for (int i = -1; i < count; ++i) {
            EXPECT_EQ(seen[static_cast<size_t>(i + 1)].first, std::to_string(i)) << count;
            EXPECT_TRUE(seen[static_cast<size_t>(i + 1)].second) << "image " << i << " of " << count << " changed while stored";
        }
    }
}

}  // namespace
