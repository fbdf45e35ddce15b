// corvane-find run from end to end on scans the sample-scan generator writes with a known
// centre, drift and tilt, and on small series the tests write: what it finds against the
// truth, its files against corvane's own run of the printed command lines byte for byte,
// its drift image against the generator's, and every fault with its one line and status.

#include "drift_measure.h"
#include "hipic_fixture.h"
#include "process.h"
#include "scan_truth.h"
#include "sharpness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;

// One line of --tsv output for a layer (the estimators' own columns after these).
struct LayerLine {
    int layer = -1;
    double centre = 0;
    std::string uncertainty;  // "inf" when unsure
    double dz = 0;
    double first = 0;
};

std::vector<LayerLine> LayerLines(const std::string& out)
{
    std::vector<LayerLine> lines;
    for (const std::string& line : Split(out, '\n')) {
        const auto f = Split(line, '\t');
        if (f.size() != 9 || f[0] == "tilt") continue;
        lines.push_back({std::stoi(f[0]), std::stod(f[1]), f[2], std::stod(f[3]), std::stod(f[4])});
    }
    return lines;
}

std::set<std::string> FileNames(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A generated scan, made once for the whole suite: 128 columns, 32 rows, 90 views, the
// axis at 66.7 and a drift of 3 rows.
class FindScan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = std::make_unique<TempDir>();
        const RunResult gen = GenerateSmallScan(Scan());
        ASSERT_EQ(gen.status, 0) << gen.err;
        truth_ = Truth(gen.out);
    }
    static void TearDownTestSuite()
    {
        truth_.clear();
        root_.reset();
    }
    static std::string Scan() { return *root_ / "scan"; }
    static std::string Fresh(const std::string& name)
    {
        const std::string dir = *root_ / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }
    static const std::map<std::string, std::string>& TruthOf() { return truth_; }

private:
    static std::unique_ptr<TempDir> root_;
    static std::map<std::string, std::string> truth_;
};
std::unique_ptr<TempDir> FindScan::root_;
std::map<std::string, std::string> FindScan::truth_;

TEST_F(FindScan, FindsTheCentreAndTheDrift)
{
    const std::string out = Fresh("tsv");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", Scan(), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = LayerLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(lines[0].layer, 16);
    EXPECT_NEAR(lines[0].centre, 66.7, 0.2);
    EXPECT_NE(lines[0].uncertainty, "inf");
    EXPECT_NEAR(lines[0].first, 66.7, 1.0);
    // The generator's drift, in Dz's sense, to a tenth of a row.
    EXPECT_NEAR(lines[0].dz, std::stod(TruthOf().at("corvane_dz")), 0.1);

    // The drift image is the generator's, to float rounding, over the whole (short) height.
    const FloatTiff mine = ReadFloatTiff(out + "/drift.tif");
    const FloatTiff theirs = ReadFloatTiff(TruthOf().at("drift_image"));
    ASSERT_TRUE(mine.opened && theirs.opened);
    EXPECT_EQ(mine.width, 90u);
    EXPECT_EQ(mine.height, 32u);
    ASSERT_EQ(mine.samples.size(), theirs.samples.size());
    for (size_t i = 0; i < mine.samples.size(); ++i)
        ASSERT_NEAR(mine.samples[i], theirs.samples[i], 1e-6 + 1e-5 * std::fabs(theirs.samples[i])) << i;
    // bralith reads it and finds the same drift as in the generator's.
    const RunResult a = RunProgram({BRALITH_PATH, out + "/drift.tif"});
    const RunResult b = RunProgram({BRALITH_PATH, TruthOf().at("drift_image")});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(Split(a.out, '\t').at(0), Split(b.out, '\t').at(0));
}

