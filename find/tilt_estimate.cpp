#include "tilt_estimate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge.h"
#include "crew.h"
#include "first_estimate.h"
#include "frame_resample.h"
#include "scan.h"
#include "sinogram.h"
#include "threads.h"

namespace {

constexpr float kOutside = std::numeric_limits<float>::quiet_NaN();

// A row counts among those the line rests on when its structure reaches this share of the
// 90th percentile of all rows': below it the row is air (or nearly).
constexpr double kLeastStructure = 0.05;

// The slope error claimed at least, whatever the pairs' agreement (a thousandth of a degree).
constexpr double kLeastSlopeError = 1.75e-5;

// Rows of the frame compared at most: on a taller detector every second (third, ...) row,
// which keeps the lever of the whole height for a bounded cost.
constexpr int32_t kMostRows = 256;

// tan 5 degrees: no axis leans further on a working beamline.
constexpr double kSteepest = 0.0875;

// Where the samples of frame row n fall across the detector, as a part of a column in
// [-0.5, 0.5): spread evenly over the rows (n times the golden ratio, its whole part
// dropped). Interpolation weakens noise more between samples than on them, so in a frame
// whose every row fell alike the mismatch of noisy views would be least where the mirror
// puts points a quarter of a column off the samples, and the line would be drawn there (a
// tenth of a column at low counts). Spread over the rows, the noise passed is the same for
// every line.
double rowOffset(int32_t n)
{
    const double t = static_cast<double>(n) * 0.6180339887498949;
    return t - std::floor(t) - 0.5;
}

// How a detector row is resampled: ResampleRow, or ResampleRowPlain, its reference, which
// the plain measurement takes throughout.
using RowResampler = void (*)(const float*, int32_t, int32_t, const FrameRow&, float*);

// The frame of the candidate line column = c0 + per_row * row: its turn a (tan a = per_row)
// and the frame's column cf of the axis, the whole or half column nearest the line's column
// at row 0 (s0 = 2 cf), so that the mirror takes a sample to a sample.
struct LineFrame {
    double c0 = 0, sa = 0, ca = 1, cf = 0;
    int64_t s0 = 0;
};

LineFrame lineFrame(double c0, double perRow)
{
    const double a = std::atan(perRow);
    const auto s0 = static_cast<int64_t>(std::llround(2 * c0));
    return {c0, std::sin(a), std::cos(a), 0.5 * static_cast<double>(s0), s0};
}

// Rows n0 .. n1 - 1 of a view resampled in the frame of a candidate axis, into those rows of
// out (rows of W): output column k, row h is the detector point (c0, 0) + h (sin a, cos a) +
// (k - cf + spread rowOffset(n)) (cos a, -sin a); the axis is column cf in every row. Output
// row n is frame row h = n step, moved along the axis by `along` first. A view and its
// mirror are resampled with opposite `spread`, 1 and -1, so that column k of the one and
// s0 - k of the other stay mirror points (see rowOffset); 0 keeps every row on the same
// points. Points without the four by four samples around them on the detector are kOutside.
// Rows do not touch each other, so that bands of them may be resampled side by side.
void resampleRows(RowResampler resample, const std::vector<float>& view, int32_t W, int32_t H, int32_t step,
                  const LineFrame& f, double along, double spread, int32_t n0, int32_t n1, float* out)
{
    std::fill(out + static_cast<size_t>(n0) * W, out + static_cast<size_t>(n1) * W, kOutside);
    for (int32_t n = n0; n < n1; ++n)
        resample(view.data(), W, H, {static_cast<double>(n) * step + along, f.c0, f.cf - spread * rowOffset(n), f.sa, f.ca},
                 out + static_cast<size_t>(n) * W);
}

// Every row of the frame, count of them, into out.
void resampleInFrame(RowResampler resample, const std::vector<float>& view, int32_t W, int32_t H, int32_t step,
                     int32_t count, const LineFrame& f, double along, double spread, std::vector<float>& out)
{
    out.resize(static_cast<size_t>(W) * count);
    resampleRows(resample, view, W, H, step, f, along, spread, 0, count, out.data());
}

// The first of `count` rows in band `band` of `bands`, for work split across a crew.
int32_t bandStart(int band, int bands, int32_t count)
{
    return static_cast<int32_t>(static_cast<int64_t>(count) * band / bands);
}

// Adds the squared differences of a[k] and b[s - k] over the columns where both lie on the
// detector and hold a sample (outside the detector the frame holds NaN) to sum, and their
// count to n.
void addMirrorMismatch(const float* a, const float* b, int32_t W, int64_t s, double& sum, int64_t& n)
{
    const int64_t k0 = std::max<int64_t>(0, s - (W - 1)), k1 = std::min<int64_t>(W - 1, s);
    for (int64_t k = k0; k <= k1; ++k) {
        const float x = a[k], y = b[s - k];
        if (std::isnan(x) || std::isnan(y)) continue;
        const double d = static_cast<double>(x) - y;
        sum += d * d;
        ++n;
    }
}

// The mirror shift s (a[k] best matching b[s - k], least mean squared difference over the
// columns where both are on the detector) among s0 - reach .. s0 + reach, to a fraction by
// a parabola through the best and its neighbours. NaN when the best lies at the end of the
// range or the overlap is under a quarter of the row.
double windowedMirrorShift(const float* a, const float* b, int32_t W, int64_t s0, int64_t reach)
{
    std::vector<double> e(static_cast<size_t>(2 * reach + 1), std::numeric_limits<double>::infinity());
    for (int64_t i = 0; i <= 2 * reach; ++i) {
        double sum = 0;
        int64_t n = 0;
        addMirrorMismatch(a, b, W, s0 - reach + i, sum, n);
        if (n >= W / 4 && n > 0) e[static_cast<size_t>(i)] = sum / static_cast<double>(n);
    }
    const auto best = static_cast<int64_t>(std::min_element(e.begin(), e.end()) - e.begin());
    if (best == 0 || best == 2 * reach || !std::isfinite(e[static_cast<size_t>(best)])) return std::nan("");
    const double em = e[static_cast<size_t>(best - 1)], e0 = e[static_cast<size_t>(best)], ep = e[static_cast<size_t>(best + 1)];
    if (!std::isfinite(em) || !std::isfinite(ep)) return std::nan("");
    const double curvature = em - 2 * e0 + ep;
    double shift = static_cast<double>(s0 - reach + best);
    if (curvature > 0) shift += 0.5 * (em - ep) / curvature;
    return shift;
}

// Sum of squared differences of neighbouring samples on the detector: how much a row can
// tell about a shift.
double structure(const float* a, int32_t W)
{
    double sum = 0;
    for (int32_t k = 0; k + 1 < W; ++k)
        if (!std::isnan(a[k]) && !std::isnan(a[k + 1])) sum += (static_cast<double>(a[k + 1]) - a[k]) * (a[k + 1] - a[k]);
    return sum;
}

// The view smoothed by the binomial kernel 1 4 6 4 1 / 16 along rows and columns (edges
// repeated). Resampling between samples weakens noise by a factor that depends on where the
// point falls; on raw views that alone would pull the least mismatch towards lines whose
// points fall half-way. Smoothed noise varies slowly from sample to sample, and resampling
// passes it nearly unchanged wherever the point falls. The mirror and the drift keep their
// meaning: the kernel is symmetric and the same in both directions. Along rows first, for
// every row, then along columns; rows z0 .. z1 - 1 of each pass at a time, so that bands of
// rows may be smoothed side by side.
constexpr double kTaps[] = {1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};

void smoothAcross(const std::vector<float>& view, int32_t W, int32_t z0, int32_t z1, std::vector<float>& across)
{
    for (int32_t z = z0; z < z1; ++z)
        for (int32_t u = 0; u < W; ++u) {
            double sum = 0;
            for (int i = -2; i <= 2; ++i)
                sum += kTaps[i + 2] * view[static_cast<size_t>(z) * W + std::clamp(u + i, 0, W - 1)];
            across[static_cast<size_t>(z) * W + u] = static_cast<float>(sum);
        }
}

void smoothDown(const std::vector<float>& across, int32_t W, int32_t H, int32_t z0, int32_t z1, std::vector<float>& out)
{
    for (int32_t z = z0; z < z1; ++z)
        for (int32_t u = 0; u < W; ++u) {
            double sum = 0;
            for (int i = -2; i <= 2; ++i)
                sum += kTaps[i + 2] * across[static_cast<size_t>(std::clamp(z + i, 0, H - 1)) * W + u];
            out[static_cast<size_t>(z) * W + u] = static_cast<float>(sum);
        }
}

std::vector<float> smoothed(const std::vector<float>& view, int32_t W, int32_t H)
{
    std::vector<float> across(view.size()), out(view.size());
    smoothAcross(view, W, 0, H, across);
    smoothDown(across, W, H, 0, H, out);
    return out;
}

// Views a and b smoothed into sa and sb, in bands of rows across the crew.
void smoothTwo(const std::vector<float>& a, const std::vector<float>& b, int32_t W, int32_t H, Crew& crew,
               std::vector<float>& sa, std::vector<float>& sb)
{
    std::vector<float> acrossA(a.size()), acrossB(b.size());
    sa.resize(a.size());
    sb.resize(b.size());
    const int bands = crew.size();
    crew.run(2 * bands, [&](int t) {
        const int32_t z0 = bandStart(t % bands, bands, H), z1 = bandStart(t % bands + 1, bands, H);
        if (t < bands) smoothAcross(a, W, z0, z1, acrossA);
        else smoothAcross(b, W, z0, z1, acrossB);
    });
    crew.run(2 * bands, [&](int t) {
        const int32_t z0 = bandStart(t % bands, bands, H), z1 = bandStart(t % bands + 1, bands, H);
        if (t < bands) smoothDown(acrossA, W, H, z0, z1, sa);
        else smoothDown(acrossB, W, H, z0, z1, sb);
    });
}

// Whether the line column = c0 + per_row * row can meet the detector at all: numbers, and
// its column at row 0 within the width and the steepest lean over the height of it, so
// that it can be rounded to the frame's half columns.
bool onDetector(double c0, double perRow, int32_t W, int32_t H)
{
    const double reach = W + kSteepest * H;
    return std::isfinite(perRow) && c0 >= -reach && c0 <= W + reach;
}

// Mean squared difference of an early view's frame (count rows of W) and its partner's
// mirrored about the frame's column s0 / 2, over the rows of the frame and the columns where
// both exist (see addMirrorMismatch), summed row after row: infinite where none do.
double mirrorMismatch(const float* early, const float* late, int32_t W, int32_t count, int64_t s0)
{
    double sum = 0;
    int64_t n = 0;
    for (int32_t h = 0; h < count; ++h)
        addMirrorMismatch(early + static_cast<size_t>(h) * W, late + static_cast<size_t>(h) * W, W, s0, sum, n);
    return n > 0 ? sum / static_cast<double>(n) : std::numeric_limits<double>::infinity();
}

// The early view of a pair resampled in the frame of the line (c0, per_row) it was last
// resampled for: the search tries several moves along the axis on one line, and those move
// only the late view.
struct EarlyFrame {
    double c0 = std::numeric_limits<double>::quiet_NaN();
    double per_row = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> pixels;
};

// Mean squared difference of view j and its partner mirrored about the candidate line
// column = c0 + per_row * row, both resampled in that line's frame (where the mirror is
// column cf exactly) and the partner moved `along` the axis, over the rows of the frame and
// the columns where both exist. Least at the axis: off it, the mirror moves every feature
// across and, far from the axis, up or down the detector too.
double frameMismatch(RowResampler resample, const MirrorViews& v, int j, double along, double c0, double perRow,
                     int32_t step, int32_t count, EarlyFrame& early, std::vector<float>& late)
{
    const int32_t W = v.width, H = v.height;
    // A line the search has led off the detector (not a number, or columns away, where no
    // mirror points overlap) matches nothing; its column is never rounded.
    if (!onDetector(c0, perRow, W, H)) return std::numeric_limits<double>::infinity();
    const LineFrame f = lineFrame(c0, perRow);
    if (!(early.c0 == c0 && early.per_row == perRow)) {
        resampleInFrame(resample, v.early[static_cast<size_t>(j)], W, H, step, count, f, 0.0, 1.0, early.pixels);
        early.c0 = c0;
        early.per_row = perRow;
    }
    resampleInFrame(resample, v.late[static_cast<size_t>(j)], W, H, step, count, f, along, -1.0, late);
    return mirrorMismatch(early.pixels.data(), late.data(), W, count, f.s0);
}

// A candidate line (column = c0 + per_row * row) with the late view's move along the axis:
// where one frameMismatch is taken.
struct Candidate {
    double c0 = 0, perRow = 0, along = 0;
};

// The three candidates of one parabola of the search, and what gives their mismatches.
using Parabola = std::array<Candidate, 3>;
using Mismatches = std::function<std::array<double, 3>(const Parabola&)>;

bool sameBits(double a, double b)
{
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// frameMismatch at the three candidates of a parabola at once, on a pair's crew: every
// frame they need is resampled in bands of rows spread over the crew, and each mismatch is
// summed by one thread in frameMismatch's order, so that every value is frameMismatch's to
// the bit. An early frame or a mismatch found before for the same candidate, to the bit, is
// taken again: an early frame depends on the line alone, the same for the three moves along
// the axis, and a parabola whose least lies at a step (or on its middle) hands the next one
// a middle candidate it has already measured.
class CrewMismatches {
public:
    CrewMismatches(const MirrorViews& v, int j, int32_t step, int32_t count, Crew& crew)
        : v_(v), j_(static_cast<size_t>(j)), step_(step), count_(count), crew_(crew)
    {
    }
    std::array<double, 3> operator()(const Parabola& p);

private:
    struct Early {
        double c0 = 0, perRow = 0;
        LineFrame frame;
        bool fresh = false;  // to be resampled for this parabola
        std::vector<float> pixels;
    };
    struct Known {
        Candidate at;
        double mismatch = 0;
    };
    // Mismatches kept: those of the last two parabolas, where a repeat comes from.
    static constexpr size_t kKnown = 6;

    const Known* known(const Candidate& c) const;
    int findEarly(const Candidate& c) const;
    void assignEarly(const Parabola& p, const std::array<bool, 3>& todo, std::array<int, 3>& earlyOf);
    void measure(const Parabola& p, const std::array<bool, 3>& todo, const std::array<LineFrame, 3>& frames,
                 const std::array<int, 3>& earlyOf, std::array<double, 3>& e);

    const MirrorViews& v_;
    const size_t j_;
    const int32_t step_, count_;
    Crew& crew_;
    std::vector<Early> early_;  // at most three: the lines of the last parabola
    std::array<std::vector<float>, 3> late_;
    std::deque<Known> known_;
};

const CrewMismatches::Known* CrewMismatches::known(const Candidate& c) const
{
    for (const Known& k : known_)
        if (sameBits(k.at.c0, c.c0) && sameBits(k.at.perRow, c.perRow) && sameBits(k.at.along, c.along)) return &k;
    return nullptr;
}

int CrewMismatches::findEarly(const Candidate& c) const
{
    for (size_t e = 0; e < early_.size(); ++e)
        if (sameBits(early_[e].c0, c.c0) && sameBits(early_[e].perRow, c.perRow)) return static_cast<int>(e);
    return -1;
}

// The early frame of each candidate to measure: one kept from the last parabola for the same
// line, else one of those no candidate of this parabola needs, given the new line and marked
// fresh.
void CrewMismatches::assignEarly(const Parabola& p, const std::array<bool, 3>& todo, std::array<int, 3>& earlyOf)
{
    std::vector<char> used(early_.size(), 0);
    for (Early& e : early_) e.fresh = false;
    for (size_t i = 0; i < 3; ++i)
        if (todo[i] && (earlyOf[i] = findEarly(p[i])) >= 0) used[static_cast<size_t>(earlyOf[i])] = 1;
    for (size_t i = 0; i < 3; ++i) {
        if (!todo[i] || earlyOf[i] >= 0) continue;
        if ((earlyOf[i] = findEarly(p[i])) >= 0) continue;  // made fresh for an earlier candidate
        const auto spare = std::find(used.begin(), used.end(), 0);
        if (spare == used.end()) {
            early_.emplace_back();
            used.push_back(1);
            earlyOf[i] = static_cast<int>(early_.size() - 1);
        } else {
            *spare = 1;
            earlyOf[i] = static_cast<int>(spare - used.begin());
        }
        Early& e = early_[static_cast<size_t>(earlyOf[i])];
        e.c0 = p[i].c0;
        e.perRow = p[i].perRow;
        e.frame = lineFrame(p[i].c0, p[i].perRow);
        e.fresh = true;
    }
}

// The fresh early frames and the late frames of the candidates to measure, each in as many
// bands of rows as the crew has threads, the early frames first and the late ones candidate
// by candidate: the thread that resamples the last band a candidate's two frames wait for
// sums its mismatch, in frameMismatch's order, while the others go on resampling.
void CrewMismatches::measure(const Parabola& p, const std::array<bool, 3>& todo, const std::array<LineFrame, 3>& frames,
                             const std::array<int, 3>& earlyOf, std::array<double, 3>& e)
{
    struct Job {
        const std::vector<float>* view;
        const LineFrame* frame;
        double along, spread;
        float* out;
        std::array<bool, 3> feeds;  // the candidates whose mismatch waits for this frame
    };
    const size_t size = static_cast<size_t>(v_.width) * count_;
    std::vector<Job> jobs;
    for (size_t x = 0; x < early_.size(); ++x) {
        if (!early_[x].fresh) continue;
        early_[x].pixels.resize(size);
        std::array<bool, 3> feeds{};
        for (size_t i = 0; i < 3; ++i) feeds[i] = todo[i] && earlyOf[i] == static_cast<int>(x);
        jobs.push_back({&v_.early[j_], &early_[x].frame, 0.0, 1.0, early_[x].pixels.data(), feeds});
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!todo[i]) continue;
        late_[i].resize(size);
        std::array<bool, 3> feeds{};
        feeds[i] = true;
        jobs.push_back({&v_.late[j_], &frames[i], p[i].along, -1.0, late_[i].data(), feeds});
    }
    const int bands = crew_.size();
    std::array<std::atomic<int>, 3> waiting{};  // bands each candidate's mismatch still waits for
    for (const Job& job : jobs)
        for (size_t i = 0; i < 3; ++i)
            if (job.feeds[i]) waiting[i] += bands;
    crew_.run(static_cast<int>(jobs.size()) * bands, [&](int t) {
        const Job& job = jobs[static_cast<size_t>(t / bands)];
        const int band = t % bands;
        resampleRows(ResampleRow, *job.view, v_.width, v_.height, step_, *job.frame, job.along, job.spread,
                     bandStart(band, bands, count_), bandStart(band + 1, bands, count_), job.out);
        // The last band in sees every other's rows: each came before its own decrement.
        for (size_t i = 0; i < 3; ++i)
            if (job.feeds[i] && waiting[i].fetch_sub(1, std::memory_order_acq_rel) == 1)
                e[i] = mirrorMismatch(early_[static_cast<size_t>(earlyOf[i])].pixels.data(), late_[i].data(), v_.width,
                                      count_, frames[i].s0);
    });
}

std::array<double, 3> CrewMismatches::operator()(const Parabola& p)
{
    std::array<double, 3> e{};
    std::array<bool, 3> todo{};
    std::array<LineFrame, 3> frames{};
    std::array<int, 3> earlyOf{-1, -1, -1};
    std::vector<size_t> measured;  // the candidates whose mismatch is computed here
    for (size_t i = 0; i < 3; ++i) {
        const Candidate& c = p[i];
        if (!onDetector(c.c0, c.perRow, v_.width, v_.height)) e[i] = std::numeric_limits<double>::infinity();
        else if (const Known* k = known(c)) e[i] = k->mismatch;
        else todo[i] = true, frames[i] = lineFrame(c.c0, c.perRow), measured.push_back(i);
    }
    if (measured.empty()) return e;
    assignEarly(p, todo, earlyOf);
    measure(p, todo, frames, earlyOf, e);
    for (const size_t i : measured) {
        known_.push_back({p[i], e[i]});
        if (known_.size() > kKnown) known_.pop_front();
    }
    return e;
}

// The mean of values and their standard deviation (infinite for one value).
std::pair<double, double> meanAndSpread(const std::vector<double>& values)
{
    const auto n = static_cast<double>(values.size());
    double sum = 0;
    for (const double x : values) sum += x;
    const double mean = sum / n;
    double spread = 0;
    for (const double x : values) spread += (x - mean) * (x - mean);
    return {mean, values.size() > 1 ? std::sqrt(spread / (n - 1)) : std::numeric_limits<double>::infinity()};
}

// A pair's line of least mismatch: its column at the middle row and its slope, with the
// sample's move along the axis from the early view to the late one.
struct PairLine {
    double middle = 0;
    double per_row = 0;
    double along = 0;
};

// The line of least frameMismatch for pair j, with the sample's move along the axis between
// the two views, by parabolas through three values of one parameter at a time. The move
// starts from the drift's, (M - 1 - 2 j) Dz / M rows down, and is fitted too: a drift
// measured a row or two wrong would otherwise lean the line. E gives the mismatches of the
// three candidates of each parabola: they depend on nothing but the candidates, so that how
// E finds them (one after another, or at once) changes no result.
PairLine leastMismatchLine(const MirrorViews& v, int j, double Dz, double middle, double perRow, const Mismatches& E)
{
    const double hm = 0.5 * (v.height - 1);
    double along = -Dz * static_cast<double>(v.views - 1 - 2 * j) / v.views;
    // The candidate line through column m at the middle row with slope s, the late view moved z.
    const auto at = [&](double m, double s, double z) { return Candidate{m - s * hm, s, z}; };
    // The least of a parabola through (-d, em), (0, e0), (d, ep), kept within two steps.
    const auto vertex = [](double em, double e0, double ep, double d) {
        const double curvature = em - 2 * e0 + ep;
        if (!(curvature > 0)) return em < ep ? -d : d;
        return std::clamp(0.5 * d * (em - ep) / curvature, -2 * d, 2 * d);
    };
    // Steps halve once a parabola's least falls within them, down to a hundredth of a
    // column over the height (slope), a hundredth of a column (middle) and of a row (move),
    // and double again (up to where they began) while its least lies at the two steps a
    // move may take: while one parameter is still far off, the others' parabolas lie
    // flat and their steps halve, and at a hundredth of a column a step would crawl.
    const double firstDs = 0.002, firstDm = 0.5, firstDz = 0.5;
    double ds = firstDs, dm = firstDm, dz = firstDz;
    const double leastDs = 0.01 / v.height, leastDm = 0.01, leastDz = 0.01;
    const auto nextStep = [](double move, double d, double least, double first) {
        if (std::fabs(move) >= 2 * d) return std::min(2 * d, first);
        return std::fabs(move) < d && d > least ? 0.5 * d : d;
    };
    for (int round = 0; round < 60 && (ds > leastDs || dm > leastDm || dz > leastDz); ++round) {
        const auto [sm, s0, sp] = E({at(middle, perRow - ds, along), at(middle, perRow, along), at(middle, perRow + ds, along)});
        const double moveS = vertex(sm, s0, sp, ds);
        perRow = std::clamp(perRow + moveS, -kSteepest, kSteepest);
        const auto [mm, m0, mp] = E({at(middle - dm, perRow, along), at(middle, perRow, along), at(middle + dm, perRow, along)});
        const double moveM = vertex(mm, m0, mp, dm);
        middle += moveM;
        const auto [zm, z0, zp] = E({at(middle, perRow, along - dz), at(middle, perRow, along), at(middle, perRow, along + dz)});
        const double moveZ = vertex(zm, z0, zp, dz);
        along += moveZ;
        ds = nextStep(moveS, ds, leastDs, firstDs);
        dm = nextStep(moveM, dm, leastDm, firstDm);
        dz = nextStep(moveZ, dz, leastDz, firstDz);
    }
    return {middle, perRow, along};
}

}  // namespace

