// Tests of the sample-scan generator: the series it writes is complete and well-formed,
// its drift image is a valid float TIFF, its output is reproducible, and the rotation
// centre and drift hidden in the data are the ones it prints, measured here independently.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

struct HiPic {
    int width = 0, height = 0;
    std::vector<double> pixels;
};

// Reads a HiPic image field by field; fails the test on anything malformed.
HiPic ReadHiPic(const std::string& path)
{
    const std::string b = ReadFileBytes(path);
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8); };
    HiPic im;
    EXPECT_GE(b.size(), 64u) << path;
    if (b.size() < 64) return im;
    EXPECT_EQ(b.substr(0, 2), "IM") << path;
    EXPECT_EQ(u16(12), 2u) << path;  // 16-bit samples
    const size_t comment = u16(2);
    im.width = static_cast<int>(u16(4));
    im.height = static_cast<int>(u16(6));
    const size_t n = static_cast<size_t>(im.width) * static_cast<size_t>(im.height);
    EXPECT_EQ(b.size(), 64 + comment + 2 * n) << path;
    if (b.size() != 64 + comment + 2 * n) return im;
    for (size_t i = 0; i < n; ++i) im.pixels.push_back(u16(64 + comment + 2 * i));
    return im;
}

struct LogLine {
    int seq;
    double time, key;
    int kind;
};

std::vector<LogLine> ReadLog(const std::string& path)
{
    std::ifstream in(path);
    std::vector<LogLine> lines;
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream s(text);
        LogLine l{};
        std::string rest;
        EXPECT_TRUE(s >> l.seq >> l.time >> l.key >> l.kind) << text;
        EXPECT_FALSE(s >> rest) << text;
        lines.push_back(l);
    }
    return lines;
}

struct Tiff {
    uint32_t width = 0, height = 0;
    uint16_t format = 0, bits = 0;
    std::string description;
    std::vector<float> samples;
};

Tiff ReadTiff(const std::string& path)
{
    Tiff t;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr) << path;
    if (tif == nullptr) return t;
    char* desc = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc)) t.description = desc;
    std::vector<float> line(t.width);
    for (uint32_t y = 0; y < t.height; ++y) {
        EXPECT_EQ(TIFFReadScanline(tif, line.data(), y, 0), 1);
        t.samples.insert(t.samples.end(), line.begin(), line.end());
    }
    TIFFClose(tif);
    return t;
}

RunResult Generate(const std::string& out, std::vector<std::string> args)
{
    args.insert(args.begin(), {SCANGEN_PATH, "--out", out});
    return RunProgram(args);
}

// A small scan: every file the series promises is there, the log names exactly those
// images in acquisition order, and the truth printed matches the options.
TEST(Scangen, WritesACompleteSeries)
{
    TempDir dir;
    const std::string out = dir / "scan";
    const RunResult r = Generate(out, {"--width", "64", "--height", "16", "--views", "40", "--i0", "3", "--drift",
                                       "2", "--centre", "37.6", "--seed", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "series\t" + out + "\n" +
                         "drift_image\t" + out + "/drift.tif\n"
                         "images\t40 views, 3 open beam, dark.img, output.log\n"
                         "size\t64 x 16\n"
                         "centre\t37.600000\n"
                         "corvane_dz\t2.000000\n"
                         "bralith_drift\t1.950000\n"
                         "bralith_expected\t2\n"
                         "corvane_example\tcorvane " + out + "/ 1 34.0 0.5 13 2.000000 8 0 STG/\n");

    std::set<std::string> expected = {"dark.img", "output.log", "drift.tif"};
    char name[32];
    for (int seq = 1; seq <= 43; ++seq) {
        std::snprintf(name, sizeof name, "q%04d.img", seq);
        expected.insert(name);
    }
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(out)) found.insert(e.path().filename().string());
    EXPECT_EQ(found, expected);

    const std::vector<LogLine> log = ReadLog(out + "/output.log");
    ASSERT_EQ(log.size(), 43u);
    int beams = 0;
    double lastViewKey = -1;
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE("log line " + std::to_string(i));
        EXPECT_EQ(log[i].seq, static_cast<int>(i) + 1);
        if (i > 0) {
            EXPECT_GT(log[i].time, log[i - 1].time);
        }
        ASSERT_TRUE(log[i].kind == 0 || log[i].kind == 1);
        if (log[i].kind == 0) {
            ++beams;
        } else {
            EXPECT_GT(log[i].key, lastViewKey);  // views in angle order
            lastViewKey = log[i].key;
        }
        std::snprintf(name, sizeof name, "/q%04d.img", log[i].seq);
        const HiPic im = ReadHiPic(out + name);
        EXPECT_EQ(im.width, 64);
        EXPECT_EQ(im.height, 16);
    }
    EXPECT_EQ(beams, 3);
    EXPECT_EQ(log.front().kind, 0);  // open beam before the first view and after the last
    EXPECT_EQ(log.back().kind, 0);
    EXPECT_LT(lastViewKey, 180.0);

    const HiPic dark = ReadHiPic(out + "/dark.img");
    ASSERT_EQ(dark.pixels.size(), 64u * 16u);
    double mean = 0;
    for (double p : dark.pixels) mean += p / static_cast<double>(dark.pixels.size());
    EXPECT_NEAR(mean, 100.0, 1.0);

    const Tiff t = ReadTiff(out + "/drift.tif");
    EXPECT_EQ(t.width, 40u);   // one column per view
    EXPECT_EQ(t.height, 16u);  // one row per detector row
    EXPECT_EQ(t.bits, 32);
    EXPECT_EQ(t.format, SAMPLEFORMAT_IEEEFP);
    ASSERT_EQ(t.samples.size(), 40u * 16u);
    float lo = t.samples[0], hi = t.samples[0];
    for (float v : t.samples) {
        ASSERT_TRUE(std::isfinite(v));
        lo = std::min(lo, v), hi = std::max(hi, v);
    }
    EXPECT_GT(lo, 0.0f);  // the sample covers part of every row
    char text[64];
    std::snprintf(text, sizeof text, "%f\t%f", static_cast<double>(lo), static_cast<double>(hi));
    EXPECT_EQ(t.description, text);
}