TEST_F(FindScan, TrialsAreCorvanesByteForByte)
{
    const std::string out = Fresh("summary");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, Scan(), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const RunResult t = RunProgram({CORVANE_FIND_PATH, "--tsv", Scan(), Fresh("again")});
    const auto tsv = LayerLines(t.out);
    ASSERT_EQ(tsv.size(), 1u) << t.out;

    // The summary: the centre, from every estimate; what each estimator measured, as the
    // tab-separated line has them; drift and estimates of the tab-separated line; then the
    // corvane command line of the final trials.
    const auto lines = Split(r.out, '\n');
    ASSERT_EQ(lines.size(), 6u) << r.out;
    char text[256];
    std::snprintf(text, sizeof text, "layer 16: centre %.3f +/- %.3f columns", tsv[0].centre, std::stod(tsv[0].uncertainty));
    EXPECT_EQ(lines[0].substr(0, 17), std::string(text).substr(0, 17));
    EXPECT_NEAR(std::stod(lines[0].substr(17)), tsv[0].centre, 0.0006) << lines[0];
    double trials = 0, trialsError = 0, views = 0, viewsError = 0, sinogram = 0, sinogramError = 0;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "  estimates      trials %lf +/- %lf; views %lf +/- %lf; sinogram %lf +/- %lf",
                          &trials, &trialsError, &views, &viewsError, &sinogram, &sinogramError),
              6)
        << lines[1];
    const auto f = Split(Split(t.out, '\n').at(0), '\t');
    EXPECT_NEAR(trials, std::stod(f.at(5)), 0.0006);
    EXPECT_NEAR(trialsError, std::stod(f.at(6)), 0.0006);
    EXPECT_NEAR(views, std::stod(f.at(7)), 0.0006);
    EXPECT_NEAR(viewsError, std::stod(f.at(8)), 0.0006);
    EXPECT_NEAR(sinogram, tsv[0].first, 0.0006);
    EXPECT_EQ(sinogramError, 0.15);  // the sinogram estimate's measured error
    // The centre is their weighted mean where all agree, as here.
    const double w[] = {1 / (trialsError * trialsError), 1 / (viewsError * viewsError), 1 / (sinogramError * sinogramError)};
    EXPECT_NEAR(tsv[0].centre, (w[0] * trials + w[1] * views + w[2] * sinogram) / (w[0] + w[1] + w[2]), 0.001);
    // The drift with its standard error, which on this clean scan determines it.
    std::snprintf(text, sizeof text, "  drift          %.4f +/- ", tsv[0].dz);
    ASSERT_TRUE(lines[2].starts_with(text)) << lines[2];
    const std::string from = " rows over the scan (from " + out + "/drift.tif)";
    EXPECT_TRUE(lines[2].ends_with(from)) << lines[2];
    const double error = std::stod(lines[2].substr(std::strlen(text)));
    EXPECT_GE(error, 0) << lines[2];
    EXPECT_LE(error, kMostDriftError) << lines[2];
    std::snprintf(text, sizeof text, "  first estimate %.3f (from the sinogram alone)", tsv[0].first);
    EXPECT_EQ(lines[3], text);
    // How many trials it made, of the binned sinogram and exact.
    int exact = 0, coarse = -1;
    ASSERT_EQ(std::sscanf(lines[4].c_str(), "  trials made    %d exact, %d coarse", &exact, &coarse), 2) << lines[4];
    EXPECT_GE(exact, 5);
    EXPECT_GE(coarse, 0);

    // The command, run by corvane into a directory of its own, writes exactly the files
    // corvane-find stored under the same names; they are all it stored besides the drift
    // image, the focus table and the pictures.
    std::set<std::string> fromCorvane;
    for (int k = 5; k < 6; ++k) {
        const std::string prefix = "  trials         corvane ";
        ASSERT_EQ(lines[static_cast<size_t>(k)].substr(0, prefix.size()), prefix) << lines[static_cast<size_t>(k)];
        auto words = Split(lines[static_cast<size_t>(k)].substr(prefix.size()), ' ');
        ASSERT_EQ(words.size(), 9u);
        EXPECT_EQ(words[0], Scan());
        EXPECT_EQ(words[8], out);
        const std::string ref = Fresh("corvane" + std::to_string(k));
        words[8] = ref;
        std::vector<std::string> argv = {CORVANE_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        const RunResult c = RunProgram(argv);
        ASSERT_EQ(c.status, 0) << c.err;
        for (const std::string& name : FileNames(ref)) {
            EXPECT_EQ(ReadFileBytes(out + "/" + name), ReadFileBytes(ref + "/" + name)) << name;
            fromCorvane.insert(name);
        }
    }
    std::set<std::string> expected = fromCorvane;
    expected.insert({"drift.tif", "16_focus.tsv", "16_sheet.png", "16_focus.png"});
    EXPECT_EQ(FileNames(out), expected);
    EXPECT_EQ(fromCorvane.size(), 1u + 5u);  // the sinogram, the half-column run

    // The focus table: a header and one line per trial, centres ascending.
    const auto table = Split(ReadFileBytes(out + "/16_focus.tsv"), '\n');
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[0], "centre\tscore");
    for (size_t i = 2; i < table.size(); ++i)
        EXPECT_LT(std::stod(Split(table[i - 1], '\t').at(0)), std::stod(Split(table[i], '\t').at(0))) << table[i];
}

TEST_F(FindScan, MovesTheRangeFromAFirstEstimateOffThePeak)
{
    for (const char* first : {"60.2", "72.9"}) {
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", "--first", first, Scan(), Fresh("moved")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = LayerLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_NEAR(lines[0].centre, 66.7, 0.2) << first;
        EXPECT_NE(lines[0].uncertainty, "inf") << first;
        EXPECT_EQ(lines[0].first, std::stod(first));
    }
    // The summary gives the first column as given, every digit of it.
    const RunResult s = RunProgram({CORVANE_FIND_PATH, "--first", "72.918273645", Scan(), Fresh("digits")});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("\n  first estimate 72.918273645 (as given; "), std::string::npos) << s.out;
}

TEST_F(FindScan, GivenDriftIsUsedAsItIs)
{
    const std::string out = Fresh("given");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", "--dz", "3", "--layer", "10", Scan(), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = LayerLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].layer, 10);
    EXPECT_EQ(lines[0].dz, 3.0);
    EXPECT_NEAR(lines[0].centre, 66.7, 0.2);
    EXPECT_FALSE(fs::exists(out + "/drift.tif"));  // nothing measured, nothing written
}

TEST(FindE2E, TiltOfTheAxis)
{
    TempDir root;
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--width", "128", "--height", "96", "--views",
                                      "90", "--centre", "66.7", "--tilt", "2", "--drift", "2", "--seed", "5"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const auto truth = Split(Truth(gen.out).at("tilt"), '\t');  // degrees, centre at row 0, columns per row
    ASSERT_EQ(truth.size(), 3u);
    fs::create_directories(root / "out");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", "--tilt", root / "scan", root / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = Split(r.out, '\n');
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const auto layers = LayerLines(r.out);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].layer, 24);
    EXPECT_EQ(layers[1].layer, 48);
    EXPECT_EQ(layers[2].layer, 72);
    const auto tilt = Split(lines[3], '\t');
    ASSERT_EQ(tilt.size(), 5u);
    EXPECT_EQ(tilt[0], "tilt");
    // The slope measured on the views half a turn apart: within 0.03 degree on 96 rows, and
    // within three of the uncertainty it states.
    EXPECT_NEAR(std::stod(tilt[1]), std::stod(truth[0]), 0.03);
    EXPECT_LE(std::fabs(std::stod(tilt[1]) - std::stod(truth[0])), 3 * std::stod(tilt[4]));
    EXPECT_NEAR(std::stod(tilt[2]), std::stod(truth[1]), 0.3);
    EXPECT_NEAR(std::stod(tilt[3]), std::stod(truth[2]), 0.0006);
    for (const auto& l : layers)
        EXPECT_NEAR(l.centre, std::stod(truth[1]) + std::stod(truth[2]) * (l.layer - std::fabs(l.dz) / 2), 0.2) << l.layer;
    for (const char* name : {"24_focus.tsv", "48_focus.tsv", "72_focus.tsv", "24.tif", "48.tif", "72.tif", "drift.tif"})
        EXPECT_TRUE(fs::exists(root / "out/" + name)) << name;

    // The summary says what the slope rests on.
    const RunResult summary = RunProgram({CORVANE_FIND_PATH, "--tilt", root / "scan", root / "out"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("\naxis tilt "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("from views half a turn apart, rows "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("the layers' centres alone give "), std::string::npos) << summary.out;
}

TEST(FindE2E, FractionalDriftsOfEitherSign)
{
    // The drift to a tenth of a row, in Dz's sense (spread over the views), whichever way the
    // sample moves and whatever fraction of a row the drift ends in; with 16 views, a drift
    // spread over the views less one would be 0.16 row larger.
    for (const char* drift : {"-1.7", "2.45"}) {
        TempDir root;
        const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--width", "128", "--height", "32",
                                          "--views", "16", "--centre", "60.3", "--drift", drift, "--seed", "9"});
        ASSERT_EQ(gen.status, 0) << gen.err;
        ASSERT_EQ(std::stod(Truth(gen.out).at("corvane_dz")), std::stod(drift));
        fs::create_directories(root / "out");
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", root / "scan", root / "out"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = LayerLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_NEAR(lines[0].dz, std::stod(drift), 0.1) << drift;
    }
}

