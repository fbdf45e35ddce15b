// The axis line measured on views half a turn apart, against views computed in double
// precision from a sample of Gaussian blobs turning about a leaning axis and sinking along it.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "frame_resample.h"
#include "tilt_estimate.h"

namespace {

constexpr double kPi = std::numbers::pi;

struct Blob {
    double x, y, h;  // across the axis, in depth, along it (columns and rows)
    double sigma, weight;
};

struct TiltScan {
    int32_t width = 128, height = 96, views = 180;
    double c0 = 61.3;      // axis column at row 0
    double degrees = 0;    // lean of the axis
    double Dz = 0;         // rows the sample sinks over the scan, corvane's sense
    double noise = 0;      // standard deviation added to every sample
    int firstRow = 0;      // blobs are kept between these rows of the axis frame
    int lastRow = 96;
    double spread = 30;    // blobs lie within this many columns of the axis
};

std::vector<Blob> sample(const TiltScan& s)
{
    std::mt19937 g(7);
    std::uniform_real_distribution<double> across(-s.spread, s.spread), height(s.firstRow + 6, s.lastRow - 6), size(1.5, 4),
        weight(0.2, 1.0);
    std::vector<Blob> blobs;
    for (int i = 0; i < 40; ++i) blobs.push_back({across(g), across(g), height(g), size(g), weight(g)});
    return blobs;
}

// View i (at angle i pi / M) as attenuation: each blob projects to a Gaussian at its
// turned position; the detector point (u, z) lies x = (u - c0) cos a - z sin a across the
// axis and h = (u - c0) sin a + z cos a along it, and the sample has sunk Dz i / M rows.
std::vector<float> view(const TiltScan& s, const std::vector<Blob>& blobs, int32_t i, std::mt19937& noise)
{
    const double t = i * kPi / s.views, a = s.degrees * kPi / 180, sink = s.Dz * i / s.views;
    std::normal_distribution<double> n(0, s.noise > 0 ? s.noise : 1);
    std::vector<float> v(static_cast<size_t>(s.width) * s.height);
    for (int32_t z = 0; z < s.height; ++z)
        for (int32_t u = 0; u < s.width; ++u) {
            const double x = (u - s.c0) * std::cos(a) - z * std::sin(a);
            const double h = (u - s.c0) * std::sin(a) + z * std::cos(a) + sink;
            double sum = 0;
            for (const Blob& b : blobs) {
                const double bx = b.x * std::cos(t) - b.y * std::sin(t);
                sum += b.weight * std::exp(-((x - bx) * (x - bx) + (h - b.h) * (h - b.h)) / (2 * b.sigma * b.sigma));
            }
            if (s.noise > 0) sum += n(noise);
            v[static_cast<size_t>(z) * s.width + u] = static_cast<float>(sum);
        }
    return v;
}

MirrorViews mirrorViews(const TiltScan& s, int pairs)
{
    const std::vector<Blob> blobs = sample(s);
    std::mt19937 noise(11);
    MirrorViews m;
    m.width = s.width;
    m.height = s.height;
    m.views = s.views;
    for (int j = 0; j < pairs; ++j) {
        m.early.push_back(view(s, blobs, j, noise));
        m.late.push_back(view(s, blobs, s.views - 1 - j, noise));
    }
    return m;
}

}  // namespace

