// corvane-find's modules: the drift image's mean attenuation against a plain sum of
// logarithms, the focus measures and the peak fit against hand-worked values, the first
// estimate and the trial search on analytic sinograms of known centre, and the report's
// numbers, command lines and tilt line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drift_image.h"
#include "process.h"
#include "drift_measure.h"
#include "first_estimate.h"
#include "focus.h"
#include "report.h"
#include "search.h"
#include "sinogram_checks.h"

namespace {

// ---- Analytic sinograms -----------------------------------------------------------------

// A Gaussian blob exp(-r^2 / s^2) of the slice at (x, y) pixels from the rotation axis.
struct Blob {
    double x, y, s, amplitude;
};

// Sinogram of the blobs over half a turn (view v at v pi / M) for an axis at column rc:
// each blob projects to amplitude s sqrt(pi) exp(-(d - d_k)^2 / s^2), d = u - rc, plus
// a little noise of standard deviation `noise`, as every measured sinogram has.
struct Sinogram {
    std::vector<float> block;
    std::vector<float*> rows;
    Sinogram(int width, int views, double rc, const std::vector<Blob>& blobs, double noise = 0.01)
        : block(static_cast<size_t>(width) * views), rows(static_cast<size_t>(views))
    {
        std::mt19937 gen(11);
        std::normal_distribution<double> deviate(0.0, noise);
        for (int v = 0; v < views; ++v) {
            float* row = block.data() + static_cast<size_t>(v) * width;
            rows[static_cast<size_t>(v)] = row;
            const double t = v * std::numbers::pi / views;
            for (int u = 0; u < width; ++u) {
                double p = 0;
                for (const Blob& b : blobs) {
                    const double e = (u - rc) - (b.x * std::cos(t) - b.y * std::sin(t));
                    p += b.amplitude * b.s * std::sqrt(std::numbers::pi) * std::exp(-e * e / (b.s * b.s));
                }
                row[u] = static_cast<float>(p + deviate(gen));
            }
        }
    }
};

// A sample of a few sharp features spread over a radius of about `r` pixels.
std::vector<Blob> Features(double r)
{
    return {{0.0, 0.0, 0.45 * r, 0.2},       {0.5 * r, 0.2 * r, 1.2, 1.0}, {-0.4 * r, 0.5 * r, 0.9, 1.5},
            {0.1 * r, -0.7 * r, 1.5, 0.8},   {-0.6 * r, -0.3 * r, 1.0, 1.2}, {0.75 * r, -0.45 * r, 0.8, 2.0}};
}

// ---- Drift image -----------------------------------------------------------------------

TEST(DriftImage, MeanAttenuationMatchesASumOfLogarithms)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> spread(0.02f, 1.5f);
    std::vector<float> mixed(2048);
    for (float& v : mixed) v = spread(gen);
    // Samples that carry no attenuation in the sinogram carry none here either.
    for (size_t k = 0; k < mixed.size(); k += 97) mixed[k] = 0.0f;
    mixed[5] = -3.0f;
    mixed[6] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"one sample", {0.5f}},
        {"all transparent", std::vector<float>(300, 1.0f)},
        {"all dark", std::vector<float>(300, 0.0f)},
        {"tiniest floats", std::vector<float>(500, std::numeric_limits<float>::denorm_min())},
        {"largest floats", std::vector<float>(500, std::numeric_limits<float>::max())},
        {"row of 2048 with zeros and a not-a-number", mixed},
    };
    for (const Case& c : cases) {
        double sum = 0;
        for (const float v : c.values)
            if (v > 0) sum -= std::log(static_cast<double>(v));
        const double expected = sum / static_cast<double>(c.values.size());
        const double got = MeanAttenuation(c.values.data(), static_cast<int32_t>(c.values.size()));
        EXPECT_NEAR(got, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << c.name;
    }
}

TEST(DriftImage, BandIsTheWholeOfAShortSeriesAndAroundTheLayersOfATallOne)
{
    struct Case {
        int32_t height;
        int lowest, highest;
        int32_t first, count;
    };
    const Case cases[] = {
        {32, 16, 16, 0, 32},
        {kWholeHeight, 10, 50, 0, kWholeHeight},
        {2048, 1024, 1024, 1000, 49},
        {2048, 512, 1536, 1000, 49},  // the tilt layers: around the middle one
        {2048, 3, 3, 0, 28},          // clipped at the top
        {2048, 2047, 2047, 2023, 25}, // and at the bottom
        {kWholeHeight + 1, 32, 32, 8, 49},
    };
    for (const Case& c : cases) {
        const RowBand b = DriftBand(c.height, c.lowest, c.highest);
        EXPECT_EQ(b.first, c.first) << c.height << " " << c.lowest;
        EXPECT_EQ(b.count, c.count) << c.height << " " << c.lowest;
    }
}

// ---- Drift measurement -----------------------------------------------------------------

// A drift image worked out independently in double precision: a vertical profile of a
// broad body and a few bumps one to two rows tall, each detector row averaging the profile
// over its height (exactly, through erf), and view v showing height r + Dz v / views at
// row r, so that a feature sinks to lower rows in later views when Dz > 0. `offset` adds
// the same amount to every row of a view, changing from view to view, as a sample wider
// than the field does; `noise` is the standard deviation of noise on each value.
std::vector<float> DriftTestImage(int32_t views, int32_t rows, double Dz, double offset = 0, double noise = 0)
{
    struct Bump {
        double z, s, amplitude;  // amplitude * exp(-(z - z0)^2 / s^2)
    };
    const Bump bumps[] = {{0.5 * rows, 0.12 * rows, 0.6}, {0.38 * rows, 0.7, 0.3}, {0.55 * rows, 0.45, 0.5},
                          {0.7 * rows, 1.1, -0.2}};
    // The mean over height z - 0.5 .. z + 0.5 of a bump.
    const auto rowMean = [](const Bump& b, double z) {
        return b.amplitude * b.s * std::sqrt(std::numbers::pi) / 2 *
               (std::erf((z + 0.5 - b.z) / b.s) - std::erf((z - 0.5 - b.z) / b.s));
    };
    std::mt19937_64 gen(3);
    std::normal_distribution<double> deviate(0.0, noise > 0 ? noise : 1.0);
    std::vector<float> image(static_cast<size_t>(rows) * views);
    for (int32_t v = 0; v < views; ++v) {
        const double shift = offset * std::sin(3.0 * v / views + 0.4);
        for (int32_t r = 0; r < rows; ++r) {
            const double z = r + Dz * v / views;
            double p = shift;
            for (const Bump& b : bumps) p += rowMean(b, z);
            if (noise > 0) p += deviate(gen);
            image[static_cast<size_t>(r) * views + v] = static_cast<float>(p);
        }
    }
    return image;
}

