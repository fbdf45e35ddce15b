// phantomgen: writes a synthetic parallel-beam scan of a random sample, a second family of
// test scans beside scangen's, with a sample model and a noise model of its own, so that
// corvane-find can be measured on scans that none of its rules were chosen on.
//
// The series is laid out as scangen lays it out: q<seq>.img (sample views and open-beam
// images in acquisition order), dark.img, output.log ("seq time sort_key kind" per image)
// and the drift image drift.tif (views as columns, detector rows as rows).
//
// Geometry, in corvane's terms: view v is taken at the angle t = v pi / M; the detector
// coordinate of the slice point (x, y) is d = x cos t - y sin t columns from the rotation
// axis, which lies at the fractional column rc at row height/2 and moves by tan(tilt)
// columns per row with --tilt. Detector row r of view v sees the sample at height
// r + Dz v / M: the sample sinks by Dz rows over the scan.
//
// The sample: a seeded random set of ellipsoids in any orientation and finite elliptic
// cylinders with upright or leaning axes, of low and high contrast, some nested inside
// others (pores among them), some overlapping, inside a matrix body. Line integrals along
// the horizontal rays are exact (tools/phantom). --vertical chooses what changes with
// height: smooth (every body taller than the detector, its attenuation varying slowly with
// height), sharp (small bodies, each with an end inside the rows seen) or none (every body
// an upright prism through the whole height). The attenuation is scaled so that the
// thickest ray crosses --attenuation attenuation lengths.
//
// The noise: exact Poisson counts of the signal and of a dark current with a fixed pattern,
// after a detector blur of the expected counts; every column has a gain of its own, which
// the open beam corrects, and with --rings a gain that also depends on the signal level,
// which it does not, so the columns turn into rings. --decay lets the source fade over the
// scan, which only the open-beam images spread through it correct (--i0 1: one, first).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "generated_series.h"
#include "phantom.h"
#include "seeded_random.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr const char* kProgram = "phantomgen";

const char* const kUsage =
    "usage : phantomgen [--out DIR] [--width N] [--height N] [--views N] [--centre COLUMN]\n"
    "                   [--drift ROWS] [--seed N] [--i0 N] [--tilt DEGREES]\n"
    "                   [--vertical smooth|sharp|none] [--attenuation L] [--sample-width F]\n"
    "                   [--decay F] [--flux COUNTS] [--rings AMOUNT] [--dead COLUMNS] [--noiseless]\n"
    "defaults: --out scan --width 256 --height 32 --views 180 --centre width/2 - 4.7*width/256\n"
    "          --drift min(3, height-1) --seed 1 --i0 5 --tilt 0 --vertical smooth\n"
    "          --attenuation 1.5 --decay 0.95 --flux 20000 --rings 0 --dead 0\n"
    "--centre is the centre at row height/2; --tilt moves it by tan(DEGREES) columns per row.\n"
    "--attenuation is the attenuation lengths along the thickest ray (0.5 to 3).\n"
    "--sample-width is the sample's extent over the detector width (up to 2: cut off at both\n"
    "edges; default: the sample fits around the axis at every angle). --decay is what is left\n"
    "of the source at the end of the scan. --rings is the spread of the columns' gain change\n"
    "from the open-beam level to no signal (0.02: two percent). --noiseless writes the\n"
    "expected counts rounded.\n";

enum class Vertical { Smooth, Sharp, None };

struct Options : SeriesOptions {
    Options() { height = 32; }  // a lower detector than scangen's, by default
    Vertical vertical = Vertical::Smooth;
    double attenuation = 1.5;
    double sampleWidth = 0.0;
    bool sampleWidthGiven = false;
    double decay = 0.95;
    long flux = 20000;
    double rings = 0.0;
    bool noiseless = false;
};

const char* verticalName(Vertical v)
{
    return v == Vertical::Smooth ? "smooth" : v == Vertical::Sharp ? "sharp" : "none";
}

[[noreturn]] void fail(const std::string& msg)
{
    FailGenerator(kProgram, msg);
}