// corvane-find into root/out on phantomgen's sample alike at every height (128 x 16 x 90
// views, a drift of 1.2 rows) of `seed`, written into root/scan.
RunResult FindOnASampleAlikeAtEveryHeight(const TempDir& root, const char* seed)
{
    const RunResult gen = RunProgram({PHANTOMGEN_PATH, "--out", root / "scan", "--seed", seed, "--width", "128",
                                      "--height", "16", "--views", "90", "--centre", "66.2", "--drift", "1.2",
                                      "--vertical", "none"});
    EXPECT_EQ(gen.status, 0) << gen.err;
    fs::create_directories(root / "out");
    return RunProgram({CORVANE_FIND_PATH, root / "scan", root / "out"});
}

// A sample alike at every height, with Poisson noise, has no structure to measure the
// drift by: the drift is used all the same, and the summary's drift line and a warning
// say that the scan does not determine it.
TEST(FindE2E, AnUndeterminedDriftIsSaidSo)
{
    TempDir root;
    const RunResult r = FindOnASampleAlikeAtEveryHeight(root, "5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("drift : unsure, the scan's vertical structure does not determine it (warning).\n"))
        << r.err;
    const auto lines = Split(r.out, '\n');
    ASSERT_GT(lines.size(), 1u) << r.out;
    const std::string ending = " rows over the scan (from " + (root / "out/drift.tif") +
                               "), UNSURE: the scan's vertical structure does not determine it";
    EXPECT_TRUE(lines[2].starts_with("  drift          ") && lines[2].ends_with(ending)) << lines[2];
    // The centre carries that doubt.
    EXPECT_NE(r.err.find("centre unsure, "), std::string::npos) << r.err;
    double Dz = 0, error = 0;
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "  drift %lf +/- %lf", &Dz, &error), 2) << lines[2];
    EXPECT_GT(error, kMostDriftError) << lines[1];
}

// A sample alike at every height whose drift image gives a drift beyond the detector's
// height, so none: the views half a turn apart give theirs, which builds the sinograms,
// unsure, and the summary says that the image gave none and why.
TEST(FindE2E, ADriftFromTheViewsAloneIsUnsure)
{
    TempDir root;
    const RunResult r = FindOnASampleAlikeAtEveryHeight(root, "11");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("drift : unsure, only the views half a turn apart measure it (warning).\n")) << r.err;
    const auto lines = Split(r.out, '\n');
    ASSERT_GT(lines.size(), 2u) << r.out;
    const std::string line = "  drift          -0.7030 rows over the scan (from views half a turn apart; " +
                             (root / "out/drift.tif") +
                             " gave none: the drift image gives more than the detector's height), UNSURE: only "
                             "the views half a turn apart measure it";
    EXPECT_EQ(lines[2], line);
}