TEST(DriftMeasure, FractionalDriftsOfASyntheticImage)
{
    // Within 0.02 row where only float rounding disturbs the image; within 0.05 with noise
    // of a tenth of a percent of the profile's height and an offset that changes by view.
    struct Case {
        int32_t views, rows;
        double Dz, offset, noise, tolerance;
    };
    const Case cases[] = {
        {180, 32, 1.37, 0, 0, 0.02},     {360, 48, -2.62, 0, 0, 0.02},  {90, 24, 0.4, 0, 0, 0.02},
        {240, 40, -0.75, 0, 0, 0.02},    {300, 32, 0.0, 0, 0, 0.02},    {500, 64, 4.81, 0, 0, 0.02},
        {16, 32, 4.6, 0, 0, 0.02},  // few views: Dz spreads over the views, not the views less one
        {360, 32, -3.55, 0.05, 0, 0.05}, {200, 32, 2.25, 0, 1e-3, 0.05}, {720, 49, -1.15, 0.1, 1e-3, 0.05},
    };
    for (const Case& c : cases) {
        const std::vector<float> image = DriftTestImage(c.views, c.rows, c.Dz, c.offset, c.noise);
        const DriftEstimate e = MeasureDrift(image, c.views, c.rows);
        // Where noise and offsets leave the drift unsure, it still lies within 3 errors.
        const double within = c.noise > 0 && !DriftDetermined(e) ? 3 * e.error : c.tolerance;
        EXPECT_NEAR(e.Dz, c.Dz, within) << c.views << " views, Dz " << c.Dz << ", error " << e.error;
        // From a start a whole row off, either way, the refinement still reaches the drift.
        for (const double off : {-1.0, 1.0})
            EXPECT_NEAR(RefineDrift(image.data(), c.views, c.rows, c.Dz + off), c.Dz, c.tolerance)
                << "start " << c.Dz + off;
    }
}

TEST(DriftMeasure, TooFewRowsKeepTheStart)
{
    const std::vector<float> image = DriftTestImage(50, 2, 0.6);
    EXPECT_EQ(RefineDrift(image.data(), 50, 2, 1.0), 1.0);
}

// An image whose views are each alike in every row (whatever changes from view to view)
// shows nothing that a drift moves: no drift is measured, where the whole-row scan alone
// would give its first shift, a drift of nearly the whole band.
TEST(DriftMeasure, NoVerticalDetailGivesNoDrift)
{
    const int32_t views = 90, rows = 24;
    for (const double offset : {0.0, 0.3, -5.0}) {
        std::vector<float> image(static_cast<size_t>(rows) * views);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t v = 0; v < views; ++v)
                image[static_cast<size_t>(r) * views + v] = static_cast<float>(offset * std::sin(3.0 * v / views + 0.4));
        EXPECT_TRUE(std::isnan(MeasureDrift(image, views, rows).Dz)) << offset;
    }
}

// A drift image of smooth vertical structure, worked out in double precision: a profile
// that changes slowly over the whole band (a broad step and a slow wave, no feature under
// several rows tall), view v showing height r + Dz v / views at row r. `offset` is added
// to every row of a view alike: `kind` 1 as the cut-off part of a sample wider than the
// field changes with the angle, 2 as a source that decays after a single open-beam image
// (growing steadily over the scan). `noise` is the standard deviation of noise on each value.
std::vector<float> SmoothDriftImage(int32_t views, int32_t rows, double Dz, int kind, double offset, double noise,
                                    uint64_t seed)
{
    const auto profile = [rows](double z) {
        return 0.4 + 0.2 * std::tanh((z - 0.45 * rows) / (0.2 * rows)) + 0.05 * std::sin(2 * std::numbers::pi * z / (0.8 * rows));
    };
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> deviate(0.0, 1.0);
    std::vector<float> image(static_cast<size_t>(rows) * views);
    for (int32_t v = 0; v < views; ++v) {
        const double t = static_cast<double>(v) / views;
        const double shift = kind == 1 ? offset * std::sin(4 * std::numbers::pi * t + 0.3) : kind == 2 ? offset * t : 0;
        for (int32_t r = 0; r < rows; ++r)
            image[static_cast<size_t>(r) * views + v] =
                static_cast<float>(profile(r + Dz * t) + shift + noise * deviate(gen));
    }
    return image;
}

// On smooth structure, where the row differences carry little, and with per-view offsets,
// where the raw rows mislead, the drift is found within a tenth of a row, called
// determined, and its stated error covers what it misses by (within 3 sigma). A band of
// 8 to 12 rows still holds a drift of 2.6 rows.
TEST(DriftMeasure, SmoothStructureAndPerViewOffsets)
{
    struct Case {
        int32_t views, rows;
        double Dz;
        int kind;  // of offset, as SmoothDriftImage
        double offset;
    };
    const Case cases[] = {
        {360, 32, 2.3, 0, 0},   {270, 24, -1.7, 0, 0},  {360, 32, 0.6, 0, 0},  {300, 48, 3.0, 0, 0},
        {360, 8, 2.6, 0, 0},    {450, 12, 2.6, 0, 0},   {360, 32, 1.8, 1, 0.02}, {360, 32, -2.2, 1, 0.05},
        {360, 32, 1.9, 2, 0.2}, {270, 16, -1.1, 2, 0.1},
    };
    for (const Case& c : cases)
        for (const uint64_t seed : {1u, 2u, 3u}) {
            const std::vector<float> image = SmoothDriftImage(c.views, c.rows, c.Dz, c.kind, c.offset, 2e-4, seed);
            const DriftEstimate e = MeasureDrift(image, c.views, c.rows);
            const std::string name = std::to_string(c.views) + " views, " + std::to_string(c.rows) + " rows, Dz " +
                                     std::to_string(c.Dz) + ", offset kind " + std::to_string(c.kind) + ", seed " +
                                     std::to_string(seed);
            EXPECT_NEAR(e.Dz, c.Dz, 0.1) << name;
            EXPECT_TRUE(DriftDetermined(e)) << name << ": error " << e.error;
            EXPECT_LE(std::fabs(e.Dz - c.Dz), 3 * e.error + 1e-3) << name << ": error " << e.error;
        }
}