void readOption(Options& o, const std::string& name, const char* value)
{
    constexpr double kHuge = 1e9;
    if (ReadSeriesOption(kProgram, o, name, value)) return;
    if (name == "--centre") {
        o.centre = ParseReal(kProgram, name, value, -kHuge, kHuge), o.centreGiven = true;
    } else if (name == "--drift") {
        o.drift = ParseReal(kProgram, name, value, -kHuge, kHuge), o.driftGiven = true;
    } else if (name == "--tilt") {
        o.tilt = ParseReal(kProgram, name, value, -5.0, 5.0), o.tiltGiven = true;
    } else if (name == "--vertical") {
        const std::string v = value;
        if (v == "smooth") o.vertical = Vertical::Smooth;
        else if (v == "sharp") o.vertical = Vertical::Sharp;
        else if (v == "none") o.vertical = Vertical::None;
        else fail("--vertical needs smooth, sharp or none, not '" + v + "'");
    } else if (name == "--attenuation") {
        o.attenuation = ParseReal(kProgram, name, value, 0.5, 3.0);
    } else if (name == "--sample-width") {
        o.sampleWidth = ParseReal(kProgram, name, value, 0.05, 2.0), o.sampleWidthGiven = true;
    } else if (name == "--decay") {
        o.decay = ParseReal(kProgram, name, value, 0.05, 1.0);
    } else if (name == "--flux") {
        o.flux = ParseInteger(kProgram, name, value, 10, 60000);
    } else if (name == "--rings") {
        o.rings = ParseReal(kProgram, name, value, 0.0, 0.2);
    } else {
        fail("unknown option '" + name + "' (see --help)");
    }
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    // --noiseless is the one option without a value.
    const auto flag = [&o](const std::string& name) {
        if (name != "--noiseless") return false;
        o.noiseless = true;
        return true;
    };
    ReadCommandLine(kProgram, argc, argv, kUsage, flag,
                    [&o](const std::string& name, const char* value) { readOption(o, name, value); });
    if (!o.centreGiven) o.centre = static_cast<double>(o.width) / 2.0 - 4.7 * static_cast<double>(o.width) / 256.0;
    // corvane needs its trial centres strictly inside the row.
    if (RoomAroundAxis(o) < 4.0) fail("the centre must lie at least 4 columns inside the detector on every row");
    FinishSeriesOptions(kProgram, o);
    return o;
}

// ---- Random numbers ---------------------------------------------------------------------
//
// Written out, with no distribution of the standard library, because those differ between
// implementations and the same seed must give the same bytes everywhere.

// A generator for one purpose (salt) and one image (seq), mixed from the scan seed, so
// that no image's noise depends on the order in which images are made.
std::mt19937_64 generatorFor(unsigned long long seed, uint64_t salt, long seq)
{
    return MixedGenerator(seed * 0xD1B54A32D192ED03ull + salt * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(seq));
}

class Random {
public:
    explicit Random(std::mt19937_64 g) : g_(g) {}

    // Uniform on [0, 1).
    double uniform() { return UniformDraw(g_); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

    // Standard normal, the first of a polar pair; the second is not used.
    double normal() { return PolarNormals(g_).first; }

    // A Poisson count of mean mu: by inversion of the distribution below a mean of 10, by
    // Hoermann's transformed rejection with squeeze (PTRS) above.
    double poisson(double mu)
    {
        if (mu <= 0.0) return 0.0;
        return mu < 10.0 ? poissonByInversion(mu) : poissonByRejection(mu);
    }

private:
    double poissonByInversion(double mu)
    {
        const double u = uniform();
        double p = std::exp(-mu), cumulative = p;
        double k = 0.0;
        while (u > cumulative && k < 200.0) {
            k += 1.0;
            p *= mu / k;
            cumulative += p;
        }
        return k;
    }

    double poissonByRejection(double mu)
    {
        const double smu = std::sqrt(mu), logMu = std::log(mu);
        const double b = 0.931 + 2.53 * smu, a = -0.059 + 0.02483 * b;
        const double invAlpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2.0);
        for (;;) {
            const double u = uniform() - 0.5, v = uniform();
            const double us = 0.5 - std::fabs(u);
            const double k = std::floor((2.0 * a / us + b) * u + mu + 0.43);
            if (us >= 0.07 && v <= vr) return k;
            if (k < 0.0 || (us < 0.013 && v > us)) continue;
            if (std::log(v) + std::log(invAlpha) - std::log(a / (us * us) + b) <= -mu + k * logMu - std::lgamma(k + 1.0))
                return k;
        }
    }