TEST(FindE2E, AnAxisLeaningFarLeavesNoCentreSure)
{
    // 4 degrees over 128 columns: a row crosses 4.5 rows of height from the axis to the edge.
    TempDir root;
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--width", "128", "--height", "96", "--views",
                                      "90", "--centre", "66.7", "--tilt", "4", "--drift", "2", "--seed", "5"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    fs::create_directories(root / "out");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", "--tilt", root / "scan", root / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto layers = LayerLines(r.out);
    ASSERT_EQ(layers.size(), 3u) << r.out;
    for (const auto& l : layers) {
        EXPECT_EQ(l.uncertainty, "inf") << l.layer;
        // The lean moves the drift image's rows as the sample turns; its blocks of views
        // still give the drift within a tenth of a row, where the views half a turn apart
        // would give it otherwise.
        EXPECT_NEAR(l.dz, 2, 0.1) << l.layer;
    }
    // Each layer warned once, for the lean where nothing else doubted it first (a row
    // that holds no single slice may also lead its trials off the views' axis). The slope,
    // measured on whole views, does not rest on one row and stays sure.
    const auto warnings = Split(r.err, '\n');
    ASSERT_EQ(warnings.size(), 3u) << r.err;
    int lean = 0;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(warnings[k].starts_with("layer " + std::to_string(layers[k].layer) + " : centre unsure, "))
            << warnings[k];
        lean += warnings[k].find("the axis leans too far for one detector row to hold one slice") != std::string::npos;
    }
    EXPECT_GE(lean, 2) << r.err;
    const auto tilt = Split(Split(r.out, '\n').at(3), '\t');
    ASSERT_EQ(tilt.size(), 5u) << r.out;
    EXPECT_NEAR(std::stod(tilt[1]), 4, 0.05);
    // The tilt's own uncertainty covers its error.
    EXPECT_LE(std::fabs(std::stod(tilt[1]) - 4), 3 * std::stod(tilt[4]));
    // Each unsure layer's centre is the axis the views measured, at the row its drift line
    // reads on average (a row below the layer here): the generator's axis there.
    double degrees = 0, c0 = 0, perRow = 0;
    for (const std::string& line : Split(gen.out, '\n'))
        if (line.starts_with("tilt\t")) {
            ASSERT_EQ(std::sscanf(line.c_str(), "tilt\t%lf\t%lf\t%lf", &degrees, &c0, &perRow), 3);
        }
    ASSERT_GT(perRow, 0) << gen.out;
    for (const auto& l : layers) EXPECT_NEAR(l.centre, c0 + perRow * (l.layer - 1), 0.05) << l.layer;

    // The summary says where the drift came from: the drift image, or the views half a
    // turn apart beside what the image gave.
    const RunResult summary = RunProgram({CORVANE_FIND_PATH, "--tilt", root / "scan", root / "out"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const bool fromImage = summary.out.find(" rows over the scan (from " + (root / "out/drift.tif") + ")\n") != std::string::npos;
    const bool fromViews =
        summary.out.find(" rows over the scan (from views half a turn apart; " + (root / "out/drift.tif") + " gave ") !=
        std::string::npos;
    EXPECT_TRUE(fromImage || fromViews) << summary.out;
    // And under each layer, what each estimator gave.
    const auto summaryLines = Split(summary.out, '\n');
    ASSERT_GT(summaryLines.size(), 1u);
    EXPECT_TRUE(summaryLines[1].starts_with("  estimates      trials ")) << summary.out;
}

TEST(FindE2E, WarnsWhenTheDetectorEdgeComesFirst)
{
    TempDir root;
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--width", "128", "--height", "32", "--views",
                                      "90", "--centre", "12", "--seed", "5"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    fs::create_directories(root / "out");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", "--first", "20", root / "scan", root / "out"});
    EXPECT_EQ(r.status, 0);
    // The trials measure nothing there; the mirror measurements, which reach nearer the
    // edge, give the centre, unsure.
    const std::string doubt = "the sharpest trial lies at the detector edge, so the estimate from the sinogram alone is given";
    EXPECT_EQ(r.err, "layer 16 : centre unsure, " + doubt + " (warning).\n");
    const auto lines = LayerLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].uncertainty, "inf");
    EXPECT_NEAR(lines[0].centre, 12, 0.1);

    const RunResult s = RunProgram({CORVANE_FIND_PATH, "--first", "20", root / "scan", root / "out"});
    EXPECT_EQ(s.err, r.err);
    EXPECT_TRUE(Split(s.out, '\n').at(0).ends_with(", UNSURE: " + doubt)) << s.out;
}

TEST(FindE2E, AnAxisAFewColumnsFromTheEdgeIsTheEstimateUnsure)
{
    // The generator's scan of 256 columns (32 rows) with the axis six, ten and twenty
    // columns from either edge, nearer than the trials go (32 columns): the trials measure
    // nothing there, so the estimate from the sinogram alone is given, unsure, with the
    // reason, and lies within a column of the axis (it once lay on the far side of the
    // detector, where stretches of air mirror each other).
    const char* const reason =
        "the estimate lies nearer the detector edge than the trials go, so the estimate from the sinogram alone is given";
    const struct {
        const char* centre;
        const char* reason;
    } cases[] = {{"6", reason}, {"10", reason}, {"20", reason}, {"235", reason}, {"245", reason}, {"249", reason}};
    for (const auto& c : cases) {
        TempDir root;
        const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--height", "32", "--centre", c.centre});
        ASSERT_EQ(gen.status, 0) << gen.err;
        const double truth = std::stod(Truth(gen.out).at("centre"));
        fs::create_directories(root / "out");
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", root / "scan", root / "out"});
        EXPECT_EQ(r.status, 0) << c.centre;
        EXPECT_EQ(r.err, std::string("layer 16 : centre unsure, ") + c.reason + " (warning).\n") << c.centre;
        const auto lines = LayerLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << c.centre << ": " << r.out;
        EXPECT_NEAR(lines[0].centre, truth, 1.0) << c.centre;
        EXPECT_EQ(lines[0].first, lines[0].centre) << c.centre;
        EXPECT_EQ(lines[0].uncertainty, "inf") << c.centre;
    }
}

