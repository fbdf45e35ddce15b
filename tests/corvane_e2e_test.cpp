// corvane run from end to end on series that the tests write: a layered disc phantom whose
// rotation axis lies off the detector centre, scanned over half a turn with a vertical
// drift and a decaying open beam. The tests read every stored file back with libtiff and
// compare it with what the program printed, with an independent double-precision
// normalisation of the fixture's own counts, and with the known rotation centre.

#include "hipic_fixture.h"
#include "hipic_write.h"
#include "process.h"
#include "sharpness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <numbers>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr double kPi = std::numbers::pi;

// ---- The phantom scan ------------------------------------------------------------------

constexpr uint16_t kWidth = 56;
constexpr uint16_t kHeight = 12;
constexpr int kViews = 60;
constexpr double kAxis = 29.3;  // true rotation axis, as a fractional detector column

// A disc of the slice, in pixels from the rotation axis, whose radius and attenuation may
// change with the sample height z (in detector rows), so that neighbouring rows differ.
struct Disc {
    double x0, y0;
    double radius, radiusPerRow;
    double mu, muPerRow;  // attenuation added inside the disc, per pixel of path
};

const Disc kPhantom[] = {
    {0.0, 0.0, 20.0, 0.0, 0.015, 0.0},    // the body
    {-8.0, 6.0, 5.0, 0.0, 0.02, 0.003},   // denser with height
    {8.0, -5.0, 2.5, 0.25, 0.04, 0.0},    // wider with height
    {6.0, 11.0, 3.0, 0.0, -0.01, 0.0},    // an air pocket in the body
    {-5.0, -12.0, 1.5, 0.0, 0.08, 0.0},   // a thin dense rod
};

// Line integral of the attenuation at detector coordinate d (columns from the axis) for
// view angle t and height z: each disc contributes mu times its chord.
double LineIntegral(double d, double t, double z)
{
    double p = 0.0;
    for (const Disc& disc : kPhantom) {
        const double a = std::max(1.0, disc.radius + disc.radiusPerRow * z);
        const double e = d - (disc.x0 * std::cos(t) - disc.y0 * std::sin(t));
        if (e * e < a * a) p += (disc.mu + disc.muPerRow * z) * 2.0 * std::sqrt(a * a - e * e);
    }
    return p;
}

// Open-beam counts above the dark level: a beam that decays linearly in time (so that
// interpolation between open-beam images is exact), weaker towards the detector edges.
double Beam(double time, int r, int k)
{
    const double fx = (k - 0.5 * (kWidth - 1)) / (0.5 * kWidth);
    const double fy = (r - 0.5 * (kHeight - 1)) / (0.5 * kHeight);
    return 20000.0 * (1.0 - 0.002 * time) * (1.0 - 0.15 * fx * fx - 0.05 * fy * fy);
}

uint16_t Count(double v) { return static_cast<uint16_t>(std::clamp(std::floor(v + 0.5), 0.0, 65535.0)); }

// The scan: view v at angle v * pi / M (sort key in degrees) and time v; open-beam images
// at times that put four views before the first and two after the last, so that the beam
// is extrapolated as well as interpolated. Detector row r of view v sees the height
// r + Dz * v / M. Images are numbered in time order; the log lists them in another order.
FixtureSeries PhantomSeries(double Dz)
{
    FixtureSeries s;
    s.width = kWidth;
    s.height = kHeight;
    s.dark = s.Pattern(99, 95, 105);
    const double beamTimes[] = {3.5, 24.5, 44.5, 57.5};

    struct Shot {
        double time;
        int view;  // -1 for an open beam
    };
    std::vector<Shot> shots;
    for (double t : beamTimes) shots.push_back({t, -1});
    for (int v = 0; v < kViews; ++v) shots.push_back({static_cast<double>(v), v});
    std::sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) { return a.time < b.time; });

    static constexpr double kAcross[] = {-0.375, -0.125, 0.125, 0.375};
    for (size_t n = shots.size(); n-- > 0;) {
        const Shot& shot = shots[n];
        const int seq = static_cast<int>(n) + 1;
        std::vector<uint16_t> px(static_cast<size_t>(kWidth) * kHeight);
        for (int r = 0; r < kHeight; ++r)
            for (int k = 0; k < kWidth; ++k) {
                const size_t i = static_cast<size_t>(r) * kWidth + k;
                double transmission = 1.0;
                if (shot.view >= 0) {
                    const double t = shot.view * kPi / kViews;
                    const double z = r + Dz * shot.view / kViews;
                    transmission = 0.0;
                    for (double across : kAcross) transmission += std::exp(-LineIntegral(k + across - kAxis, t, z));
                    transmission /= 4.0;
                }
                px[i] = Count(s.dark[i] + Beam(shot.time, r, k) * transmission);
            }
        if (shot.view < 0)
            s.AddI0(seq, shot.time, std::move(px));
        else
            s.AddView(seq, shot.time, shot.view * 180.0 / kViews, std::move(px));
    }
    return s;
}