    std::mt19937_64 g_;
};

// Salts of the generators, one per purpose.
enum Salt : uint64_t { kSaltPhantom = 1, kSaltImage, kSaltDark, kSaltGain, kSaltDead };

// ---- The sample --------------------------------------------------------------------------

Mat3 multiply(const Mat3& a, const Mat3& b)
{
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return c;
}

Mat3 aboutZ(double a)
{
    return {{{std::cos(a), -std::sin(a), 0.0}, {std::sin(a), std::cos(a), 0.0}, {0.0, 0.0, 1.0}}};
}

Mat3 aboutX(double a)
{
    return {{{1.0, 0.0, 0.0}, {0.0, std::cos(a), -std::sin(a)}, {0.0, std::sin(a), std::cos(a)}}};
}

// A rotation uniform over all orientations: from a unit quaternion of four normal deviates.
Mat3 anyRotation(Random& g)
{
    double w = g.normal(), x = g.normal(), y = g.normal(), z = g.normal();
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    w /= n, x /= n, y /= n, z /= n;
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// A turn about the vertical, then the third axis leant by `lean` towards any side.
Mat3 leaning(Random& g, double lean)
{
    return multiply(aboutZ(g.uniform(0, 2 * kPi)), multiply(aboutX(lean), aboutZ(g.uniform(0, 2 * kPi))));
}

// How far the body reaches across the slice from its centre, in any direction.
double horizontalReach(const Body& b)
{
    double reach = 0.0;
    for (int i = 0; i < 32; ++i) {
        const double a = kPi * i / 32.0;
        reach = std::max(reach, HalfExtent(b, {std::cos(a), std::sin(a), 0.0}));
    }
    return reach;
}

// The heights that the detector rows see over the scan, with a margin.
struct Heights {
    double lo, hi;
    double mid() const { return 0.5 * (lo + hi); }
    double half() const { return 0.5 * (hi - lo); }
};

class PhantomMaker {
public:
    PhantomMaker(const Options& o, double radius, Heights seen)
        : o_(o), R(radius), seen_(seen), g_(generatorFor(o.seed, kSaltPhantom, 0))
    {
    }

    std::vector<Body> make()
    {
        addMatrix();
        const int count = o_.vertical == Vertical::Sharp ? 30 : 12;
        for (int i = 0; i < count; ++i) addInclusion();
        return bodies_;
    }

private:
    // Vertical prisms are cylinders this many times longer than the detector is high.
    static constexpr double kPrism = 1e6;

    // The matrix: an upright ellipse across, as tall as the vertical mode wants.
    void addMatrix()
    {
        const double a = R * g_.uniform(0.85, 0.95), b = a * g_.uniform(0.8, 1.0);
        const double off = g_.uniform(0.0, R - a), dir = g_.uniform(0, 2 * kPi);
        const Vec3 centre = {off * std::cos(dir), off * std::sin(dir), seen_.mid()};
        const bool cylinder = o_.vertical != Vertical::Smooth || g_.uniform() < 0.5;
        const double tall = o_.vertical == Vertical::None ? kPrism : 2.0 * seen_.half() + 8.0;
        Body m = MakeBody(cylinder ? Shape::Cylinder : Shape::Ellipsoid, centre, aboutZ(g_.uniform(0, kPi)), {a, b, tall},
                          1.0);
        finish(m);
        bodies_.push_back(m);
    }

    void addInclusion()
    {
        const size_t inclusions = bodies_.size() - 1;
        const bool nested = inclusions > 0 && g_.uniform() < 0.35;
        Body b = nested ? nestedBody(bodies_[1 + static_cast<size_t>(g_.uniform() * double(inclusions))])
                        : looseBody();
        finish(b);
        bodies_.push_back(b);
    }

    // A body inside a parent: a centre within 0.3 and semi-axes of at most 0.65 of the
    // parent's own frame keep it inside the parent's ball. A third of them are pores.
    Body nestedBody(const Body& parent)
    {
        const double r = 0.3 * std::sqrt(g_.uniform()), dir = g_.uniform(0, 2 * kPi);
        Vec3 local = {r * std::cos(dir), r * std::sin(dir), 0.0};
        Mat3 turn = aboutZ(g_.uniform(0, 2 * kPi));
        Vec3 semi = {g_.uniform(0.25, 0.65), g_.uniform(0.25, 0.65), 0.65};
        if (o_.vertical == Vertical::Sharp) {
            turn = anyRotation(g_);
            semi[2] = g_.uniform(0.25, 0.65);
            local[2] = g_.uniform(-0.3, 0.3) * (1.0 - r / 0.3);
        }
        if (o_.vertical == Vertical::None) semi[2] = 1.0;
        Mat3 A = multiply(parent.A, turn);
        for (Vec3& row : A)
            for (int j = 0; j < 3; ++j) row[j] *= semi[j];
        Vec3 centre = parent.centre;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) centre[i] += parent.A[i][j] * local[j];
        const bool pore = g_.uniform() < 0.35;
        const Shape shape = o_.vertical == Vertical::None ? Shape::Cylinder
                            : pore                        ? Shape::Ellipsoid
                                                          : (g_.uniform() < 0.5 ? Shape::Ellipsoid : Shape::Cylinder);
        return MakeAffineBody(shape, centre, A, pore ? -0.6 * parent.mu : contrast());
    }

    // Low contrast (either sign) or high.
    double contrast()
    {
        if (g_.uniform() < 0.55) return (g_.uniform() < 0.5 ? -1.0 : 1.0) * g_.uniform(0.08, 0.3);
        return g_.uniform(1.5, 4.0);
    }

    // A body anywhere in the matrix, overlapping whatever is there.
    Body looseBody()
    {
        const bool sharp = o_.vertical == Vertical::Sharp;
        const double lo = sharp ? 0.03 : 0.08, hi = sharp ? 0.15 : 0.3;
        Body b;
        if (o_.vertical == Vertical::None) {
            b = MakeBody(Shape::Cylinder, {}, aboutZ(g_.uniform(0, kPi)), {R * g_.uniform(lo, hi), R * g_.uniform(lo, hi), kPrism},
                         contrast());
        } else if (g_.uniform() < 0.5) {
            b = MakeBody(Shape::Ellipsoid, {}, anyRotation(g_),
                         {R * g_.uniform(lo, hi), R * g_.uniform(lo, hi), R * g_.uniform(lo, hi)}, contrast());
        } else {
            // Upright within 15 degrees, or leaning from 20 to 70.
            const double lean = g_.uniform() < 0.5 ? g_.uniform(0, 15) * kDeg : g_.uniform(20, 70) * kDeg;
            const double radius = R * g_.uniform(lo, hi) * 0.7;
            b = MakeBody(Shape::Cylinder, {}, leaning(g_, lean),
                         {radius, radius * g_.uniform(0.6, 1.0), R * g_.uniform(lo, 2.0 * hi)}, contrast());
        }
        if (o_.vertical == Vertical::Smooth) stretchTall(b);
        // Anywhere its reach stays inside 0.9 of the sample's radius.
        const double room = std::max(0.0, 0.9 * R - horizontalReach(b));
        const double r = room * std::sqrt(g_.uniform()), dir = g_.uniform(0, 2 * kPi);
        b.centre = {r * std::cos(dir), r * std::sin(dir), bodyHeight(b)};
        return MakeAffineBody(b.shape, b.centre, b.A, b.mu);
    }

    // Smooth: taller than every height seen, by stretching the body upwards.
    void stretchTall(Body& b)
    {
        const double need = 1.3 * seen_.half() + 2.0, reach = HalfExtent(b, {0.0, 0.0, 1.0});
        if (reach < need)
            for (double& v : b.A[2]) v *= need / reach;
        b = MakeAffineBody(b.shape, b.centre, b.A, b.mu);
    }

    // Sharp: its top or its bottom at a height the rows see; smooth: about mid-height.
    double bodyHeight(const Body& b)
    {
        if (o_.vertical == Vertical::Smooth) return seen_.mid() + g_.uniform(-0.2, 0.2) * seen_.half();
        if (o_.vertical == Vertical::None) return seen_.mid();
        const double edge = g_.uniform(seen_.lo, seen_.hi), reach = HalfExtent(b, {0.0, 0.0, 1.0});
        return g_.uniform() < 0.5 ? edge + reach : edge - reach;
    }

    // Smooth: the attenuation varies slowly with height, over periods longer than the
    // detector is high.
    void finish(Body& b)
    {
        if (o_.vertical != Vertical::Smooth) return;
        b.modulation = g_.uniform(0.15, 0.4);
        b.period = g_.uniform(1.0, 3.0) * std::max(16.0, 2.0 * seen_.half());
        b.phase = g_.uniform(0, 2 * kPi);
    }

    const Options& o_;
    const double R;
    const Heights seen_;
    Random g_;
    std::vector<Body> bodies_;
};