TEST(FindE2E, ASampleWiderThanTheFieldIsGivenByTheMirrorMeasurementsUnsure)
{
    // A sample half again as wide as the field, off the middle: the sharpness of trials
    // keeps growing for dozens of columns to one side, and they run until they are further
    // than a few columns from both the estimate (two fifths of a column off here) and any
    // first column given (three columns off): they measure nothing. The views half a turn
    // apart, whose mirror the cut-off does not break, and the sinogram's estimate give the
    // axis, unsure.
    TempDir root;
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--width", "256", "--height", "32", "--views",
                                      "180", "--centre", "154.4", "--drift", "1", "--seed", "5", "--sample-width", "1.6"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const struct {
        std::vector<std::string> first;
        const char* reason;
    } cases[] = {
        {{}, "no sharpest trial near the estimate from the sinogram alone, so the axis on the views half a turn apart and "
             "the estimate from the sinogram alone give it"},
        {{"--first", "157.4"}, "no sharpest trial near the first estimate given, so the axis on the views half a turn "
                               "apart and the estimate from the sinogram alone give it"},
    };
    for (const auto& c : cases) {
        const std::string out = root / ("out" + std::to_string(c.first.size()));
        fs::create_directories(out);
        std::vector<std::string> args = {CORVANE_FIND_PATH, "--tsv"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.insert(args.end(), {root / "scan", out});
        const RunResult r = RunProgram(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("layer 16 : centre unsure, ") + c.reason + " (warning).\n");
        const auto lines = LayerLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_NEAR(lines[0].centre, 154.4, 0.2) << c.reason;  // views and sinogram, weighted
        EXPECT_GT(std::fabs(lines[0].first - 154.4), 0.3) << c.reason;
        EXPECT_EQ(lines[0].uncertainty, "inf");
        // The trials find no sharpest slice near where they started, and the ones shown are
        // the five half columns about it (the estimate, or the first column given).
        const double about = lines[0].first;
        const auto table = Split(ReadFileBytes(out + "/16_focus.tsv"), '\n');
        ASSERT_EQ(table.size(), 6u) << c.reason << ReadFileBytes(out + "/16_focus.tsv");  // a header and five
        for (size_t i = 1; i < table.size(); ++i)
            EXPECT_LE(std::fabs(std::stod(Split(table[i], '\t').at(0)) - about), 1.25) << table[i];
    }
}

TEST(FindE2E, HardScansAreJudgedByTheirEstimatesTogether)
{
    // Each fault of the scan pulls the sharpest trial aside while its scores still form a
    // neat peak, and the sinogram shows the fault: the trials' error grows by what that
    // fault was measured to cost them. Dead columns leave them within a quarter of a column,
    // so that the views' axis, agreeing, gives a sure centre; a cut-off sample or low counts
    // do not, and the centre is unsure with the reason.
    struct Case {
        const char* name;
        std::vector<std::string> fault;  // the generator's options for it
        const char* reason;              // "" where the centre is sure
        bool driftUnsure;                // the part of the sample out of the field leaves the drift unsure too
    };
    const Case cases[] = {
        {"dead columns", {"--dead", "3"}, "", false},
        {"sample wider than the field", {"--sample-width", "1.3"},
         "the sharpest trial lies at an end of the final trials, so the axis on the views half a turn apart and the "
         "estimate from the sinogram alone give it", true},
        {"low counts", {"--flux", "2000"}, "the sinogram's faults leave the trials uncertain by more than a quarter of a column",
         false},
    };
    for (const Case& c : cases) {
        TempDir root;
        std::vector<std::string> args = {SCANGEN_PATH, "--out", root / "scan", "--width", "128", "--height", "32",
                                         "--views", "90", "--centre", "66.7", "--drift", "2", "--seed", "5"};
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        const RunResult gen = RunProgram(args);
        ASSERT_EQ(gen.status, 0) << c.name << ": " << gen.err;
        fs::create_directories(root / "out");
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", root / "scan", root / "out"});
        EXPECT_EQ(r.status, 0) << c.name;
        const bool sure = std::string(c.reason).empty();
        const std::string drift = c.driftUnsure ? "drift : unsure, the scan's vertical structure does not determine it (warning).\n" : "";
        EXPECT_EQ(r.err, drift + (sure ? "" : std::string("layer 16 : centre unsure, ") + c.reason + " (warning).\n")) << c.name;
        const auto lines = LayerLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << c.name << ": " << r.out;
        // Sure or not, the centre given is the axis to a tenth of a column here; a sure one
        // within three of its uncertainties.
        EXPECT_NEAR(lines[0].centre, 66.7, 0.1) << c.name;
        if (sure) EXPECT_LE(std::fabs(lines[0].centre - 66.7), 3 * std::stod(lines[0].uncertainty)) << c.name;
        else EXPECT_EQ(lines[0].uncertainty, "inf") << c.name;

        const RunResult s = RunProgram({CORVANE_FIND_PATH, root / "scan", root / "out"});
        EXPECT_EQ(s.err, r.err) << c.name;
        const std::string head = Split(s.out, '\n').at(0);
        EXPECT_EQ(head.substr(0, 17), "layer 16: centre ") << c.name;
        if (!sure) {
            EXPECT_TRUE(head.ends_with(std::string(", UNSURE: ") + c.reason)) << c.name << ": " << head;
        }
    }
}

TEST(FindE2E, ASeriesOfOneRowSaysWhatItCannotMeasure)
{
    // One row holds no drift and no tilt: neither is claimed, and the summary says the drift
    // was not measured rather than that it came from the drift image.
    TempDir root;
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--width", "128", "--height", "1",
                                      "--views", "90", "--centre", "66.7", "--drift", "0"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    fs::create_directories(root / "out");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tilt", root / "scan", root / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "drift : not measured, the series has too few rows to show it; 0 is used (warning).\n"
                     "tilt : not measured, the series has one row (warning).\n");
    const auto lines = Split(r.out, '\n');
    ASSERT_GT(lines.size(), 2u) << r.out;
    EXPECT_TRUE(lines[0].starts_with("layer 0: centre 66.")) << r.out;
    EXPECT_EQ(lines[2], "  drift          0.0000 rows over the scan (not measured: the series has too few rows to show it)");
    EXPECT_EQ(r.out.find("axis tilt"), std::string::npos) << r.out;
}

TEST(FindE2E, AnOffsetBackgroundIsRemovedAndSaidSo)
{
    // One open-beam image before a beam that decays by 8 %: the air beside the sample reads
    // up to 0.083 by the last view. The offset goes, the summary says so, and as corvane
    // would make other trials, the command that repeats them is corvane-find's own.
    TempDir root;
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "scan", "--width", "128", "--height", "32",
                                      "--views", "90", "--centre", "66.7", "--drift", "2", "--i0", "1"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    fs::create_directories(root / "out");
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--dz", "2", root / "scan", root / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Split(r.out, '\n');
    const auto background = std::find_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.starts_with("  background"); });
    ASSERT_NE(background, lines.end()) << r.out;
    double low = NAN, high = NAN;
    ASSERT_EQ(std::sscanf(background->c_str(), "  background     the air beside the sample read %lf to %lf", &low, &high), 2)
        << *background;
    EXPECT_NEAR(low, 0, 0.005);
    EXPECT_NEAR(high, 0.083, 0.015);
    EXPECT_TRUE(background->ends_with(" after the flat field: set to 0 view by view, so corvane's trials would differ"))
        << *background;
    const auto trials = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("  trials  "); });
    ASSERT_NE(trials, lines.end());
    EXPECT_TRUE(trials->starts_with("  trials         corvane-find --first ")) << *trials;
    EXPECT_TRUE(trials->ends_with(" --dz 2 --layer 16 --ra0 0 " + (root / "scan") + " " + (root / "out"))) << *trials;
    const double centre = std::stod(lines.at(0).substr(std::string("layer 16: centre ").size()));
    EXPECT_NEAR(centre, 66.7, 0.1);
}

