// Tests of the storing threads of corvane-find: every image handed over is stored whole,
// byte for byte as the writer stores it alone, whichever thread takes it and whoever owns
// its samples.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "large_block.h"
#include "process.h"
#include "sif_f_fast.h"
#include "store_queue.h"

namespace {

ImageBlock Samples(int32_t width, int32_t height, int seed)
{
    ImageBlock b(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(std::sin(0.1 * static_cast<double>(i) + seed) * seed);
    return b;
}

std::string StoredAlone(const std::string& path, int32_t width, int32_t height, const float* samples)
{
    std::vector<const float*> rows;
    for (int32_t y = 0; y < height; ++y) rows.push_back(samples + static_cast<size_t>(y) * width);
    ReplaceImageFile_Float(path.c_str(), width, height, rows.data(), SIF_F_desc);
    return ReadFileBytes(path);
}

}  // namespace

// Images of several shapes, some the caller's and some handed over to the queue and let go
// of at once, stored twice under one name too: every file is what the writer stores alone.
TEST(StoreQueue, EveryImageIsStoredAsTheWriterStoresItAlone)
{
    TempDir dir;
    struct Image {
        int32_t width, height;
        bool shared;
    };
    const Image images[] = {{64, 64, true}, {1, 1, false}, {300, 7, true}, {33, 200, false}, {64, 64, true},
                            {128, 128, true}, {5, 9, false}, {2048, 3, true}};
    std::vector<ImageBlock> kept;  // the caller's own samples, alive until Finish
    std::vector<std::string> expected;
    {
        StoreQueue queue;
        for (size_t k = 0; k < std::size(images); ++k) {
            const Image& im = images[k];
            ImageBlock samples = Samples(im.width, im.height, static_cast<int>(k) + 1);
            expected.push_back(StoredAlone(dir / ("alone" + std::to_string(k) + ".tif"), im.width, im.height, samples.data()));
            const std::string name = dir / ("queued" + std::to_string(k) + ".tif");
            if (im.shared) {
                auto block = std::make_shared<const ImageBlock>(std::move(samples));
                queue.Store(name, im.width, im.height, block);
                queue.Store(dir / ("again" + std::to_string(k) + ".tif"), im.width, im.height, block);
            } else {
                kept.push_back(std::move(samples));
                queue.Store(name, im.width, im.height, kept.back().data());
            }
        }
        queue.Finish();
        for (size_t k = 0; k < std::size(images); ++k) {
            EXPECT_EQ(ReadFileBytes(dir / ("queued" + std::to_string(k) + ".tif")), expected[k]) << k;
            if (images[k].shared) {
                EXPECT_EQ(ReadFileBytes(dir / ("again" + std::to_string(k) + ".tif")), expected[k]) << k;
            }
        }
        // A queue that is done takes more, and a Finish with nothing waiting returns.
        queue.Finish();
        const ImageBlock last = Samples(10, 10, 99);
        queue.Store(dir / "late.tif", 10, 10, last.data());
        queue.Finish();
        EXPECT_EQ(ReadFileBytes(dir / "late.tif"), StoredAlone(dir / "late_alone.tif", 10, 10, last.data()));
    }
}

// Images that cannot be stored among others that can: the run ends with the fault of the
// first of them handed over, as storing one image after another reports it, whichever
// thread met its fault first. The first fails late, at a file-size limit a megabyte into
// its samples; the ones after it at once, into a directory that is not there.
TEST(StoreQueueDeathTest, TheFirstImageThatCannotBeStoredIsTheOneReported)
{
    TempDir dir;
    const std::string missing = dir / "not there";
    const auto storeSome = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        StoreQueue queue;
        const auto big = std::make_shared<const ImageBlock>(Samples(1024, 1024, 3));
        queue.Store(dir / "fine.tif", 8, 8, big);
        queue.Store(dir / "first.tif", 1024, 1024, big);
        for (int k = 0; k < 12; ++k) queue.Store(missing + "/later" + std::to_string(k) + ".tif", 1, 1, big);
        queue.Finish();
    };
    for (int round = 0; round < 5; ++round)
        EXPECT_EXIT(storeSome(), ::testing::ExitedWithCode(1), ::testing::MatchesRegex(".*/first.tif : file not stored.\n"));
}
