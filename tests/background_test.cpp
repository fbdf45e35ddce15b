// The background of a sinogram: air at both edges whose offset, view by view, is measured
// and removed, and samples that leave no air at the edges, on analytic sinograms of a disc.
#include <gtest/gtest.h>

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

TEST(Background, AirAtBothEdgesIsMeasuredAndItsOffsetRemoved)
{
    struct Case {
        const char* name;
        double radius;
        double off;
        double (*offset)(int32_t);
        bool checked;
        bool removed;
    };
    const Case cases[] = {
        {"clean, inside", 80, 20, none, true, false},
        {"a percent below the least offset removed", 80, 20, slight, true, false},
        {"one flat brighter than the beam", 80, 20, vial, true, true},
        {"a source decaying by half", 80, 20, decaying, true, true},
        {"wider than the field", 150, 20, none, false, false},
        {"wider than the field, decaying", 150, 20, decaying, false, false},
        {"wider than the field, on the axis", 150, 0, none, false, false},
        {"wider than the field, on the axis, decaying", 150, 0, decaying, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscSinogram s(c.radius, c.off, c.offset);
        const Background b = MeasureBackground(s.table.data(), kViews, kWidth);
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
        EXPECT_NEAR(b.lowest, std::min(c.offset(0), c.offset(kViews - 1)), 0.003);
        EXPECT_NEAR(b.highest, std::max(c.offset(0), c.offset(kViews - 1)), 0.003);
    }
}

}  // namespace
