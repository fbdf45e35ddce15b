// scangen: writes a synthetic parallel-beam scan of a known sample, so that the rotation
// centre and the vertical drift that corvane and bralith report can be checked against the
// truth the generator prints.
//
// The series directory receives q<seq>.img (sample views and open-beam images, numbered in
// acquisition order), dark.img and output.log ("seq time sort_key kind" per image), and the
// drift image drift.tif (views as columns, detector rows as rows) that bralith reads.
//
// Geometry, in corvane's terms: view v is taken at the angle t = v * pi / M; slice pixel
// (x, y), measured from the slice centre, projects onto d = x cos t - y sin t detector
// columns from the rotation axis, which lies at the fractional column rc. The sample sinks
// linearly: view v shows sample height z at detector row z - Dz * v / M.
//
// Hard cases, each off unless asked for: --tilt leans the rotation axis in the detector
// plane, so the centre column moves along the rows; --sample-width makes the sample as wide
// as a given fraction of the detector (above 1 it never fits, and every view is cut off at
// the edges); --dead makes a few detector columns read like the dark image in every
// exposure, which turns into rings; --flux lowers the open-beam counts, and with them the
// photon statistics.
//
// --format tiff writes the same frames as a TIFF stack instead: proj_<seq>.tif and
// flat_<seq>.tif, numbered as the series numbers them (one counter over the acquisition, so
// that the open beams stand among the views as the log's times place them), dark_0000.tif,
// and no log. The drift image then lies beside the directory, as <out>.drift.tif: inside it,
// it would be taken for a projection.
// --format dxchange or nxtomo writes the same images (views, open beams and the dark, raw
// counts) into one HDF5 file at --out instead, and the drift image beside it as
// <out>.drift.tif.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "generated_series.h"
#include "seeded_random.h"
#ifdef SCANGEN_HDF5
#include "hdf5_write.h"
#endif
#include "tiff_stack_write.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr const char* kProgram = "scangen";

const char* const kUsage =
    "usage : scangen [--out DIR] [--width N] [--height N] [--views N] [--centre COLUMN]\n"
    "                [--drift ROWS] [--seed N] [--i0 N] [--tilt DEGREES]\n"
    "                [--sample-width FRACTION] [--dead COLUMNS] [--flux COUNTS]\n"
    "                [--format hipic|tiff|dxchange|nxtomo]\n"
    "defaults: --out scan --width 256 --height 64 --views 180 --centre width/2 + 6.3*width/256\n"
    "          --drift min(3, height-1) --seed 1 --i0 5 --tilt 0 --dead 0 --flux 20000\n"
    "          --format hipic\n"
    "--centre is the centre at row height/2; --tilt moves it by tan(DEGREES) columns per row.\n"
    "--sample-width is the sample's widest extent over the detector width (default: the\n"
    "sample fits around the axis at every angle). --dead picks that many columns that read\n"
    "like the dark image. --flux is the open-beam count at the start, mid-field.\n"
    "--format tiff writes the frames as a TIFF stack (proj_*.tif, flat_*.tif, dark_0000.tif),\n"
    "dxchange or nxtomo as one HDF5 file at --out, and the drift image beside either as\n"
    "OUT.drift.tif.\n";

struct Options : SeriesOptions {
    double sampleWidth = 0.0;  // fraction of the detector width
    bool sampleWidthGiven = false;
    long flux = 0;  // open-beam counts at the start, middle of the field
    bool fluxGiven = false;
    std::string format = "hipic";  // or "tiff", or an HDF5 layout: dxchange, nxtomo
};

[[noreturn]] void fail(const std::string& msg)
{
    FailGenerator(kProgram, msg);
}