// A refinement whose least misfit lies at the edge of its reach has not measured the
// drift: it says so (NaN) rather than giving the edge, as a reach of half a row about a
// start 1.5 rows off would, on sharp features and on smooth structure. With the reach to
// spare, the same start finds the drift.
TEST(DriftMeasure, TheEdgeOfTheReachIsNoMeasurement)
{
    const std::vector<float> sharp = DriftTestImage(180, 32, 2.6), smooth = SmoothDriftImage(360, 32, 2.3, 0, 0, 0, 1);
    struct Case {
        const std::vector<float>& image;
        int32_t views;
        double Dz;
    };
    for (const Case& c : {Case{sharp, 180, 2.6}, Case{smooth, 360, 2.3}}) {
        const double start = c.Dz + 1.5, atEdge = RefineDrift(c.image.data(), c.views, 32, start, 0.5);
        EXPECT_TRUE(std::isnan(atEdge)) << "Dz " << c.Dz << ": " << atEdge;
        EXPECT_NEAR(RefineDrift(c.image.data(), c.views, 32, start, 2.5), c.Dz, 0.02) << "Dz " << c.Dz;
    }
}

// Noise that is the same in every view, as the open beam's is, stays put on the detector
// while the sample drifts: it leans every block's shift alike, which their scatter does not
// show (the stated error was then three to ten times too small, 4 of these 12 images
// within 3 errors). With it, the stated error covers what the drift misses by within 3
// errors on at least 10 of the 12 (measured: 10; the bootstrap sees most of the lean, not
// all of it), and never misses by more than 5 errors.
TEST(DriftMeasure, ErrorCoversNoiseThatStaysOnTheDetector)
{
    struct Case {
        int32_t views, rows;
        double Dz;
    };
    const Case cases[] = {{360, 24, 2.3}, {270, 12, -1.7}, {450, 32, 3.6}};
    int covered = 0;
    for (const Case& c : cases)
        for (const uint64_t seed : {1u, 2u, 3u, 4u}) {
            std::vector<float> image = SmoothDriftImage(c.views, c.rows, c.Dz, 0, 0, 2e-3, seed);
            std::mt19937_64 gen(seed + 100);
            std::normal_distribution<double> still(0.0, 1e-3);
            for (int32_t r = 0; r < c.rows; ++r) {
                const double n = still(gen);
                for (int32_t v = 0; v < c.views; ++v) image[static_cast<size_t>(r) * c.views + v] += static_cast<float>(n);
            }
            const DriftEstimate e = MeasureDrift(image, c.views, c.rows);
            const double off = std::fabs(e.Dz - c.Dz);
            covered += off <= 3 * e.error + 1e-3;
            EXPECT_LE(off, 5 * e.error + 1e-3) << c.views << " views, " << c.rows << " rows, Dz " << c.Dz << ", seed "
                                                << seed << ": " << e.Dz << " +/- " << e.error;
        }
    EXPECT_GE(covered, 10);
}

// Noise alone, with or without a per-view offset, determines no drift: the estimate comes
// with an error beyond kMostDriftError, whatever value it lands on.
TEST(DriftMeasure, NoiseAloneLeavesTheDriftUndetermined)
{
    const int32_t views = 360, rows = 16;
    for (const int kind : {0, 1, 2})
        for (const uint64_t seed : {1u, 2u, 3u}) {
            std::vector<float> image = SmoothDriftImage(views, rows, 0, kind, 0.05, 1e-3, seed);
            // Take the profile out again, leaving offsets and noise.
            const std::vector<float> flat = SmoothDriftImage(views, rows, 0, 0, 0, 0, seed);
            for (size_t i = 0; i < image.size(); ++i) image[i] -= flat[i];
            const DriftEstimate e = MeasureDrift(image, views, rows);
            EXPECT_FALSE(DriftDetermined(e)) << "kind " << kind << ", seed " << seed << ": " << e.Dz << " +/- " << e.error;
        }
}

// ---- Focus -----------------------------------------------------------------------------

TEST(Focus, EntropyCountsOnlyTheDiskAndItsHistogram)
{
    const int n = 21;
    const double radius = 6;
    // Inside the disk half the pixels are 1, half 3 (by column parity); outside, values
    // that would fill other bins if they were counted.
    std::vector<float> slice(static_cast<size_t>(n) * n, 100.0f);
    const double c = (n - 1) * 0.5;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if ((x - c) * (x - c) + (y - c) * (y - c) <= radius * radius)
                slice[static_cast<size_t>(y) * n + x] = x % 2 ? 1.0f : 3.0f;
    FocusWindow w = MakeFocusWindow(slice.data(), n, radius);
    EXPECT_DOUBLE_EQ(w.lo, 0.5);  // 1 .. 3 widened by a quarter of the span each side
    EXPECT_DOUBLE_EQ(w.hi, 3.5);
    int ones = 0, threes = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if ((x - c) * (x - c) + (y - c) * (y - c) <= radius * radius) ++(x % 2 ? ones : threes);
    const double p = static_cast<double>(ones) / (ones + threes);
    EXPECT_NEAR(FocusEntropy(slice.data(), w), -p * std::log(p) - (1 - p) * std::log(1 - p), 1e-12);

    // One value everywhere inside: no spread at all.
    std::vector<float> flat(static_cast<size_t>(n) * n, 2.0f);
    EXPECT_EQ(FocusEntropy(flat.data(), MakeFocusWindow(flat.data(), n, radius)), 0.0);
    // Values beyond the range fall into the end bins instead of being lost.
    w.lo = 2.5;
    EXPECT_NEAR(FocusEntropy(slice.data(), w), -p * std::log(p) - (1 - p) * std::log(1 - p), 1e-12);
}