// The lean in degrees within `tolerance` (a hundredth of a degree on clean views 128 columns
// wide), and the axis column at row 0 within a tenth of a column.
TEST(TiltEstimate, LeanAndDriftOfGeneratedViews)
{
    struct Case {
        const char* name;
        double degrees, Dz, noise;
        int views;
        double tolerance;  // degrees
        int32_t height = 96;
    };
    const Case cases[] = {
        {"upright", 0.0, 0.0, 0, 180, 0.01},
        {"small lean", 0.4, 2.5, 0, 180, 0.01},
        {"lean against drift", -1.3, -4.0, 0, 360, 0.01},
        {"steep", 2.0, 3.0, 0, 180, 0.01},
        {"noisy", -0.7, 1.5, 0.05, 180, 0.05},
        {"tall: every fifth row", 1.1, -2.0, 0, 180, 0.01, 1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiltScan s;
        s.degrees = c.degrees;
        s.Dz = c.Dz;
        s.noise = c.noise;
        s.views = c.views;
        s.height = c.height;
        s.lastRow = c.height;
        // As the layers' centres start it: the column 1.5 off, the lean shrunk to 70 %.
        const double shrunk = 0.7 * std::tan(c.degrees * kPi / 180);
        const AxisLine start{true, s.c0 + 1.5, shrunk};
        const AxisLine line = MeasureAxisLine(mirrorViews(s, kTiltPairs), c.Dz, start);
        ASSERT_TRUE(line.ok);
        EXPECT_NEAR(std::atan(line.per_row) * 180 / kPi, c.degrees, c.tolerance);
        EXPECT_NEAR(line.at_row_0, s.c0, 0.1);
        EXPECT_GT(line.per_row_uncertainty, 0);
        EXPECT_LT(line.per_row_uncertainty * 180 / kPi, 0.05);
        // The sample's move along the axis is fitted with the line: the drift it gives, to a
        // twentieth of a row (a tenth on noisy views), whatever drift the measurement started from.
        const double driftTolerance = c.noise > 0 ? 0.1 : 0.05;
        EXPECT_NEAR(line.Dz, c.Dz, driftTolerance);
        EXPECT_LT(line.Dz_uncertainty, driftTolerance);
        // From the views alone, before any layer, and from a drift 1.5 rows wrong.
        const MirrorViews views = mirrorViews(s, kTiltPairs);
        const AxisLine own = MeasureAxisLine(views, c.Dz - 1.5, StartFromViews(views));
        ASSERT_TRUE(own.ok);
        EXPECT_NEAR(std::atan(own.per_row) * 180 / kPi, c.degrees, c.tolerance);
        EXPECT_NEAR(own.at_row_0, s.c0, 0.1);
        EXPECT_NEAR(own.Dz, c.Dz, driftTolerance);
    }
}

// A start far from the axis in lean and column, as a cut-off sample's halves give: the
// measurement finds its way back, however flat the other parameters lie meanwhile.
TEST(TiltEstimate, AStartLeaningTheWrongWayIsFoundBack)
{
    TiltScan s;
    s.degrees = 0.7;
    s.Dz = 3;
    const MirrorViews views = mirrorViews(s, kTiltPairs);
    for (const double lean : {-0.03, -0.08})
        for (const double off : {0.6, 3.0}) {
            SCOPED_TRACE(std::to_string(lean) + " per row, " + std::to_string(off) + " columns off");
            const AxisLine line = MeasureAxisLine(views, s.Dz, {true, s.c0 + off - lean * 47.5, lean});
            ASSERT_TRUE(line.ok);
            EXPECT_NEAR(std::atan(line.per_row) * 180 / kPi, s.degrees, 0.01);
            EXPECT_NEAR(line.at_row_0, s.c0, 0.05);
        }
}

// The pairs measured again: as many as turn the detector's edge by at most kMostPairTurn
// columns short of half a turn, never fewer than the first measurement's nor more than
// kMostPairs.
TEST(TiltEstimate, PairsMeasuredAgainKeepTheirTurnSmall)
{
    struct Case {
        int32_t width, views;
        int pairs;
    };
    const Case cases[] = {
        {1024, 720, 6},   // 2.2 columns a step: the sixth pair turns the edge by 24.6
        {1024, 600, 5},   // 2.7: the fifth by 24.1, a sixth would by 29.5
        {768, 360, 4},    // 3.4: the fourth by 23.5
        {2048, 360, 3},   // 8.9: the third already by 45, still measured
        {2048, 1800, 6},  // never more than kMostPairs
        {64, 1, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MostMirrorPairs(c.width, c.views), c.pairs) << c.width << " x " << c.views;
        const double edgeTurn = kPi / c.views * 0.5 * c.width;
        if (c.pairs > kTiltPairs) {
            EXPECT_LE((2 * c.pairs - 1) * edgeTurn, kMostPairTurn);
        }
    }

    // Whether to read more: clean pairs lie on their line, noisy ones scatter about it, and
    // two pairs leave nothing to judge their scatter by.
    TiltScan s;
    const AxisLine clean = MeasureAxisLine(mirrorViews(s, kTiltPairs), s.Dz, {true, s.c0, 0.0});
    ASSERT_TRUE(clean.ok);
    EXPECT_LT(clean.column_uncertainty, kMostViewsColumnSpread / 4);
    TiltScan noisy = s;
    noisy.noise = 0.3;
    const AxisLine scattered = MeasureAxisLine(mirrorViews(noisy, kTiltPairs), s.Dz, {true, s.c0, 0.0});
    ASSERT_TRUE(scattered.ok);
    EXPECT_GT(scattered.column_uncertainty, 2 * clean.column_uncertainty);
    EXPECT_TRUE(std::isinf(MeasureAxisLine(mirrorViews(s, 2), s.Dz, {true, s.c0, 0.0}).column_uncertainty));
}

// Rows without the sample have nothing to register: they are left out, and the line rests
// on the rows that hold it (34 here, so the lean is held to a twentieth of a degree).
TEST(TiltEstimate, RowsWithoutTheSampleAreLeftOut)
{
    TiltScan s;
    s.degrees = 0.8;
    s.Dz = 2;
    s.firstRow = 30;
    s.lastRow = 70;
    const AxisLine line = MeasureAxisLine(mirrorViews(s, kTiltPairs), s.Dz, {true, s.c0, 0.0});
    ASSERT_TRUE(line.ok);
    EXPECT_NEAR(std::atan(line.per_row) * 180 / kPi, s.degrees, 0.05);
    EXPECT_GE(line.first_row, 20);
    EXPECT_LE(line.last_row, 80);
    EXPECT_LT(line.rows_used, 60);
}

// Nothing to measure: empty views, and no views at all, give no line.
TEST(TiltEstimate, NoStructureNoLine)
{
    MirrorViews flat;
    flat.width = 64;
    flat.height = 32;
    flat.views = 90;
    EXPECT_FALSE(MeasureAxisLine(flat, 0, {true, 30, 0}).ok);
    for (int j = 0; j < kTiltPairs; ++j) {
        flat.early.emplace_back(static_cast<size_t>(64 * 32), 0.0f);
        flat.late.emplace_back(static_cast<size_t>(64 * 32), 0.0f);
    }
    EXPECT_FALSE(MeasureAxisLine(flat, 0, {true, 30, 0}).ok);
}

// A drift of nearly the height, or far beyond it, moves the late views off the early ones,
// and a start that is not a number lies nowhere: nothing is left to compare, and the
// measurement ends with no line (or a line of numbers), its columns never rounded from
// what is not one.
TEST(TiltEstimate, NothingToCompareGivesNoLineOfNoNumbers)
{
    TiltScan s;
    s.width = 64;
    s.height = 32;
    s.lastRow = 32;
    s.views = 90;
    s.c0 = 30.4;
    const MirrorViews views = mirrorViews(s, kTiltPairs);
    struct Case {
        const char* name;
        double Dz;
        AxisLine start;
    };
    const Case cases[] = {
        {"drift of the height less one", 31, StartFromViews(views)},
        {"drift of minus the height less one", -31, StartFromViews(views)},
        {"drift far beyond the height", 1e6, StartFromViews(views)},
        {"start not a number", 0, {true, std::nan(""), 0}},
        {"start far off", 0, {true, 1e300, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AxisLine line = MeasureAxisLine(views, c.Dz, c.start);
        if (line.ok) {
            EXPECT_TRUE(std::isfinite(line.at_row_0) && std::isfinite(line.per_row));
        }
    }
}

// Dead columns read alike in every view, and a mirror taking one onto another looks like a
// match: filled in from their neighbours, they no longer draw the line off the axis.
TEST(TiltEstimate, DeadColumnsAreFilledInFromTheirNeighbours)
{
    TiltScan s;
    s.Dz = 1.5;
    MirrorViews views = mirrorViews(s, kTiltPairs);
    const std::vector<int32_t> dead = {0, 20, 21, 45, 90, 103};
    for (auto* set : {&views.early, &views.late})
        for (std::vector<float>& v : *set)
            for (int32_t z = 0; z < s.height; ++z)
                for (const int32_t u : dead) v[static_cast<size_t>(z) * s.width + u] = 3.0f;
    const AxisLine misled = MeasureAxisLine(views, s.Dz, StartFromViews(views));
    EXPECT_FALSE(misled.ok && std::fabs(misled.at_row_0 - s.c0) < 0.1) << misled.at_row_0;

    BridgeColumns(views, dead);
    // Each run is the straight line between the samples either side; at the edge the
    // nearest one stands.
    const std::vector<float>& v = views.early[1];
    const auto at = [&](int32_t z, int32_t u) { return v[static_cast<size_t>(z) * s.width + u]; };
    for (const int32_t z : {0, 40, 95}) {
        EXPECT_FLOAT_EQ(at(z, 0), at(z, 1));
        EXPECT_NEAR(at(z, 20), at(z, 19) + (at(z, 22) - at(z, 19)) / 3, 1e-6);
        EXPECT_NEAR(at(z, 21), at(z, 19) + 2 * (at(z, 22) - at(z, 19)) / 3, 1e-6);
        EXPECT_NEAR(at(z, 45), (at(z, 44) + at(z, 46)) / 2, 1e-6);
    }
    const AxisLine line = MeasureAxisLine(views, s.Dz, StartFromViews(views));
    ASSERT_TRUE(line.ok);
    EXPECT_NEAR(line.at_row_0, s.c0, 0.1);
    EXPECT_NEAR(line.per_row, 0, 0.001);
}

// Views whose air reads an offset that grows through the scan, as under a source fading
// after its one open-beam image: each view's offset comes off all its samples, and the
// line is found as on clean views.
TEST(TiltEstimate, EachViewsBackgroundIsTakenOff)
{
    TiltScan s;
    s.Dz = 1.5;
    s.spread = 55;
    MirrorViews views = mirrorViews(s, kTiltPairs);
    const MirrorViews clean = views;
    std::vector<double> offset(static_cast<size_t>(s.views));
    for (int32_t i = 0; i < s.views; ++i) offset[static_cast<size_t>(i)] = 0.36 * i / (s.views - 1);
    for (size_t j = 0; j < views.early.size(); ++j) {
        for (float& x : views.early[j]) x += static_cast<float>(offset[j]);
        for (float& x : views.late[j]) x += static_cast<float>(offset[offset.size() - 1 - j]);
    }
    const AxisLine misled = MeasureAxisLine(views, s.Dz, StartFromViews(views));
    EXPECT_FALSE(misled.ok && std::fabs(misled.at_row_0 - s.c0) < 0.1) << misled.at_row_0;

    LowerBackground(views, offset);
    for (size_t j = 0; j < views.early.size(); ++j)
        for (size_t i = 0; i < views.early[j].size(); i += 97) {
            EXPECT_NEAR(views.early[j][i], clean.early[j][i], 1e-6);
            EXPECT_NEAR(views.late[j][i], clean.late[j][i], 1e-6);
        }
    EXPECT_EQ(views.offset, offset);
    const AxisLine line = MeasureAxisLine(views, s.Dz, StartFromViews(views));
    ASSERT_TRUE(line.ok);
    EXPECT_NEAR(line.at_row_0, s.c0, 0.1);
    EXPECT_NEAR(line.per_row, 0, 0.001);
}

// A frame row resampled from a view: on a quadratic surface Keys' cubic convolution is
// exact, so every point on the detector is the surface's value there (to float rounding);
// points off it stay as they were.
TEST(FrameResample, ExactOnAQuadraticSurface)
{
    const int32_t W = 37, H = 21;
    const auto surface = [](double u, double z) {
        return 0.3 + 0.02 * u - 0.05 * z + 0.001 * u * u - 0.002 * u * z + 0.003 * z * z;
    };
    std::vector<float> view(static_cast<size_t>(W) * H);
    for (int32_t z = 0; z < H; ++z)
        for (int32_t u = 0; u < W; ++u) view[static_cast<size_t>(z) * W + u] = static_cast<float>(surface(u, z));
    for (const double degrees : {0.0, 1.7, -4.0}) {
        const double a = degrees * kPi / 180;
        const FrameRow row{9.25, 17.6, 18, std::sin(a), std::cos(a)};
        std::vector<float> out(static_cast<size_t>(W), -7.0f);
        ResampleRow(view.data(), W, H, row, out.data());
        int inside = 0;
        for (int32_t k = 0; k < W; ++k) {
            const double u = row.c0 + row.hh * row.sa + (k - row.cf) * row.ca, z = row.hh * row.ca - (k - row.cf) * row.sa;
            if (u >= 1 && z >= 1 && u < W - 2 && z < H - 2) {
                ++inside;
                EXPECT_NEAR(out[static_cast<size_t>(k)], surface(u, z), 2e-6) << degrees << " " << k;
            } else {
                EXPECT_EQ(out[static_cast<size_t>(k)], -7.0f) << degrees << " " << k;
            }
        }
        EXPECT_GT(inside, W / 2) << degrees;
        EXPECT_LT(inside, W) << degrees;
    }
}

// Every fast row is the plain one's to the bit: the axis measured with any is the same.
// Level and nearly level frames put four (eight) neighbouring points on one detector row a
// column apart, read by one load a sample; steep ones move a row down within a few points,
// and at the steepest a point every 260 or so stays on its column: those take the general
// path. Widths about the four- and eight-point steps and frames half off the detector test
// the ends.
TEST(FrameResample, FastRowIsThePlainOneBitForBit)
{
    struct Case {
        int32_t W;
        double turn;  // tan a; NaN: random within the steepest
    };
    const Case cases[] = {{4, NAN},     {7, NAN},    {8, 0},      {9, 1e-4},   {15, 0},      {16, NAN},
                          {17, 0},      {64, NAN},   {131, NAN},  {131, 0},    {600, 0},     {600, 1e-5},
                          {600, -3e-3}, {600, 0.0875}, {600, -0.0875}, {1031, NAN}, {1031, 0.02}};
    std::mt19937 g(3);
    std::uniform_real_distribution<float> sample(-1, 4);
    std::uniform_real_distribution<double> turn(-0.09, 0.09), along(-6, 6), column(-5, 5), offEdge(-1, 1);
    for (const Case& c : cases) {
        const int32_t W = c.W, H = 19;
        std::vector<float> view(static_cast<size_t>(W) * H);
        for (float& v : view) v = sample(g);
        for (int trial = 0; trial < 40; ++trial) {
            const double a = std::atan(std::isnan(c.turn) ? turn(g) : c.turn);
            // One trial in four centres the frame off the detector's middle by up to half its width.
            const double c0 = 0.5 * W + (trial % 4 == 3 ? 0.5 * W * offEdge(g) : column(g));
            // Whole rows too, where a level frame's points fall on the detector's rows.
            const double hh = trial % H + (trial % 5 == 0 ? 0.0 : along(g));
            const FrameRow row{hh, c0, 0.5 * std::llround(2 * c0), std::sin(a), std::cos(a)};
            std::vector<float> plain(static_cast<size_t>(W), NAN);
            ResampleRowPlain(view.data(), W, H, row, plain.data());
            for (const RowKernel kernel : {RowKernel::avx2, RowKernel::avx512}) {
                if (!HasRowKernel(kernel)) continue;
                std::vector<float> fast(static_cast<size_t>(W), NAN);
                ResampleRowBy(kernel, view.data(), W, H, row, fast.data());
                for (int32_t k = 0; k < W; ++k) {
                    const auto k_ = static_cast<size_t>(k);
                    ASSERT_TRUE(std::isnan(fast[k_]) == std::isnan(plain[k_]) &&
                                (std::isnan(fast[k_]) || std::bit_cast<uint32_t>(fast[k_]) == std::bit_cast<uint32_t>(plain[k_])))
                        << "kernel " << static_cast<int>(kernel) << " W " << W << " turn " << c.turn << " trial " << trial
                        << " k " << k << ": " << fast[k_] << " " << plain[k_];
                }
            }
        }
    }
}

namespace {

// Every field of two lines, to the bit.
void expectSameBits(const AxisLine& fast, const AxisLine& plain)
{
    const auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
    EXPECT_EQ(fast.ok, plain.ok);
    EXPECT_EQ(bits(fast.at_row_0), bits(plain.at_row_0)) << fast.at_row_0 << " " << plain.at_row_0;
    EXPECT_EQ(bits(fast.per_row), bits(plain.per_row)) << fast.per_row << " " << plain.per_row;
    EXPECT_EQ(bits(fast.per_row_uncertainty), bits(plain.per_row_uncertainty));
    EXPECT_EQ(bits(fast.Dz), bits(plain.Dz)) << fast.Dz << " " << plain.Dz;
    EXPECT_EQ(bits(fast.Dz_uncertainty), bits(plain.Dz_uncertainty));
    EXPECT_EQ(bits(fast.column_uncertainty), bits(plain.column_uncertainty));
    EXPECT_EQ(fast.rows_used, plain.rows_used);
    EXPECT_EQ(fast.first_row, plain.first_row);
    EXPECT_EQ(fast.last_row, plain.last_row);
}

}  // namespace

// The fast measurement (each pair's three mismatches of a parabola at once on a crew of
// threads, frames and mismatches found before taken again, the fast row resampling) gives
// the plain one's line to the bit: on clean, leaning, noisy and tall views, on few pairs
// and many, on a sample held by a band of rows, from a start off in column and lean (whose
// flat parabolas put the next candidate where one was measured) and from none at all.
TEST(TiltEstimate, FastMeasurementIsThePlainOneBitForBit)
{
    struct Case {
        const char* name;
        double degrees, Dz, noise;
        int pairs;
        int32_t height;
        double startOff, startLean;  // columns, per row
        int firstRow = 0, lastRow = 0;  // rows holding the sample, 0 0: all
    };
    const Case cases[] = {
        {"upright", 0.0, 0.0, 0, kTiltPairs, 96, 0, 0},
        {"lean and drift", 1.3, -3.0, 0, kTiltPairs, 96, 1.5, 0.01},
        {"noisy", -0.7, 1.5, 0.05, kTiltPairs, 96, 0.4, 0},
        {"tall: every fifth row", 1.1, -2.0, 0, kTiltPairs, 1100, 0.5, 0},
        {"one pair", 0.5, 2.0, 0, 1, 96, 0.3, 0},
        {"six pairs, noisy", 0.3, 1.0, 0.1, 6, 96, -0.8, 0},
        {"far start, wrong lean", 0.7, 3.0, 0, kTiltPairs, 96, 3.0, -0.08},
        {"a band of rows", 0.8, 2.0, 0, kTiltPairs, 96, 0, 0, 30, 70},
        {"start not a number", 0.0, 0.0, 0, kTiltPairs, 96, NAN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiltScan s;
        s.degrees = c.degrees;
        s.Dz = c.Dz;
        s.noise = c.noise;
        s.height = c.height;
        s.firstRow = c.firstRow;
        s.lastRow = c.lastRow > 0 ? c.lastRow : c.height;
        const MirrorViews views = mirrorViews(s, c.pairs);
        const AxisLine start{true, s.c0 + c.startOff - c.startLean * 0.5 * (c.height - 1), c.startLean};
        // The drift the measurement starts from is a row off, for the move along the axis to be fitted.
        const AxisLine fast = MeasureAxisLine(views, c.Dz + 1, start);
        expectSameBits(fast, MeasureAxisLinePlain(views, c.Dz + 1, start));
        EXPECT_EQ(fast.ok, !std::isnan(c.startOff));
    }
}