// ---- Faults -------------------------------------------------------------------------------

TEST(FindE2E, HelpAndVersion)
{
    const RunResult v = RunProgram({CORVANE_FIND_PATH, "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "corvane-find 1.0\n");
    EXPECT_EQ(v.err, "");
    const RunResult h = RunProgram({CORVANE_FIND_PATH, "--help", "ignored", "arguments"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(Split(h.out, '\n').at(0), "usage : corvane-find [options] SCAN STG/");
    EXPECT_NE(h.out.find("--tsv"), std::string::npos);
    EXPECT_EQ(h.err, "");
}

TEST(FindE2E, BadArgumentsAndSeriesEachGetOneLine)
{
    TempDir root;
    const std::string good = root / "good", out = root / "out", tiny = root / "tiny", few = root / "few";
    for (const std::string& d : {good, out, tiny, few}) fs::create_directories(d);
    WriteSeries(good, SimpleSeries(20, 6, 8));
    WriteSeries(tiny, SimpleSeries(15, 6, 8));
    WriteSeries(few, SimpleSeries(20, 6, 7));
    const std::string missing = root / "missing";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "usage : corvane-find [options] SCAN STG/"},
        {{good}, "usage : corvane-find [options] SCAN STG/"},
        {{good, out, "extra"}, "usage : corvane-find [options] SCAN STG/"},
        {{"--frob", good, out}, "--frob : unknown option."},
        {{"-x", good, out}, "-x : unknown option."},
        {{good, out, "--layer"}, "--layer : missing value."},
        {{"--layer", "3x", good, out}, "--layer : bad number."},
        {{"--layer", "", good, out}, "--layer : bad number."},
        {{"--dz", "fast", good, out}, "--dz : bad number."},
        {{"--dr", "nan", good, out}, "--dr : bad number."},
        {{"--ra0", "1e999", good, out}, "--ra0 : bad number."},
        // A number is the whole argument, with no blank or plus sign before it.
        {{"--layer", " 5", good, out}, "--layer : bad number."},
        {{"--layer", "+5", good, out}, "--layer : bad number."},
        {{"--layer", "5 ", good, out}, "--layer : bad number."},
        {{"--dz", " 1", good, out}, "--dz : bad number."},
        {{"--dz", "+1", good, out}, "--dz : bad number."},
        {{"--first", "0x10", good, out}, "--first : bad number."},
        {{"--measure", "blur", good, out}, "--measure : unknown focus measure."},
        // The series is checked before what depends on it, as corvane does.
        {{"--layer", "99", missing, out}, missing + " : directory not open."},
        {{"--layer", "6", good, out}, "bad slice position."},
        {{"--layer", "2", "--layer", "-1", good, out}, "bad slice position."},
        {{"--dz", "-6", good, out}, "too large vertical displacement."},
        {{"--dz", "5.5", "--layer", "0", good, out}, "too large vertical displacement."},
        {{"--dr", "0", good, out}, "bad horizontal interval of detectors on HiPic image."},
        // Trials start at --first: a column where corvane takes trial centres, strictly
        // between column 0 and the last one (19).
        {{"--first", "1e300", good, out}, "bad range of rotation center."},
        {{"--first", "0", good, out}, "bad range of rotation center."},
        {{"--first", "19", good, out}, "bad range of rotation center."},
        {{"--first", "-3", good, out}, "bad range of rotation center."},
        {{tiny, out}, "series too small to find a centre."},
        {{few, out}, "series too small to find a centre."},
        {{good, missing}, missing + " : directory not open."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {CORVANE_FIND_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(argv);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, c.message + "\n") << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    EXPECT_TRUE(fs::is_empty(out));
}

// A series with nothing to measure the drift or the centre by (no sample, no beam, a sample
// alike everywhere) is no fault of the user's: each measurement that cannot be made is a
// warning, the drift is taken as 0 and the trials run about the middle of the detector,
// which is given, unsure. The same with the drift given, without the drift's warning.
TEST(FindE2E, SeriesWithoutDetailWarnsAndGoesOn)
{
    struct Case {
        const char* name;
        uint16_t dark, openBeam, view;
    };
    const Case cases[] = {
        {"all zeros", 100, 3000, 0},
        {"all saturated", 100, 3000, 65535},
        {"a dark above the open beam", 3500, 3000, 2000},
        {"the open beam alone", 100, 3000, 3000},
        {"a flat sample", 100, 3000, 1500},
    };
    const std::string drift = "drift : not measured, the series shows no vertical detail; 0 is used (warning).\n";
    const std::string layer = "layer 4 : centre unsure, the sinogram shows no detail to estimate the centre by, so the "
                              "column the trials lie about is given (warning).\n";
    for (const Case& c : cases) {
        TempDir root;
        FixtureSeries s;
        s.width = 32;
        s.height = 8;
        s.dark = s.Flat(c.dark);
        s.AddI0(1, 0.0, s.Flat(c.openBeam)).AddI0(2, 9.0, s.Flat(c.openBeam));
        for (int v = 0; v < 8; ++v) s.AddView(3 + v, v + 1.0, v, s.Flat(c.view));
        fs::create_directories(root / "series");
        WriteSeries(root / "series", s);
        for (const bool given : {false, true}) {
            const std::string out = root / (given ? "given" : "measured");
            fs::create_directories(out);
            std::vector<std::string> args = {CORVANE_FIND_PATH, "--tsv"};
            if (given) args.insert(args.end(), {"--dz", "0"});
            args.insert(args.end(), {root / "series", out});
            const RunResult r = RunProgram(args);
            EXPECT_EQ(r.status, 0) << c.name;
            EXPECT_EQ(r.err, (given ? "" : drift) + layer) << c.name;
            EXPECT_EQ(r.out, "4\t15.5000\tinf\t0.000000\tnan\tnan\tinf\tnan\tinf\n") << c.name;
            EXPECT_TRUE(fs::exists(out + "/4_focus.png")) << c.name;
        }
        // The summary says the estimate is not known.
        const RunResult summary = RunProgram({CORVANE_FIND_PATH, root / "series", root / "measured"});
        EXPECT_NE(summary.out.find("\n  first estimate none (the sinogram shows no detail)\n"), std::string::npos)
            << c.name << ": " << summary.out;
    }
}

// A detector of 32768 columns makes every slice reach 4 GiB, beyond what the format can
// address: the run is refused at once with the line corvane gives, naming the slice where
// the trials would begin, before any view is read or anything stored.
TEST(FindE2E, SliceBeyondTheFormatRefusedBeforeAnyWork)
{
    TempDir root;
    const std::string series = root / "series", out = root / "out";
    fs::create_directories(series);
    fs::create_directories(out);
    WriteSeries(series, SimpleSeries(32768, 12, 8));
    struct Case {
        std::vector<std::string> options;
        std::string slice;
    };
    const Case cases[] = {
        {{}, "06_16383.5.tif"},
        {{"--first", "20000.3", "--dz", "-9.5", "--layer", "0"}, "00_20000.2.tif"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {CORVANE_FIND_PATH};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {series, out});
        RunOptions options;
        options.time_limit = 20;
        const RunResult r = RunProgram(args, {}, {}, options);
        EXPECT_EQ(r.status, 1) << c.slice;
        EXPECT_EQ(r.err, out + "/" + c.slice + " : file not stored.\n");
        EXPECT_EQ(r.out, "") << c.slice;
        EXPECT_TRUE(fs::is_empty(out)) << c.slice;
    }
}

// Memory that the system refuses part way, wherever the allocation is (a vector, a slice
// block, the engine, on the main thread or another), is "memory allocation error." with
// status 1, not an abort; what STG/ held stays. A slice of this series takes 256 MB.
TEST(FindE2E, RefusedMemoryIsReportedAndNothingStoredIsLost)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit such a limit";
#else
    TempDir root;
    const std::string series = root / "series", out = root / "out";
    fs::create_directories(series);
    fs::create_directories(out);
    WriteSeries(series, SimpleSeries(8192, 4, 8));
    const std::string keep = "an earlier sinogram";
    std::ofstream(out + "/2.tif", std::ios::binary) << keep;
    for (const unsigned long long megabytes : {60ULL, 200ULL, 400ULL, 700ULL}) {
        RunOptions options;
        options.limits = {{RLIMIT_AS, megabytes << 20}};
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--dz", "0", series, out}, {}, {}, options);
        EXPECT_EQ(r.status, 1) << megabytes << " MB";
        EXPECT_EQ(r.err, "memory allocation error.\n") << megabytes << " MB";
        EXPECT_EQ(r.out, "") << megabytes << " MB";
        EXPECT_EQ(ReadFileBytes(out + "/2.tif"), keep) << megabytes << " MB";
        EXPECT_EQ(FileNames(out), std::set<std::string>{"2.tif"}) << megabytes << " MB";
    }
#endif
}

TEST(FindE2E, SeriesFaultsAsCorvaneReportsThemAndNothingStoredIsLost)
{
    TempDir root;
    const std::string series = root / "series", out = root / "out";
    fs::create_directories(series);
    fs::create_directories(out);
    WriteSeries(series, SimpleSeries(24, 6, 10));
    // A view cut short: corvane and corvane-find both meet it while reading.
    const std::string view = series + "/q7.img";
    fs::resize_file(view, fs::file_size(view) - 1);
    // What a previous run left in STG/ stays as it was.
    const std::string keep = "an earlier drift image";
    std::ofstream(out + "/drift.tif", std::ios::binary) << keep;

    const RunResult c = RunProgram({CORVANE_PATH, series, "1", "10", "0.5", "3", "3", "0", out});
    const RunResult f = RunProgram({CORVANE_FIND_PATH, series, out});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.err, series + "/q7.img : data read error.\n");
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(ReadFileBytes(out + "/drift.tif"), keep);
    EXPECT_EQ(FileNames(out), std::set<std::string>{"drift.tif"});

    // The same with the drift given: the sinogram's rows are read before anything is stored.
    const RunResult g = RunProgram({CORVANE_FIND_PATH, "--dz", "0", series, out});
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.err, c.err);
    EXPECT_EQ(FileNames(out), std::set<std::string>{"drift.tif"});

    // The environment names the log as for corvane.
    const RunResult e = RunProgram({CORVANE_FIND_PATH, series, out}, {{"RHP_O", root / "nolog"}});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, root / "nolog" + " : file not open.\n");
}