// The same seed gives the same bytes; another seed changes the noise and nothing else.
TEST(Scangen, Reproducible)
{
    TempDir dir;
    const std::vector<std::string> base = {"--width", "32", "--height", "4", "--views", "6", "--i0", "2"};
    auto with = [&](const char* seed) {
        std::vector<std::string> a = base;
        a.insert(a.end(), {"--seed", seed});
        return a;
    };
    ASSERT_EQ(Generate(dir / "a", with("5")).status, 0);
    ASSERT_EQ(Generate(dir / "b", with("5")).status, 0);
    ASSERT_EQ(Generate(dir / "c", with("6")).status, 0);
    for (const char* f : {"dark.img", "q0001.img", "q0004.img", "q0008.img", "output.log", "drift.tif"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(ReadFileBytes(dir / "a/" + f), ReadFileBytes(dir / "b/" + f));
        if (std::string(f) != "output.log") {
            EXPECT_NE(ReadFileBytes(dir / "a/" + f), ReadFileBytes(dir / "c/" + f));
        }
    }
    EXPECT_EQ(ReadFileBytes(dir / "a/output.log"), ReadFileBytes(dir / "c/output.log"));
}

// -ln of every view, flat-fielded with the open beam interpolated linearly in time between
// the two nearest open-beam images: views[v][r * width + k].
std::vector<std::vector<double>> Attenuation(const std::string& out, std::vector<double>* angles)
{
    const std::vector<LogLine> log = ReadLog(out + "/output.log");
    const HiPic dark = ReadHiPic(out + "/dark.img");
    char name[32];
    auto image = [&](int seq) {
        std::snprintf(name, sizeof name, "/q%04d.img", seq);
        return ReadHiPic(out + name);
    };
    std::vector<std::pair<double, HiPic>> beams;
    for (const LogLine& l : log)
        if (l.kind == 0) beams.emplace_back(l.time, image(l.seq));
    std::vector<std::vector<double>> views;
    for (const LogLine& l : log) {
        if (l.kind != 1) continue;
        size_t j = 0;
        while (j + 2 < beams.size() && beams[j + 1].first <= l.time) ++j;
        const double w = (l.time - beams[j].first) / (beams[j + 1].first - beams[j].first);
        const HiPic v = image(l.seq);
        std::vector<double> p(v.pixels.size());
        for (size_t i = 0; i < p.size(); ++i) {
            const double open = (1 - w) * beams[j].second.pixels[i] + w * beams[j + 1].second.pixels[i];
            p[i] = -std::log((v.pixels[i] - dark.pixels[i]) / (open - dark.pixels[i]));
        }
        views.push_back(std::move(p));
        angles->push_back(l.key * std::numbers::pi / 180.0);
    }
    return views;
}

// Parallel-beam geometry: the attenuation-weighted centre of a view is rc + X cos t - Y sin t
// for the weighted centre (X, Y) of the sample, so a least-squares fit of c0 + a cos t +
// b sin t over the half turn gives the rotation centre c0 of detector rows first to last
// (inclusive).
double FittedCentre(const std::vector<std::vector<double>>& views, const std::vector<double>& angles, size_t width,
                    size_t first, size_t last)
{
    double A[3][3] = {}, y[3] = {};
    for (size_t v = 0; v < views.size(); ++v) {
        double mass = 0, moment = 0;
        for (size_t i = first * width; i < (last + 1) * width; ++i) {
            mass += views[v][i];
            moment += views[v][i] * static_cast<double>(i % width);
        }
        const double f[3] = {1.0, std::cos(angles[v]), std::sin(angles[v])};
        for (int i = 0; i < 3; ++i) {
            y[i] += f[i] * moment / mass;
            for (int j = 0; j < 3; ++j) A[i][j] += f[i] * f[j];
        }
    }
    // Cramer's rule for c0.
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double B[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) B[i][j] = j == 0 ? y[i] : A[i][j];
    return det(B) / det(A);
}

// Without drift every view sees the same part of the sample. The cases reach an axis 15 %
// of the width off the middle, and low counts leave the axis where it was. Tolerance: a
// tenth of a column.
TEST(Scangen, RotationCentreIsWherePrinted)
{
    TempDir dir;
    struct Case {
        const char* centre;
        const char* flux;
    };
    for (const Case& c : {Case{"53.4", "20000"}, Case{"40.75", "20000"}, Case{"33.6", "20000"}, Case{"53.4", "300"}}) {
        const std::string centre = c.centre;
        SCOPED_TRACE(centre + " at flux " + c.flux);
        const std::string out = dir / (centre + "_" + c.flux);
        ASSERT_EQ(Generate(out, {"--width", "96", "--height", "8", "--views", "90", "--drift", "0", "--centre", centre,
                                 "--flux", c.flux})
                      .status,
                  0);
        std::vector<double> angles;
        const auto views = Attenuation(out, &angles);
        ASSERT_EQ(views.size(), 90u);
        EXPECT_NEAR(FittedCentre(views, angles, 96, 0, 7), std::stod(centre), 0.1);
    }
}

// A tilted axis: the centre fitted on single rows near the top and the bottom follows the
// printed line (centre at row 0, columns per row), which meets --centre at row height/2.
// 3 degrees move the centre by a column over the rows used, so a flat answer fails.
TEST(Scangen, TiltedAxisIsWherePrinted)
{
    TempDir dir;
    struct Case {
        const char* tilt;
        double perRow;  // tan(tilt)
    };
    for (const Case& c : {Case{"3", 0.052407779}, Case{"-1.5", -0.026185922}}) {
        SCOPED_TRACE(c.tilt);
        const std::string out = dir / c.tilt;
        const RunResult r = Generate(out, {"--width", "96", "--height", "160", "--views", "90", "--drift", "0",
                                           "--centre", "50.25", "--tilt", c.tilt});
        ASSERT_EQ(r.status, 0) << r.err;
        const double atRow0 = 50.25 - 80 * c.perRow;
        char line[96];
        std::snprintf(line, sizeof line, "\ncentre\t50.250000\n");
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        std::snprintf(line, sizeof line, "\ntilt\t%f\t%f\t%.9f\n", std::stod(c.tilt), atRow0, c.perRow);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

        std::vector<double> angles;
        const auto views = Attenuation(out, &angles);
        ASSERT_EQ(views.size(), 90u);
        for (size_t row : {4u, 80u, 155u}) {
            SCOPED_TRACE(row);
            EXPECT_NEAR(FittedCentre(views, angles, 96, row, row), atRow0 + static_cast<double>(row) * c.perRow, 0.1);
        }
    }
}

// Summed over the detector, a slice's projections do not depend on the angle, so the
// drift image's last column is its first shifted by the drift over views - 1. The best
// fractional shift between the two (linear interpolation, search step 0.01 row) must lie
// within 0.15 row of the printed value, for either sign.
TEST(Scangen, DriftIsWherePrinted)
{
    TempDir dir;
    struct Case {
        const char* drift;
        double bralith;  // drift * (views - 1) / views
    };
    for (const Case& c : {Case{"4.5", 4.5 * 59 / 60}, Case{"-2.5", -2.5 * 59 / 60}}) {
        SCOPED_TRACE(c.drift);
        const std::string out = dir / c.drift;
        const RunResult r = Generate(out, {"--width", "48", "--height", "48", "--views", "60", "--drift", c.drift});
        ASSERT_EQ(r.status, 0);
        char line[64];
        std::snprintf(line, sizeof line, "bralith_drift\t%f\n", c.bralith);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

        const Tiff t = ReadTiff(out + "/drift.tif");
        ASSERT_EQ(t.samples.size(), 60u * 48u);
        auto at = [&](int row, int view) { return static_cast<double>(t.samples[static_cast<size_t>(row) * 60 + view]); };
        double best = 0, bestError = INFINITY;
        for (int step = -800; step <= 800; ++step) {
            const double s = step * 0.01;
            double error = 0;
            int used = 0;
            // last view, row r, shows what the first view shows at row r + s
            for (int row = 8; row < 40; ++row) {
                const double z = row + s;
                const int z0 = static_cast<int>(std::floor(z));
                if (z0 < 0 || z0 + 1 >= 48) continue;
                const double first = at(z0, 0) + (z - z0) * (at(z0 + 1, 0) - at(z0, 0));
                error += (at(row, 59) - first) * (at(row, 59) - first);
                ++used;
            }
            error /= used;
            if (error < bestError) bestError = error, best = s;
        }
        EXPECT_NEAR(best, c.bralith, 0.15);
    }
}

// The value printed for key in the generator's truth ("key<TAB>value" lines).
std::string TruthValue(const std::string& out, const std::string& key)
{
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key + "\t", 0) == 0) return line.substr(key.size() + 1);
    ADD_FAILURE() << "no " << key << " in\n" << out;
    return "";
}

