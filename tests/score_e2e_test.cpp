// corvane-find --score end to end: it judges corvane-find's own trials exactly as
// corvane-find did, finds the same centre in trials that corvane stored with other steps and
// paddings, frames the chosen trial in its contact sheet (of a bounded number of trials),
// suggests the range to run when the peak lies beyond the trials or between coarse ones in
// commands that corvane runs, leaves out slices corvane would not have named so, and refuses
// bad directories and values corvane refuses with one line, leaving what they hold as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "pictures.h"
#include "png_decode.h"
#include "process.h"
#include "scan_truth.h"
#include "tiff_writer.h"

namespace fs = std::filesystem;

namespace {

// A generated scan of 128 columns, 32 rows and 90 views, its centre 66.7 and drift 3 rows;
// made once for all the cases.
class Score : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = std::make_unique<TempDir>();
        const RunResult gen = GenerateSmallScan(Scan());
        ASSERT_EQ(gen.status, 0) << gen.err;
    }
    static void TearDownTestSuite()
    {
        root_.reset();
    }
    static std::string Scan() { return *root_ / "scan"; }

    // A fresh directory under the test's own.
    std::string Dir(const std::string& name)
    {
        const std::string d = dir_ / name;
        fs::create_directories(d);
        return d;
    }

    // corvane run on layer 16 of the scan with drift 3 into out; must succeed.
    void Corvane(const std::string& base, const std::string& step, const std::string& count, const std::string& out,
                 const std::string& layer = "16")
    {
        const RunResult r = RunProgram({CORVANE_PATH, Scan(), "1", base, step, count, "3", layer, "0", out});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static std::unique_ptr<TempDir> root_;
    TempDir dir_;
};
std::unique_ptr<TempDir> Score::root_;

// Every file of a directory with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = e.is_regular_file() ? ReadFileBytes(e.path().string()) : "<dir>";
    return files;
}

// The value of field k (0 first) of a tab-separated line.
std::string Field(const std::string& line, int k)
{
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= k; ++i) std::getline(in, f, '\t');
    if (f.ends_with('\n')) f.pop_back();
    return f;
}

// --score's line against corvane-find's for the same trials: the layer, the drift, the
// first estimate and what the trials measured are the same to the last digit; so are the
// centre and its uncertainty where corvane-find's views measured nothing, as --score reads
// no views.
void ExpectScoredAsFound(const std::string& scored, const std::string& found)
{
    for (const int field : {0, 3, 4, 5, 6}) EXPECT_EQ(Field(scored, field), Field(found, field)) << field;
    if (Field(found, 7) != "nan") return;
    for (const int field : {1, 2}) EXPECT_EQ(Field(scored, field), Field(found, field)) << field;
}