int MostMirrorPairs(int32_t width, int32_t views)
{
    if (views < 2) return kTiltPairs;
    // Pair j falls short of half a turn by 2 j + 1 angular steps of pi / views.
    const double edgeTurn = std::numbers::pi / views * 0.5 * width;
    int pairs = kTiltPairs;
    while (pairs < kMostPairs && (2 * pairs + 1) * edgeTurn <= kMostPairTurn) ++pairs;
    return pairs;
}

MirrorViews ReadMirrorViews(Scan& scan, int pairs)
{
    MirrorViews v;
    v.width = scan.width;
    v.height = scan.height;
    v.views = scan.views;
    ReadMoreMirrorPairs(scan, v, pairs);
    return v;
}

void ReadMoreMirrorPairs(Scan& scan, MirrorViews& v, int pairs)
{
    const int count = std::clamp(pairs, 0, scan.views / 2);
    const size_t size = static_cast<size_t>(v.width) * v.height;
    const auto take = [&](int32_t index) {
        std::vector<float> out(size);
        scan.ReadRows(index, 0, scan.height, out.data());
        const auto off = static_cast<float>(v.offset.empty() ? 0.0 : v.offset[static_cast<size_t>(index)]);
        for (float& x : out) x = Attenuation(x) - off;
        return out;
    };
    for (auto j = static_cast<int>(std::min(v.early.size(), v.late.size())); j < count; ++j) {
        v.early.push_back(take(j));
        v.late.push_back(take(scan.views - 1 - j));
    }
}