// Dead columns read like the dark image in every exposure, open beams and views alike, and
// nothing else changes: every other pixel keeps the value it has in the same scan without
// them. They are where the truth says, inside the middle three quarters, apart.
TEST(Scangen, DeadColumnsReadDark)
{
    TempDir dir;
    const std::vector<std::string> args = {"--width", "64", "--height", "6", "--views", "20", "--i0", "2"};
    ASSERT_EQ(Generate(dir / "live", args).status, 0);
    std::vector<std::string> withDead = args;
    withDead.insert(withDead.end(), {"--dead", "3"});
    const RunResult r = Generate(dir / "dead", withDead);
    ASSERT_EQ(r.status, 0) << r.err;

    std::set<int> dead;
    std::istringstream list(TruthValue(r.out, "dead_columns"));
    for (std::string k; std::getline(list, k, ',');) dead.insert(std::stoi(k));
    ASSERT_EQ(dead.size(), 3u) << r.out;
    EXPECT_GE(*dead.begin(), 8);
    EXPECT_LT(*dead.rbegin(), 56);
    EXPECT_GE(*std::next(dead.begin()) - *dead.begin(), 2);
    EXPECT_GE(*dead.rbegin() - *std::next(dead.begin()), 2);

    for (const char* f : {"/q0001.img", "/q0002.img", "/q0015.img", "/q0022.img"}) {  // open beams first and last
        SCOPED_TRACE(f);
        const HiPic live = ReadHiPic(dir / "live" + f), broken = ReadHiPic(dir / "dead" + f);
        ASSERT_EQ(broken.pixels.size(), 64u * 6u);
        ASSERT_EQ(live.pixels.size(), broken.pixels.size());
        for (size_t i = 0; i < broken.pixels.size(); ++i) {
            if (dead.count(static_cast<int>(i % 64))) {
                EXPECT_NEAR(broken.pixels[i], 100.0, 12.0) << "pixel " << i;  // six times the dark's noise
            } else {
                ASSERT_EQ(broken.pixels[i], live.pixels[i]) << "pixel " << i;
            }
        }
    }
}