// The options of scangen alone; --centre and --drift take any finite number here.
void readOption(Options& o, const std::string& name, const char* value)
{
    if (ReadSeriesOption(kProgram, o, name, value)) return;
    if (name == "--centre") {
        o.centre = ParseReal(kProgram, name, value);
        o.centreGiven = true;
    } else if (name == "--drift") {
        o.drift = ParseReal(kProgram, name, value);
        o.driftGiven = true;
    } else if (name == "--tilt") {
        o.tilt = ParseReal(kProgram, name, value);
        o.tiltGiven = true;
        if (std::fabs(o.tilt) > 5.0) fail("--tilt needs an angle from -5 to 5 degrees, not '" + std::string(value) + "'");
    } else if (name == "--sample-width") {
        o.sampleWidth = ParseReal(kProgram, name, value);
        o.sampleWidthGiven = true;
        if (!(o.sampleWidth >= 0.05 && o.sampleWidth <= 4.0))
            fail("--sample-width needs a fraction from 0.05 to 4, not '" + std::string(value) + "'");
    } else if (name == "--flux") {
        o.flux = ParseInteger(kProgram, name, value, 10, 60000);
        o.fluxGiven = true;
    } else if (name == "--format") {
        o.format = value;
        if (o.format != "hipic" && o.format != "tiff" && o.format != "dxchange" && o.format != "nxtomo")
            fail("--format needs hipic, tiff, dxchange or nxtomo, not '" + o.format + "'");
    } else {
        fail("unknown option '" + name + "' (see --help)");
    }
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    ReadCommandLine(
        kProgram, argc, argv, kUsage, [](const std::string&) { return false; },
        [&o](const std::string& name, const char* value) { readOption(o, name, value); });
    // Off the middle by a fractional amount that grows with the width (6.3 columns at 256),
    // so that a program which assumed a centred axis would be caught.
    if (!o.centreGiven) o.centre = static_cast<double>(o.width) / 2.0 + 6.3 * static_cast<double>(o.width) / 256.0;
    // The sample has to stay inside the detector at every angle; corvane also needs its
    // trial centres strictly inside the row.
    const double room = std::min(o.centre, static_cast<double>(o.width - 1) - o.centre);
    if (room < 4.0)
        fail("--centre must lie at least 4 columns inside the detector, between 4 and " +
             std::to_string(o.width - 5));
    if (o.tiltGiven && RoomAroundAxis(o) < 4.0) fail("--tilt moves the centre to within 4 columns of the detector's edge");
    FinishSeriesOptions(kProgram, o);
    return o;
}

// ---- The sample ----------------------------------------------------------------------
//
// Ellipsoids and elliptic cylinders with vertical axes, in units where the slice radius
// available around the rotation axis is a little over 1 (x, y) and the detector height is
// 1 (z, row 0 at z = 0). mu is the attenuation added inside, per unit of x.

struct Body {
    double x0, y0;  // centre of the cross-section
    double a, b;    // semi-axes of the cross-section at its widest
    double phi;     // rotation of the a axis from x, radians
    double z0, cz;  // ellipsoid: centre height and vertical semi-axis
    bool cylinder;  // cylinder: full cross-section for z1 <= z <= z2
    double z1, z2;
    double mu;
};

const Body kSample[] = {
    // body, much taller than the detector
    {0.00, 0.00, 0.92, 0.78, 0.0, 0, 0, true, -1e9, 1e9, 1.0},
    {-0.38, 0.18, 0.28, 0.20, 20 * kDeg, 0.30, 0.22, false, 0, 0, 0.8},
    {0.33, -0.28, 0.32, 0.14, -35 * kDeg, 0.68, 0.26, false, 0, 0, 1.2},
    // an air pocket through the middle
    {0.12, 0.42, 0.14, 0.14, 0.0, 0.50, 0.45, false, 0, 0, -0.9},
    // a dense rod that ends inside the field of view
    {0.50, 0.22, 0.07, 0.07, 0.0, 0, 0, true, 0.15, 0.85, 3.0},
    // dense grains near the top and the bottom
    {0.00, -0.05, 0.10, 0.10, 0.0, 0.12, 0.08, false, 0, 0, 2.5},
    {-0.45, -0.35, 0.09, 0.09, 0.0, 0.88, 0.07, false, 0, 0, 2.5},
    // a thin plate across the middle height: a sharp feature for the drift estimate
    {0.00, 0.00, 0.60, 0.50, 15 * kDeg, 0.50, 0.03, false, 0, 0, 1.5},
};

// The cross-section of a body at one height, ready for projections at one angle.
struct Section {
    double a, b, mu;
    double centreOnDetector;  // projection of the centre: x0 cos t - y0 sin t
    double r2;                // squared half-width of the shadow
};