// The drift band is read on several threads; a series with many views cut short (as when
// an acquisition ran out of disk) still ends with one line, naming the first of them in
// the order of the views, as reading them one after another does, every time.
TEST(FindE2E, ManyFaultyViewsEndTheRunWithTheFirstOnesMessage)
{
    TempDir root;
    const std::string series = root / "series", out = root / "out";
    fs::create_directories(series);
    fs::create_directories(out);
    WriteSeries(series, SimpleSeries(24, 6, 64));  // views q3 .. q66, in that order
    for (int seq = 30; seq <= 66; ++seq) {
        const std::string view = series + "/q" + std::to_string(seq) + ".img";
        fs::resize_file(view, fs::file_size(view) - 1);
    }
    for (int run = 0; run < 10; ++run) {
        const RunResult f = RunProgram({CORVANE_FIND_PATH, series, out});
        EXPECT_EQ(f.status, 1) << run;
        EXPECT_EQ(f.err, series + "/q30.img : data read error.\n") << run;
        EXPECT_EQ(f.out, "") << run;
    }
    EXPECT_EQ(FileNames(out), std::set<std::string>{});
}

// ---- Write failures and interrupts ----------------------------------------------------------

// Whether name is a temporary beside an output, name.XXXXXX, that a run left behind.
bool IsTemporary(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 7) return false;
    const std::string base = name.substr(0, dot);
    return base.ends_with(".tif") || base.ends_with(".tsv") || base.ends_with(".png");
}