void LowerBackground(MirrorViews& v, std::vector<double> offset)
{
    if (offset.size() != static_cast<size_t>(v.views) || !v.offset.empty()) return;
    for (size_t j = 0; j < std::min(v.early.size(), v.late.size()); ++j) {
        const auto early = static_cast<float>(offset[j]), late = static_cast<float>(offset[offset.size() - 1 - j]);
        for (float& x : v.early[j]) x -= early;
        for (float& x : v.late[j]) x -= late;
    }
    v.offset = std::move(offset);
}

void BridgeColumns(MirrorViews& v, const std::vector<int32_t>& columns)
{
    std::vector<char> bad(static_cast<size_t>(std::max(v.width, 0)), 0);
    bool any = false;
    for (const int32_t u : columns)
        if (u >= 0 && u < v.width) bad[static_cast<size_t>(u)] = 1, any = true;
    if (!any) return;
    for (auto* views : {&v.early, &v.late})
        for (std::vector<float>& view : *views)
            for (int32_t r = 0; r < v.height; ++r) BridgeRuns(view.data() + static_cast<size_t>(r) * v.width, bad, v.width);
}

namespace {

// How the axis is measured: the fast way, or the plain one that the fast one is checked
// against, each pair's mismatches one after another on its thread, every row resampled by
// ResampleRowPlain.
enum class Way { fast, plain };

// Threads at most for one pair's mismatches: a parabola's three, each resampled in bands of
// rows, share out well over four; more wait on one another at every step.
constexpr int kMostPairThreads = 4;

// Threads at most for the rows the line rests on, measured once: each row's shift is the
// work of a few of the search's steps.
constexpr int kMostRowThreads = 8;

// The threads of a crew for each of `crews` measured side by side: the processor's share,
// at least one, at most `most`.
int crewThreads(int crews, int most)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(cores / std::max(crews, 1), 1, most);
}

