// corvane-find end to end on HDF5 files: the generator's scan as a HiPic series, a DXchange
// file and an NXtomo entry gives the same centre (the NXtomo trials byte for byte, its open
// beams interpolated as the series' are), the real tooth scan's centre, and every fault of
// a file with its one line, status 1 and nothing stored.

#include "hdf5_fixture.h"
#include "process.h"
#include "scan_truth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::set<std::string> FileNames(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The centre of the one layer of a --tsv run.
double Centre(const RunResult& r)
{
    const std::vector<std::string> lines = Split(r.out, '\n');
    for (const std::string& line : lines) {
        const std::vector<std::string> f = Split(line, '\t');
        if (f.size() == 9) return std::stod(f[1]);
    }
    ADD_FAILURE() << r.out << r.err;
    return NAN;
}

TEST(FindHdf5E2E, EveryFormatOfTheGeneratedScanGivesTheSameCentre)
{
    TempDir root;
    const std::vector<std::string> formats = {"hipic", "dxchange", "nxtomo", "tiff"};
    std::vector<std::string> outs;
    std::vector<double> centres;
    for (const std::string& format : formats) {
        const bool hdf5 = format == "dxchange" || format == "nxtomo";
        const std::string scan = root / ("scan_" + format + (hdf5 ? ".h5" : ""));
        const RunResult gen = RunProgram({SCANGEN_PATH, "--out", scan, "--width", "128", "--height", "32", "--views", "90",
                                          "--centre", "66.7", "--drift", "3", "--seed", "5", "--format", format});
        ASSERT_EQ(gen.status, 0) << gen.err;
        const std::string out = root / ("out_" + format);
        fs::create_directories(out);
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", scan, out});
        ASSERT_EQ(r.status, 0) << format << ": " << r.err;
        centres.push_back(Centre(r));
        outs.push_back(out);
        EXPECT_NEAR(centres.back(), 66.7, 0.1) << format;
    }
    // The NXtomo entry holds the series' raw frames in its acquisition order, and the TIFF
    // stack numbers them on the series' one counter, so their open beams are weighted as the
    // series' are in time: every file alike, byte for byte.
    for (const size_t same : {size_t{2}, size_t{3}}) {
        EXPECT_EQ(centres[same], centres[0]) << formats[same];
        for (const std::string& name : FileNames(outs[0]))
            EXPECT_EQ(ReadFileBytes(outs[same] + "/" + name), ReadFileBytes(outs[0] + "/" + name)) << formats[same] << " " << name;
        EXPECT_EQ(FileNames(outs[same]), FileNames(outs[0])) << formats[same];
    }
    // DXchange's open beams carry no times and are averaged: the centre moves a little.
    EXPECT_NEAR(centres[1], centres[0], 0.05);
}

TEST(FindHdf5E2E, TheToothScan)
{
    TempDir root;
    // Two rows show no drift: it is not measured, and the run goes on without one. Slices
    // reconstructed at many centres look equally sharp from 295.1 to 296.1; the repeated
    // last view, left in, moves the centre 0.3 column out of that range.
    const std::string tooth = std::string(TEST_DATA_DIR) + "/tooth.h5";
    const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", tooth, root.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "drift : not measured, the series has too few rows to show it; 0 is used (warning).\n");
    const double centre = Centre(r);
    EXPECT_GE(centre, 295.1);
    EXPECT_LE(centre, 296.1);
    const RunResult summary = RunProgram({CORVANE_FIND_PATH, tooth, root.path()});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_TRUE(summary.out.starts_with(
        "scan: DXchange file\n"
        "  note           the open beams carry no times: their mean normalises every view\n"
        "  note           the last view repeats the first mirrored, a step later than its listed angle: it is left out\n"))
        << summary.out;
    EXPECT_NE(summary.out.find("  drift          0.0000 rows over the scan (not measured: the series has too few rows to show it)\n"),
              std::string::npos)
        << summary.out;
}

enum class Damage { None, Truncate, CorruptChunk };

