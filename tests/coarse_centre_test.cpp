// The coarse centre: the binned sinogram against a weighted mean computed here in whole
// numbers, the geometry of binning against exact trials box-averaged to the binned
// pixels, and the centre found on analytic sinograms of known centre from starts a few
// columns off, with both focus measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "cbp_thread_int.h"
#include "coarse_centre.h"
#include "disc_sinogram.h"

namespace {

// A body and a few sharp features within `reach` columns of the axis.
std::vector<Disc> Sample(double reach)
{
    return {{0.05 * reach, -0.1 * reach, 0.8 * reach, 0.004}, {0.45 * reach, 0.2 * reach, 0.06 * reach, 0.03},
            {-0.35 * reach, 0.4 * reach, 0.04 * reach, 0.04}, {0.1 * reach, -0.6 * reach, 0.05 * reach, 0.02},
            {-0.55 * reach, -0.25 * reach, 0.03 * reach, 0.05}};
}

// The sinogram of Sample over half a turn from t0, axis at column rc, with a little noise.
struct Sinogram : DiscSinogram {
    Sinogram(int32_t width, int32_t views, double rc, double t0, double noise = 0.002)
        : DiscSinogram(width, views, rc, Sample(0.4 * width), {}, t0, noise)
    {
    }
};

TEST(CoarseCentre, BinnedSamplesAreTheOverlapWeightedMeansOfTheirColumnsAndViews)
{
    // Views measured in units of 1 / (views x binned views): view v spans v binned .. (v + 1)
    // binned of them, binned view j spans j views .. (j + 1) views, and their overlap is a
    // whole number of units.
    const struct {
        int32_t width, views;
        int bin;
    } cases[] = {{12, 8, 2}, {13, 10, 4}, {9, 10, 3}, {7, 5, 1}, {16, 7, 4}};
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> value(0.0f, 2.0f);
    for (const auto& c : cases) {
        std::vector<float> block(static_cast<size_t>(c.width) * c.views);
        for (float& v : block) v = value(gen);
        std::vector<const float*> rows;
        for (int32_t v = 0; v < c.views; ++v) rows.push_back(block.data() + static_cast<size_t>(v) * c.width);
        const double t0 = 0.3;
        const BinnedSinogram b = BinSinogram(rows.data(), c.views, c.width, t0, c.bin);
        const int64_t mb = std::max<int64_t>(1, c.views / c.bin);
        ASSERT_EQ(b.width, c.width / c.bin) << c.width << " " << c.views << " " << c.bin;
        ASSERT_EQ(b.views, mb);
        // Binned view j at the angle of the middle of its stretch.
        EXPECT_NEAR(b.t0, t0 + (0.5 * c.views / mb - 0.5) * std::numbers::pi / c.views, 1e-12);
        for (int64_t j = 0; j < mb; ++j)
            for (int32_t i = 0; i < b.width; ++i) {
                double sum = 0;
                int64_t weights = 0;
                for (int64_t v = 0; v < c.views; ++v) {
                    const int64_t overlap = std::min((v + 1) * mb, (j + 1) * c.views) - std::max(v * mb, j * c.views);
                    if (overlap <= 0) continue;
                    for (int k = 0; k < c.bin; ++k) sum += static_cast<double>(overlap) * rows[v][i * c.bin + k];
                    weights += overlap * c.bin;
                }
                EXPECT_NEAR(b.rows[static_cast<size_t>(j)][i], sum / static_cast<double>(weights), 1e-5)
                    << c.width << " " << c.views << " " << c.bin << " at " << j << ", " << i;
            }
    }
}

TEST(CoarseCentre, DeadColumnsAndSamplesThatAreNotNumbersAreBridgedBeforeBinning)
{
    // The faulty sinogram binned with its dead column named is the one whose bad samples
    // were replaced here by the mean of their two neighbours, binned as it is.
    const int32_t width = 64, views = 40;
    const Sinogram clean(width, views, 31.7, 0, 0);
    std::vector<float> faulty = clean.block, bridged = clean.block;
    const auto at = [&](std::vector<float>& b, int32_t v, int32_t u) -> float& { return b[static_cast<size_t>(v) * width + u]; };
    const std::pair<int32_t, int32_t> single[] = {{7, 33}, {9, 40}};
    for (int32_t v = 0; v < views; ++v) {
        at(faulty, v, 20) = 0;
        at(bridged, v, 20) = 0.5f * (at(bridged, v, 19) + at(bridged, v, 21));
    }
    at(faulty, single[0].first, single[0].second) = std::numeric_limits<float>::quiet_NaN();
    at(faulty, single[1].first, single[1].second) = std::numeric_limits<float>::infinity();
    for (const auto& [v, u] : single) at(bridged, v, u) = 0.5f * (at(bridged, v, u - 1) + at(bridged, v, u + 1));
    const auto rowsOf = [&](std::vector<float>& b) {
        std::vector<const float*> rows;
        for (int32_t v = 0; v < views; ++v) rows.push_back(&at(b, v, 0));
        return rows;
    };
    for (const int bin : {1, 2, 4}) {
        const BinnedSinogram a = BinSinogram(rowsOf(faulty).data(), views, width, 0, bin, {20});
        const BinnedSinogram b = BinSinogram(rowsOf(bridged).data(), views, width, 0, bin);
        ASSERT_EQ(a.block.size(), b.block.size());
        for (size_t i = 0; i < a.block.size(); ++i) ASSERT_NEAR(a.block[i], b.block[i], 1e-6) << "bin " << bin << " at " << i;
    }
}

// The root mean square difference, inside a disk of `radius` about the middle, of the
// binned trial of centre c and the exact slice averaged over bin x bin pixels.
double Mismatch(const std::vector<float>& exact, int32_t width, int bin, const std::vector<float>& binned, double radius)
{
    const int32_t n = width / bin;
    const double mid = (n - 1) * 0.5;
    double sum = 0;
    int count = 0;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            if ((x - mid) * (x - mid) + (y - mid) * (y - mid) > radius * radius) continue;
            double mean = 0;
            for (int dy = 0; dy < bin; ++dy)
                for (int dx = 0; dx < bin; ++dx)
                    mean += exact[static_cast<size_t>(y * bin + dy) * width + static_cast<size_t>(x * bin + dx)];
            mean /= bin * bin;
            const double d = mean - binned[static_cast<size_t>(y) * n + x];
            sum += d * d;
            ++count;
        }
    return std::sqrt(sum / count);
}