// The view with the given index in sort-key order.
const FixtureImage& ViewByIndex(const FixtureSeries& s, int index)
{
    std::vector<const FixtureImage*> views;
    for (const FixtureImage& im : s.images)
        if (im.kind == 1) views.push_back(&im);
    std::sort(views.begin(), views.end(), [](auto* a, auto* b) { return a->sort_key < b->sort_key; });
    return *views.at(static_cast<size_t>(index));
}

// The detector row that view i reads for a layer and drift: rounded to the nearest row
// along the line from the layer (start of the scan) towards layer - Dz.
int DriftRow(int layer, double Dz, int i, int views)
{
    return static_cast<int>(std::floor(layer + 0.5 + std::min(Dz, 0.0) - i * (Dz / views)));
}

// The sinogram computed here from the fixture's counts, in double: each view less the
// dark, over the open beam interpolated (or extrapolated) linearly in time between the
// bracketing pair of open-beam images less the dark, then -ln; zero where either
// difference is not positive. Rows that lie off the image are absent (empty).
std::vector<std::vector<double>> ExpectedSinogram(const FixtureSeries& s, int layer, double Dz)
{
    std::vector<const FixtureImage*> beams;
    for (const FixtureImage& im : s.images)
        if (im.kind == 0) beams.push_back(&im);
    std::sort(beams.begin(), beams.end(), [](auto* a, auto* b) { return a->time < b->time; });
    int views = 0;
    for (const FixtureImage& im : s.images) views += im.kind == 1;

    std::vector<std::vector<double>> sino(static_cast<size_t>(views));
    for (int i = 0; i < views; ++i) {
        const int r = DriftRow(layer, Dz, i, views);
        if (r < 0 || r >= s.height) continue;
        const FixtureImage& view = ViewByIndex(s, i);
        // The pair (k, k + 1) whose start is the last open beam not after the view, never
        // the last image itself; before the first pair the first is used.
        size_t k = 0;
        for (size_t j = 1; j + 1 < beams.size(); ++j)
            if (beams[j]->time <= view.time) k = j;
        const double w = (view.time - beams[k]->time) / (beams[k + 1]->time - beams[k]->time);
        for (int c = 0; c < s.width; ++c) {
            const size_t p = static_cast<size_t>(r) * s.width + c;
            const double D = (1 - w) * beams[k]->pixels[p] + w * beams[k + 1]->pixels[p] - s.dark[p];
            const double N = static_cast<double>(view.pixels[p]) - s.dark[p];
            sino[static_cast<size_t>(i)].push_back(D > 0 && N > 0 ? -std::log(N / D) : 0.0);
        }
    }
    return sino;
}

// ---- Reading back what was stored --------------------------------------------------------