TEST(FindHdf5E2E, FaultsOfTheFileEachGetOneLineAndStoreNothing)
{
    using Layout = Hdf5ScanLayout;
    using D = Hdf5Defect;
    struct Case {
        const char* name;
        Layout layout;
        D defect;
        std::string message;  // after "<file> : "
        int views = 40;
        std::vector<std::string> options = {};
        Damage damage = Damage::None;
        Hdf5Storage storage = {};
    };
    const std::string keys = "/entry/instrument/detector/image_key";
    const std::vector<Case> cases = {
        {"missing_data", Layout::DXchange, D::MissingData, "/exchange/data : missing."},
        {"missing_keys", Layout::NXtomo, D::MissingKeys, keys + " : missing."},
        {"rank", Layout::DXchange, D::DataRank2, "/exchange/data : rank 2, not 3 (frames x rows x columns)."},
        {"flats_size", Layout::DXchange, D::FlatsOtherSize,
         "/exchange/data_white : frames of 8 x 32 (rows x columns), not the projections' 8 x 64."},
        {"empty_keys", Layout::NXtomo, D::EmptyKeys, keys + " : 0 keys for 46 frames."},
        {"all_invalid", Layout::NXtomo, D::AllInvalidKeys, keys + " : no projection frames (key 0)."},
        {"bad_key", Layout::NXtomo, D::BadKey,
         keys + " : key 7 of frame 3 is none of 0 (projection), 1 (open beam), 2 (dark), 3 (invalid)."},
        {"wandering", Layout::DXchange, D::WanderingAngles,
         "/exchange/theta : angle 20 strays 0.487454 steps from equal steps (at most 0.25)."},
        {"nan", Layout::NXtomo, D::NaNAngle, "/entry/sample/rotation_angle : angle 7 is not a number."},
        {"short_span", Layout::DXchange, D::ShortSpan, "/exchange/theta : the angles span 120 degrees, less than a half turn."},
        {"too_few", Layout::DXchange, D::None, "/exchange/theta : 6 views, fewer than the 8 a centre needs.", 6},
        {"count", Layout::DXchange, D::AngleCountMismatch, "/exchange/theta : 39 angles for 40 projections."},
        {"count_nx", Layout::NXtomo, D::AngleCountMismatch, "/entry/sample/rotation_angle : 45 angles for 46 frames."},
        {"units", Layout::DXchange, D::UnknownUnits, "/exchange/theta : units \"grad\" neither degrees nor radians."},
        {"text", Layout::DXchange, D::TextSamples, "/exchange/data : samples neither integers nor 32- or 64-bit floats."},
        {"filter", Layout::DXchange, D::MissingFilter, "/exchange/data : filter \"\" (32000) not available."},
        {"both", Layout::DXchange, D::BothLayouts,
         "both a DXchange scan (/exchange) and NXtomo entries (entry): --entry NAME reads an entry."},
        {"neither", Layout::DXchange, D::Neither, "neither a DXchange scan (/exchange/data) nor an NXtomo entry."},
        {"no_entry", Layout::NXtomo, D::None, "/scan : no such NXtomo entry (entries: entry).", 40, {"--entry", "scan"}},
        {"truncated", Layout::DXchange, D::None, "HDF5 file not readable (truncated or damaged).", 40, {}, Damage::Truncate},
        {"corrupt_chunk", Layout::NXtomo, D::None, "/entry/instrument/detector/data : frame 12 not readable.", 40, {},
         Damage::CorruptChunk, {1, 6, false}},
    };
    TempDir root;
    const std::string out = root / "STG";
    fs::create_directories(out);
    for (const Case& c : cases) {
        Hdf5ScanRecipe recipe;
        recipe.layout = c.layout;
        recipe.defect = c.defect;
        recipe.views = c.views;
        recipe.storage = c.storage;
        const std::string file = root / (std::string(c.name) + ".h5");
        WriteHdf5Scan(file, recipe);
        if (c.damage == Damage::Truncate) fs::resize_file(file, fs::file_size(file) / 2);
        if (c.damage == Damage::CorruptChunk) CorruptChunk(file, "/entry/instrument/detector/data", 12);
        std::vector<std::string> argv = {CORVANE_FIND_PATH};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(file);
        argv.push_back(out);
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, file + " : " + c.message + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(fs::is_empty(out)) << c.name;
    }
}

}  // namespace
