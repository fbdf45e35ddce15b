// The first estimate of the centre on small sinograms of known centre, computed here in
// double precision from discs (a chord through a disc of radius R at distance d from its
// centre is 2 sqrt(R^2 - d^2) long): clean, with dead and wild columns, at low counts with
// photon noise, with a sample wider than the field, with the slice changing half way and
// with samples that are not numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "disc_sinogram.h"
#include "first_estimate.h"

namespace {

// A sample body and a few sharp features within `reach` columns of the axis.
std::vector<Disc> Sample(double reach)
{
    return {{0.05 * reach, -0.1 * reach, 0.8 * reach, 0.004}, {0.45 * reach, 0.2 * reach, 0.12 * reach, 0.02},
            {-0.35 * reach, 0.4 * reach, 0.08 * reach, 0.03},  {0.1 * reach, -0.6 * reach, 0.1 * reach, 0.015},
            {-0.55 * reach, -0.25 * reach, 0.06 * reach, 0.04}};
}

using Sinogram = DiscSinogram;

// What the detector would give at `counts` open-beam counts: -ln of a Poisson count over
// the open beam, a count of 0 read as 1 (a starved pixel).
void PhotonNoise(Sinogram& s, double counts, unsigned seed)
{
    std::mt19937 gen(seed);
    for (float& p : s.block) {
        std::poisson_distribution<int> n(counts * std::exp(-static_cast<double>(p)));
        p = static_cast<float>(-std::log(std::max(1, n(gen)) / counts));
    }
}

TEST(FirstEstimate, FindsTheCentreOfHardSinograms)
{
    enum Fault { kClean, kDeadZero, kDeadWild, kLowCounts, kCutOff, kSliceChanges, kNotNumbers };
    struct Case {
        const char* name;
        Fault fault;
        int32_t width, views;
        double rc;
        double tolerance;  // columns
    };
    // A quarter column, half what the whole-column trials that follow need to start
    // around the peak; a tenth on a clean sinogram.
    const Case cases[] = {
        {"clean, axis right of the middle", kClean, 256, 180, 145.37, 0.1},
        {"clean, axis left of the middle", kClean, 300, 360, 112.81, 0.1},
        {"dead columns reading 0, two of them mirrors about a wrong centre", kDeadZero, 256, 180, 120.6, 0.25},
        {"wild columns, two side by side", kDeadWild, 256, 240, 133.25, 0.25},
        {"low counts with photon noise", kLowCounts, 384, 360, 200.45, 0.25},
        {"sample wider than the field", kCutOff, 256, 180, 131.7, 0.25},
        {"the slice changes half way", kSliceChanges, 256, 360, 124.1, 0.25},
        {"samples that are not numbers", kNotNumbers, 256, 180, 137.9, 0.25},
    };
    for (const Case& c : cases) {
        const double room = std::min(c.rc, c.width - 1 - c.rc);
        std::vector<Disc> discs = Sample(0.85 * room), late;
        if (c.fault == kCutOff) discs.push_back({0, 0, 0.75 * c.width, 0.002});
        if (c.fault == kSliceChanges) late = {{-0.2 * room, 0.1 * room, 0.4 * room, 0.01}};
        Sinogram s(c.width, c.views, c.rc, discs, late);
        std::mt19937 gen(5);
        std::uniform_real_distribution<double> wild(-3, 3);
        switch (c.fault) {
        case kDeadZero:
            // 100 and 151 are mirrors about 125.5, five columns off the axis.
            for (float* row : s.rows)
                for (const int u : {40, 100, 151, 170}) row[u] = 0;
            break;
        case kDeadWild: {
            const float top = s.top();
            for (float* row : s.rows)
                for (const int u : {60, 61, 150, 190}) row[u] = static_cast<float>(wild(gen) * top);
            break;
        }
        case kLowCounts:
            PhotonNoise(s, 300, 9);
            break;
        case kNotNumbers:
            for (float* row : s.rows) row[80] = std::numeric_limits<float>::quiet_NaN();
            for (size_t k = 7; k < s.block.size(); k += 53) s.block[k] = k % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
            break;
        default:
            break;
        }
        EXPECT_NEAR(FirstEstimate(s.rows.data(), c.views, c.width), c.rc, c.tolerance) << c.name;
    }
}

TEST(FirstEstimate, AgreesWithPlainPairRegistrationOnACleanSinogram)
{
    // Without faults or noise the bridges, the weights, the windowed search and the robust
    // line change nothing that matters: the estimate is the straight line through the plain
    // registrations (every shift searched) of the same pairs, the twenty within ten degrees
    // of the seam at 720 views, within the smoothing's effect.
    const int32_t width = 320, views = 720;
    const double rc = 171.42;
    const double reach = 0.85 * (width - 1 - rc);
    const Sinogram s(width, views, rc, {{0.1 * reach, 0.2 * reach, 0.7 * reach, 0.004}, {-0.4 * reach, 0.1 * reach, 0.3 * reach, 0.01}});
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const int pairs = 20;
    for (int j = 0; j < pairs; ++j) {
        const double x = 2.0 * j + 1, y = MirrorShift(s.rows[static_cast<size_t>(j)], s.rows[static_cast<size_t>(views - 1 - j)], width);
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double slope = (pairs * sxy - sx * sy) / (pairs * sxx - sx * sx);
    const double plain = 0.5 * (sy - slope * sx) / pairs;
    EXPECT_NEAR(FirstEstimate(s.rows.data(), views, width), plain, 0.05);
}

// The estimate's own error is the scatter of its pairs about their line: small on a clean
// sinogram, and at low counts within about a third of the estimate's spread over noise
// draws (a fixed error of 0.15, which the decision took it to have, was under half of that
// spread at 60 counts).
TEST(FirstEstimate, ItsErrorIsTheSpreadItsPairsShow)
{
    const int32_t width = 256, views = 360;
    const double rc = 131.3;
    const std::vector<Disc> discs = Sample(0.85 * (width - 1 - rc));
    const Sinogram clean(width, views, rc, discs);
    const SinogramCentre c = FirstEstimateWithError(clean.rows.data(), views, width);
    EXPECT_EQ(c.centre, FirstEstimate(clean.rows.data(), views, width));
    EXPECT_LT(c.error, 0.05);
    for (const double counts : {60.0, 300.0}) {
        double spread = 0, stated = 0;
        const int draws = 24;
        for (int k = 0; k < draws; ++k) {
            Sinogram s(width, views, rc, discs);
            PhotonNoise(s, counts, 100 + k);
            const SinogramCentre e = FirstEstimateWithError(s.rows.data(), views, width);
            ASSERT_TRUE(std::isfinite(e.error)) << k;
            spread += std::pow(e.centre - rc, 2) / draws;
            stated += e.error * e.error / draws;
        }
        spread = std::sqrt(spread), stated = std::sqrt(stated);
        if (counts == 60) {
            EXPECT_GT(spread, 0.3);  // well above the fixed 0.15
        }
        EXPECT_NEAR(stated, spread, 0.35 * spread) << counts << " counts: stated " << stated << ", spread " << spread;
    }
}

// Too small a sinogram gives the middle column; a flat one (every sample alike, also where
// they are not numbers or infinite, which count as 0) gives no estimate at all, as no shift
// registers its views better than another.
TEST(FirstEstimate, DegenerateSinogramsGiveTheMiddleOrNoEstimate)
{
    struct Case {
        const char* name;
        int32_t width, views;
        float value;
        bool flat;  // else too small
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"one column", 1, 10, 1.0f, false},
        {"three columns", 3, 10, 1.0f, false},
        {"one view", 64, 1, 0.5f, false},
        {"eight columns", 8, 2, 1.0f, true},
        {"two views", 64, 2, 0.5f, true},
        {"all zero", 64, 40, 0.0f, true},
        {"all not numbers", 64, 40, nan, true},
        {"all infinite", 64, 40, std::numeric_limits<float>::infinity(), true},
        {"largest floats", 64, 40, std::numeric_limits<float>::max(), true},
    };
    for (const Case& c : cases) {
        std::vector<float> block(static_cast<size_t>(c.width) * c.views, c.value);
        std::vector<const float*> rows;
        for (int32_t v = 0; v < c.views; ++v) rows.push_back(block.data() + static_cast<size_t>(v) * c.width);
        const double e = FirstEstimate(rows.data(), c.views, c.width);
        if (c.flat) {
            EXPECT_TRUE(std::isnan(e)) << c.name << ": " << e;
        } else {
            EXPECT_EQ(e, 0.5 * (c.width - 1)) << c.name;
        }
    }
    // A band of columns standing out in every view is detail enough: it mirrors onto itself
    // about its middle. (One column alone would be taken for a faulty detector column.)
    std::vector<float> block(64 * 40, 0.0f);
    std::vector<const float*> rows;
    for (int32_t v = 0; v < 40; ++v) {
        std::fill_n(block.begin() + v * 64 + 20, 16, 1.0f);
        rows.push_back(block.data() + static_cast<size_t>(v) * 64);
    }
    EXPECT_NEAR(FirstEstimate(rows.data(), 40, 64), 27.5, 0.5);
}

// An axis a few columns from either edge of the detector: its mirror overlaps a view on
// only twice as many columns and one, where the views over the rest of the width hold
// nothing (a small sample about the axis, the rest air) or a sample the edge cuts off. Air
// against air mirrors as well as the sample against itself, so the estimate must not settle
// where two stretches of air meet. The trials do not go that near the edge, so the estimate
// is the answer: within a quarter column, or three where the sample is cut off a few
// columns past the axis and leaves only those few to average the noise over.
TEST(FirstEstimate, FindsAnAxisNearEitherEdge)
{
    enum Body { kSmall, kCutOff, kCutOffLowCounts };
    const int32_t width = 256, views = 180;
    for (const int fromEdge : {6, 10, 20})
        for (const bool left : {true, false})
            for (const Body body : {kSmall, kCutOff, kCutOffLowCounts}) {
                const double rc = left ? fromEdge + 0.37 : width - 1 - fromEdge - 0.37;
                Sinogram s(width, views, rc, Sample(body == kSmall ? 0.85 * (fromEdge + 0.37) : 0.3 * width));
                // Photon noise at the generated scans' 20000 open-beam counts, or at 2000.
                PhotonNoise(s, body == kCutOffLowCounts ? 2000 : 20000, 11);
                const std::string name = std::to_string(fromEdge) + (left ? " from the left" : " from the right") +
                                         (body == kSmall ? ", small sample" : body == kCutOff ? ", cut off" : ", cut off, 2000 counts");
                EXPECT_NEAR(FirstEstimate(s.rows.data(), views, width), rc, body == kSmall ? 0.25 : 0.75) << name;
            }
}

}  // namespace