TEST(Focus, TotalVariationAgainstAPlainDoubleSum)
{
    const int n = 40;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> value(-1.0f, 2.0f);
    std::vector<float> slice(static_cast<size_t>(n) * n);
    for (float& v : slice) v = value(gen);
    FocusWindow w = MakeFocusWindow(slice.data(), n, 15.3);
    const double c = (n - 1) * 0.5;
    const auto inside = [&](int x, int y) { return (x - c) * (x - c) + (y - c) * (y - c) <= 15.3 * 15.3; };
    double expected = 0;
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            if (!inside(x, y) || !inside(x + 1, y) || !inside(x, y + 1)) continue;
            const double h = slice[static_cast<size_t>(y) * n + x];
            const double gx = slice[static_cast<size_t>(y) * n + x + 1] - h;
            const double gy = slice[static_cast<size_t>(y + 1) * n + x] - h;
            expected += std::sqrt(gx * gx + gy * gy);
        }
    EXPECT_NEAR(FocusTotalVariation(slice.data(), w), expected, 1e-9 * expected);
}

TEST(Focus, BoxAverageMatchesItsPlainReference)
{
    // Every box width in use and around it, on slices smaller than a box too: the running
    // sums against the box summed pixel by pixel, and both against a direct double mean.
    // On the largest slice a value that is not a number spoils the boxes that hold it and
    // no others.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> value(-2.0f, 5.0f);
    for (const int n : {1, 3, 4, 17, 40}) {
        std::vector<float> slice(static_cast<size_t>(n) * n);
        for (float& v : slice) v = value(gen);
        if (n == 40) slice[static_cast<size_t>(21) * n + 7] = std::numeric_limits<float>::quiet_NaN();
        for (const int box : {1, 2, 3, 4, kNoisySmoothing, 9}) {
            const std::vector<float> fast = BoxAverage(slice.data(), n, box);
            const std::vector<float> plain = BoxAveragePlain(slice.data(), n, box);
            ASSERT_EQ(fast.size(), slice.size());
            ASSERT_EQ(plain.size(), slice.size());
            const int back = (box - 1) / 2;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    double sum = 0;
                    int count = 0;
                    for (int v = std::max(0, y - back); v <= std::min(n - 1, y - back + box - 1); ++v)
                        for (int u = std::max(0, x - back); u <= std::min(n - 1, x - back + box - 1); ++u)
                            sum += slice[static_cast<size_t>(v) * n + u], ++count;
                    const size_t i = static_cast<size_t>(y) * n + x;
                    if (std::isnan(sum)) {
                        EXPECT_TRUE(std::isnan(fast[i]) && std::isnan(plain[i])) << "n " << n << " box " << box;
                        continue;
                    }
                    EXPECT_NEAR(fast[i], sum / count, 1e-6) << "n " << n << " box " << box << " at " << x << "," << y;
                    EXPECT_NEAR(plain[i], sum / count, 1e-6) << "n " << n << " box " << box << " at " << x << "," << y;
                }
        }
    }
}

TEST(Focus, ASmoothedWindowSeesEdgesButNotPixelNoise)
{
    // A checkerboard of 1 and 3 is pure pixel noise: over 2 x 2 boxes every pixel inside the
    // disk averages 2, one bin. A step from 0 to 4 across the disk stays two values and the
    // ramp between them.
    const int n = 31;
    const double radius = 10;
    std::vector<float> checker(static_cast<size_t>(n) * n), step(static_cast<size_t>(n) * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            checker[static_cast<size_t>(y) * n + x] = (x + y) % 2 ? 1.0f : 3.0f;
            step[static_cast<size_t>(y) * n + x] = x < n / 2 ? 0.0f : 4.0f;
        }
    const FocusWindow raw = MakeFocusWindow(checker.data(), n, radius);
    EXPECT_NEAR(FocusEntropy(checker.data(), raw), std::log(2.0), 0.01);
    const FocusWindow smooth = MakeFocusWindow(checker.data(), n, radius, 2);
    EXPECT_EQ(smooth.smooth, 2);
    EXPECT_DOUBLE_EQ(smooth.lo, 2 - 0.25);  // a single value 2: a span of 1, widened by a quarter
    EXPECT_DOUBLE_EQ(smooth.hi, 2 + 0.25);
    EXPECT_EQ(FocusEntropy(checker.data(), smooth), 0.0);
    EXPECT_NEAR(FocusTotalVariation(checker.data(), smooth), 0.0, 1e-9);

    const FocusWindow edge = MakeFocusWindow(step.data(), n, radius, kNoisySmoothing);
    EXPECT_DOUBLE_EQ(edge.lo, -1);
    EXPECT_DOUBLE_EQ(edge.hi, 5);
    EXPECT_GT(FocusEntropy(step.data(), edge), std::log(2.0));
    EXPECT_GT(FocusTotalVariation(step.data(), edge), 0.0);
}

TEST(Focus, RingsOfDeadColumnsAreLeftOut)
{
    // The annuli that the rings sweep from centre 60 to 64, a margin wider each side; a
    // column between the two centres passes through radius 0.
    FocusWindow w;
    w.radius = 200;
    LeaveOutRings(w, {10, 50, 62}, 60, 64);
    const std::vector<std::pair<double, double>> expected = {
        {50 - kRingMargin, 54 + kRingMargin}, {10 - kRingMargin, 14 + kRingMargin}, {-kRingMargin, 2 + kRingMargin}};
    EXPECT_EQ(w.left_out, expected);
    LeaveOutRings(w, {}, 60, 64);
    EXPECT_TRUE(w.left_out.empty());
    // Rings over most of the disk (here its radii 0 .. 6 and 7 .. 13 of 15) would leave too
    // little to judge by: none are left out.
    w.radius = 15;
    LeaveOutRings(w, {65, 72}, 60, 64);
    EXPECT_TRUE(w.left_out.empty());
    w.radius = 30;
    LeaveOutRings(w, {65, 72}, 60, 64);
    EXPECT_EQ(w.left_out.size(), 2u);

    // A bright ring at radius 7 about the centre of a slice of two values: left out, both
    // measures score the slice as if it had none; counted, it shows.
    const int n = 41;
    const double c = (n - 1) * 0.5;
    std::vector<float> plain(static_cast<size_t>(n) * n), ringed;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) plain[static_cast<size_t>(y) * n + x] = x < 17 ? 1.0f : 2.0f;
    ringed = plain;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (std::fabs(std::hypot(x - c, y - c) - 7) < 0.5) ringed[static_cast<size_t>(y) * n + x] = 9.0f;
    FocusWindow window = MakeFocusWindow(ringed.data(), n, 18);
    const double entropyCounted = FocusEntropy(ringed.data(), window);
    const double variationCounted = FocusTotalVariation(ringed.data(), window);
    LeaveOutRings(window, {27}, 20, 20);  // radius 7
    EXPECT_DOUBLE_EQ(FocusEntropy(ringed.data(), window), FocusEntropy(plain.data(), window));
    EXPECT_DOUBLE_EQ(FocusTotalVariation(ringed.data(), window), FocusTotalVariation(plain.data(), window));
    EXPECT_GT(entropyCounted, FocusEntropy(ringed.data(), window) + 0.1);
    EXPECT_GT(variationCounted, 2 * FocusTotalVariation(ringed.data(), window));
}