// ---- The scan ------------------------------------------------------------------------------

constexpr double kDarkLevel = 100.0;
constexpr double kDarkPattern = 4.0;   // spread of the dark level from pixel to pixel
constexpr double kColumnGain = 0.03;   // spread of the columns' gain, which the open beam corrects
constexpr double kBlurAcross = 0.15;   // detector blur: weight of each neighbouring column
constexpr double kBlurUp = 0.10;       // and of each neighbouring row

class Scan {
public:
    explicit Scan(const Options& o)
        : o_(o), W(o.width), H(o.height), M(o.views), R(sampleRadius(o)), order_(AcquisitionOrder(o.views, o.i0)),
          lastTime_(order_.back().time)
    {
        bodies_ = PhantomMaker(o, R, heightsSeen()).make();
        scaleAttenuation();
        makeDetector();
    }

    void write();
    void printTruth() const;

private:
    // Columns per sample radius: the sample fills 0.9 of the room on the narrower side of
    // the axis at every row, or the asked fraction of the detector width.
    static double sampleRadius(const Options& o)
    {
        if (o.sampleWidthGiven) return o.sampleWidth * static_cast<double>(o.width) / 2.0;
        return 0.9 * RoomAroundAxis(o);
    }

    // Row r of view v sees heights r + Dz v / M; a tilted axis adds up to the width times
    // sin(tilt) along the row.
    Heights heightsSeen() const
    {
        const double lean = static_cast<double>(W) * std::fabs(std::sin(o_.tilt * kDeg));
        return {std::min(0.0, o_.drift) - 1.0 - lean, static_cast<double>(H) + std::max(0.0, o_.drift) + lean};
    }