// Pair j's line of least mismatch the plain way, from its smoothed views.
PairLine plainPairLine(const MirrorViews& soft, int j, double Dz, double middle, double perRow, int32_t step,
                       int32_t count)
{
    EarlyFrame early;
    std::vector<float> late;
    return leastMismatchLine(soft, j, Dz, middle, perRow, [&](const Parabola& p) {
        std::array<double, 3> e{};
        for (size_t i = 0; i < 3; ++i)
            e[i] = frameMismatch(ResampleRowPlain, soft, j, p[i].along, p[i].c0, p[i].perRow, step, count, early, late);
        return e;
    });
}

// Each pair's views smoothed and its line of least mismatch, the pairs side by side: a
// pair reads and writes only its own views and line. The fast way each pair has a crew of
// its own for the whole search.
std::vector<PairLine> measurePairs(const MirrorViews& v, int P, double Dz, double startMiddle, double startPerRow,
                                   int32_t step, int32_t count, Way way)
{
    MirrorViews soft;
    soft.width = v.width;
    soft.height = v.height;
    soft.views = v.views;
    soft.early.resize(static_cast<size_t>(P));
    soft.late.resize(static_cast<size_t>(P));
    std::vector<PairLine> pairs(static_cast<size_t>(P));
    const auto measurePair = [&](int j) {
        const auto k = static_cast<size_t>(j);
        if (way == Way::plain) {
            soft.early[k] = smoothed(v.early[k], v.width, v.height);
            soft.late[k] = smoothed(v.late[k], v.width, v.height);
            pairs[k] = plainPairLine(soft, j, Dz, startMiddle, startPerRow, step, count);
            return;
        }
        Crew crew(crewThreads(P, kMostPairThreads));
        smoothTwo(v.early[k], v.late[k], v.width, v.height, crew, soft.early[k], soft.late[k]);
        CrewMismatches mismatches(soft, j, step, count, crew);
        pairs[k] = leastMismatchLine(soft, j, Dz, startMiddle, startPerRow, std::ref(mismatches));
    };
    std::vector<std::thread> others;
    for (int j = 1; j < P; ++j) others.push_back(StartThread(measurePair, j));
    measurePair(0);
    for (std::thread& t : others) JoinThread(t);
    return pairs;
}