std::string Fixed(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

// The minimum and maximum of the samples, as the program prints them.
std::string MinMaxText(const std::vector<float>& samples)
{
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    return Fixed(*lo) + "\t" + Fixed(*hi);
}

// Reads one stored file and checks it is a width x height float image whose minimum and
// maximum fields and description agree with its samples; returns it for further checks.
FloatTiff ReadStored(const std::string& path, uint32_t width, uint32_t height)
{
    FloatTiff t = ReadFloatTiff(path);
    EXPECT_TRUE(t.opened) << path;
    if (!t.opened) return t;
    EXPECT_EQ(t.width, width) << path;
    EXPECT_EQ(t.height, height) << path;
    EXPECT_EQ(t.bits, 32) << path;
    EXPECT_EQ(t.format, 3) << path;  // IEEE floating point
    EXPECT_EQ(t.samples.size(), static_cast<size_t>(width) * height) << path;
    if (t.samples.empty()) return t;
    const std::string text = MinMaxText(t.samples);
    EXPECT_TRUE(t.has_min_max) << path;
    EXPECT_EQ(Fixed(t.smin) + "\t" + Fixed(t.smax), text) << path;
    EXPECT_TRUE(t.has_description) << path;
    EXPECT_EQ(t.description, text) << path;
    return t;
}

// The names of the entries of dir, sorted.
std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Writes an image file without its last sample: the header still passes, and reading the
// view must fail even for a detector row that is all there.
void TruncatePixels(const std::string& path, const FixtureImage& im, uint16_t width, uint16_t height)
{
    std::vector<uint8_t> bytes = HiPicImageBytes(width, height, im.pixels);
    bytes.resize(bytes.size() - 2);
    WriteFileBytes(path, bytes);
}

std::vector<std::string> Args(std::vector<std::string> v)
{
    v.insert(v.begin(), CORVANE_PATH);
    return v;
}

// ---- The phantom runs --------------------------------------------------------------------

// Trial centres 27.3 to 31.3 in steps of 0.5: the true axis is the middle one.
const char* const kBase = "27.3";
const char* const kStep = "0.5";
constexpr int kCount = 9;
constexpr int kTrueTrial = 4;
const char* const kCentreInName[kCount] = {"27.3", "27.8", "28.3", "28.8", "29.3", "29.8", "30.3", "30.8", "31.3"};
const char* const kCentreInLabel[kCount] = {"27.300000", "27.800000", "28.300000", "28.800000", "29.300000",
                                            "29.800000", "30.300000", "30.800000", "31.300000"};

struct PhantomCase {
    std::string name;
    std::optional<std::string> Dz;  // the argument, absent for an 8-argument run
    int layer;
    std::string layerInName;        // the layer as file names show it
    int offRows;                    // views whose row lies off the image
    int damagedView;                // a view (off the image) whose file is cut short, or -1
    bool sharp;                     // the sinogram is complete enough to judge the centre
};

void PrintTo(const PhantomCase& c, std::ostream* os) { *os << c.name; }

class PhantomRun : public ::testing::TestWithParam<PhantomCase> {};

// One run per drift and layer: the files and lines of a complete run, each file as libtiff
// reads it, the sinogram against the independent normalisation, and the sharpest trial.
TEST_P(PhantomRun, StoresSinogramAndTrialsAsPrinted)
{
    const PhantomCase& c = GetParam();
    const double Dz = c.Dz ? std::stod(*c.Dz) : 0.0;
    TempDir root;
    const std::string series = root / "series";
    const std::string out = root / "out";
    fs::create_directories(series);
    fs::create_directories(out);
    const FixtureSeries s = PhantomSeries(Dz);
    WriteSeries(series, s);
    if (c.damagedView >= 0) {
        const int row = DriftRow(c.layer, Dz, c.damagedView, kViews);
        ASSERT_TRUE(row < 0 || row >= kHeight) << "the damaged view must be one that is never read";
        const FixtureImage& im = ViewByIndex(s, c.damagedView);
        TruncatePixels(series + "/q" + std::to_string(im.seq) + ".img", im, kWidth, kHeight);
    }

    std::vector<std::string> argv = {series, "1", kBase, kStep, std::to_string(kCount)};
    if (c.Dz) argv.push_back(*c.Dz);
    argv.insert(argv.end(), {std::to_string(c.layer), "0", out});
    const RunResult r = RunProgram(Args(argv));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The files, and one line per file in storing order with the file's own extremes.
    std::vector<std::string> names = {c.layerInName + ".tif"};
    for (const char* centre : kCentreInName) names.push_back(c.layerInName + "_" + centre + ".tif");
    EXPECT_EQ(Listing(out), Sorted(names));

    const FloatTiff sino = ReadStored(out + "/" + names[0], kWidth, kViews);
    std::string expectedOut = std::to_string(c.layer) + "\t" + MinMaxText(sino.samples) + "\n";
    std::vector<double> tv;
    for (int i = 0; i < kCount; ++i) {
        const FloatTiff slice = ReadStored(out + "/" + names[static_cast<size_t>(i) + 1], kWidth, kWidth);
        if (slice.samples.empty()) return;
        expectedOut += std::to_string(c.layer) + "\t" + kCentreInLabel[i] + "\t" + MinMaxText(slice.samples) + "\n";
        // A disk inside every trial's reconstruction disk (the narrowest, at 31.3, has
        // radius 23.7) that holds the whole phantom (radius 20).
        tv.push_back(DiskTotalVariation(slice.samples, kWidth, 22.0));
    }
    EXPECT_EQ(r.out, expectedOut);

    // The sinogram: off-image rows exactly zero, the others -ln of the normalised row
    // within the float rounding of the quotient and of the result, 2^-24 relative each.
    ASSERT_EQ(sino.samples.size(), static_cast<size_t>(kWidth) * kViews);
    const auto expected = ExpectedSinogram(s, c.layer, Dz);
    int off = 0;
    for (int i = 0; i < kViews; ++i) {
        const float* row = sino.samples.data() + static_cast<size_t>(i) * kWidth;
        const auto& want = expected[static_cast<size_t>(i)];
        off += want.empty();
        for (int k = 0; k < kWidth; ++k) {
            if (want.empty()) {
                ASSERT_EQ(row[k], 0.0f) << "view " << i << " column " << k;
                continue;
            }
            const double x = want[static_cast<size_t>(k)];
            ASSERT_NEAR(row[k], x, 0x1p-22 * (1.0 + std::fabs(x))) << "view " << i << " column " << k;
        }
    }
    EXPECT_EQ(off, c.offRows);

    if (!c.sharp) return;
    const auto sharpest = std::min_element(tv.begin(), tv.end()) - tv.begin();
    EXPECT_EQ(sharpest, kTrueTrial);
    EXPECT_LT(tv[kTrueTrial], tv[kTrueTrial - 1]);
    EXPECT_LT(tv[kTrueTrial], tv[kTrueTrial + 1]);
}

// Layer counts: 12 without a drift, 16 with 3.4, 15 with -2.6; two digits in every name.
INSTANTIATE_TEST_SUITE_P(
    Drift, PhantomRun,
    ::testing::Values(
        PhantomCase{"NoDrift", std::nullopt, 6, "06", 0, -1, true},
        PhantomCase{"SinkingSample", "3.4", 7, "07", 0, -1, true},
        PhantomCase{"RisingSample", "-2.6", 9, "09", 0, -1, true},
        // Rows 1, 0, then below the image from view 27 on; the last view's file is
        // damaged and never opened.
        PhantomCase{"OffTheBottom", "3.4", 1, "01", 33, kViews - 1, false},
        // Row 11 for views 0 to 2, then above the image.
        PhantomCase{"OffTheTop", "-2.6", 14, "14", 57, kViews - 1, false},
        // Every row lies above the image: nothing is read, every image is zero.
        PhantomCase{"AllOffTheImage", "3.4", 15, "15", kViews, 0, false}),
    [](const ::testing::TestParamInfo<PhantomCase>& info) { return info.param.name; });

// A view that the drift line does read and whose last sample is missing (the row it needs,
// 6, is complete) stops the run with the reader's message while the sinogram is assembled:
// before anything is stored, so the output directory stays empty, and before a missing
// output directory could be noticed.
TEST(CorvaneRun, DamagedViewThatIsReadStopsTheAssembly)
{
    TempDir root;
    const std::string series = root / "series";
    fs::create_directories(series);
    fs::create_directories(root / "out");
    const FixtureSeries s = PhantomSeries(3.4);
    WriteSeries(series, s);
    const FixtureImage& damaged = ViewByIndex(s, 10);  // reads row floor(7.5 - 10 * 3.4 / 60) = 6
    TruncatePixels(series + "/q" + std::to_string(damaged.seq) + ".img", damaged, kWidth, kHeight);

    for (const std::string& out : {root / "out", root / "missing"}) {
        SCOPED_TRACE(out);
        const RunResult r = RunProgram(Args({series, "1", kBase, kStep, "3", "3.4", "7", "0", out}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, series + "/q" + std::to_string(damaged.seq) + ".img : data read error.\n");
    }
    EXPECT_TRUE(Listing(root / "out").empty());
    EXPECT_FALSE(fs::exists(root / "missing"));
}

// A small series for the runs below, written under root/series.
std::string SmallSeries(const TempDir& root, uint16_t width, uint16_t height, int views)
{
    const std::string dir = root / "series";
    fs::create_directories(dir);
    WriteSeries(dir, SimpleSeries(width, height, views));
    return dir;
}

struct OutputDirCase {
    std::string name;
    std::string out;      // under the temporary root
    bool plainFile;       // out is created as a regular file
    std::string stored;   // the sinogram's path in the message, under the root
};

void PrintTo(const OutputDirCase& c, std::ostream* os) { *os << c.name; }

class UnusableOutputDir : public ::testing::TestWithParam<OutputDirCase> {};

// The sinogram is the first file stored, so an output directory that cannot take files is
// reported with its name: nothing printed, status 1. The directory text is used as it is,
// "%" included, and a trailing "/" gives two slashes in a row.
TEST_P(UnusableOutputDir, ReportsTheSinogramNotStored)
{
    const OutputDirCase& c = GetParam();
    TempDir root;
    const std::string series = SmallSeries(root, 12, 6, 4);
    if (c.plainFile) WriteFileText(root / c.out, "not a directory\n");
    const RunResult r = RunProgram(Args({series, "1", "5", "1", "2", "5", "0", root / c.out}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, root / c.stored + " : file not stored.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Output, UnusableOutputDir,
    ::testing::Values(OutputDirCase{"Missing", "missing", false, "missing/5.tif"},
                      OutputDirCase{"MissingWithTrailingSlash", "missing/", false, "missing//5.tif"},
                      OutputDirCase{"PercentSigns", "%d%s%%%n/", false, "%d%s%%%n//5.tif"},
                      OutputDirCase{"RegularFile", "plain", true, "plain/5.tif"}),
    [](const ::testing::TestParamInfo<OutputDirCase>& info) { return info.param.name; });

struct NamingCase {
    std::string name;
    uint16_t width, height;
    int views;
    std::vector<std::string> numbers;  // the arguments from Dr to RA0
    std::string out;                   // output directory under the temporary root
    std::vector<std::string> files;    // in storing order: the sinogram, then each trial
    std::vector<std::string> labels;   // the text before the minimum on each line
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class Naming : public ::testing::TestWithParam<NamingCase> {};

// File names (layer digits from the layer count, the centre field padded to the width the
// detector needs, one decimal), labels, image sizes, and the lines in storing order.
TEST_P(Naming, NamesSizesAndLines)
{
    const NamingCase& c = GetParam();
    TempDir root;
    const std::string series = SmallSeries(root, c.width, c.height, c.views);
    const std::string out = root / c.out;
    fs::create_directories(out);
    std::vector<std::string> argv = {series};
    argv.insert(argv.end(), c.numbers.begin(), c.numbers.end());
    argv.push_back(out);
    const RunResult r = RunProgram(Args(argv));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(out), Sorted(c.files));

    std::string expectedOut;
    for (size_t i = 0; i < c.files.size(); ++i) {
        // The sinogram has a row per view, every slice is square, whichever is larger.
        const FloatTiff t = ReadStored(out + "/" + c.files[i], c.width, i == 0 ? c.views : c.width);
        if (t.samples.empty()) return;
        expectedOut += c.labels[i] + "\t" + MinMaxText(t.samples) + "\n";
    }
    EXPECT_EQ(r.out, expectedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Naming,
    ::testing::Values(
        // Layer count 10: one digit. Width 11: the centre field is 3 wide.
        NamingCase{"LayerCount10", 11, 10, 4, {"1", "4.5", "1", "2", "9", "0"}, "out",
                   {"9.tif", "9_4.5.tif", "9_5.5.tif"}, {"9", "9\t4.500000", "9\t5.500000"}},
        // Layer count 11 (height 10 and a drift of 0.5): two digits. Width 12: 4 wide.
        NamingCase{"LayerCount11", 12, 10, 4, {"1", "5", "5.5", "2", "0.5", "0", "0"}, "out",
                   {"00.tif", "00_05.0.tif", "00_10.5.tif"}, {"0", "0\t5.000000", "0\t10.500000"}},
        // Width 102: a centre field of 5 for centres up to 100; one trial, two files.
        NamingCase{"OneTrialWideDetector", 102, 3, 4, {"1", "99.5", "1", "1", "2", "0"}, "out",
                   {"2.tif", "2_099.5.tif"}, {"2", "2\t99.500000"}},
        // More views than columns; centres with two decimals are rounded in the names only.
        NamingCase{"MoreViewsThanColumns", 12, 4, 20, {"1", "5.25", "0.5", "2", "3", "0"}, "out",
                   {"3.tif", "3_05.2.tif", "3_05.8.tif"}, {"3", "3\t5.250000", "3\t5.750000"}},
        // A directory with "%" in its name, given with a trailing slash.
        NamingCase{"PercentAndTrailingSlash", 12, 4, 4, {"1", "6", "1", "1", "1", "30"}, "o%d%s%n/",
                   {"1.tif", "1_06.0.tif"}, {"1", "1\t6.000000"}}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return info.param.name; });

// Slice names keep one decimal while that tells the trials apart, and otherwise give every
// name of the run the fewest decimals that do, so no trial overwrites another.
TEST(CorvaneRun, SliceNamesTellEveryTrialApart)
{
    struct Case {
        const char* RC_base;
        const char* step;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"5", "0.1", {"3_05.0.tif", "3_05.1.tif", "3_05.2.tif"}},
        {"5", "0.05", {"3_05.00.tif", "3_05.05.tif", "3_05.10.tif"}},
        {"5.01", "0.01", {"3_05.01.tif", "3_05.02.tif", "3_05.03.tif"}},
        {"5", "0.001", {"3_05.000.tif", "3_05.001.tif", "3_05.002.tif"}},
    };
    TempDir root;
    const std::string series = SmallSeries(root, 12, 4, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("step ") + c.step);
        const std::string out = root / (std::string("out") + c.step);
        fs::create_directories(out);
        const RunResult r = RunProgram(Args({series, "1", c.RC_base, c.step, "3", "3", "0", out}));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected = c.files;
        expected.push_back("3.tif");
        EXPECT_EQ(Listing(out), Sorted(expected));
        // Each line still names its trial centre with six decimals.
        std::istringstream lines(r.out);
        std::string line;
        std::getline(lines, line);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(std::getline(lines, line));
            const ptrdiff_t offset = fs::path(c.files[i]).stem().string().find('_') + 1;
            const double centre = std::stod(fs::path(c.files[i]).stem().string().substr(offset));
            EXPECT_EQ(line.rfind("3\t" + std::to_string(centre) + "\t", 0), 0u) << line;
            const FloatTiff slice = ReadStored(out + "/" + c.files[i], 12, 12);
            EXPECT_FALSE(slice.samples.empty());
        }
    }
}

// A step too small to move the centre would store two trials under one name whatever the
// decimals: the range is refused before anything is stored.
TEST(CorvaneRun, StepThatDoesNotMoveTheCentreIsRefused)
{
    TempDir root;
    const std::string series = SmallSeries(root, 12, 4, 4);
    const std::string out = root / "out";
    fs::create_directories(out);
    const RunResult r = RunProgram(Args({series, "1", "5", "1e-17", "2", "3", "0", out}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bad range of rotation center.\n");
    EXPECT_TRUE(Listing(out).empty());
}

// A slice file that cannot be created in the middle of the run (a directory stands in its
// place) ends the run from the storing thread: the lines of the images stored before it
// have all reached standard output, nothing later is stored, status 1.
TEST(CorvaneRun, StoringFailureMidRunKeepsEarlierLines)
{
    TempDir root;
    const std::string series = SmallSeries(root, 12, 4, 4);
    const std::string out = root / "out";
    fs::create_directories(out + "/3_06.0.tif");
    const RunResult r = RunProgram(Args({series, "1", "5", "1", "4", "3", "0", out}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out + "/3_06.0.tif : file not stored.\n");
    EXPECT_EQ(Listing(out), Sorted({"3.tif", "3_05.0.tif", "3_06.0.tif"}));
    const FloatTiff sino = ReadStored(out + "/3.tif", 12, 4);
    const FloatTiff slice = ReadStored(out + "/3_05.0.tif", 12, 12);
    ASSERT_FALSE(sino.samples.empty());
    ASSERT_FALSE(slice.samples.empty());
    EXPECT_EQ(r.out, "3\t" + MinMaxText(sino.samples) + "\n3\t5.000000\t" + MinMaxText(slice.samples) + "\n");
}

// The first view's angle turns the slice: with RA0 = 90 every view is a quarter turn further
// on, so pixel (x, y) shows what pixel (N - 1 - y, x) shows with RA0 = 0.
TEST(CorvaneRun, StartAngleRotatesTheSlice)
{
    TempDir root;
    const std::string series = root / "series";
    fs::create_directories(series);
    WriteSeries(series, PhantomSeries(0.0));
    std::vector<float> slice[2];
    const char* const angles[2] = {"0", "90"};
    for (int a = 0; a < 2; ++a) {
        const std::string out = root / ("out" + std::to_string(a));
        fs::create_directories(out);
        const RunResult r = RunProgram(Args({series, "1", "29.3", "1", "1", "6", angles[a], out}));
        ASSERT_EQ(r.status, 0) << r.err;
        slice[a] = ReadStored(out + "/06_29.3.tif", kWidth, kWidth).samples;
        ASSERT_EQ(slice[a].size(), static_cast<size_t>(kWidth) * kWidth);
    }
    const float peak = *std::max_element(slice[0].begin(), slice[0].end());
    ASSERT_GT(peak, 0.0f);
    // The two runs round their angles and fixed-point weights differently; what must agree
    // is the picture, to a small fraction of its brightest value. Only pixels well inside
    // the reconstruction disk (radius 25.7) are compared, where both runs compute them.
    const double c = (kWidth - 1) / 2.0;
    for (int y = 0; y < kWidth; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if ((x - c) * (x - c) + (y - c) * (y - c) > 24.0 * 24.0) continue;
            const float turned = slice[1][static_cast<size_t>(y) * kWidth + x];
            const float plain = slice[0][static_cast<size_t>(x) * kWidth + (kWidth - 1 - y)];
            ASSERT_NEAR(turned, plain, 1e-4 * peak) << "at " << x << "," << y;
        }
}


// ---- Failed writes -----------------------------------------------------------------------

// Where standard output goes in a run whose lines cannot be written.
enum class BadOutput { FullDevice, ClosedPipe, Closed };

struct BadOutputCase {
    std::string name;
    BadOutput output;
};

void PrintTo(const BadOutputCase& c, std::ostream* os) { *os << c.name; }

class UnwritableStandardOutput : public ::testing::TestWithParam<BadOutputCase> {};

// Lines that cannot be written lose no file: every slice is stored, byte for byte as in a
// run whose output is read, and only then does the run end with "output not written." and
// status 1. A closed pipe does not kill the process part way, and a standard output closed
// from the start does not send the lines into a slice file.
TEST_P(UnwritableStandardOutput, StoresEveryFileThenFails)
{
    TempDir root;
    const std::string series = SmallSeries(root, 12, 4, 6);
    const auto run = [&](const std::string& out, const RunOptions& options) {
        return RunProgram(Args({series, "1", "4", "0.5", "5", "2", "0", out}), {}, {}, options);
    };
    fs::create_directories(root / "good");
    const RunResult reference = run(root / "good", {});
    ASSERT_EQ(reference.status, 0) << reference.err;

    int pipeFds[2] = {-1, -1};
    RunOptions options;
    switch (GetParam().output) {
    case BadOutput::FullDevice:
        options.output = open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
    case BadOutput::ClosedPipe:
        ASSERT_EQ(pipe(pipeFds), 0);
        close(pipeFds[0]);
        options.output = pipeFds[1];
        break;
    case BadOutput::Closed:
        options.output = kClosed;
        break;
    }
    fs::create_directories(root / "bad");
    const RunResult r = run(root / "bad", options);
    if (options.output >= 0) close(options.output);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "output not written.\n");
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> files = Listing(root / "good");
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(Listing(root / "bad"), files);
    for (const std::string& f : files) EXPECT_EQ(ReadFileBytes(root / "bad/" + f), ReadFileBytes(root / "good/" + f)) << f;
}

INSTANTIATE_TEST_SUITE_P(Output, UnwritableStandardOutput,
                         ::testing::Values(BadOutputCase{"FullDevice", BadOutput::FullDevice},
                                           BadOutputCase{"ClosedPipe", BadOutput::ClosedPipe},
                                           BadOutputCase{"ClosedFromTheStart", BadOutput::Closed}),
                         [](const ::testing::TestParamInfo<BadOutputCase>& info) { return info.param.name; });

// Under a file-size limit that the sinogram fits and a slice does not, the slice is "file
// not stored." with status 1, not a death by signal, and no cut-short TIFF is left behind.
TEST(CorvaneRun, FileSizeLimitStoresNothingCutShort)
{
    TempDir root;
    const std::string series = SmallSeries(root, 40, 4, 4);
    const std::string out = root / "out";
    fs::create_directories(out);
    // 2 blocks of 512 bytes hold the 848-byte sinogram but not a 6600-byte slice.
    const RunResult r = RunProgram({"/bin/sh", "-c", "ulimit -f 2 && exec \"$@\"", "sh", CORVANE_PATH, series, "1", "5",
                                    "1", "3", "2", "0", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out + "/2_05.0.tif : file not stored.\n");
    EXPECT_EQ(Listing(out), Sorted({"2.tif"}));
    const FloatTiff sino = ReadStored(out + "/2.tif", 40, 4);
    ASSERT_FALSE(sino.samples.empty());
    EXPECT_EQ(r.out, "2\t" + MinMaxText(sino.samples) + "\n");
}

// A detector of 32768 columns makes every slice reach 4 GiB, beyond what the format can
// address: the run is refused at once, naming the first slice as the writer would, before
// any view is read or any memory for the reconstruction is taken.
TEST(CorvaneRun, SliceBeyondTheFormatRefusedBeforeReconstruction)
{
    TempDir root;
    const std::string series = SmallSeries(root, 32768, 1, 2);
    const std::string out = root / "out";
    fs::create_directories(out);
    RunOptions options;
    options.time_limit = 20;
    const RunResult r = RunProgram(Args({series, "1", "5", "1", "2", "0", "0", out}), {}, {}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out + "/0_00005.0.tif : file not stored.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Listing(out).empty());
}

// SIGTERM while a slice is being written ends the run with status 143 and removes that
// slice, which corvane writes in place: what is left is the sinogram and any slice stored
// whole before. The signal goes as soon as a slice file has begun and is still short.
TEST(CorvaneRun, InterruptRemovesTheSliceBeingWritten)
{
    TempDir root;
    const std::string series = SmallSeries(root, 2048, 1, 4);
    const std::string out = root / "out";
    fs::create_directories(out);
    const uintmax_t sliceBytes = uintmax_t{2048} * 2048 * 4;
    RunOptions options;
    options.time_limit = 60;
    options.signal = SIGTERM;
    options.signal_when = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(out, ec))
            if (entry.path().filename() != "0.tif" && entry.file_size(ec) < sliceBytes) return true;
        return false;
    };
    const RunResult r = RunProgram(Args({series, "1", "1000", "1", "3", "0", "0", out}), {}, {}, options);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> files = Listing(out);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), "0.tif");
    EXPECT_LT(files.size(), 4u);
    ReadStored(out + "/0.tif", 2048, 4);
    for (size_t k = 1; k < files.size(); ++k) EXPECT_GT(fs::file_size(out + "/" + files[k]), sliceBytes) << files[k];
}

}  // namespace
