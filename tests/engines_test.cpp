// corvane-find's engines: each copy gives corvane's own engine's slices bit for bit, and
// engines at work at the same time, on sinograms of other shapes, leave each other's alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "engines.h"
#include "search.h"

namespace {

// A sinogram of a few blobs with a little noise, different for every seed.
struct Sinogram {
    int width, views;
    std::vector<float> block;
    // Each entry points into block, so the two belong together. Moving a Sinogram, as a growing
    // vector does, keeps the pointers valid because block's buffer moves along; a copy's rows
    // would still point into the source's block.
    std::vector<float*> rows;
    Sinogram(int w, int m, double rc, unsigned seed) : width(w), views(m), block(static_cast<size_t>(w) * m), rows(m)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> where(-0.3 * w, 0.3 * w), size(1.0, 4.0);
        std::normal_distribution<double> noise(0.0, 0.01);
        double bx[4], by[4], bs[4];
        // The comma operators fix the order of the draws, x, y, then size for each blob, so a seed
        // gives the same blobs on every run of a build.
        for (int k = 0; k < 4; ++k) bx[k] = where(gen), by[k] = where(gen), bs[k] = size(gen);
        for (int v = 0; v < m; ++v) {
            rows[static_cast<size_t>(v)] = block.data() + static_cast<size_t>(v) * w;
            // The views cover half a turn without its end: 60 views step by 3 degrees and stop at
            // 177.
            const double t = v * std::numbers::pi / m;
            for (int u = 0; u < w; ++u) {
                double p = 0;
                for (int k = 0; k < 4; ++k) {
                    // Distance of column u from the blob's projection, with the axis at column rc.
                    // In view 0 a blob with bx 10 and rc 47.3 peaks at column 57.3.
                    const double e = (u - rc) - (bx[k] * std::cos(t) - by[k] * std::sin(t));
                    p += bs[k] * std::exp(-e * e / (bs[k] * bs[k]));
                }
                rows[static_cast<size_t>(v)][u] = static_cast<float>(p + noise(gen));
            }
        }
    }
};

// The slices of the given centres on engine k, one after another, as float bits.
std::vector<std::vector<float>> Slices(int k, const Sinogram& s, const std::vector<double>& centres)
{
    const Engine& e = EngineNumber(k);
    float** P = e.init(s.width, s.views);
    EXPECT_NE(P, nullptr);
    for (int v = 0; v < s.views; ++v) std::memcpy(P[v], s.rows[static_cast<size_t>(v)], sizeof(float) * s.width);
    std::vector<std::vector<float>> out;
    for (const double c : centres) {
        // The engine takes the centre negated: column 46.5 goes in as -46.5.
        float** F = e.reconstruct(1.0, -c, 0.0);
        // Each slice is copied out row by row before the next reconstruct call, so the result does
        // not depend on the engine's rows after release.
        std::vector<float>& slice = out.emplace_back(static_cast<size_t>(s.width) * s.width);
        for (int y = 0; y < s.width; ++y) std::memcpy(slice.data() + static_cast<size_t>(y) * s.width, F[y], sizeof(float) * s.width);
    }
    e.release();
    return out;
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while NaNs with the same bits match.
bool SameBits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].size() != b[k].size() || std::memcmp(a[k].data(), b[k].data(), sizeof(float) * a[k].size()) != 0)
            return false;
    return true;
}

TEST(Engines, EveryCopyGivesTheEnginesOwnSlices)
{
    const Sinogram s(96, 60, 47.3, 1);
    const std::vector<double> centres = {46.5, 47.25, 48.0};
    // Engine 0 is the reference, so the loop starts at 1.
    const auto own = Slices(0, s, centres);
    for (int k = 1; k < kEngines; ++k) EXPECT_TRUE(SameBits(Slices(k, s, centres), own)) << "engine " << k;
}

TEST(Engines, AtWorkTogetherOnOtherShapesEachGivesItsOwnSlices)
{
    // Widths and view counts differ, so that a copy sharing any buffer or size with another
    // would read past it or reconstruct the wrong sinogram.
    std::vector<Sinogram> sinograms;
    // The axis is the middle column of each width: k = 1 gives 96 columns, 75 views and an axis at
    // 47.5.
    for (int k = 0; k < kEngines; ++k) sinograms.emplace_back(64 + 32 * k, 45 + 30 * k, 31.5 + 16 * k, 10 + k);
    std::vector<std::vector<double>> centres(kEngines);
    std::vector<std::vector<std::vector<float>>> alone(kEngines), together(kEngines);
    for (int k = 0; k < kEngines; ++k) {
        const double c = (sinograms[static_cast<size_t>(k)].width - 1) * 0.5;
        // Seven centres in quarter columns about the middle, 30.75 to 32.25 for k = 0.
        for (int i = -3; i <= 3; ++i) centres[static_cast<size_t>(k)].push_back(c + 0.25 * i);
        // The references are all made on engine 0, one after another, before any thread starts.
        alone[static_cast<size_t>(k)] = Slices(0, sinograms[static_cast<size_t>(k)], centres[static_cast<size_t>(k)]);
    }
    std::vector<std::thread> threads;
    for (int k = 0; k < kEngines; ++k)
        threads.emplace_back([&, k] {
            const size_t n = static_cast<size_t>(k);
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed; k is captured by value because the loop goes on changing it.
            together[n] = Slices(k, sinograms[n], centres[n]);
        });
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < alone.size(); ++k) EXPECT_TRUE(SameBits(together[k], alone[k])) << "engine " << k;
}

TEST(Engines, ASearchOnACopyMatchesOneOnTheEnginesOwn)
{
    const Sinogram s(128, 90, 63.4, 3);
    SearchSettings settings;
    const LayerResult own = SearchCentre(s.rows.data(), s.views, s.width, 63.0, 63.0, settings);
    // Only the engine changes between the two searches.
    settings.engine = kEngines - 1;
    const LayerResult copy = SearchCentre(s.rows.data(), s.views, s.width, 63.0, 63.0, settings);
    // A differing count must end the test here, since the loop indexes both lists by own's size.
    ASSERT_EQ(copy.final_trials.size(), own.final_trials.size());
    for (size_t k = 0; k < own.final_trials.size(); ++k) {
        EXPECT_EQ(copy.final_trials[k].centre, own.final_trials[k].centre);
        EXPECT_EQ(copy.final_trials[k].score, own.final_trials[k].score);
    }
    EXPECT_EQ(copy.trials_made, own.trials_made);
}

}  // namespace