// The straight line through the pairs' lines at x = 2 j + 1, taken at x = 0: its column at
// the middle row, its slope, and the standard error of that column from the pairs' scatter
// about the line (infinite from two pairs or fewer); each pair's slope and drift.
struct ThroughPairs {
    double middle = 0, perRow = 0, columnUncertainty = INFINITY, firstMove = 0;
    std::vector<double> slopes, drifts;
};
ThroughPairs lineThroughPairs(const std::vector<PairLine>& pairs, int32_t views)
{
    ThroughPairs t;
    const auto P = static_cast<int>(pairs.size());
    double sx = 0, sm = 0, ss = 0, sxx = 0, sxm = 0, sxs = 0;
    for (int j = 0; j < P; ++j) {
        const auto [m, slope, along] = pairs[static_cast<size_t>(j)];
        if (j == 0) t.firstMove = along;
        // Pair j's views lie M - 1 - 2 j views apart, over which the drift moves the sample
        // that many M-ths of Dz, down.
        t.drifts.push_back(-along * views / static_cast<double>(views - 1 - 2 * j));
        const double x = 2.0 * j + 1;
        t.slopes.push_back(slope);
        sx += x, sm += m, ss += slope, sxx += x * x, sxm += x * m, sxs += x * slope;
    }
    const double d = P * sxx - sx * sx;
    t.middle = P == 1 ? sm : (sm * sxx - sx * sxm) / d;
    t.perRow = P == 1 ? ss : (ss * sxx - sx * sxs) / d;
    if (P > 2) {
        const double bias = (P * sxm - sx * sm) / d;
        double squares = 0;
        for (int j = 0; j < P; ++j) {
            const double r = pairs[static_cast<size_t>(j)].middle - (t.middle + bias * (2.0 * j + 1));
            squares += r * r;
        }
        t.columnUncertainty = std::sqrt(squares / (P - 2) * sxx / d);
    }
    return t;
}