TEST(Focus, RadiusIsOnePixelInsideTheSmallestDisk)
{
    EXPECT_DOUBLE_EQ(FocusRadius(256, 120, 130), 119);
    EXPECT_DOUBLE_EQ(FocusRadius(256, 100, 240), 14);  // 255 - 240, less one
    EXPECT_DOUBLE_EQ(FocusRadius(256, 0.5, 1), 0);
}

TEST(Focus, PeakFitFindsTheVertex)
{
    struct Case {
        const char* name;
        std::vector<double> x, y;
        double reach;
        bool ok;
        double centre;
        int first, count;
    };
    const auto parabola = [](const std::vector<double>& xs, double vertex) {
        std::vector<double> ys;
        for (const double x : xs) ys.push_back(2.5 * (x - vertex) * (x - vertex) + 7);
        return ys;
    };
    const std::vector<double> quarters = {9.0, 9.25, 9.5, 9.75, 10.0, 10.25, 10.5, 10.75, 11.0};
    const std::vector<double> mixed = {8.0, 9.0, 9.25, 9.5, 9.75, 10.0, 10.25, 10.5, 10.75, 11.0, 12.0};
    const std::vector<Case> cases = {
        {"exact parabola, quarter steps", quarters, parabola(quarters, 10.13), 1e300, true, 10.13, 0, 9},
        {"uneven steps", mixed, parabola(mixed, 9.61), 1e300, true, 9.61, 0, 11},
        {"reach keeps the points near the lowest", mixed, parabola(mixed, 9.61), 0.5, true, 9.61, 1, 5},
        {"lowest at an end: vertex beyond the points", quarters, parabola(quarters, 8.7), 1e300, false, 9.0, 0, 9},
        {"three points", {1, 2, 3}, {1, 0, 1.5}, 1e300, true, 2.0 + 0.5 * (1 - 1.5) / (1 - 0 + 1.5 - 0), 0, 3},
        {"not a peak", {1, 2, 3, 4}, {0, 1, 2, 3}, 1e300, false, 1, 0, 4},
        {"two points", {1, 2}, {1, 0}, 1e300, false, 2, 0, 2},
    };
    for (const Case& c : cases) {
        const PeakFit f = FitPeak(c.x, c.y, c.reach);
        EXPECT_EQ(f.ok, c.ok) << c.name;
        EXPECT_NEAR(f.centre, c.centre, 1e-9) << c.name;
        EXPECT_EQ(f.first, c.first) << c.name;
        EXPECT_EQ(f.count, c.count) << c.name;
    }
}

TEST(Focus, PeakFitUncertaintyFollowsTheScatter)
{
    const std::vector<double> x = {9.0, 9.25, 9.5, 9.75, 10.0, 10.25, 10.5, 10.75, 11.0};
    std::vector<double> exact, noisy;
    const double ripple[] = {0.02, -0.03, 0.01, 0.03, -0.02, 0.0, 0.02, -0.01, -0.02};
    for (size_t i = 0; i < x.size(); ++i) {
        exact.push_back(4 * (x[i] - 10.1) * (x[i] - 10.1));
        noisy.push_back(exact.back() + ripple[i]);
    }
    EXPECT_NEAR(FitPeak(x, exact).uncertainty, 0.0, 1e-9);
    const PeakFit f = FitPeak(x, noisy);
    ASSERT_TRUE(f.ok);
    EXPECT_NEAR(f.centre, 10.1, 0.02);
    EXPECT_GT(f.uncertainty, 0.0005);
    EXPECT_LT(f.uncertainty, 0.02);
}

TEST(Focus, CentreUncertaintyIsHalfTheGapToTheOtherMeasure)
{
    // Scores on exact parabolas: each fit has no scatter of its own, so where both measures
    // form a peak the uncertainty is half the distance between their vertices.
    const std::vector<double> x = {65.5, 66.0, 66.5, 67.0, 67.5, 68.0};
    const auto parabola = [&](double vertex, double a, double c) {
        std::vector<double> y;
        for (const double xi : x) y.push_back(a * (xi - vertex) * (xi - vertex) + c);
        return y;
    };
    const PeakFit entropy = FitPeak(x, parabola(66.62, 1.0, 3.0));
    ASSERT_TRUE(entropy.ok);
    ASSERT_NEAR(entropy.uncertainty, 0.0, 1e-9);
    struct Case {
        const char* name;
        PeakFit other;
        double expected;
    };
    std::vector<double> falling;
    for (const double xi : x) falling.push_back(-xi);
    const Case cases[] = {
        {"the other measure 0.09 higher", FitPeak(x, parabola(66.71, 40.0, 900.0)), 0.045},
        {"the other measure 0.6 lower", FitPeak(x, parabola(66.02, 2.0, -5.0)), 0.3},
        {"the other measure the same", FitPeak(x, parabola(66.62, 7.0, 1.0)), 0.0},
        {"the other measure without a peak", FitPeak(x, falling), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(CentreUncertainty(entropy, c.other), c.expected, 1e-9);
    }
    // A fit whose own scatter is larger than half the gap keeps its own standard error.
    std::vector<double> noisy = parabola(66.62, 1.0, 3.0);
    const double ripple[] = {0.03, -0.05, 0.04, 0.05, -0.04, 0.02};
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] += ripple[i];
    const PeakFit rough = FitPeak(x, noisy);
    ASSERT_TRUE(rough.ok);
    const PeakFit near = FitPeak(x, parabola(rough.centre + 0.2 * rough.uncertainty, 1.0, 3.0));
    ASSERT_GT(rough.uncertainty, 0.001);
    EXPECT_EQ(CentreUncertainty(rough, near), rough.uncertainty);
    const PeakFit far = FitPeak(x, parabola(rough.centre + 4 * rough.uncertainty, 1.0, 3.0));
    EXPECT_NEAR(CentreUncertainty(rough, far), 2 * rough.uncertainty, 1e-9);
}

