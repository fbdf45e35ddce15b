// Tests of the phantom generator: its exact line integrals against a brute-force march
// along the ray, its series read back by corvane's own reader, the rotation centre it
// prints found again where a noiseless sinogram is mirror-symmetric, and its output the
// same byte for byte for the same seed.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "phantom.h"
#include "process.h"
#include "rhp.h"

namespace {

constexpr double kPi = std::numbers::pi;

// The rotation by angle a about the unit axis u (Rodrigues' formula).
Mat3 Rotation(Vec3 u, double a)
{
    const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& v : u) v /= n;
    const double c = std::cos(a), s = std::sin(a), k = 1 - c;
    return {{{c + u[0] * u[0] * k, u[0] * u[1] * k - u[2] * s, u[0] * u[2] * k + u[1] * s},
             {u[1] * u[0] * k + u[2] * s, c + u[1] * u[1] * k, u[1] * u[2] * k - u[0] * s},
             {u[2] * u[0] * k - u[1] * s, u[2] * u[1] * k + u[0] * s, c + u[2] * u[2] * k}}};
}

// Whether p lies inside the body given by centre, rotation and semi-axes, from those
// alone: q = R^T (p - c) scaled by the semi-axes is in the unit ball or unit cylinder.
bool Inside(Shape shape, const Vec3& c, const Mat3& R, const Vec3& semi, const Vec3& p)
{
    Vec3 q{};
    for (int j = 0; j < 3; ++j)
        q[j] = (R[0][j] * (p[0] - c[0]) + R[1][j] * (p[1] - c[1]) + R[2][j] * (p[2] - c[2])) / semi[j];
    if (shape == Shape::Ellipsoid) return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] <= 1.0;
    return q[0] * q[0] + q[1] * q[1] <= 1.0 && std::fabs(q[2]) <= 1.0;
}

// The length of the ray (view t, detector coordinate d, height h) inside the body by the
// midpoint rule in steps of 1e-4 pixel: each crossing of the surface costs at most one
// step, so the two crossings leave the sum within 2e-4 of the chord.
double MarchedChord(Shape shape, const Vec3& c, const Mat3& R, const Vec3& semi, double t, double d, double h)
{
    constexpr int kSteps = 500000;
    constexpr double kReach = 25.0, kStep = 2 * kReach / kSteps;
    const Vec3 p0 = {d * std::cos(t), -d * std::sin(t), h}, s = {std::sin(t), std::cos(t), 0.0};
    long inside = 0;
    for (int i = 0; i < kSteps; ++i) {
        const double tau = -kReach + (i + 0.5) * kStep;
        inside += Inside(shape, c, R, semi, {p0[0] + tau * s[0], p0[1] + tau * s[1], p0[2] + tau * s[2]});
    }
    return static_cast<double>(inside) * kStep;
}

struct BodyCase {
    const char* name;
    Shape shape;
    Vec3 centre, axis;
    double angle;
    Vec3 semi;
};

// An ellipsoid turned about an oblique axis, and a cylinder leaning 40 degrees whose end
// planes cut the rays near the top and the bottom of the heights tried.
const BodyCase kBodies[] = {
    {"ellipsoid", Shape::Ellipsoid, {3.1, -2.4, 5.0}, {0.3, -0.8, 0.5}, 1.1, {9.0, 4.5, 6.0}},
    {"cylinder", Shape::Cylinder, {-1.7, 2.2, 4.0}, {1.0, 0.4, 0.0}, 40 * kPi / 180, {5.0, 3.0, 7.0}},
};