// Sections of every body that the height z cuts, for the view angle t. The detector
// coordinate of a point is d = x cos t - y sin t, so the direction normal to the rays is
// n = (cos t, -sin t); in the frame of an ellipse rotated by phi that normal is
// (n.x cos phi + n.y sin phi, -n.x sin phi + n.y cos phi), and the shadow of the ellipse
// reaches r = sqrt(a^2 n'.x^2 + b^2 n'.y^2) either side of its centre.
void sectionsAt(double z, double t, std::vector<Section>& out)
{
    out.clear();
    const double nx = std::cos(t), ny = -std::sin(t);
    for (const Body& body : kSample) {
        double s = 1.0;
        if (body.cylinder) {
            if (z < body.z1 || z > body.z2) continue;
        } else {
            const double h = (z - body.z0) / body.cz;
            if (h * h >= 1.0) continue;
            s = std::sqrt(1.0 - h * h);
        }
        const double a = body.a * s, b = body.b * s;
        const double px = nx * std::cos(body.phi) + ny * std::sin(body.phi);
        const double py = -nx * std::sin(body.phi) + ny * std::cos(body.phi);
        out.push_back({a, b, body.mu, body.x0 * nx + body.y0 * ny, a * a * px * px + b * b * py * py});
    }
}

// Line integral of the attenuation along the ray at detector coordinate d: an ellipse of
// semi-axes a, b contributes 2 mu a b sqrt(r^2 - e^2) / r^2 at distance e from the
// projection of its centre.
double lineIntegral(const std::vector<Section>& sections, double d)
{
    double p = 0.0;
    for (const Section& s : sections) {
        const double e = d - s.centreOnDetector;
        const double q = s.r2 - e * e;
        if (q > 0.0) p += 2.0 * s.mu * s.a * s.b * std::sqrt(q) / s.r2;
    }
    return p;
}

// The shadows of every body at one view angle, at full size, for views in which the height
// changes along the detector row (a tilted axis). Scaling an ellipse by s scales its
// shadow's squared half-width r^2 by s^2 and leaves 2 mu a b / r^2 (a, b, r at full size)
// as the factor of sqrt(s^2 r^2 - e^2), so only the height dependent s^2 is left per ray.
struct Shadow {
    const Body* body;
    double centreOnDetector;
    double r2;      // squared half-width at full size
    double factor;  // 2 mu a b / r2
};

std::vector<Shadow> shadowsAt(double t)
{
    std::vector<Shadow> out;
    const double nx = std::cos(t), ny = -std::sin(t);
    for (const Body& body : kSample) {
        const double px = nx * std::cos(body.phi) + ny * std::sin(body.phi);
        const double py = -nx * std::sin(body.phi) + ny * std::cos(body.phi);
        const double r2 = body.a * body.a * px * px + body.b * body.b * py * py;
        out.push_back({&body, body.x0 * nx + body.y0 * ny, r2, 2.0 * body.mu * body.a * body.b / r2});
    }
    return out;
}

// Line integral at detector coordinate d through the sample at height z.
double lineIntegralAt(const std::vector<Shadow>& shadows, double d, double z)
{
    double p = 0.0;
    for (const Shadow& s : shadows) {
        const Body& b = *s.body;
        double s2 = 1.0;
        if (b.cylinder) {
            if (z < b.z1 || z > b.z2) continue;
        } else {
            const double h = (z - b.z0) / b.cz;
            s2 = 1.0 - h * h;
            if (s2 <= 0.0) continue;
        }
        const double e = d - s.centreOnDetector;
        const double q = s2 * s.r2 - e * e;
        if (q > 0.0) p += s.factor * std::sqrt(q);
    }
    return p;
}

// ---- Counts and noise ------------------------------------------------------------------

constexpr double kDarkLevel = 100.0;
constexpr double kDarkNoise = 2.0;
constexpr double kBeam = 20000.0;     // open-beam counts at the start, centre of the field, unless --flux
constexpr double kBeamDecay = 0.08;   // relative loss of the beam over the whole scan

// Each image draws from a generator of its own, seeded from the scan seed and the image's
// sequence number, so its noise does not depend on the order in which images are made.
std::mt19937_64 imageGenerator(unsigned long long seed, int seq)
{
    return MixedGenerator(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(seq) + 1);
}