// ---- First estimate --------------------------------------------------------------------

TEST(FirstEstimate, MirrorShiftOfAShiftedMirrorImage)
{
    const int width = 64;
    std::vector<float> a(width), b(width);
    // b is a mirrored about column 30.3 (so shift 60.6): a Gaussian at 20 appears at 40.6.
    for (int u = 0; u < width; ++u) {
        a[static_cast<size_t>(u)] = static_cast<float>(std::exp(-(u - 20.0) * (u - 20.0) / 8.0) + 0.5 * std::exp(-(u - 33.0) * (u - 33.0) / 3.0));
        const double m = 60.6 - u;
        b[static_cast<size_t>(u)] = static_cast<float>(std::exp(-(m - 20.0) * (m - 20.0) / 8.0) + 0.5 * std::exp(-(m - 33.0) * (m - 33.0) / 3.0));
    }
    EXPECT_NEAR(MirrorShift(a.data(), b.data(), width), 60.6, 0.1);
}

TEST(FirstEstimate, CentreOfAnalyticSinograms)
{
    struct Case {
        int width, views;
        double rc;
    };
    // Axes from 15 % left of the middle to 15 % right, fractional. The estimate only has to
    // land inside the whole-column trials that follow (two columns either side).
    const Case cases[] = {{128, 90, 63.5}, {128, 90, 54.37}, {128, 180, 73.81}, {256, 180, 128.0 - 0.15 * 256 + 0.3},
                          {256, 120, 127.5 + 0.15 * 256 - 0.45}};
    for (const Case& c : cases) {
        const double room = std::min(c.rc, c.width - 1 - c.rc);
        const Sinogram s(c.width, c.views, c.rc, Features(0.8 * room));
        EXPECT_NEAR(FirstEstimate(s.rows.data(), c.views, c.width), c.rc, 0.75) << c.width << " " << c.rc;
    }
}

// ---- Sinogram faults ----------------------------------------------------------------------

TEST(SinogramFaults, DeadColumnsCutOffEdgesAndNoise)
{
    const int width = 128, views = 120;
    const double rc = 63.4;
    struct Case {
        const char* name;
        std::vector<int32_t> dead;  // columns spoilt: the first reads 0 throughout, the others wild values
        bool wide;                  // a sample wider than the field
        double noise;               // added noise, as a part of the highest attenuation
    };
    const Case cases[] = {
        {"clean", {}, false, 0},
        {"dead", {50, 77, 90}, false, 0},
        {"cut off", {}, true, 0},
        {"noisy", {}, false, 0.05},
        {"dead and noisy", {45, 81}, false, 0.02},
    };
    for (const Case& c : cases) {
        std::vector<Blob> blobs = Features(40);
        if (c.wide) blobs.push_back({0, 0, 70, 0.1});
        Sinogram s(width, views, rc, blobs);
        float top = 0;
        for (const float v : s.block) top = std::max(top, v);
        std::mt19937 gen(3);
        std::normal_distribution<double> noise(0, c.noise * top);
        if (c.noise > 0)
            for (float& v : s.block) v = static_cast<float>(v + noise(gen));
        std::uniform_real_distribution<double> wild(-3, 3);
        for (size_t k = 0; k < c.dead.size(); ++k)
            for (float* row : s.rows) row[c.dead[k]] = k == 0 ? 0.0f : static_cast<float>(wild(gen) * top);
        const SinogramFaults f = ExamineSinogram(s.rows.data(), views, width);
        EXPECT_EQ(f.dead_columns, c.dead) << c.name;
        if (c.wide) EXPECT_GT(f.edge_fraction, 0.1) << c.name;
        else EXPECT_LT(f.edge_fraction, 0.01 + c.noise) << c.name;
        // The noise is measured against a high column maximum rather than the highest
        // sample, which a few wild samples would set: here some way below the highest.
        EXPECT_NEAR(f.noise, c.noise, 0.3 * c.noise + 0.002) << c.name;
        // Slices from a noisy sinogram are scored smoothed; the others as they are.
        EXPECT_EQ(FocusSmoothing(f), c.noise > kMostNoise ? kNoisySmoothing : 1) << c.name;
    }
}

// ---- Search -----------------------------------------------------------------------------

// The final trials are exactly the centres of the corvane runs, each with its slice.
void ExpectFinalTrialsAreThoseOfTheRuns(const LayerResult& r, double which)
{
    std::set<double> fromRuns, finals;
    for (const TrialRun& run : r.runs)
        for (int i = 0; i < run.count; ++i) fromRuns.insert(run.RC_base + i * run.step);
    for (const Trial& t : r.final_trials) finals.insert(t.centre);
    EXPECT_EQ(fromRuns, finals) << which;
}