    // The ray through detector column position k (fractional) and row position z of view
    // v: its detector coordinate d and height h. A point u columns right of the axis at row
    // 0 and z rows up lies u cos(tilt) - z sin(tilt) across the axis and u sin(tilt) +
    // z cos(tilt) along it.
    void ray(long v, double k, double z, double& d, double& h) const
    {
        const double u = k - CentreAtRow(o_, 0.0), ct = std::cos(o_.tilt * kDeg), st = std::sin(o_.tilt * kDeg);
        d = u * ct - z * st;
        h = u * st + z * ct + o_.drift * static_cast<double>(v) / static_cast<double>(M);
    }

    double angle(long v) const { return static_cast<double>(v) * kPi / static_cast<double>(M); }

    void scaleAttenuation();
    void makeDetector();
    std::vector<double> expectedView(long v) const;
    std::vector<double> expectedBeam(double time) const;
    void blur(std::vector<double>& image) const;
    std::vector<uint16_t> counts(const std::vector<double>& expected, long seq) const;
    std::string path(const char* name) const { return o_.out + "/" + name; }
    void store(const std::string& p, const std::vector<uint16_t>& pixels) const
    {
        StoreHiPicImage(kProgram, p, W, H, pixels);
    }

    const Options& o_;
    const long W, H, M;
    const double R;  // sample radius in columns
    std::vector<Acquisition> order_;
    const double lastTime_;
    std::vector<Body> bodies_;
    std::vector<double> darkMean_, gain_, ringSlope_;
    std::vector<long> dead_;
};