// The engine's slice of the sinogram at centre c and view angle t0, n x n.
std::vector<float> Slice(const float* const* rows, int32_t views, int32_t n, double dr, double c, double t0)
{
    float** P = InitCBP(n, views);
    for (int32_t v = 0; v < views; ++v) std::copy(rows[v], rows[v] + n, P[v]);
    float** s = CBP(dr, -c, t0);
    std::vector<float> out;
    for (int32_t y = 0; y < n; ++y) out.insert(out.end(), s[y], s[y] + n);
    TermCBP();
    return out;
}

// The vertex of the parabola through f(-h), f(0), f(h), as an offset from 0.
template <class F>
double Vertex(F f, double h)
{
    const double below = f(-h), middle = f(0), above = f(h);
    return 0.5 * h * (below - above) / (below - 2 * middle + above);
}

TEST(CoarseCentre, BinnedTrialsMatchExactTrialsAtTheBinnedColumnAndAngle)
{
    // With the width a whole number of bins, binned pixel (x, y) covers exact pixels
    // x bin .. x bin + bin - 1 (and alike in y), so the binned trial at BinnedColumn(rc)
    // and at the angle of the middle of each stretch of views is the exact trial at rc
    // averaged over bins: the mismatch is least there, in centre and in angle, and the
    // centre without the half columns (rc / bin, 0.375 binned columns off at bin 4) or
    // the angle of the first view of a stretch match worse. 242 views are no whole number
    // of stretches of 4.
    const int32_t width = 256, views = 242;
    const double rc = 131.3, t0 = 0.4;
    const Sinogram s(width, views, rc, t0, 0);
    const std::vector<float> exact = Slice(s.rows.data(), views, width, 1, rc, t0);
    for (const int bin : {2, 4}) {
        const BinnedSinogram b = BinSinogram(s.rows.data(), views, width, t0, bin);
        const double c = BinnedColumn(rc, bin), radius = 0.35 * b.width, stretch = std::numbers::pi / b.views;
        EXPECT_EQ(c, (rc + 0.5) / bin - 0.5);
        const auto mismatch = [&](double centre, double angle) {
            return Mismatch(exact, width, bin, Slice(b.rows.data(), b.views, b.width, bin, centre, angle), radius);
        };
        EXPECT_NEAR(Vertex([&](double o) { return mismatch(c + o, b.t0); }, 0.25), 0, 0.02) << "bin " << bin;
        EXPECT_NEAR(Vertex([&](double o) { return mismatch(c, b.t0 + o * stretch); }, 0.25), 0, 0.05) << "bin " << bin;
        const double best = mismatch(c, b.t0);
        EXPECT_GT(mismatch(rc / bin, b.t0), best * (1 + 0.02 * bin)) << "bin " << bin;
        EXPECT_GT(mismatch(c, t0), best * (1 + 0.01 * bin)) << "bin " << bin;
    }
}