// The rows the line c0 + perRow row rests on: those holding a sample whose mirror shift,
// registered in the line's frame with the first pair's fitted move (not Dz's, which may be
// the one the pairs corrected), stays within `reach` of it. Both frames, then every row's
// shift and structure, in bands of rows across the crew: rows do not touch each other.
void restOnRows(const MirrorViews& v, double c0, double perRow, double firstMove, int32_t step, int32_t count,
                double reach, Crew& crew, RowResampler resample, AxisLine& line)
{
    const int32_t W = v.width, H = v.height;
    const LineFrame f = lineFrame(c0, perRow);
    const auto window = static_cast<int64_t>(std::ceil(2 * reach));
    std::vector<double> weight(static_cast<size_t>(count), 0.0), shift(static_cast<size_t>(count));
    std::vector<float> early(static_cast<size_t>(W) * count), late(early.size());
    const int bands = crew.size();
    crew.run(2 * bands, [&](int t) {
        const int32_t n0 = bandStart(t % bands, bands, count), n1 = bandStart(t % bands + 1, bands, count);
        if (t < bands) resampleRows(resample, v.early[0], W, H, step, f, 0.0, 0.0, n0, n1, early.data());
        else resampleRows(resample, v.late[0], W, H, step, f, firstMove, 0.0, n0, n1, late.data());
    });
    crew.run(bands, [&](int band) {
        for (int32_t h = bandStart(band, bands, count); h < bandStart(band + 1, bands, count); ++h) {
            const float* er = early.data() + static_cast<size_t>(h) * W;
            const float* lr = late.data() + static_cast<size_t>(h) * W;
            shift[static_cast<size_t>(h)] = windowedMirrorShift(er, lr, W, f.s0, window);
            weight[static_cast<size_t>(h)] = structure(er, W) + structure(lr, W);
        }
    });
    std::vector<double> sorted(weight);
    std::sort(sorted.begin(), sorted.end());
    const double least = kLeastStructure * sorted[static_cast<size_t>(0.9 * (count - 1))];
    for (int32_t h = 0; h < count; ++h) {
        if (!(weight[static_cast<size_t>(h)] > least) || std::isnan(shift[static_cast<size_t>(h)])) continue;
        if (line.rows_used == 0) line.first_row = h * step;
        line.last_row = h * step;
        ++line.rows_used;
    }
}