// Scales every body's attenuation so that the thickest ray crosses --attenuation lengths;
// the thickest is sought at the pixel centres of about 45 views spread over the scan.
void Scan::scaleAttenuation()
{
    double thickest = 0.0;
    const long step = std::max(1L, M / 45);
    for (long v = 0; v < M; v += step) {
        const ViewIntegrals integral(bodies_, angle(v));
        for (long r = 0; r < H; ++r)
            for (long k = 0; k < W; ++k) {
                double d = 0, h = 0;
                ray(v, static_cast<double>(k), static_cast<double>(r), d, h);
                thickest = std::max(thickest, integral(d, h));
            }
    }
    if (!(thickest > 0.0)) fail("the sample is nowhere in view");
    for (Body& b : bodies_) b.mu *= o_.attenuation / thickest;
}

// The dark level of each pixel, the gains of each column and the dead columns, each from a
// generator of its own.
void Scan::makeDetector()
{
    Random dark(generatorFor(o_.seed, kSaltDark, 0)), gain(generatorFor(o_.seed, kSaltGain, 0));
    for (long i = 0; i < W * H; ++i) darkMean_.push_back(kDarkLevel + kDarkPattern * dark.normal());
    for (long k = 0; k < W; ++k) {
        gain_.push_back(1.0 + kColumnGain * gain.normal());
        ringSlope_.push_back(o_.rings * gain.normal());
    }
    dead_ = PickDeadColumns(generatorFor(o_.seed, kSaltDead, 0), W, o_.dead);
}

// Expected signal counts of a view before the detector: the open beam times the
// transmission, each pixel the mean of 3 positions across and 2 up.
std::vector<double> Scan::expectedView(long v) const
{
    static constexpr double kAcross[] = {-1.0 / 3.0, 0.0, 1.0 / 3.0};
    static constexpr double kUp[] = {-0.25, 0.25};
    std::vector<double> img(static_cast<size_t>(W * H));
    const ViewIntegrals integral(bodies_, angle(v));
    for (long r = 0; r < H; ++r)
        for (long k = 0; k < W; ++k) {
            double transmission = 0.0;
            for (double up : kUp)
                for (double across : kAcross) {
                    double d = 0, h = 0;
                    ray(v, static_cast<double>(k) + across, static_cast<double>(r) + up, d, h);
                    // Overlapping pores may take a ray's sum a little below zero; no real
                    // sample gives more light than the open beam.
                    transmission += std::exp(-std::max(0.0, integral(d, h)));
                }
            img[static_cast<size_t>(r * W + k)] = transmission / 6.0;
        }
    return img;
}

// Expected open-beam counts at a time: the source fading geometrically to --decay of its
// start by the end, a beam brighter in the middle and a little to the right.
std::vector<double> Scan::expectedBeam(double time) const
{
    const double fade = std::pow(o_.decay, lastTime_ > 0 ? time / lastTime_ : 0.0);
    std::vector<double> img(static_cast<size_t>(W * H));
    for (long r = 0; r < H; ++r)
        for (long k = 0; k < W; ++k) {
            const double fx = (static_cast<double>(k) - 0.5 * double(W - 1)) / (0.5 * double(W));
            const double fy = (static_cast<double>(r) - 0.5 * double(H - 1)) / (0.5 * double(std::max(H, 2L)));
            img[static_cast<size_t>(r * W + k)] =
                static_cast<double>(o_.flux) * fade * (1.0 - 0.2 * fx * fx) * (1.0 - 0.08 * fy * fy) * (1.0 + 0.04 * fx);
        }
    return img;
}

// The detector blur: a 3-tap kernel across the columns and one across the rows, the edge
// pixels repeated beyond the edge.
void Scan::blur(std::vector<double>& image) const
{
    std::vector<double> line;
    for (long r = 0; r < H; ++r) {
        double* row = image.data() + r * W;
        line.assign(row, row + W);
        for (long k = 0; k < W; ++k)
            row[k] = (1.0 - 2.0 * kBlurAcross) * line[size_t(k)] +
                     kBlurAcross * (line[size_t(std::max(0L, k - 1))] + line[size_t(std::min(W - 1, k + 1))]);
    }
    if (H < 2) return;
    const std::vector<double> before = image;
    for (long r = 0; r < H; ++r) {
        const long up = std::max(0L, r - 1), down = std::min(H - 1, r + 1);
        for (long k = 0; k < W; ++k)
            image[size_t(r * W + k)] = (1.0 - 2.0 * kBlurUp) * before[size_t(r * W + k)] +
                                       kBlurUp * (before[size_t(up * W + k)] + before[size_t(down * W + k)]);
    }
}