// Chord and the per-view integral (with a height-modulated attenuation) against the march,
// over rays across the whole shadow at three angles and heights through and past the ends.
TEST(PhantomLineIntegral, MatchesAMarchAlongTheRay)
{
    for (const BodyCase& bc : kBodies) {
        const Mat3 R = Rotation(bc.axis, bc.angle);
        Body body = MakeBody(bc.shape, bc.centre, R, bc.semi, 0.7);
        body.modulation = 0.3, body.period = 17.0, body.phase = 0.4;
        const std::vector<Body> bodies = {body};
        int hits = 0;
        for (double t : {0.0, 0.9, 2.3}) {
            const ViewIntegrals integral(bodies, t);
            for (double h : {-4.5, 0.3, 5.0, 9.2, 14.0})
                for (double d = -13.0; d <= 13.0; d += 2.6) {
                    SCOPED_TRACE(std::string(bc.name) + " t " + std::to_string(t) + " d " + std::to_string(d) + " h " +
                                 std::to_string(h));
                    const double marched = MarchedChord(bc.shape, bc.centre, R, bc.semi, t, d, h);
                    EXPECT_NEAR(Chord(body, RayPoint(t, d, h), RayDirection(t)), marched, 2e-4);
                    const double mu = 0.7 * (1 + 0.3 * std::sin(2 * kPi * h / 17.0 + 0.4));
                    EXPECT_NEAR(integral(d, h), mu * marched, 2e-4);
                    hits += marched > 0;
                }
        }
        EXPECT_GT(hits, 20) << bc.name;  // the rays do cross the body
    }
}

RunResult Generate(const std::string& out, std::vector<std::string> args)
{
    args.insert(args.begin(), {PHANTOMGEN_PATH, "--out", out});
    return RunProgram(args);
}

struct SeriesCase {
    std::vector<std::string> args;
    int width, height, views, i0;  // i0 as the reader counts them: a single one becomes a pair
};

// The series reads through corvane's reader with the size and views asked for, and every
// normalised sample is a transmission that the sample and the noise allow.
TEST(PhantomSeries, ReadsBackThroughCorvanesReader)
{
    const SeriesCase cases[] = {
        {{"--width", "48", "--height", "3", "--views", "30", "--i0", "3", "--drift", "1.5"}, 48, 3, 30, 3},
        {{"--width", "40", "--height", "2", "--views", "25", "--i0", "1", "--decay", "0.5", "--vertical", "none",
          "--sample-width", "1.6", "--drift", "-1"},
         40, 2, 25, 2},
        {{"--width", "64", "--height", "16", "--views", "20", "--vertical", "sharp", "--tilt", "2", "--rings", "0.05",
          "--dead", "3", "--flux", "2000"},
         64, 16, 20, 5},
    };
    for (const SeriesCase& c : cases) {
        TempDir dir;
        const std::string out = dir / "scan";
        const RunResult r = Generate(out, c.args);
        SCOPED_TRACE(r.out);
        ASSERT_EQ(r.status, 0) << r.err;
        HiPicSeries series;
        InitReadHiPic(out.c_str(), series);
        EXPECT_EQ(series.width, c.width);
        EXPECT_EQ(series.height, c.height);
        EXPECT_EQ(series.view_count, c.views);
        EXPECT_EQ(series.i0_count, c.i0);
        // Dead columns read the dark current alone in the open beam too, so any ratio.
        std::vector<bool> dead(static_cast<size_t>(c.width), false);
        const size_t at = r.out.find("dead_columns\t");
        if (at != std::string::npos)
            for (const std::string& k : Split(r.out.substr(at + 13, r.out.find('\n', at) - at - 13), ','))
                dead.at(std::stoul(k)) = true;
        for (int v : {0, c.views - 1}) {
            ReadHiPic(series, v);
            for (int row = 0; row < c.height; ++row)
                for (int k = 0; k < c.width; ++k) {
                    if (dead[size_t(k)]) continue;
                    const float value = series.rows[row][k];
                    ASSERT_TRUE(value >= 0.0f && value < 2.0f) << value << " view " << v << " row " << row << " column " << k;
                }
        }
        TermReadHiPic(series);
    }
}

// -ln of row `row` of normalised view v.
std::vector<double> Projection(HiPicSeries& series, int v, int row)
{
    ReadHiPic(series, v);
    std::vector<double> p;
    for (int k = 0; k < series.width; ++k) p.push_back(-std::log(static_cast<double>(series.rows[row][k])));
    return p;
}