// MeasureAxisLine, the fast way or the plain.
AxisLine measureAxisLine(const MirrorViews& v, double Dz, const AxisLine& start, double reach, Way way)
{
    const int32_t W = v.width, H = v.height;
    const auto P = static_cast<int>(std::min(v.early.size(), v.late.size()));
    if (P < 1 || W < 8 || H < 8 || v.views < 2) return AxisLine{};
    // A start leaning further than any axis is mounted (a line through wrong centres)
    // keeps its column at the middle row and leans no further.
    const double hm = 0.5 * (H - 1);
    const double startPerRow = std::clamp(start.per_row, -kSteepest, kSteepest);
    const double startMiddle = start.at_row_0 + start.per_row * hm;
    // Every step-th row of the frame, at most kMostRows of them.
    const int32_t step = (H + kMostRows - 1) / kMostRows;
    const int32_t count = (H - 1) / step + 1;

    const std::vector<PairLine> pairs = measurePairs(v, P, Dz, startMiddle, startPerRow, step, count, way);
    const ThroughPairs through = lineThroughPairs(pairs, v.views);
    const double c0 = through.middle - through.perRow * hm;
    if (!onDetector(c0, through.perRow, W, H)) return AxisLine{};
    AxisLine line;
    Crew crew(way == Way::fast ? crewThreads(1, kMostRowThreads) : 1);
    restOnRows(v, c0, through.perRow, through.firstMove, step, count, reach, crew,
               way == Way::fast ? ResampleRow : ResampleRowPlain, line);
    if (line.rows_used < 8) return AxisLine{};
    line.ok = true;
    line.at_row_0 = c0;
    line.per_row = through.perRow;
    // The pairs see the sample at slightly different angles and through different noise:
    // the spread of their slopes is the error of one, and of the line through them. The
    // drift alike: the pairs' mean, and the spread of one pair's as its error.
    line.per_row_uncertainty = P > 1 ? std::max(meanAndSpread(through.slopes).second, kLeastSlopeError) : kLeastSlopeError;
    std::tie(line.Dz, line.Dz_uncertainty) = meanAndSpread(through.drifts);
    line.column_uncertainty = through.columnUncertainty;
    return line;
}

}  // namespace