TEST(Search, FindsTheCentreAndTheCommandsThatReproduceItsTrials)
{
    // Started where the centre lies near a whole column of the trials, the five half
    // columns about it have their sharpest in the middle and are the final trials; started
    // half a column off that grid, the sharpest of the five is not the middle one and the
    // trials widen to quarter columns one column either side and whole columns two either
    // side.
    const int width = 128, views = 120;
    const struct {
        double rc, first;
        std::vector<TrialRun> runs;
    } cases[] = {
        {66.37, 66.4, {{65.5, 0.5, 5}}},
        {66.45, 66.0, {{65.0, 0.25, 9}, {64.0, 1.0, 5}}},
    };
    for (const auto& c : cases) {
        const Sinogram s(width, views, c.rc, Features(45));
        int calls = 0;
        const LayerResult r = SearchCentre(s.rows.data(), views, width, c.first, c.first, SearchSettings{},
                                           [&](int done) { EXPECT_EQ(done, ++calls); });
        EXPECT_TRUE(Measured(r.trials)) << c.rc << ": " << r.trials.absent;
        EXPECT_NEAR(r.centre, c.rc, 0.1);
        EXPECT_EQ(r.trials_made, calls);
        EXPECT_LE(r.trials_made, c.runs.size() == 1 ? 7 : 11) << c.rc;  // five whole columns first
        ASSERT_EQ(r.runs.size(), c.runs.size()) << c.rc;
        for (size_t k = 0; k < c.runs.size(); ++k) {
            EXPECT_EQ(r.runs[k].RC_base, c.runs[k].RC_base) << c.rc;
            EXPECT_EQ(r.runs[k].step, c.runs[k].step) << c.rc;
            EXPECT_EQ(r.runs[k].count, c.runs[k].count) << c.rc;
        }
        ExpectFinalTrialsAreThoseOfTheRuns(r, c.rc);
    }
}

// Slices that wait in the spill file come back bit for bit: a search whose slices wait there
// finds what one holding them in memory finds, hands over the same final slices, and
// leaves nothing in the directory. From a first column off the peak, so that the range
// moves and the places of the slices it drops are used again; with both sets of final
// trials; and with a directory that cannot take the file, where the slices stay in memory.
TEST(Search, SlicesThatWaitInTheSpillFileComeBackBitForBit)
{
    const int width = 128, views = 120;
    TempDir dir;
    for (const double rc : {66.37, 66.45}) {
        const Sinogram s(width, views, rc, Features(45));
        std::vector<std::vector<float>> slices[3];
        LayerResult found[3];
        const std::string dirs[3] = {"", dir.path(), dir / "missing"};
        for (int k = 0; k < 3; ++k) {
            SearchSettings settings;
            settings.spill_dir = dirs[k];
            found[k] = SearchCentre(s.rows.data(), views, width, 60.0, 60.0, settings, {},
                                    [&](const LayerResult&, size_t, ImageBlock slice) {
                                        slices[k].emplace_back(slice.begin(), slice.end());
                                    });
        }
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(found[k].centre, found[0].centre) << rc << " " << dirs[k];
            EXPECT_EQ(found[k].trials_made, found[0].trials_made) << rc << " " << dirs[k];
            ASSERT_EQ(found[k].final_trials.size(), found[0].final_trials.size()) << rc;
            for (size_t t = 0; t < found[0].final_trials.size(); ++t)
                EXPECT_EQ(found[k].final_trials[t].score, found[0].final_trials[t].score) << rc << " " << t;
            EXPECT_TRUE(slices[k] == slices[0]) << rc << " " << dirs[k];
        }
        EXPECT_EQ(slices[0].size(), found[0].final_trials.size());
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << rc;
    }
}

// Where the five half columns call for the wider set after the trials allowed are spent,
// the wider set is still scored and the centre judged on it: a search that stopped there
// reported centre 0 as sure.
TEST(Search, TheWiderSetIsJudgedWhenTheTrialsAllowedAreSpent)
{
    const int width = 128, views = 120;
    const double rc = 66.45;
    const Sinogram s(width, views, rc, Features(45));
    SearchSettings settings;
    settings.maxTrials = 5;  // the coarse range's five whole columns
    const LayerResult r = SearchCentre(s.rows.data(), views, width, 66.0, 66.0, settings);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.final_trials.size(), 11u);
    EXPECT_TRUE(r.fit.ok);
    EXPECT_NEAR(r.centre, rc, 0.1);
}

TEST(Search, MovesTheRangeFromAnEstimateOffThePeak)
{
    const int width = 128, views = 120;
    const double rc = 61.8;
    const Sinogram s(width, views, rc, Features(40));
    const double estimate = FirstEstimate(s.rows.data(), views, width);
    for (const double first : {rc - 7.3, rc + 6.1}) {
        const LayerResult r = SearchCentre(s.rows.data(), views, width, first, estimate, SearchSettings{});
        EXPECT_TRUE(Measured(r.trials)) << first << ": " << r.trials.absent;
        EXPECT_NEAR(r.centre, rc, 0.1) << first;
        EXPECT_GT(r.trials_made, 8) << first;  // the range had to move
    }
}

// Each final score is its slice's score in the final window, however the range moved on
// the way: on a sinogram with a dead column, windows of the same radius leave out different
// rings (here a coarse range of 62..66 and the fine one's 61..65, about a centre near the
// middle), and a score kept from one must not stand for the other.
TEST(Search, FinalScoresAreTheirSlicesScoredInTheFinalWindow)
{
    const int width = 128, views = 120;
    const double rc = 63.9;
    Sinogram s(width, views, rc, Features(40));
    for (float* row : s.rows) row[100] = 0;
    const double estimate = FirstEstimate(s.rows.data(), views, width);
    for (const double first : {rc - 5.0, rc - 3.0, rc + 3.0}) {
        std::vector<double> rescored;
        const LayerResult r = SearchCentre(s.rows.data(), views, width, first, estimate, SearchSettings{}, {},
                                           [&](const LayerResult& found, size_t k, ImageBlock slice) {
                                               EXPECT_EQ(k, rescored.size());
                                               rescored.push_back(FocusEntropy(slice.data(), found.window));
                                           });
        ASSERT_FALSE(r.window.left_out.empty()) << first;
        // A dead column leaves the centre in doubt, so the five half-column trials widened
        // to quarter columns one column either side and whole columns two either side.
        ASSERT_EQ(r.runs.size(), 2u) << first;
        EXPECT_EQ(r.runs[0].step, 0.25);
        EXPECT_EQ(r.runs[0].count, 9);
        EXPECT_EQ(r.runs[1].step, 1.0);
        EXPECT_EQ(r.runs[1].count, 5);
        EXPECT_EQ(r.final_trials.size(), 11u);
        ASSERT_EQ(rescored.size(), r.final_trials.size());
        for (size_t k = 0; k < r.final_trials.size(); ++k)
            EXPECT_EQ(r.final_trials[k].score, rescored[k]) << first << ": trial " << r.final_trials[k].centre;
    }
}