// Standard normal deviates, each pair of the polar method given out one at a time.
class Normal {
public:
    explicit Normal(std::mt19937_64 g) : g_(g) {}
    double operator()()
    {
        if (haveSpare_) {
            haveSpare_ = false;
            return spare_;
        }
        const auto [first, second] = PolarNormals(g_);
        spare_ = second;
        haveSpare_ = true;
        return first;
    }

private:
    std::mt19937_64 g_;
    double spare_ = 0.0;
    bool haveSpare_ = false;
};

// ---- The scan ---------------------------------------------------------------------------

class Scan {
public:
    explicit Scan(const Options& o)
        : o_(o), W(o.width), H(o.height), M(o.views), unit(sampleUnit(o)), flux(o.fluxGiven ? double(o.flux) : kBeam),
          order_(AcquisitionOrder(o.views, o.i0)), dead_(PickDeadColumns(imageGenerator(o.seed, -1), o.width, o.dead))
    {
    }

    void write()
    {
        if (o_.format == "dxchange" || o_.format == "nxtomo") openHdf5();
        else CreateSeriesDirectory(kProgram, o_.out);

        const double lastTime = order_.back().time;
        // The dark image, then every open beam, kept for normalising the drift image.
        DriftImage drift(W, H, M);
        {
            Normal noise(imageGenerator(o_.seed, 0));
            std::vector<uint16_t> dark(static_cast<size_t>(W * H));
            for (uint16_t& p : dark) p = ToCount(kDarkLevel + kDarkNoise * noise());
            store(tiff() ? path(TiffStackName("dark", 0).c_str()) : path("dark.img"), dark, Frame::Dark, 0);
            drift.SetDark(std::move(dark));
        }
        for (const Acquisition& a : order_) {
            if (a.kind != 0) continue;
            std::vector<uint16_t> beam = openBeam(a, lastTime);
            store(imagePath(a), beam, Frame::Flat, a.seq);
            drift.AddOpenBeam(a.time, std::move(beam));
        }
        std::vector<uint16_t> view;
        for (const Acquisition& a : order_) {
            if (a.kind != 1) continue;
            sampleView(a, lastTime, view);
            store(imagePath(a), view, Frame::View, a.seq, static_cast<double>(a.view) * 180.0 / static_cast<double>(M));
            drift.AddView(a, view);
        }
        if (hdf5_) {
            try {
                finishHdf5();
            } catch (const std::exception&) {
                fail("cannot write " + o_.out);
            }
        } else if (!tiff()) {
            StoreSeriesLog(kProgram, o_.out, order_, M);
        }
        drift.Store(driftPath());
    }

    // Detector columns per sample unit. The sample reaches 0.92 units from its centre; by
    // default that fills 0.9 x 0.92 of the room on the narrower side of the axis (at the
    // row nearest an edge, with a tilted axis), so it is in view at every angle.
    static double sampleUnit(const Options& o)
    {
        if (o.sampleWidthGiven) return o.sampleWidth * static_cast<double>(o.width) / (2.0 * 0.92);
        if (!o.tiltGiven) return 0.9 * std::min(o.centre, double(o.width - 1) - o.centre);
        return 0.9 * RoomAroundAxis(o);
    }

    void printTruth() const
    {
        PrintSeriesTruth({o_.out, driftPath(), tiff() ? "dark_0000.tif" : "dark.img, output.log", W, H, M, o_.i0,
                          o_.centre, o_.drift});
        // The hard cases say what they did, and only when asked, so the default stays as it was.
        if (o_.tiltGiven) PrintTiltTruth(o_.tilt, CentreAtRow(o_, 0.0));
        if (o_.sampleWidthGiven) std::printf("sample_width\t%f\n", o_.sampleWidth);
        PrintDeadColumns(dead_);
        if (o_.fluxGiven) std::printf("flux\t%ld\n", o_.flux);
    }

private:
    std::string path(const char* name) const { return o_.out + "/" + name; }
    bool tiff() const { return o_.format == "tiff"; }
    std::string imagePath(const Acquisition& a) const
    {
        if (tiff()) return path(TiffStackName(a.kind == 0 ? "flat" : "proj", a.seq).c_str());
        return HiPicImagePath(o_.out, a.seq);
    }
    // Beside a TIFF stack or an HDF5 file: inside the stack it would be taken for a projection.
    std::string driftPath() const
    {
        if (o_.format == "hipic") return path("drift.tif");
        std::string dir = o_.out;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir + ".drift.tif";
    }