// The column about which the first view and the view half a turn later are mirror images:
// the half-turn view is extrapolated from the last two views (pi - pi/M and pi - 2 pi/M),
// and the centre c minimises the mean squared difference of p0(k) and p_pi(2c - k).
double MirrorCentre(const std::vector<double>& first, const std::vector<double>& halfTurn, double from, double to)
{
    const int W = static_cast<int>(first.size());
    double best = from, bestCost = INFINITY;
    for (double c = from; c <= to; c += 0.002) {
        double cost = 0;
        int n = 0;
        for (int k = 0; k < W; ++k) {
            const double m = 2 * c - k;
            if (m < 0 || m > W - 1) continue;
            const int m0 = std::min(W - 2, static_cast<int>(m));
            const double f = m - m0, mirrored = (1 - f) * halfTurn[size_t(m0)] + f * halfTurn[size_t(m0 + 1)];
            cost += (first[size_t(k)] - mirrored) * (first[size_t(k)] - mirrored), ++n;
        }
        if (n > W / 2 && cost / n < bestCost) bestCost = cost / n, best = c;
    }
    return best;
}

// On noiseless scans the printed centre is where the sinogram is mirror-symmetric, to a
// tenth of a column, with the axis off the middle either way and the sample's vertical
// structure of each kind.
TEST(PhantomSeries, CentreIsWhereTheSinogramIsMirrorSymmetric)
{
    struct Case {
        const char* centre;
        const char* vertical;
    };
    for (const Case& c : {Case{"41.37", "smooth"}, Case{"55.81", "sharp"}, Case{"47.5", "none"}}) {
        SCOPED_TRACE(c.centre);
        TempDir dir;
        const std::string out = dir / "scan";
        const int views = 360;
        const RunResult r = Generate(out, {"--width", "96", "--height", "4", "--views", std::to_string(views), "--drift",
                                           "0", "--noiseless", "--centre", c.centre, "--vertical", c.vertical});
        ASSERT_EQ(r.status, 0) << r.err;
        HiPicSeries series;
        InitReadHiPic(out.c_str(), series);
        const std::vector<double> first = Projection(series, 0, 2);
        const std::vector<double> last = Projection(series, views - 1, 2), before = Projection(series, views - 2, 2);
        TermReadHiPic(series);
        std::vector<double> halfTurn;
        for (size_t k = 0; k < last.size(); ++k) halfTurn.push_back(2 * last[k] - before[k]);
        const double truth = std::stod(c.centre);
        EXPECT_NEAR(MirrorCentre(first, halfTurn, truth - 3, truth + 3), truth, 0.1);
    }
}

// The same seed writes the same bytes in every file; another seed changes the views.
TEST(PhantomSeries, SameSeedSameBytes)
{
    TempDir dir;
    const std::vector<std::string> args = {"--width", "40", "--height", "6", "--views", "12", "--vertical", "sharp",
                                           "--rings", "0.02", "--dead", "2", "--seed", "11"};
    const RunResult a = Generate(dir / "a", args), b = Generate(dir / "b", args);
    std::vector<std::string> other = args;
    other.back() = "12";
    const RunResult c = Generate(dir / "c", other);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(c.status, 0) << c.err;
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "a")) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(ReadFileBytes(dir / "a/" + name), ReadFileBytes(dir / "b/" + name)) << name;
        ++files;
    }
    EXPECT_EQ(files, 12 + 5 + 3);  // views, open beams, dark.img, output.log and drift.tif
    EXPECT_NE(ReadFileBytes(dir / "a/q0005.img"), ReadFileBytes(dir / "c/q0005.img"));
}

// Options out of range end the run with one line and exit status 1.
TEST(PhantomOptions, RefusesWhatItCannotMake)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--vertical", "wavy"}, "phantomgen: --vertical needs smooth, sharp or none, not 'wavy'\n"},
        {{"--attenuation", "4"}, "phantomgen: --attenuation needs a number from 0.5 to 3, not '4'\n"},
        {{"--width", "64", "--centre", "2.5"},
         "phantomgen: the centre must lie at least 4 columns inside the detector on every row\n"},
        {{"--height", "2", "--drift", "2"}, "phantomgen: --drift must be smaller in size than the height (ceil(|drift|) < 2)\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const RunResult r = Generate(dir / "scan", c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir / "scan")) << c.message;
    }
}

}  // namespace
