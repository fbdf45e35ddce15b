// Names of corvane's files read back: what a name says, and the exact centres of runs whose
// names round them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
    };
    const Case cases[] = {
        {"16_065.7.tif", true, true, 16, "16", 65.7, 1},
        {"0005_0511.25.tif", true, true, 5, "0005", 511.25, 2},
        {"7_9.5.tif", true, true, 7, "7", 9.5, 1},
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