    enum class Frame { Dark, Flat, View };

    // One image as a HiPic file, or as a frame of the HDF5 file at its place in the
    // acquisition (seq counts from 1).
    void store(const std::string& p, const std::vector<uint16_t>& pixels, Frame kind, int seq, double degrees = 0.0)
    {
        if (!tiff() && !hdf5_) return StoreHiPicImage(kProgram, p, W, H, pixels);
        try {
            if (tiff()) {
                WriteTiffImage(p, static_cast<uint32_t>(W), static_cast<uint32_t>(H), pixels);
                return;
            }
#ifdef SCANGEN_HDF5
            if (kind == Frame::Dark) hdf5_->Dark(pixels);
            else if (kind == Frame::Flat) hdf5_->Flat(pixels, seq - 1);
            else hdf5_->View(pixels, seq - 1, degrees);
#endif
            (void)kind, (void)seq, (void)degrees;
        } catch (const std::exception&) {
            fail("cannot write " + (hdf5_ ? o_.out : p));
        }
    }

    // The HDF5 file of the same images: each frame whole in a chunk of its own, deflated, as
    // beamlines store them.
#ifdef SCANGEN_HDF5
    void openHdf5()
    {
        const Hdf5ScanLayout layout = o_.format == "dxchange" ? Hdf5ScanLayout::DXchange : Hdf5ScanLayout::NXtomo;
        try {
            hdf5_ = std::make_unique<Hdf5ScanWriter>(o_.out, layout, W, H, M, o_.i0, 1, Hdf5Storage{1, 1, true});
        } catch (const std::exception&) {
            fail("cannot write " + o_.out);
        }
    }
    void finishHdf5() { hdf5_->Finish(); }
    std::unique_ptr<Hdf5ScanWriter> hdf5_;
#else
    void openHdf5() { fail("--format " + o_.format + " needs libhdf5, which this build lacks"); }
    void finishHdf5() {}
    std::unique_ptr<int> hdf5_;
#endif

    // Expected open-beam counts: a slowly decaying beam, a little weaker towards the edges.
    double beam(double time, double lastTime, long r, long k) const
    {
        const double fx = (static_cast<double>(k) - 0.5 * double(W - 1)) / (0.5 * double(W));
        const double fy = (static_cast<double>(r) - 0.5 * double(H - 1)) / (0.5 * double(H));
        const double decay = std::exp(-kBeamDecay * (lastTime > 0 ? time / lastTime : 0.0));
        return flux * decay * (1.0 - 0.15 * fx * fx - 0.05 * fy * fy);
    }

    // Counts are dark level plus signal, each with its noise: photon noise of the signal in
    // the Gaussian approximation (variance = mean) and the read-out noise of the dark.
    uint16_t count(Normal& noise, double signal) const
    {
        const double photons = signal + std::sqrt(signal) * noise();
        return ToCount(kDarkLevel + kDarkNoise * noise() + photons);
    }

    std::vector<uint16_t> openBeam(const Acquisition& a, double lastTime) const
    {
        Normal noise(imageGenerator(o_.seed, a.seq));
        std::vector<uint16_t> img(static_cast<size_t>(W * H));
        for (long r = 0; r < H; ++r)
            for (long k = 0; k < W; ++k) img[static_cast<size_t>(r * W + k)] = count(noise, beam(a.time, lastTime, r, k));
        killDeadColumns(a.seq, img);
        return img;
    }

    // Dead columns read what the dark image reads, with noise of their own, drawn from a
    // generator apart from the image's so the live pixels keep their values.
    void killDeadColumns(int seq, std::vector<uint16_t>& img) const
    {
        if (dead_.empty()) return;
        Normal noise(imageGenerator(o_.seed ^ 0xDEADull, seq));
        for (long r = 0; r < H; ++r)
            for (long k : dead_) img[static_cast<size_t>(r * W + k)] = ToCount(kDarkLevel + kDarkNoise * noise());
    }

