// Flat-field normalisation from dark and open-beam frames: darks averaged, open beams
// averaged by group and interpolated by place, on counts chosen so that every value is exact.

#include "flat_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A frame of 2 x 2 samples all equal to v.
std::vector<float> Frame(float v)
{
    return std::vector<float>(4, v);
}

// Darks 90 and 110 (mean 100); open beams 1100 and 1300 at place 10 (mean 1200), 2100 at
// place 20.
FlatField TwoGroups()
{
    FlatField f(2, 2);
    f.AddDark(Frame(90).data());
    f.AddDark(Frame(110).data());
    f.AddFlat(Frame(2100).data(), 20);
    f.AddFlat(Frame(1100).data(), 10);
    f.AddFlat(Frame(1300).data(), 10);
    return f;
}

TEST(FlatField, InterpolatesTheOpenBeamBetweenGroupsByPlace)
{
    struct Case {
        const char* name;
        float raw;
        double place;
        float want;
    };
    // The open beam less the dark: 1100 up to place 10, 1100 + 90 (p - 10) between the groups,
    // 2000 from place 20.
    const std::vector<Case> cases = {
        {"before the first group", 650, 0, 0.5f},
        {"at the first group", 650, 10, 0.5f},
        {"half way", 1068.75, 15, 0.625f},
        {"a quarter of the way", 1093.75, 12.5, 0.75f},
        {"at the last group", 1100, 20, 0.5f},
        {"after the last group", 1100, 99, 0.5f},
        {"at the dark", 100, 15, 0.0f},
        {"below the dark", 40, 15, 0.0f},
        {"brighter than the open beam", 3200, 15, 2.0f},
    };
    const FlatField f = TwoGroups();
    EXPECT_TRUE(f.HasFlats());
    for (const Case& c : cases) {
        const std::vector<float> raw = Frame(c.raw);
        std::vector<float> out(4, -1.0f);
        f.Normalise(raw.data(), 0, 2, c.place, out.data());
        EXPECT_EQ(out, std::vector<float>(4, c.want)) << c.name;
    }
}

TEST(FlatField, NormalisesRowsInPlaceFromTheirOwnRow)
{
    FlatField f(2, 2);
    const std::vector<float> dark = {0, 0, 10, 20};
    const std::vector<float> open = {100, 100, 210, 420};
    f.AddDark(dark.data());
    f.AddFlat(open.data(), 0);
    std::vector<float> row = {60, 120};  // row 1 alone, normalised where it lies
    f.Normalise(row.data(), 1, 1, 5, row.data());
    EXPECT_EQ(row, (std::vector<float>{0.25f, 0.25f}));
}

TEST(FlatField, WithoutOpenBeamsTheSamplesAreTakenAsTransmission)
{
    FlatField bare(2, 2);
    EXPECT_FALSE(bare.HasFlats());
    const std::vector<float> raw = {0.5f, 1.0f, 0.0f, -0.25f};
    std::vector<float> out(4);
    bare.Normalise(raw.data(), 0, 2, 0, out.data());
    EXPECT_EQ(out, (std::vector<float>{0.5f, 1.0f, 0.0f, 0.0f}));
}

// An open beam no brighter than the dark carries nothing to divide by.
TEST(FlatField, ADeadOpenBeamGivesZero)
{
    FlatField f(2, 2);
    f.AddDark(Frame(100).data());
    f.AddFlat(Frame(100).data(), 0);
    const std::vector<float> raw = Frame(150);
    std::vector<float> out(4, -1.0f);
    f.Normalise(raw.data(), 0, 2, 0, out.data());
    EXPECT_EQ(out, Frame(0));
}

// What the drift measurement reads of the open beams: each group's ln(open beam - dark)
// per run of columns, and each projection's pair and weight as Normalise interpolates them.
TEST(FlatField, RowsGiveTheGroupsLogarithmsAndEachPlacesPair)
{
    const FlatField f = TwoGroups();
    const OpenBeamRows rows = f.Rows(1, 1, {0, 10, 15, 20, 99});
    ASSERT_EQ(rows.runs, 2);
    ASSERT_EQ(rows.beams.size(), 2u);
    EXPECT_EQ(rows.beams[0], std::vector<double>(2, std::log(1100.0)));
    EXPECT_EQ(rows.beams[1], std::vector<double>(2, std::log(2000.0)));
    EXPECT_EQ(rows.earlier, (std::vector<int32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(rows.weight, (std::vector<double>{0, 0, 0.5, 1, 1}));

    // A sample whose beam is under half its row's largest (a dead column) is left out of its
    // run's logarithms, which still divide by every column of the run.
    FlatField dead(2, 1);
    const std::vector<float> beam = {1000, 3};
    dead.AddFlat(beam.data(), 0);
    dead.AddFlat(beam.data(), 1);
    const OpenBeamRows d = dead.Rows(0, 1, {0.5});
    EXPECT_EQ(d.beams[0], (std::vector<double>{std::log(1000.0), 0.0}));

    // One group serves every projection alike: nothing to tell.
    FlatField one(2, 2);
    one.AddFlat(Frame(500).data(), 3);
    EXPECT_TRUE(one.Rows(0, 2, {1, 2}).beams.empty());
}

}  // namespace
