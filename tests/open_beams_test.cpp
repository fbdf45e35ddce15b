// The open beams' own noise: measured by the scatter of their runs of columns, apart from a
// change of the beam, with each view's interpolation weights; and every reader giving the
// same open beams for the same scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "open_beams.h"
#include "open_scan.h"
#include "process.h"

namespace {

// Open beams for a band of `rows` rows and 8 runs of columns: a shared shape, each beam's
// own level (a fading source) and noise of `noise` per run, and with `change` a pattern
// of rows every run of beam k shares, k times over (a beam that changes); the views are
// interpolated between them, three beams over `views` views.
OpenBeamRows Beams(int32_t views, int32_t rows, double noise, double change)
{
    OpenBeamRows b;
    b.runs = 8;
    std::mt19937_64 gen(11);
    std::normal_distribution<double> normal(0, noise);
    for (int k = 0; k < 3; ++k) {
        std::vector<double>& beam = b.beams.emplace_back();
        for (int32_t r = 0; r < rows; ++r)
            for (int u = 0; u < b.runs; ++u)
                beam.push_back(9.9 - 0.01 * r * r / rows - 0.05 * k + change * k * std::sin(r * 1.7) + normal(gen));
    }
    for (int32_t v = 0; v < views; ++v) {
        const double at = 2.0 * v / (views - 1);  // beams at views 0, the middle and the last
        b.earlier.push_back(std::min(1, static_cast<int32_t>(at)));
        b.weight.push_back(at - b.earlier.back());
    }
    return b;
}

TEST(OpenBeams, TheirNoiseIsMeasuredByTheirRunsOfColumns)
{
    constexpr int32_t kViews = 40, kRows = 400;
    // Runs with noise 0.008 make a row's mean of one beam uncertain by 0.008 / sqrt(8).
    const double want = 0.008 / std::sqrt(8.0);
    const auto meanSd = [](const BeamNoise& n) {
        double sum = 0;
        for (const double sd : n.sd) sum += sd * sd / static_cast<double>(n.sd.size());
        return std::sqrt(sum);
    };
    const OpenBeamRows noisy = Beams(kViews, kRows, 0.008, 0);
    const BeamNoise n = OpenBeamNoise(noisy, kViews, kRows);
    ASSERT_EQ(n.sd.size(), static_cast<size_t>(kRows));
    EXPECT_NEAR(meanSd(n), want, 0.05 * want);
    // A change of the beam that every run of columns shows is no noise: the interpolation
    // corrects it, and it leaves the measure alone.
    EXPECT_NEAR(meanSd(OpenBeamNoise(Beams(kViews, kRows, 0.008, 0.05), kViews, kRows)), want, 0.05 * want);
    // Each view's weights are the interpolation's.
    ASSERT_EQ(n.weights.size(), static_cast<size_t>(kViews));
    EXPECT_EQ(n.weights[0], (std::vector<double>{1, 0, 0}));
    EXPECT_EQ(n.weights[kViews - 1], (std::vector<double>{0, 0, 1}));
    EXPECT_NEAR(n.weights[10][0] + n.weights[10][1], 1, 1e-12);
    // Nothing shows the noise of one open beam, and beams that do not fit the image are none.
    OpenBeamRows one = noisy;
    one.beams.resize(1);
    EXPECT_TRUE(OpenBeamNoise(one, kViews, kRows).sd.empty());
    EXPECT_TRUE(OpenBeamNoise(noisy, kViews - 1, kRows).sd.empty());
    EXPECT_TRUE(OpenBeamNoise(noisy, kViews, kRows + 1).sd.empty());
    EXPECT_TRUE(OpenBeamNoise(OpenBeamRows{}, kViews, kRows).sd.empty());

    // On a detector of 64 columns a run holds 8: a block of 16 columns averages twice as
    // many, with half the variance of a run's mean.
    EXPECT_NEAR(OpenBeamBlockNoise(noisy, kRows, 64, 16), 0.008 / std::sqrt(2.0), 0.05 * 0.008);
    EXPECT_EQ(OpenBeamBlockNoise(one, kRows, 64, 16), 0);
}

// The same scan as a HiPic series, a TIFF stack and an NXtomo file: every reader gives the
// same open beams and the same pairs for every view.
TEST(OpenBeams, EveryReaderGivesTheSame)
{
    TempDir root;
    std::vector<OpenBeamRows> found;
    for (const char* format : {"hipic", "tiff", "nxtomo"}) {
        const std::string dir = root / format;
        const RunResult gen = RunProgram({SCANGEN_PATH, "--out", dir, "--width", "96", "--height", "24", "--views", "90",
                                          "--seed", "3", "--format", format});
        ASSERT_EQ(gen.status, 0) << gen.err;
        const std::unique_ptr<Scan> scan = OpenScan(dir, ScanOptions{});
        found.push_back(scan->OpenBeams(2, 5));
        scan->Close();
    }
    ASSERT_EQ(found[0].beams.size(), 5u);
    EXPECT_EQ(found[0].runs, 8);
    for (size_t f = 1; f < found.size(); ++f) {
        EXPECT_EQ(found[f].runs, found[0].runs) << f;
        EXPECT_EQ(found[f].earlier, found[0].earlier) << f;
        ASSERT_EQ(found[f].weight.size(), found[0].weight.size()) << f;
        for (size_t v = 0; v < found[0].weight.size(); ++v) EXPECT_NEAR(found[f].weight[v], found[0].weight[v], 1e-12) << f;
        ASSERT_EQ(found[f].beams.size(), found[0].beams.size()) << f;
        for (size_t k = 0; k < found[0].beams.size(); ++k) {
            ASSERT_EQ(found[f].beams[k].size(), 5u * 8u);
            for (size_t j = 0; j < found[0].beams[k].size(); ++j) EXPECT_NEAR(found[f].beams[k][j], found[0].beams[k][j], 1e-12);
        }
    }
}

}  // namespace
