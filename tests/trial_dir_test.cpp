// Names of corvane's files read back: what a name says, which names of a directory corvane
// could have given one layer's trials, and the exact centres of runs whose names round them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "trial_dir.h"

namespace {

TEST(TrialFileName, ReadsCorvanesNamesAndNothingElse)
{
    struct Case {
        const char* name;
        bool matches;
        bool slice = false;
        int layer = 0;
        const char* layerText = "";
        double centre = 0;
        int decimals = 0;
        int centreDigits = 0;
    };
    const Case cases[] = {
        {"16_065.7.tif", true, true, 16, "16", 65.7, 1, 3},
        {"0005_0511.25.tif", true, true, 5, "0005", 511.25, 2, 4},
        {"7_9.5.tif", true, true, 7, "7", 9.5, 1, 1},
        {"0032.tif", true, false, 32, "0032", 0, 0},
        {"drift.tif", false},
        {"16_focus.tsv", false},
        {"16_sheet.png", false},
        {"16_65.tif", false},     // a centre always has a point and a decimal
        {"16_65..5.tif", false},
        {"16_65.5.tiff", false},
        {"16_-65.5.tif", false},
        {"-16_65.5.tif", false},
        {"16_65.5_.tif", false},
        {"_65.5.tif", false},
        {".tif", false},
        {"99999999999_1.0.tif", false},  // beyond any layer
        {"16_65.5.tif.tmp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseTrialFileName(c.name);
        ASSERT_EQ(parsed.has_value(), c.matches);
        if (!parsed) continue;
        EXPECT_EQ(parsed->slice, c.slice);
        EXPECT_EQ(parsed->layer, c.layer);
        EXPECT_EQ(parsed->layer_text, c.layerText);
        EXPECT_EQ(parsed->centre, c.centre);
        EXPECT_EQ(parsed->decimals, c.decimals);
        EXPECT_EQ(parsed->centre_digits, c.centreDigits);
    }
}

// A directory holding empty files of the given names; what FindStoredLayer and then
// KeepSlicesOfWidth make of it for layer 32 of a series `width` columns wide.
struct Kept {
    std::string dir;                     // where the files were
    std::string why;                     // empty when found
    std::vector<std::string> slices;     // names kept, ascending centre
    std::vector<std::string> leftOut;
    std::string sinogram;                // name, or empty
};
Kept KeepLayer(const std::vector<std::string>& names, int width)
{
    TempDir dir;
    for (const std::string& name : names) std::ofstream(dir / name).put('x');
    StoredLayer layer;
    Kept kept;
    kept.dir = dir.path();
    kept.why = FindStoredLayer(dir.path(), 32, layer);
    if (kept.why.empty()) kept.why = KeepSlicesOfWidth(layer, width);
    const auto name = [&](const std::string& path) { return path.substr(dir.path().size() + 1); };
    for (const StoredSlice& s : layer.slices) kept.slices.push_back(name(s.path));
    kept.leftOut = layer.left_out;
    if (!layer.sinogram.empty()) kept.sinogram = name(layer.sinogram);
    return kept;
}

TEST(StoredLayer, TakesOnlyTheNamesCorvaneGivesForTheLayerAndWidth)
{
    // A run of corvane over 264 columns names layer 32's centres with three digits before
    // the point; a name padded otherwise, or off the detector, comes from no run of it.
    const std::vector<std::string> run = {"32_131.0.tif", "32_131.5.tif", "32_132.0.tif", "32_132.5.tif"};
    struct Case {
        const char* name;
        std::vector<std::string> more;       // besides the run
        int width;
        std::vector<std::string> leftOut;
        std::vector<std::string> slices = {};  // empty: the run's
        std::string why = "";                  // after the directory
        std::string sinogram = "";
    };
    const Case cases[] = {
        {"the run alone", {}, 264, {}},
        {"the layer padded otherwise", {"032_999.0.tif", "032_131.2.tif"}, 264, {"032_131.2.tif", "032_999.0.tif"}},
        {"centres padded otherwise", {"32_99999999999999999999.5.tif", "32_0131.2.tif", "32_13.2.tif"}, 264,
         {"32_0131.2.tif", "32_13.2.tif", "32_99999999999999999999.5.tif"}},
        {"centres off the detector", {"32_263.0.tif", "32_999.0.tif", "32_000.0.tif"}, 264,
         {"32_000.0.tif", "32_263.0.tif", "32_999.0.tif"}},
        {"just inside the last column", {"32_262.9.tif", "32_000.1.tif"}, 264, {},
         {"32_000.1.tif", "32_131.0.tif", "32_131.5.tif", "32_132.0.tif", "32_132.5.tif", "32_262.9.tif"}},
        // The padding most slices share wins, and the width decides the rest.
        {"the padding of the most", {"032_131.0.tif", "032_131.5.tif", "032_132.0.tif", "032_132.5.tif", "032_133.0.tif"},
         264, {"32_131.0.tif", "32_131.5.tif", "32_132.0.tif", "32_132.5.tif"},
         {"032_131.0.tif", "032_131.5.tif", "032_132.0.tif", "032_132.5.tif", "032_133.0.tif"}},
        {"a width of other digits", {}, 80, {"32_131.0.tif", "32_131.5.tif", "32_132.0.tif", "32_132.5.tif"}, {"-"},
         " : fewer than three trial slices of layer 32."},
        {"too few left", {"32_999.0.tif"}, 133, {"32_132.0.tif", "32_132.5.tif", "32_999.0.tif"}, {"-"},
         " : fewer than three trial slices of layer 32."},
        // The sinogram with the slices' padding, else any of the layer.
        {"the sinogram padded alike", {"032.tif", "32.tif"}, 264, {}, {}, "", "32.tif"},
        {"the sinogram padded otherwise", {"032.tif"}, 264, {}, {}, "", "032.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names = run;
        names.insert(names.end(), c.more.begin(), c.more.end());
        const Kept kept = KeepLayer(names, c.width);
        EXPECT_EQ(kept.why, c.why.empty() ? c.why : kept.dir + c.why);
        EXPECT_EQ(kept.leftOut, c.leftOut);
        if (c.why.empty()) {
            EXPECT_EQ(kept.slices, c.slices.empty() ? run : c.slices);
        }
        EXPECT_EQ(kept.sinogram, c.sinogram);
    }
}

// The names corvane gives a run RC_base + i * step at the given decimals.
std::vector<StoredSlice> Named(const std::vector<double>& centres, int decimals)
{
    std::vector<StoredSlice> slices;
    for (double c : centres) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, c);
        slices.push_back({std::stod(text), text, decimals});
    }
    return slices;
}

std::vector<double> Centres(double base, double step, int count)
{
    std::vector<double> centres;
    for (int i = 0; i < count; ++i) centres.push_back(base + i * step);
    return centres;
}

TEST(RecoverCentres, ReadsRoundedNamesBackAsTheCentresOfTheirRuns)
{
    struct Case {
        const char* name;
        std::vector<double> centres;  // as corvane computed them
        int decimals;                 // of the names
        std::vector<double> expected; // read back; empty: the centres themselves
        double tolerance = 1e-9;
    };
    // corvane-find's two runs: quarter columns one column either side of the best whole
    // column, and whole columns two either side; names of one decimal.
    std::vector<double> both = Centres(65.75, 0.25, 9);
    both.insert(both.begin(), 64.75);
    both.push_back(68.75);
    const Case cases[] = {
        {"step 0.1", Centres(65.7, 0.1, 21), 1, {}},
        {"step 0.05 named with two decimals", Centres(65.7, 0.05, 41), 2, {}},
        {"quarter columns named with one decimal", Centres(65.7, 0.25, 9), 1, {}},
        {"quarter columns from a quarter", Centres(133.25, 0.25, 9), 1, {}},
        // No step of few decimals gives these centres: one that rounds to every name, evenly.
        {"a third of a column named with one decimal", Centres(10, 1.0 / 3, 7), 1, {}, 0.05},
        {"corvane-find's two runs", both, 1, {}},
        {"names that fit no grid stay as they are", {10, 10.5, 12.2, 13}, 1, {10, 10.5, 12.2, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StoredSlice> slices = Named(c.centres, c.decimals);
        RecoverCentres(slices);
        const std::vector<double>& expected = c.expected.empty() ? c.centres : c.expected;
        ASSERT_EQ(slices.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(slices[i].centre, expected[i], c.tolerance) << i;
        if (c.tolerance > 1e-9) {
            for (size_t i = 2; i < slices.size(); ++i)
                EXPECT_NEAR(slices[i].centre - slices[i - 1].centre, slices[1].centre - slices[0].centre, 1e-9) << i;
        }
    }
}

}  // namespace