TEST(Search, PredictedLayerStartsWithItsFineTrialsAndStillBracketsItsPeak)
{
    // A prediction from another layer: right; off by as much as a strongly tilted axis moves
    // the centre between layers, on one side and the other; and off by more than the fine
    // set reaches, where the coarse search takes over from its lowest trial.
    const int width = 128, views = 120;
    const double rc = 61.8;
    const Sinogram s(width, views, rc, Features(40));
    const double estimate = FirstEstimate(s.rows.data(), views, width);
    const LayerResult plain = SearchCentre(s.rows.data(), views, width, estimate, estimate, SearchSettings{});
    const struct {
        double offset;
        int mostTrials;
    } cases[] = {{0.0, 6}, {1.3, 12}, {-1.1, 12}, {-4.6, 48}};
    for (const auto& c : cases) {
        SearchSettings settings;
        settings.predicted = rc + c.offset;
        const LayerResult r = SearchCentre(s.rows.data(), views, width, estimate, estimate, settings);
        EXPECT_TRUE(Measured(r.trials)) << c.offset << ": " << r.trials.absent;
        EXPECT_NEAR(r.centre, rc, 0.1) << c.offset;
        EXPECT_LE(r.trials_made, c.mostTrials) << c.offset;
        // The lowest score lies inside the final trials, which are exactly those of the runs.
        const auto least = std::min_element(r.final_trials.begin(), r.final_trials.end(),
                                            [](const Trial& a, const Trial& b) { return a.score < b.score; });
        EXPECT_NE(least, r.final_trials.begin()) << c.offset;
        EXPECT_NE(least + 1, r.final_trials.end()) << c.offset;
        ExpectFinalTrialsAreThoseOfTheRuns(r, c.offset);
        // Predicted right, the fine set is the one the search finds by itself, with no
        // coarse trials before it: five trials, or six where it moves half a column.
        if (c.offset == 0) {
            EXPECT_EQ(r.centre, plain.centre);
            ASSERT_EQ(r.runs.size(), plain.runs.size());
            for (size_t k = 0; k < r.runs.size(); ++k) {
                EXPECT_EQ(r.runs[k].RC_base, plain.runs[k].RC_base);
                EXPECT_EQ(r.runs[k].step, plain.runs[k].step);
                EXPECT_EQ(r.runs[k].count, plain.runs[k].count);
            }
            EXPECT_LE(r.trials_made, 6);
        }
    }
}

TEST(Search, NoMeasurementWhenTheDetectorEdgeComesFirst)
{
    // The axis lies 12 columns inside the detector, closer than an eighth of the width,
    // where no trial goes; the search starts from a guess at 20.
    const int width = 128, views = 120;
    const Sinogram s(width, views, 12, Features(7));
    const LayerResult r = SearchCentre(s.rows.data(), views, width, 20, 20, SearchSettings{});
    EXPECT_FALSE(Measured(r.trials));
    EXPECT_EQ(r.trials.absent, "the sharpest trial lies at the detector edge");
    EXPECT_EQ(r.final_trials.front().centre, 16.0);
}

// An axis nearer either edge than the trials go (an eighth of the width, 16 columns here),
// with the estimate there: the trials cannot judge it, so they measure nothing, and the
// trials shown are those nearest it.
TEST(Search, MeasuresNothingFromAStartNearerTheEdgeThanTheTrialsGo)
{
    const int width = 128, views = 120;
    for (const double fromEdge : {11.6, 12.4})
        for (const bool left : {true, false}) {
            const double rc = left ? fromEdge : width - 1 - fromEdge;
            const Sinogram s(width, views, rc, Features(7));
            const std::string where = std::to_string(rc);
            const double estimate = FirstEstimate(s.rows.data(), views, width);
            EXPECT_NEAR(estimate, rc, 0.25) << where;
            const LayerResult r = SearchCentre(s.rows.data(), views, width, estimate, estimate, SearchSettings{});
            EXPECT_FALSE(Measured(r.trials)) << where;
            EXPECT_EQ(r.trials.absent, "the estimate lies nearer the detector edge than the trials go") << where;
            EXPECT_EQ(left ? r.final_trials.front().centre : r.final_trials.back().centre, left ? 16.0 : 111.0) << where;
            // A column the user gave alike.
            const LayerResult g = SearchCentre(s.rows.data(), views, width, std::round(rc), estimate, SearchSettings{});
            EXPECT_FALSE(Measured(g.trials)) << where;
            EXPECT_EQ(g.trials.absent, "the first estimate given lies nearer the detector edge than the trials go")
                << where;
        }
}

// ---- Report ------------------------------------------------------------------------------

TEST(Report, NumbersReadBackExactly)
{
    for (const double x : {0.0, 1.0, 0.25, 133.25, 3.016759776536313, -2.0111731843575418, 1e-9, 123456.789})
        EXPECT_EQ(std::strtod(ExactNumber(x).c_str(), nullptr), x) << ExactNumber(x);
    EXPECT_EQ(ExactNumber(133.25), "133.25");
    EXPECT_EQ(ExactNumber(1), "1");
}

TEST(Report, CommandQuotesWhatAShellWouldSplit)
{
    RunDescription run;
    run.Dr = 1;
    run.RA0 = -90;
    LayerResult l;
    l.layer = 32;
    l.Dz = 3.016759776536313;
    const TrialRun t{133.25, 0.25, 9};
    struct Case {
        const char* series;
        const char* output;
        const char* command;
    };
    const Case cases[] = {
        {"scan", "out/", "corvane scan 1 133.25 0.25 9 3.016759776536313 32 -90 out/"},
        {"my scan", "it's", "corvane 'my scan' 1 133.25 0.25 9 3.016759776536313 32 -90 'it'\\''s'"},
        {"", "$HOME", "corvane '' 1 133.25 0.25 9 3.016759776536313 32 -90 '$HOME'"},
    };
    for (const Case& c : cases) {
        run.series_dir = c.series;
        run.output_dir = c.output;
        EXPECT_EQ(CorvaneCommand(run, l, t), c.command);
    }
}

}  // namespace