TEST_F(Score, JudgesTheTrialsOfCorvaneFindAsCorvaneFindDoes)
{
    // corvane-find's own run, and corvane's run of the command it prints for the final
    // trials, scored again: the same line (see ExpectScoredAsFound).
    const std::string found = Dir("found");
    const RunResult find = RunProgram({CORVANE_FIND_PATH, "--tsv", "--dz", "3", Scan(), found});
    ASSERT_EQ(find.status, 0) << find.err;
    ASSERT_EQ(find.err, "");
    EXPECT_NEAR(std::stod(Field(find.out, 1)), 66.7, 0.2) << find.out;
    const RunResult summary = RunProgram({CORVANE_FIND_PATH, "--dz", "3", Scan(), Dir("summary")});
    ASSERT_EQ(summary.status, 0) << summary.err;

    const RunResult again = RunProgram({CORVANE_FIND_PATH, "--score", found, "--dz", "3", "--tsv"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    ExpectScoredAsFound(again.out, find.out);

    // The same with the other focus measure.
    const std::string variation = Dir("variation");
    const RunResult findTv = RunProgram({CORVANE_FIND_PATH, "--tsv", "--dz", "3", "--measure", "variation", Scan(), variation});
    ASSERT_EQ(findTv.status, 0) << findTv.err;
    const RunResult againTv =
        RunProgram({CORVANE_FIND_PATH, "--score", variation, "--dz", "3", "--measure", "variation", "--tsv"});
    EXPECT_EQ(againTv.status, 0);
    ExpectScoredAsFound(againTv.out, findTv.out);

    const std::string stored = Dir("stored");
    int runs = 0;
    for (auto at = summary.out.find("corvane " + Scan() + " 1 "); at != std::string::npos;
         at = summary.out.find("corvane " + Scan() + " 1 ", at + 1), ++runs) {
        std::istringstream command(summary.out.substr(at));
        std::string word, base, step, count;
        command >> word >> word >> word >> base >> step >> count;
        Corvane(base, step, count, stored);
    }
    EXPECT_GE(runs, 1) << summary.out;
    const RunResult scored = RunProgram({CORVANE_FIND_PATH, "--score", stored, "--dz", "3", "--tsv"});
    EXPECT_EQ(scored.status, 0);
    EXPECT_EQ(scored.err, "");
    ExpectScoredAsFound(scored.out, find.out);
}

TEST_F(Score, JudgesTheTrialsOfFaultyScansAsCorvaneFindDoes)
{
    // At low counts the trials are scored smoothed, and with dead columns their rings are
    // left out; --score reads the stored sinogram and does the same, so the trials measure
    // what corvane-find's measured (see ExpectScoredAsFound), with the error the fault
    // costs them. Without the views, --score's centre rests on the trials and the sinogram.
    struct Case {
        const char* name;
        std::vector<std::string> fault;
        const char* warning;  // --score's
    };
    const Case cases[] = {
        {"noisy", {"--flux", "300"},
         "layer 16 : centre unsure, the sinogram's faults leave the trials uncertain by more than a quarter of a column "
         "(warning).\n"},
        {"dead", {"--dead", "3"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scan = Dir(std::string(c.name) + "-scan");
        std::vector<std::string> args = {SCANGEN_PATH, "--out", scan, "--width", "128", "--height", "32", "--views",
                                         "90", "--centre", "66.7", "--drift", "3", "--seed", "5"};
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        const RunResult gen = RunProgram(args);
        ASSERT_EQ(gen.status, 0) << gen.err;
        const std::string found = Dir(std::string(c.name) + "-found");
        const RunResult find = RunProgram({CORVANE_FIND_PATH, "--tsv", "--dz", "3", scan, found});
        ASSERT_EQ(find.status, 0) << find.err;
        const RunResult again = RunProgram({CORVANE_FIND_PATH, "--score", found, "--dz", "3", "--tsv"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, c.warning);
        ExpectScoredAsFound(again.out, find.out);
        EXPECT_NEAR(std::stod(Field(again.out, 1)), 66.7, 0.25) << again.out;
    }
}

// corvane-find stores a contact sheet and a focus curve per layer beside its trials, and
// the tilt plot when it has several layers.
// The crops on a decoded sheet that differ from the first one somewhere, each a picture of
// its own, not the light grey of a crop with no pixels.
int CropsDiffering(const DecodedPng& sheet, const SheetLayout& layout)
{
    int differing = 0;
    for (size_t k = 0; k < layout.crops.size(); ++k) {
        const Rect& crop = layout.crops[k];
        const auto q = sheet.at(crop.x + crop.width / 2, crop.y + crop.height / 2);
        EXPECT_FALSE(q.r == 236 && q.g == 236 && q.b == 236) << "crop " << k;
        bool differs = false;
        for (int y = 0; y < crop.height && !differs; ++y)
            for (int x = 0; x < crop.width && !differs; ++x) {
                const auto a = sheet.at(crop.x + x, crop.y + y);
                const auto b = sheet.at(layout.crops[0].x + x, layout.crops[0].y + y);
                differs = a.r != b.r || a.g != b.g || a.b != b.b;
            }
        differing += differs;
    }
    return differing;
}

TEST_F(Score, CorvaneFindStoresItsPictures)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> pictures;
    };
    const Case cases[] = {
        {{}, {"16_focus.png", "16_sheet.png"}},
        {{"--tilt"}, {"08_focus.png", "08_sheet.png", "16_focus.png", "16_sheet.png", "24_focus.png", "24_sheet.png", "tilt.png"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string out = Dir("pictures" + std::to_string(k++));
        std::vector<std::string> argv{CORVANE_FIND_PATH, "--dz", "3"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {Scan(), out});
        const RunResult r = RunProgram(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> pictures;
        for (const auto& [name, bytes] : Snapshot(out))
            if (name.ends_with(".png")) {
                pictures.push_back(name);
                const DecodedPng png = DecodePng(out + "/" + name);
                EXPECT_EQ(png.error, "") << name;
                EXPECT_GT(png.width, 400) << name;
                if (name.ends_with("_sheet.png")) {
                    // A sheet of every final trial, each with its crop beside it.
                    const std::string table = ReadFileBytes(out + "/" + name.substr(0, 2) + "_focus.tsv");
                    const int trials = static_cast<int>(std::count(table.begin(), table.end(), '\n')) - 1;
                    const SheetLayout layout = LayOutSheet(trials, true);
                    EXPECT_EQ(png.width, layout.width) << name;
                    EXPECT_EQ(png.height, layout.height) << name;
                    EXPECT_EQ(CropsDiffering(png, layout), trials - 1) << name;
                }
            }
        EXPECT_EQ(pictures, c.pictures);
    }
}

// corvane's trials at other steps and paddings, scored without knowing the drift: the
// centre corvane-find found within 0.1 column, "-" for the drift, the first estimate from
// the sinogram (or "-" without it, when nothing but the trials measures the centre and it
// is not sure), and a contact sheet of every trial with the one nearest the centre framed.
TEST_F(Score, FindsTheSameCentreInTrialsOfAnyStepAndPadding)
{
    const RunResult find = RunProgram({CORVANE_FIND_PATH, "--tsv", "--dz", "3", Scan(), Dir("found")});
    ASSERT_EQ(find.status, 0) << find.err;
    const double centre = std::stod(Field(find.out, 1));
    const std::string firstEstimate = Field(find.out, 4);

    struct Case {
        const char* name;
        const char* base;
        const char* step;
        int count;
        const char* firstName;  // the name of the first slice, showing the padding
        bool sinogram;
    };
    const Case cases[] = {
        {"step 0.1", "65.7", "0.1", 21, "16_065.7.tif", true},
        {"two decimals", "65.7", "0.05", 41, "16_065.70.tif", true},
        {"quarter columns named with one decimal", "65.7", "0.25", 9, "16_065.7.tif", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = Dir(c.name);
        Corvane(c.base, c.step, std::to_string(c.count), out);
        ASSERT_TRUE(fs::exists(out + "/" + c.firstName));
        if (!c.sinogram) fs::remove(out + "/16.tif");
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--score", out, "--tsv"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.sinogram ? "" : "layer 16 : centre unsure, nothing but the trials measures it (warning).\n");
        EXPECT_EQ(Field(r.out, 0), "16");
        const double found = std::stod(Field(r.out, 1));
        EXPECT_NEAR(found, centre, 0.1) << r.out;
        EXPECT_EQ(Field(r.out, 2) != "inf", c.sinogram);
        EXPECT_EQ(Field(r.out, 3), "-");
        EXPECT_EQ(Field(r.out, 4), c.sinogram ? firstEstimate : "-");

        const DecodedPng sheet = DecodePng(out + "/16_sheet.png");
        ASSERT_EQ(sheet.error, "");
        const SheetLayout layout = LayOutSheet(c.count, true);
        EXPECT_EQ(sheet.width, layout.width);
        EXPECT_EQ(sheet.height, layout.height);
        EXPECT_EQ(CropsDiffering(sheet, layout), c.count - 1);
        int nearest = 0;
        for (int i = 0; i < c.count; ++i) {
            const double rc = std::stod(c.base) + i * std::stod(c.step);
            if (std::abs(rc - found) < std::abs(std::stod(c.base) + nearest * std::stod(c.step) - found)) nearest = i;
        }
        for (int i = 0; i < c.count; ++i) {
            // The middle of the frame's band above the cell.
            const Rect& cell = layout.cells[static_cast<size_t>(i)];
            const auto p = sheet.at(cell.x + cell.width / 2, cell.y - 1 - layout.frame_margin / 2);
            const bool framed = p.r == kChosenColour.r && p.g == kChosenColour.g && p.b == kChosenColour.b;
            EXPECT_EQ(framed, i == nearest) << "trial " << i;
        }
        const DecodedPng focus = DecodePng(out + "/16_focus.png");
        EXPECT_EQ(focus.error, "");
        EXPECT_EQ(focus.width, 960);
    }
}

// The sharpest trial at an end of the range: the trials measure nothing, the centre is the
// sinogram's estimate, unsure, a warning says so, and the summary gives the corvane command
// for the range beyond that end, with what --score was told filled in and the rest as
// corvane's usage names it.
TEST_F(Score, TheSharpestTrialAtAnEndGivesTheRangeBeyondIt)
{
    struct Case {
        const char* name;
        const char* base;
        std::vector<std::string> options;
        std::string out;
    };
    const std::string below = Dir("below"), above = Dir("above");
    Corvane("62", "0.5", "5", below);
    Corvane("70", "1", "6", above);
    const Case cases[] = {
        {"peak above the trials", below.c_str(), {},
         "layer 16: centre 66.712, UNSURE: the sharpest trial is the highest centre tried, so the estimate from the "
         "sinogram alone is given\n"
         "  estimates      trials none (the sharpest trial is the highest centre tried); views none (the views are not "
         "read from stored trials); sinogram 66.712 +/- 0.150\n"
         "  drift          - (not known from the slices)\n"
         "  first estimate 66.712 (from the sinogram alone)\n"
         "  trials scored  5 from 62 to 64\n"
         "  to bracket the peak: corvane HiPic/ Dr 63.5 0.5 5 Dz 16 RA0 " + below + "\n"},
        {"peak below the trials, drift and angle given", above.c_str(), {"--dz", "3", "--ra0", "90"},
         "layer 16: centre 66.712, UNSURE: the sharpest trial is the lowest centre tried, so the estimate from the "
         "sinogram alone is given\n"
         "  estimates      trials none (the sharpest trial is the lowest centre tried); views none (the views are not "
         "read from stored trials); sinogram 66.712 +/- 0.150\n"
         "  drift          3.0000 rows over the scan (as given)\n"
         "  first estimate 66.712 (from the sinogram alone)\n"
         "  trials scored  6 from 70 to 75\n"
         "  to bracket the peak: corvane HiPic/ Dr 66 1 6 3 16 90 " + above + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{CORVANE_FIND_PATH, "--score", c.base};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, std::string("layer 16 : centre unsure, ") +
                             (c.base == below ? "the sharpest trial is the highest centre tried"
                                              : "the sharpest trial is the lowest centre tried") +
                             ", so the estimate from the sinogram alone is given (warning).\n");
    }
}

// The corvane command a summary suggests, run on the scan into a fresh directory: it must
// run, and store the slices it names.
void RunSuggested(const std::string& summary, const std::string& scan, const std::string& out)
{
    const size_t at = summary.find("corvane HiPic/ ");
    ASSERT_NE(at, std::string::npos) << summary;
    std::istringstream command(summary.substr(at, summary.find('\n', at) - at));
    std::vector<std::string> argv{CORVANE_PATH};
    std::string word;
    command >> word >> word;  // corvane HiPic/
    argv.push_back(scan);
    while (command >> word) argv.push_back(word);
    ASSERT_EQ(argv.size(), 10u) << summary;
    argv.back() = out;
    fs::create_directories(out);
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), std::stoi(argv[5]) + 1);
}

// The numbers of the summary read back as the doubles they stand for: a step below the
// rounding of six decimals, and a Dr, Dz and RA0 of any size. A peak between the whole
// columns tried gives five half columns about the nearest quarter column of the centre
// (66.75 here, where the nearest half column would start them a quarter lower). Each suggested command
// runs as printed.
TEST_F(Score, SuggestsCommandsThatCorvaneRunsAsPrinted)
{
    struct Case {
        const char* name;
        const char* base;
        const char* step;
        const char* count;
        std::vector<std::string> options;
        std::string out;  // with D for the directory
    };
    const Case cases[] = {
        {"whole columns about 66.73", "64", "1", "7", {"--dz", "3", "--dr", "1", "--ra0", "0"},
         "layer 16: centre 66.722 +/- 0.105 columns\n"
         "  estimates      trials 66.731 +/- 0.147; views none (the views are not read from stored trials); sinogram "
         "66.712 +/- 0.150\n"
         "  drift          3.0000 rows over the scan (as given)\n"
         "  first estimate 66.712 (from the sinogram alone)\n"
         "  trials scored  7 from 64 to 70\n"
         "  for a finer step:    corvane HiPic/ 1 65.75 0.5 5 3 16 0 D\n"},
        {"a step of 1e-13", "66.7", "1e-13", "9", {"--dz", "3", "--dr", "1e-9", "--ra0", "-1e308"},
         "layer 16: centre 66.712, UNSURE: the sharpest trial is the lowest centre tried, so the estimate from the "
         "sinogram alone is given\n"
         "  estimates      trials none (the sharpest trial is the lowest centre tried); views none (the views are not "
         "read from stored trials); sinogram 66.712 +/- 0.150\n"
         "  drift          3.0000 rows over the scan (as given)\n"
         "  first estimate 66.712 (from the sinogram alone)\n"
         "  trials scored  9 from 66.7 to 66.7000000000008\n"
         "  to bracket the peak: corvane HiPic/ 1e-09 66.6999999999993 9.947598300641403e-14 9 3 16 -1e+308 D\n"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = Dir("suggest" + std::to_string(k++));
        Corvane(c.base, c.step, c.count, d);
        std::vector<std::string> argv{CORVANE_FIND_PATH, "--score", d};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 0);
        std::string out = c.out;
        out.replace(out.rfind('D'), 1, d);
        EXPECT_EQ(r.out, out);
        RunSuggested(r.out, Scan(), d + "-next");
    }
}

// Slices that corvane would not have named so for this layer and width (padded otherwise,
// or off the detector) are left out, each of them a copy of the sharpest trial that would
// otherwise spoil the peak: the same line as without them, and a warning naming them.
TEST_F(Score, LeavesOutSlicesThatCorvaneWouldNotName)
{
    const std::string clean = Dir("clean");
    Corvane("64.7", "0.5", "9", clean);
    const RunResult expected = RunProgram({CORVANE_FIND_PATH, "--score", clean, "--tsv"});
    ASSERT_EQ(expected.status, 0);
    ASSERT_EQ(expected.err, "");
    struct Case {
        const char* name;
        std::vector<std::string> copies;
        std::string warning;  // after the directory
    };
    const Case cases[] = {
        {"a centre far off the detector", {"16_99999999999999999999.5.tif"},
         " : 1 slice left out, not named as corvane names layer 16 in slices of 128 columns: "
         "16_99999999999999999999.5.tif (warning).\n"},
        {"other paddings, and centres at column 0 and the last column",
         {"016_066.7.tif", "16_66.7.tif", "16_000.0.tif", "16_127.0.tif", "16_99999999999999999999.5.tif"},
         " : 5 slices left out, not named as corvane names layer 16 in slices of 128 columns: "
         "016_066.7.tif, 16_000.0.tif, 16_127.0.tif and 2 more (warning).\n"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = Dir("spoilt" + std::to_string(k++));
        Corvane("64.7", "0.5", "9", d);
        for (const std::string& name : c.copies) fs::copy_file(d + "/16_066.7.tif", d + "/" + name);
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--score", d, "--tsv"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, d + c.warning);
    }
}

// More trials than a contact sheet shows: the sheet holds those around the chosen one, the
// chosen one framed in its place, and the summary says how many it leaves out.
TEST_F(Score, TheSheetOfManyTrialsShowsThoseAroundTheChosenOne)
{
    const std::string d = Dir("many");
    const int count = kMostSheetTrials + 15;
    Corvane("64", "0.05", std::to_string(count), d);
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--score", d});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n  trials scored  75 from 64 to 67.7\n"
                         "  contact sheet  the 60 trials around the chosen one; 15 left out\n"),
              std::string::npos)
        << r.out;
    const double centre = std::stod(r.out.substr(r.out.find("centre ") + 7));
    int chosen = 0;
    for (int i = 1; i < count; ++i)
        if (std::abs(64 + 0.05 * i - centre) < std::abs(64 + 0.05 * chosen - centre)) chosen = i;
    const SheetSpan span = SheetTrials(count, chosen);
    ASSERT_EQ(span.count, kMostSheetTrials);
    const DecodedPng sheet = DecodePng(d + "/16_sheet.png");
    ASSERT_EQ(sheet.error, "");
    const SheetLayout layout = LayOutSheet(kMostSheetTrials, true);
    EXPECT_EQ(sheet.width, layout.width);
    EXPECT_EQ(sheet.height, layout.height);
    EXPECT_EQ(CropsDiffering(sheet, layout), kMostSheetTrials - 1);
    for (int k = 0; k < span.count; ++k) {
        const Rect& cell = layout.cells[static_cast<size_t>(k)];
        const auto p = sheet.at(cell.x + cell.width / 2, cell.y - 1 - layout.frame_margin / 2);
        const bool framed = p.r == kChosenColour.r && p.g == kChosenColour.g && p.b == kChosenColour.b;
        EXPECT_EQ(framed, span.first + k == chosen) << "cell " << k;
        // Every cell shows its thumbnail, not the light grey of a trial without pixels.
        const auto q = sheet.at(cell.x + cell.width / 2, cell.y + cell.height / 2);
        EXPECT_FALSE(q.r == 236 && q.g == 236 && q.b == 236) << "cell " << k;
    }
}

// A float32 image of the given size, zero everywhere.
void WriteFloatImage(const std::string& path, uint32_t width, uint32_t height, int bps = 32, int format = 3)
{
    TiffFile f;
    f.tags = ImageTags(width, height, bps, format);
    f.strips.push_back(std::vector<uint8_t>(static_cast<size_t>(width) * height * bps / 8));
    WriteBytes(path, BuildTiff(f));
}

// Each bad directory: one line on standard error, status 1, nothing on standard output, and
// every file it held before as it was, nothing added.
TEST_F(Score, RefusesABadDirectoryWithOneLineAndLeavesItAsItWas)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        std::vector<std::string> extra;  // further arguments
        std::string message;             // with D for the directory
    };
    const Case cases[] = {
        {"no trial slices", [](const std::string& d) { fs::remove_all(d); fs::create_directory(d); WriteBytes(d + "/16.txt", {'x'}); },
         {}, "D : no trial slices."},
        {"two layers", [this](const std::string& d) { Corvane("60", "1", "3", d, "20"); }, {},
         "D : trial slices of several layers (16, 20); choose one with --layer."},
        {"a layer not there", [](const std::string&) {}, {"--layer", "7"}, "D : no trial slices of layer 7."},
        {"two slices", [](const std::string& d) { fs::remove(d + "/16_066.7.tif"); }, {},
         "D : fewer than three trial slices of layer 16."},
        {"one centre twice", [](const std::string& d) { fs::copy_file(d + "/16_065.7.tif", d + "/16_065.70.tif"); }, {},
         "D/16_065.70.tif : the same trial centre as D/16_065.7.tif."},
        {"slices of different sizes", [](const std::string& d) { WriteFloatImage(d + "/16_067.0.tif", 64, 64); }, {},
         "D/16_067.0.tif : a slice of 64 x 64, unlike the 128 x 128 of D/16_065.7.tif."},
        {"not a TIFF", [](const std::string& d) { WriteBytes(d + "/16_067.0.tif", {'t', 'e', 'x', 't'}); }, {},
         "D/16_067.0.tif : bad magic number."},
        {"integer samples", [](const std::string& d) { WriteFloatImage(d + "/16_067.0.tif", 128, 128, 16, 1); }, {},
         "D/16_067.0.tif : not a float image."},
        {"not square", [](const std::string& d) { WriteFloatImage(d + "/16_067.0.tif", 128, 64); }, {},
         "D/16_067.0.tif : not a square slice."},
        {"sinogram of another width", [](const std::string& d) { WriteFloatImage(d + "/16.tif", 64, 90); }, {},
         "D/16.tif : a sinogram of 64 columns, unlike the 128 of the slices."},
        {"directory not there", [](const std::string& d) { fs::remove_all(d); }, {}, "D : directory not readable."},
        {"picture name taken", [](const std::string& d) { fs::create_directory(d + "/16_sheet.png"); }, {},
         "D/16_sheet.png : is a directory, pictures not stored."},
        {"two layers asked for", [](const std::string&) {}, {"--layer", "16", "--layer", "17"},
         "usage : corvane-find --score STG/ [--layer L] [--dz VALUE] [--dr VALUE] [--ra0 VALUE] [--measure NAME] [--tsv]"},
        {"a series as well", [](const std::string&) {}, {"series"},
         "usage : corvane-find --score STG/ [--layer L] [--dz VALUE] [--dr VALUE] [--ra0 VALUE] [--measure NAME] [--tsv]"},
        {"a layer with a blank", [](const std::string&) {}, {"--layer", " 16"}, "--layer : bad number."},
        // What corvane refuses in a series whose layers are named with two digits, 100
        // rows at most: the suggested command would not run.
        {"Dr 0", [](const std::string&) {}, {"--dr", "0"}, "bad horizontal interval of detectors on HiPic image."},
        {"drift of 1e300", [](const std::string&) {}, {"--dz", "1e300"}, "too large vertical displacement."},
        {"drift of minus 99.5", [](const std::string&) {}, {"--dz", "-99.5"}, "too large vertical displacement."},
        {"drift of 100", [](const std::string&) {}, {"--dz", "100"}, "too large vertical displacement."},
        // Left out for their names, too few remain.
        {"too few named as corvane names them",
         [](const std::string& d) { fs::rename(d + "/16_066.7.tif", d + "/16_0066.7.tif"); }, {},
         "D : fewer than three trial slices of layer 16."},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = Dir("bad" + std::to_string(k++));
        Corvane("65.7", "0.5", "3", d);
        c.spoil(d);
        const bool there = fs::exists(d);
        const auto before = there ? Snapshot(d) : std::map<std::string, std::string>{};
        std::vector<std::string> argv{CORVANE_FIND_PATH, "--score", d};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunProgram(argv);
        std::string message = c.message;
        for (size_t at = message.find('D'); at != std::string::npos; at = message.find('D', at + d.size()))
            if (at == 0 || message[at - 1] == ' ') message.replace(at, 1, d);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message + "\n");
        if (there) {
            EXPECT_EQ(Snapshot(d), before);
        }
    }
}

}  // namespace