// --flux sets the open-beam counts: the first open beam (time 0, no decay yet) holds the
// dark level plus flux x (1 - 0.15 fx^2 - 0.05 fy^2), fx and fy running from -1 to 1 across
// the field, with photon noise (variance = mean) and the dark's (variance 4). Tolerances:
// about five standard errors of the mean, a fifth of the variance.
TEST(Scangen, FluxSetsOpenBeamCounts)
{
    TempDir dir;
    const RunResult r = Generate(dir / "scan", {"--width", "64", "--height", "16", "--views", "4", "--flux", "300"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TruthValue(r.out, "flux"), "300");
    const HiPic beam = ReadHiPic(dir / "scan/q0001.img");
    ASSERT_EQ(beam.pixels.size(), 64u * 16u);
    double sum = 0, sumSquares = 0, expectedVariance = 0;
    for (size_t i = 0; i < beam.pixels.size(); ++i) {
        const double fx = (static_cast<double>(i % 64) - 31.5) / 32.0, fy = (static_cast<double>(i / 64) - 7.5) / 8.0;
        const double signal = 300.0 * (1.0 - 0.15 * fx * fx - 0.05 * fy * fy);
        const double residual = beam.pixels[i] - 100.0 - signal;
        sum += residual;
        sumSquares += residual * residual;
        expectedVariance += signal + 4.0;
    }
    const double n = static_cast<double>(beam.pixels.size());
    EXPECT_NEAR(sum / n, 0.0, 2.7);
    EXPECT_NEAR(sumSquares / n, expectedVariance / n, 0.2 * expectedVariance / n);
}

// A sample wider than the field of view shadows both edge columns in every view, where the
// default sample leaves them in the open beam.
TEST(Scangen, WideSampleOverflowsTheField)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> extra;
        bool overflows;
    };
    for (const Case& c : {Case{{}, false}, Case{{"--sample-width", "1.5"}, true}}) {
        SCOPED_TRACE(c.overflows ? "wide" : "default");
        const std::string out = dir / (c.overflows ? "wide" : "default");
        std::vector<std::string> args = {"--width", "64", "--height", "4", "--views", "30", "--drift", "0"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Generate(out, args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.overflows) {
            EXPECT_EQ(TruthValue(r.out, "sample_width"), "1.500000");
        }
        std::vector<double> angles;
        const auto views = Attenuation(out, &angles);
        ASSERT_EQ(views.size(), 30u);
        for (size_t v = 0; v < views.size(); ++v)
            for (size_t edge : {size_t{64}, size_t{127}}) {  // row 1, first and last column
                SCOPED_TRACE("view " + std::to_string(v) + " sample " + std::to_string(edge));
                if (c.overflows) {
                    EXPECT_GT(views[v][edge], 0.1);
                } else {
                    EXPECT_LT(std::fabs(views[v][edge]), 0.05);
                }
            }
    }
}

