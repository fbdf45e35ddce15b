// The whole chain on the generated sample scan, as a user would run it: the generator
// writes a series with a known rotation centre and drift, bralith estimates the drift from
// the drift image, and corvane, given that drift and trial centres around the truth, makes
// its sharpest slice at the true centre.

#include "process.h"
#include "scan_truth.h"
#include "sharpness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(DemoChain, BralithFindsTheDriftAndCorvaneTheCentre)
{
    TempDir root;
    const std::string scan = root / "scan";
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", scan, "--width", "128", "--height", "32", "--views", "90",
                                      "--centre", "66.7", "--drift", "3", "--seed", "5"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    EXPECT_EQ(gen.err, "");
    const auto truth = Truth(gen.out);
    ASSERT_EQ(truth.count("drift_image"), 1u) << gen.out;
    ASSERT_EQ(truth.count("bralith_expected"), 1u) << gen.out;
    EXPECT_EQ(truth.at("centre"), "66.700000");

    // bralith prints the best drift over the views less one and its score.
    const RunResult bra = RunProgram({BRALITH_PATH, truth.at("drift_image")});
    ASSERT_EQ(bra.status, 0) << bra.err;
    EXPECT_EQ(bra.err, "");
    std::istringstream line(bra.out);
    int found = 0;
    double score = 0;
    std::string rest;
    ASSERT_TRUE(line >> found >> score) << bra.out;
    EXPECT_FALSE(line >> rest) << bra.out;
    EXPECT_EQ(bra.out.back(), '\n');
    const std::string drift = std::to_string(found);
    EXPECT_LE(std::abs(found - std::stoi(truth.at("bralith_expected"))), 1)
        << "found " << drift << ", expected " << truth.at("bralith_expected");

    // The user hands bralith's drift to corvane as it is (corvane spreads it over the views
    // rather than the views less one, a difference of a thirtieth of a row here), with
    // trial centres from 64.7 to 68.7: the true centre is the middle one.
    const std::string out = root / "out";
    std::filesystem::create_directories(out);
    const RunResult cor = RunProgram({CORVANE_PATH, scan + "/", "1", "64.7", "0.5", "9", drift, "16", "0", out});
    ASSERT_EQ(cor.status, 0) << cor.err;
    EXPECT_EQ(cor.err, "");
    EXPECT_EQ(std::count(cor.out.begin(), cor.out.end(), '\n'), 10) << cor.out;

    // The widest detector field is 5 characters (width 128); layers have two digits.
    const char* const centres[] = {"064.7", "065.2", "065.7", "066.2", "066.7", "067.2", "067.7", "068.2", "068.7"};
    constexpr int kTrue = 4;
    std::vector<double> tv;
    for (const char* centre : centres) {
        const std::string path = out + "/16_" + centre + ".tif";
        const FloatTiff slice = ReadFloatTiff(path);
        ASSERT_TRUE(slice.opened) << path;
        ASSERT_EQ(slice.width, 128u) << path;
        ASSERT_EQ(slice.samples.size(), 128u * 128u) << path;
        // Inside every trial's reconstruction disk (the narrowest, at 68.7, has radius
        // 58.3) and around the whole sample (radius about 50).
        tv.push_back(DiskTotalVariation(slice.samples, 128, 56.0));
    }
    const auto sharpest = std::min_element(tv.begin(), tv.end()) - tv.begin();
    EXPECT_EQ(sharpest, kTrue);
    EXPECT_LT(tv[kTrue], tv[kTrue - 1]);
    EXPECT_LT(tv[kTrue], tv[kTrue + 1]);
}

}  // namespace