TEST(CoarseCentre, FindsTheCentreFromStartsSeveralColumnsOff)
{
    const struct {
        int32_t width, views;
        double rc;
        int bin;
    } scans[] = {{192, 240, 99.37, 1}, {512, 450, 263.81, 2}, {1024, 600, 530.12, 4}};
    for (const auto& c : scans) {
        const Sinogram s(c.width, c.views, c.rc, 0.2);
        for (const FocusMeasure measure : {FocusMeasure::Entropy, FocusMeasure::TotalVariation})
            for (const double off : {0.0, -5.3, 3.6, 9.1}) {
                const CoarseCentre r = FindCoarseCentre(s.rows.data(), c.views, c.width, c.rc + off, 1, 0.2, measure);
                const auto which = testing::Message() << c.width << " from " << off << " measure "
                                                      << static_cast<int>(measure);
                EXPECT_TRUE(r.ok) << which;
                EXPECT_EQ(r.bin, c.bin) << which;
                EXPECT_NEAR(r.centre, c.rc, 0.25) << which;
                EXPECT_LT(r.uncertainty, 0.5) << which;
                EXPECT_GE(r.trials, 9) << which;
                EXPECT_LE(r.trials, 30) << which;
            }
    }
}

TEST(CoarseCentre, AStartItCannotJudgeStandsUnsure)
{
    // Not a number starts in the middle; a start nearer the edge than the trials go, or a
    // sinogram too small to bin, stands as it is.
    const int32_t width = 192, views = 240;
    const Sinogram s(width, views, 99.37, 0);
    const CoarseCentre middle = FindCoarseCentre(s.rows.data(), views, width, NAN, 1, 0, FocusMeasure::Entropy);
    EXPECT_TRUE(middle.ok);
    EXPECT_NEAR(middle.centre, 99.37, 0.25);
    const struct {
        int32_t width;
        double start;
    } cases[] = {{width, 5.0}, {width, width - 3.0}, {8, 4.0}};
    for (const auto& c : cases) {
        const CoarseCentre r = FindCoarseCentre(s.rows.data(), views, c.width, c.start, 1, 0, FocusMeasure::Entropy);
        EXPECT_FALSE(r.ok) << c.start;
        EXPECT_EQ(r.centre, c.start) << c.start;
        EXPECT_EQ(r.uncertainty, INFINITY) << c.start;
    }
}

}  // namespace