// Counts of an image from its expected signal: each column's gain, flat at the open-beam
// level and with --rings sloping towards no signal; then Poisson counts of the signal and
// of the pixel's dark current. Dead columns read the dark current alone.
std::vector<uint16_t> Scan::counts(const std::vector<double>& expected, long seq) const
{
    Random noise(generatorFor(o_.seed, kSaltImage, seq));
    const double level = static_cast<double>(o_.flux);
    std::vector<uint16_t> img(expected.size());
    for (long r = 0; r < H; ++r)
        for (long k = 0; k < W; ++k) {
            const size_t i = static_cast<size_t>(r * W + k);
            const bool dead = std::binary_search(dead_.begin(), dead_.end(), k);
            const double x = expected[i];
            const double signal = dead ? 0.0 : gain_[size_t(k)] * x * (1.0 + ringSlope_[size_t(k)] * (1.0 - x / level));
            if (o_.noiseless) img[i] = ToCount(signal + darkMean_[i]);
            else img[i] = ToCount(noise.poisson(std::max(0.0, signal)) + noise.poisson(darkMean_[i]));
        }
    return img;
}

void Scan::write()
{
    CreateSeriesDirectory(kProgram, o_.out);
    DriftImage drift(W, H, M);
    {
        std::vector<uint16_t> dark = counts(std::vector<double>(static_cast<size_t>(W * H), 0.0), 0);
        store(path("dark.img"), dark);
        drift.SetDark(std::move(dark));
    }
    for (const Acquisition& a : order_) {
        if (a.kind != 0) continue;
        std::vector<double> beam = expectedBeam(a.time);
        blur(beam);
        std::vector<uint16_t> c = counts(beam, a.seq);
        store(HiPicImagePath(o_.out, a.seq), c);
        drift.AddOpenBeam(a.time, std::move(c));
    }
    for (const Acquisition& a : order_) {
        if (a.kind != 1) continue;
        std::vector<double> view = expectedView(a.view);
        const std::vector<double> beam = expectedBeam(a.time);
        for (size_t i = 0; i < view.size(); ++i) view[i] *= beam[i];
        blur(view);
        const std::vector<uint16_t> c = counts(view, a.seq);
        store(HiPicImagePath(o_.out, a.seq), c);
        drift.AddView(a, c);
    }
    StoreSeriesLog(kProgram, o_.out, order_, M);
    drift.Store(path("drift.tif"));
}

void Scan::printTruth() const
{
    PrintSeriesTruth({o_.out, path("drift.tif"), "dark.img, output.log", W, H, M, o_.i0, o_.centre, o_.drift});
    if (o_.tiltGiven) PrintTiltTruth(o_.tilt, CentreAtRow(o_, 0.0));
    std::printf("family\tphantomgen\n");
    std::printf("seed\t%llu\n", o_.seed);
    std::printf("vertical\t%s\n", verticalName(o_.vertical));
    std::printf("bodies\t%zu\n", bodies_.size());
    std::printf("attenuation\t%f\n", o_.attenuation);
    std::printf("sample_width\t%f\n", 2.0 * R / static_cast<double>(W));
    std::printf("flux\t%ld\n", o_.flux);
    std::printf("decay\t%f\n", o_.decay);
    if (o_.rings > 0) std::printf("rings\t%f\n", o_.rings);
    PrintDeadColumns(dead_);
    if (o_.noiseless) std::printf("noise\tnone\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parseOptions(argc, argv);
    try {
        Scan scan(o);
        scan.write();
        scan.printTruth();
    } catch (const std::bad_alloc&) {
        fail("out of memory");
    }
    if (std::fflush(stdout) != 0) return 1;
    return 0;
}
