// The background of a sinogram: air at both edges whose offset, view by view, is measured
// and removed, and samples that leave no air at the edges, on analytic sinograms of a disc;
// an offset no larger than the open beams' own noise is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "background.h"

namespace {

constexpr int32_t kWidth = 256;
constexpr int32_t kViews = 180;

// A disc of radius r (columns) and attenuation 0.02 per column, off the axis by `off`
// columns, seen over half a turn from an axis at column 127.5; plus an offset per view and
// Gaussian noise of deviation 0.003.
struct DiscSinogram {
    std::vector<std::vector<float>> rows;
    std::vector<float*> table;

    DiscSinogram(double r, double off, double (*offset)(int32_t view))
    {
        std::mt19937_64 g(7);
        std::normal_distribution<double> noise(0, 0.003);
        rows.assign(kViews, std::vector<float>(kWidth));
        for (int32_t v = 0; v < kViews; ++v) {
            const double centre = 127.5 + off * std::cos(v * std::numbers::pi / kViews);
            for (int32_t u = 0; u < kWidth; ++u) {
                const double d = u - centre;
                const double chord = d * d < r * r ? 2 * std::sqrt(r * r - d * d) : 0;
                rows[v][u] = static_cast<float>(0.02 * chord + offset(v) + noise(g));
            }
            table.push_back(rows[v].data());
        }
    }
};

double none(int32_t) { return 0; }
double vial(int32_t v) { return 0.37 + 0.04 * v / kViews; }
double decaying(int32_t v) { return -0.36 * v / (kViews - 1); }
double slight(int32_t) { return 0.004; }
// The open beams' own noise at low counts in the edge blocks: an offset of a percent or two
// that changes only between the five open beams it is interpolated between.
double beams(int32_t v)
{
    constexpr double at[] = {0.015, -0.012, 0.02, -0.016, 0.011};
    const double x = 4.0 * v / (kViews - 1);
    const int k = std::min(3, static_cast<int>(x));
    return at[k] + (x - k) * (at[k + 1] - at[k]);
}

TEST(Background, AirAtBothEdgesIsMeasuredAndItsOffsetRemoved)
{
    struct Case {
        const char* name;
        double radius;
        double off;
        double (*offset)(int32_t);
        bool checked;
        bool removed;
        double beamNoise = 0;  // what the open beams' noise gives the edge blocks' mean
    };
    const Case cases[] = {
        {"clean, inside", 80, 20, none, true, false},
        {"a percent below the least offset removed", 80, 20, slight, true, false},
        {"one flat brighter than the beam", 80, 20, vial, true, true},
        {"a source decaying by half", 80, 20, decaying, true, true},
        {"a source decaying by half, noisy open beams", 80, 20, decaying, true, true, 0.012},
        {"the open beams' noise, not known", 80, 20, beams, true, true},
        {"the open beams' noise, known", 80, 20, beams, true, false, 0.012},
        {"wider than the field", 150, 20, none, false, false},
        {"wider than the field, decaying", 150, 20, decaying, false, false},
        {"wider than the field, on the axis", 150, 0, none, false, false},
        {"wider than the field, on the axis, decaying", 150, 0, decaying, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscSinogram s(c.radius, c.off, c.offset);
        const Background b = MeasureBackground(s.table.data(), kViews, kWidth, c.beamNoise);
        EXPECT_EQ(b.checked, c.checked);
        EXPECT_EQ(b.removed, c.removed);
        if (!b.removed) continue;
        RemoveBackground(s.table.data(), kViews, kWidth, b);
        // The offsets come back within the noise of a mean over the edge blocks, and the
        // air then reads 0.
        for (int32_t v = 0; v < kViews; ++v) {
            EXPECT_NEAR(b.offset[v], c.offset(v), 0.003);
            EXPECT_NEAR(s.rows[v][2], 0, 0.015);
        }
        double lowest = c.offset(0), highest = c.offset(0);
        for (int32_t v = 1; v < kViews; ++v) lowest = std::min(lowest, c.offset(v)), highest = std::max(highest, c.offset(v));
        EXPECT_NEAR(b.lowest, lowest, 0.003);
        EXPECT_NEAR(b.highest, highest, 0.003);
    }
}

}  // namespace