    // Each detector pixel averages 2 heights and 4 positions across its width. Detector
    // row r of view v sees the sample height r + Dz * v / M.
    void sampleView(const Acquisition& a, double lastTime, std::vector<uint16_t>& img) const
    {
        if (o_.tiltGiven) {
            sampleTiltedView(a, lastTime, img);
            killDeadColumns(a.seq, img);
            return;
        }
        static constexpr double kAcross[] = {-0.375, -0.125, 0.125, 0.375};
        static constexpr double kUp[] = {-0.25, 0.25};
        Normal noise(imageGenerator(o_.seed, a.seq));
        img.assign(static_cast<size_t>(W * H), 0);
        const double t = static_cast<double>(a.view) * std::numbers::pi / static_cast<double>(M);
        const double sink = o_.drift * static_cast<double>(a.view) / static_cast<double>(M);
        std::vector<double> transmission(static_cast<size_t>(W));
        std::vector<Section> sections;
        for (long r = 0; r < H; ++r) {
            std::fill(transmission.begin(), transmission.end(), 0.0);
            for (double up : kUp) {
                sectionsAt((static_cast<double>(r) + sink + up) / static_cast<double>(H), t, sections);
                for (long k = 0; k < W; ++k)
                    for (double across : kAcross) {
                        // detector coordinate from the rotation axis, in sample units
                        const double d = (static_cast<double>(k) + across - o_.centre) / unit;
                        transmission[static_cast<size_t>(k)] += std::exp(-lineIntegral(sections, d));
                    }
            }
            for (long k = 0; k < W; ++k) {
                const double signal = beam(a.time, lastTime, r, k) * transmission[static_cast<size_t>(k)] / 8.0;
                img[static_cast<size_t>(r * W + k)] = count(noise, signal);
            }
        }
        killDeadColumns(a.seq, img);
    }

    // The same with the axis leaning by the tilt angle in the detector plane, through the
    // centre at row 0 (column c0). A detector point u columns right of c0 at height z rows
    // lies x = u cos(tilt) - z sin(tilt) from the axis, across it, and at h = u sin(tilt) +
    // z cos(tilt) along it, so the axis crosses row z at column c0 + z tan(tilt). The sample
    // sinks along the axis, by Dz * v / M rows in view v.
    void sampleTiltedView(const Acquisition& a, double lastTime, std::vector<uint16_t>& img) const
    {
        static constexpr double kAcross[] = {-0.375, -0.125, 0.125, 0.375};
        static constexpr double kUp[] = {-0.25, 0.25};
        Normal noise(imageGenerator(o_.seed, a.seq));
        img.assign(static_cast<size_t>(W * H), 0);
        const double t = static_cast<double>(a.view) * std::numbers::pi / static_cast<double>(M);
        const double sink = o_.drift * static_cast<double>(a.view) / static_cast<double>(M);
        const double c0 = CentreAtRow(o_, 0.0);
        const double ct = std::cos(o_.tilt * kDeg), st = std::sin(o_.tilt * kDeg);
        const std::vector<Shadow> shadows = shadowsAt(t);
        for (long r = 0; r < H; ++r)
            for (long k = 0; k < W; ++k) {
                double transmission = 0.0;
                for (double up : kUp)
                    for (double across : kAcross) {
                        const double u = static_cast<double>(k) + across - c0, z = static_cast<double>(r) + up;
                        const double x = u * ct - z * st, h = u * st + z * ct + sink;
                        transmission += std::exp(-lineIntegralAt(shadows, x / unit, h / static_cast<double>(H)));
                    }
                const double signal = beam(a.time, lastTime, r, k) * transmission / 8.0;
                img[static_cast<size_t>(r * W + k)] = count(noise, signal);
            }
    }

    const Options& o_;
    const long W, H, M;
    const double unit;  // detector columns per sample unit
    const double flux;  // open-beam counts at the start, middle of the field
    std::vector<Acquisition> order_;
    std::vector<long> dead_;  // columns that read like the dark image
};

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parseOptions(argc, argv);
    Scan scan(o);
    try {
        scan.write();
    } catch (const std::bad_alloc&) {
        fail("out of memory");
    }
    scan.printTruth();
    if (std::fflush(stdout) != 0) return 1;
    return 0;
}