AxisLine MeasureAxisLine(const MirrorViews& v, double Dz, const AxisLine& start, double reach)
{
    return measureAxisLine(v, Dz, start, reach, Way::fast);
}

AxisLine MeasureAxisLinePlain(const MirrorViews& v, double Dz, const AxisLine& start, double reach)
{
    return measureAxisLine(v, Dz, start, reach, Way::plain);
}

AxisLine StartFromViews(const MirrorViews& v)
{
    if (v.early.empty() || v.late.empty() || v.width < 8 || v.height < 2) return AxisLine{};
    // The mean over the rows of a view, column by column.
    const auto columnMeans = [&](const std::vector<float>& view) {
        std::vector<float> means(static_cast<size_t>(v.width));
        for (int32_t k = 0; k < v.width; ++k) {
            double sum = 0;
            int32_t n = 0;
            for (int32_t r = 0; r < v.height; ++r) {
                const float x = view[static_cast<size_t>(r) * v.width + k];
                if (!std::isfinite(x)) continue;
                sum += x;
                ++n;
            }
            means[static_cast<size_t>(k)] = n > 0 ? static_cast<float>(sum / n) : 0.0f;
        }
        return means;
    };
    // Twice the axis column, where the first pair's means over every row mirror each other.
    const std::vector<float> early = columnMeans(v.early[0]), late = columnMeans(v.late[0]);
    const double shift = MirrorShift(early.data(), late.data(), v.width);
    if (!std::isfinite(shift)) return AxisLine{};
    // Level: the means of two halves of the rows, each centre taken as a layer's, would
    // give a lean, but cut-off samples and noise lead it astray by degrees (5 on a sample
    // wider than the field, with the axis upright), further than the measurement finds its
    // way back from; it finds a real lean from level.
    AxisLine start;
    start.ok = true;
    start.at_row_0 = 0.5 * shift;
    return start;
}
