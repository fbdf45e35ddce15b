// The half turn chosen from listed angles, and the check on the data for a last view that
// repeats the first: tables of angle lists and of row profiles built here.

#include "half_turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

// n angles from first at equal steps.
std::vector<double> Steps(double first, double step, int n)
{
    std::vector<double> a;
    for (int i = 0; i < n; ++i) a.push_back(first + i * step);
    return a;
}

std::vector<double> With(std::vector<double> a, size_t at, double value)
{
    a[at] = value;
    return a;
}

TEST(HalfTurn, ChoosesTheViewsOfOneHalfTurnFromTheListedAngles)
{
    struct Case {
        const char* name;
        std::vector<double> degrees;
        int32_t count;
        double first_angle, step;
        std::vector<std::string> notes;
        std::string fault;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"half turn less a step", Steps(0, 4.5, 40), 40, 0, 4.5, {}, ""},
        {"from 30 degrees", Steps(30, 4.5, 40), 40, 30, 4.5, {}, ""},
        {"half turn inclusive", Steps(0, 4.5, 41), 40, 0, 4.5,
         {"the last view, half a turn from the first, repeats it mirrored and is left out"}, ""},
        {"full turn", Steps(0, 4.5, 80), 40, 0, 4.5, {"the scan turns 360 degrees: its first half turn, 40 views, is taken"}, ""},
        {"falling", Steps(175.5, -4.5, 40), 40, 175.5, -4.5, {}, ""},
        {"jitter within a fifth of a step", With(Steps(0, 4.5, 40), 13, 13 * 4.5 + 0.9), 40, 0, 4.5, {}, ""},
        {"a step that wanders", With(Steps(0, 4.5, 40), 20, 20 * 4.5 + 2.25), 0, 0, 0, {},
         "angle 20 strays 0.487454 steps from equal steps (at most 0.25)."},
        {"not a number", With(Steps(0, 4.5, 40), 7, nan), 0, 0, 0, {}, "angle 7 is not a number."},
        {"infinite", With(Steps(0, 4.5, 40), 39, std::numeric_limits<double>::infinity()), 0, 0, 0, {},
         "angle 39 is not a number."},
        {"less than a half turn", Steps(0, 3, 40), 0, 0, 0, {}, "the angles span 120 degrees, less than a half turn."},
        {"a step that does not divide", Steps(0, 7, 30), 0, 0, 0, {}, "a step of 7 degrees does not divide a half turn."},
        {"no turn", std::vector<double>(20, 12.0), 0, 0, 0, {}, "the angles do not turn."},
        {"too few", Steps(0, 30, 6), 0, 0, 0, {}, "6 views, fewer than the 8 a centre needs."},
        {"none", {}, 0, 0, 0, {}, "0 views, fewer than the 8 a centre needs."},
    };
    for (const Case& c : cases) {
        const HalfTurn t = ChooseHalfTurn(c.degrees, kLeastViews);
        EXPECT_EQ(t.fault, c.fault) << c.name;
        if (!c.fault.empty()) continue;
        EXPECT_EQ(t.first, 0) << c.name;
        EXPECT_EQ(t.count, c.count) << c.name;
        EXPECT_DOUBLE_EQ(t.first_angle, c.first_angle) << c.name;
        EXPECT_DOUBLE_EQ(t.step, c.step) << c.name;
        EXPECT_EQ(t.notes, c.notes) << c.name;
    }
}

TEST(HalfTurn, AssumesEqualStepsWhereNoAnglesAreListed)
{
    const HalfTurn t = AssumeHalfTurn(40, kLeastViews);
    EXPECT_EQ(t.count, 40);
    EXPECT_DOUBLE_EQ(t.step, 4.5);
    EXPECT_EQ(t.notes, std::vector<std::string>{"no angles given: the views are taken as equal steps over half a turn"});
    EXPECT_EQ(AssumeHalfTurn(7, kLeastViews).fault, "7 views, fewer than the 8 a centre needs.");
}

// Profiles of two blobs off the axis (the axis at column 31.3 of 64), as attenuation, over
// views of 180 / steps degrees each: a view past the half turn is the mirror of one before
// it. Two blobs, so that a turn changes the profile's shape and not only its place; soft
// edges, as a detector's pixels and its blur make them.
ProjectionProfile Blobs(int steps)
{
    return [steps](int32_t view) {
        const double t = view * std::numbers::pi / steps;
        std::vector<double> p(64, 0.0);
        for (int u = 0; u < 64; ++u) {
            const double a = u - 31.3 - (9.0 * std::cos(t) - 4.0 * std::sin(t));
            const double b = u - 31.3 - (-5.0 * std::cos(t) - 11.0 * std::sin(t));
            p[static_cast<size_t>(u)] = 0.5 * std::exp(-a * a / 18) + 0.9 * std::exp(-b * b / 4.5);
        }
        return p;
    };
}

TEST(HalfTurn, DropsALastViewThatRepeatsTheFirstMirrored)
{
    struct Case {
        const char* name;
        int32_t count;
        ProjectionProfile profile;
        int32_t left;
        double step;
        bool noted;
        std::string fault;
        int32_t minViews = kLeastViews;
    };
    const std::vector<Case> cases = {
        {"views of a half turn less a step", 40, Blobs(40), 40, 4.5, false, ""},
        {"a last view at 180 degrees", 41, Blobs(40), 40, 4.5, true, ""},
        {"a fine scan less a step", 180, Blobs(180), 180, 1.0, false, ""},
        {"too few views to judge", 4, Blobs(3), 4, 45.0, false, ""},
        {"a still sample", 41, [](int32_t) { return std::vector<double>(64, 0.5); }, 41, 180.0 / 41, false, ""},
        {"too few left", 41, Blobs(40), 40, 4.5, true, "40 views, fewer than the 41 a centre needs.", 41},
    };
    for (const Case& c : cases) {
        HalfTurn t;
        t.count = c.count;
        t.step = 180.0 / c.count;
        DropRepeatedLastView(t, c.profile, c.minViews);
        EXPECT_EQ(t.count, c.left) << c.name;
        EXPECT_DOUBLE_EQ(t.step, c.step) << c.name;
        EXPECT_EQ(t.fault, c.fault) << c.name;
        const std::vector<std::string> note = {"the last view repeats the first mirrored, a step later than its listed angle: it is left out"};
        EXPECT_EQ(t.notes, c.noted ? note : std::vector<std::string>{}) << c.name;
    }
}

// The fit of the mismatch's rise tells a last view at the mirror from one a step short.
TEST(HalfTurn, FitsWhereTheLastViewLies)
{
    const MirrorFit at = FitMirror(Blobs(40), 0, 40), short_ = FitMirror(Blobs(40), 0, 39);
    EXPECT_TRUE(at.clear);
    EXPECT_TRUE(short_.clear);
    EXPECT_LT(at.misfitAt, at.misfitShort);
    EXPECT_LT(short_.misfitShort, short_.misfitAt);
    // A turn that already carries a fault is left as it is.
    HalfTurn faulty;
    faulty.count = 41;
    faulty.fault = "kept";
    DropRepeatedLastView(faulty, Blobs(40), kLeastViews);
    EXPECT_EQ(faulty.count, 41);
    EXPECT_EQ(faulty.fault, "kept");
}

}  // namespace