// Every file of dir is the reference run's file of that name, byte for byte, and no
// temporary is left.
void ExpectWholeFilesOf(const std::string& dir, const std::string& reference)
{
    for (const std::string& name : FileNames(dir)) {
        EXPECT_FALSE(IsTemporary(name)) << name;
        if (!fs::is_regular_file(dir + "/" + name) || IsTemporary(name)) continue;
        EXPECT_TRUE(ReadFileBytes(dir + "/" + name) == ReadFileBytes(reference + "/" + name)) << name;
    }
}

// An output that cannot be written is "file not stored." with status 1, and the directory
// keeps every file it held, whole: a file-size limit that drift.tif fits and the sinogram does
// not, a FIFO (which must not hang the run) or a directory where the focus table goes, and a
// disk too small for the first file. STG/ starts with the files of a complete run, so a file
// cut short, emptied or lost shows.
TEST_F(FindScan, WriteFailuresKeepWhatWasStoredWhole)
{
    const std::string reference = Fresh("reference");
    ASSERT_EQ(RunProgram({CORVANE_FIND_PATH, Scan(), reference}).status, 0);
    enum class Fault { FileSizeLimit, Fifo, Directory, FullDisk };
    const struct {
        const char* name;
        Fault fault;
        std::string file;  // the one not stored
    } cases[] = {
        {"limit", Fault::FileSizeLimit, "16.tif"},
        {"fifo", Fault::Fifo, "16_focus.tsv"},
        {"directory", Fault::Directory, "16_focus.tsv"},
        {"full", Fault::FullDisk, "drift.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = Fresh(c.name);
        std::unique_ptr<SmallDisk> disk;
        if (c.fault == Fault::FullDisk) {
            disk = std::make_unique<SmallDisk>(out, 8192);
            if (!disk->mounted()) {
                std::printf("full disk not tried: no small file system can be mounted here\n");
                continue;
            }
        } else {
            fs::copy(reference, out, fs::copy_options::recursive);
        }
        if (c.fault == Fault::Fifo || c.fault == Fault::Directory) {
            fs::remove(out + "/" + c.file);
            if (c.fault == Fault::Fifo) ASSERT_EQ(mkfifo((out + "/" + c.file).c_str(), 0600), 0);
            else fs::create_directory(out + "/" + c.file);
        }
        RunOptions options;
        options.time_limit = 60;
        if (c.fault == Fault::FileSizeLimit) options.file_size_limit = 20000;
        const RunResult r = RunProgram({CORVANE_FIND_PATH, Scan(), out}, {}, {}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, out + "/" + c.file + " : file not stored.\n");
        EXPECT_EQ(r.out, "");
        ExpectWholeFilesOf(out, reference);
        if (c.fault == Fault::FullDisk) EXPECT_TRUE(fs::is_empty(out));
        else EXPECT_EQ(FileNames(out), FileNames(reference));
    }
}

// Standard output that is a pipe nobody reads: a run stores every file, byte for byte, and
// only then fails with "output not written."; --score and --help fail the same way rather
// than die by the signal.
TEST_F(FindScan, ClosedPipeStoresEverythingThenFails)
{
    const std::string reference = Fresh("reference");
    ASSERT_EQ(RunProgram({CORVANE_FIND_PATH, Scan(), reference}).status, 0);
    const std::string out = Fresh("closed"), scored = Fresh("scored");
    fs::copy(reference, scored, fs::copy_options::recursive);
    const std::vector<std::string> cases[] = {{Scan(), out}, {"--score", scored}, {"--help"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        int fds[2] = {-1, -1};
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        RunOptions options;
        options.output = fds[1];
        std::vector<std::string> argv = {CORVANE_FIND_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = RunProgram(argv, {}, {}, options);
        close(fds[1]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "output not written.\n");
    }
    EXPECT_EQ(FileNames(out), FileNames(reference));
    ExpectWholeFilesOf(out, reference);
}

// Two runs into one directory at once: each file is whole, from one run or the other (here
// both give the same bytes), and neither run fails on the other's temporaries.
TEST_F(FindScan, TwoRunsIntoOneDirectoryLeaveWholeFiles)
{
    const std::string reference = Fresh("reference");
    ASSERT_EQ(RunProgram({CORVANE_FIND_PATH, Scan(), reference}).status, 0);
    const std::string out = Fresh("shared");
    auto first = std::async(std::launch::async, [&] { return RunProgram({CORVANE_FIND_PATH, Scan(), out}); });
    const RunResult second = RunProgram({CORVANE_FIND_PATH, Scan(), out});
    const RunResult one = first.get();
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(FileNames(out), FileNames(reference));
    ExpectWholeFilesOf(out, reference);
}

// SIGTERM or SIGINT while a file is being written ends the run with 128 + the signal and
// leaves no temporary and no part of a file: everything in STG/ is whole. The signal goes as
// soon as a temporary appears: one of the 16 MB slices (or the sinogram before them), or the
// contact sheet.
TEST(FindE2E, InterruptLeavesNoPartOfAFile)
{
    TempDir root;
    const std::string scan = root / "scan", reference = root / "reference";
    ASSERT_EQ(RunProgram({SCANGEN_PATH, "--out", scan, "--width", "2048", "--height", "4", "--views", "16", "--seed", "2"})
                  .status,
              0);
    fs::create_directories(reference);
    ASSERT_EQ(RunProgram({CORVANE_FIND_PATH, "--dz", "0", scan, reference}).status, 0);
    const struct {
        const char* name;
        int signal;
        std::string temporary;  // what the signal waits for, in a temporary's name
    } cases[] = {
        {"slice", SIGTERM, ".tif."},
        {"sheet", SIGINT, "_sheet.png."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = root / c.name;
        fs::create_directories(out);
        RunOptions options;
        options.time_limit = 60;
        options.signal = c.signal;
        options.signal_when = [&] {
            for (const std::string& name : FileNames(out))
                if (name.find(c.temporary) != std::string::npos) return true;
            return false;
        };
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--dz", "0", scan, out}, {}, {}, options);
        EXPECT_EQ(r.status, 128 + c.signal);
        EXPECT_EQ(r.err, "");
        ExpectWholeFilesOf(out, reference);
    }
}

}  // namespace