// Options are checked before anything is written.
TEST(Scangen, RefusesBadOptions)
{
    TempDir dir;
    const std::string out = dir / "scan";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--width", "abc"}, "scangen: --width needs an integer from 16 to 8192, not 'abc'\n"},
        {{"--width", "15"}, "scangen: --width needs an integer from 16 to 8192, not '15'\n"},
        {{"--views", "1"}, "scangen: --views needs an integer from 2 to 20000, not '1'\n"},
        {{"--i0", "0"}, "scangen: --i0 needs an integer from 1 to 1000, not '0'\n"},
        {{"--height", "12x"}, "scangen: --height needs an integer from 1 to 8192, not '12x'\n"},
        {{"--drift", "nan"}, "scangen: --drift needs a finite number, not 'nan'\n"},
        {{"--width", "64", "--centre", "3.9"},
         "scangen: --centre must lie at least 4 columns inside the detector, between 4 and 59\n"},
        {{"--width", "64", "--centre", "59.5"},
         "scangen: --centre must lie at least 4 columns inside the detector, between 4 and 59\n"},
        {{"--height", "16", "--drift", "-15.01"},
         "scangen: --drift must be smaller in size than the height (ceil(|drift|) < 16)\n"},
        {{"--seed"}, "scangen: --seed needs a value\n"},
        {{"--colour", "red"}, "scangen: unknown option '--colour' (see --help)\n"},
        {{"stray"}, "scangen: unknown argument 'stray'\n"},
        {{"--tilt", "-5.5"}, "scangen: --tilt needs an angle from -5 to 5 degrees, not '-5.5'\n"},
        {{"--width", "64", "--height", "200", "--centre", "54", "--tilt", "4"},
         "scangen: --tilt moves the centre to within 4 columns of the detector's edge\n"},
        {{"--sample-width", "0"}, "scangen: --sample-width needs a fraction from 0.05 to 4, not '0'\n"},
        {{"--dead", "65"}, "scangen: --dead needs an integer from 0 to 64, not '65'\n"},
        {{"--width", "64", "--dead", "9"}, "scangen: --dead needs at most width/8 columns (8)\n"},
        {{"--flux", "9"}, "scangen: --flux needs an integer from 10 to 60000, not '9'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const RunResult r = Generate(out, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(out));

    const RunResult r = Generate("/dev/null/scan", {"--width", "16", "--height", "2", "--views", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "scangen: cannot create the directory /dev/null/scan\n");
}

}  // namespace
