// The coarse centre of a layer: its sinogram binned in columns and views, trial
// reconstructions of the binned sinogram with corvane's engine about the start, scored by
// the focus measure of the exact search and fitted with a parabola.
//
// Binned by b columns, a sample is b columns wide (detector interval Dr b) and the slice's
// pixels are b columns wide too, so the sharpness of a binned trial follows the centre on
// a scale b times coarser; binned by b views as well, a trial costs about 1 / b^3 of an
// exact one, and the slice still holds as many views per column as the exact one does.
#include "coarse_centre.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

#include "bridge.h"
#include "engines.h"
#include "error.h"
#include "focus.h"
#include "sinogram_checks.h"

namespace {

// Binned trials step by half a binned column, and the first set spans a binned column
// either side of the start: five trials, enough where the start lies within a column or
// so of the centre, as the first estimate mostly does. A set whose sharpest lies within
// two trials of an end grows by another two binned columns on that side.
constexpr double kStep = 0.5;
constexpr int kFirstSide = 2;
constexpr int kGrowth = 4;
// The parabola is fitted through the trials within a binned column of the sharpest: five
// points, about the part of the curve that a parabola follows.
constexpr double kFitReach = 1.0;
// The even sets about the vertex: five trials a quarter of a binned column apart, at most
// three sets, and no more once the vertex moves by less than kSettled binned columns.
// Measured on generated scans at 1024 and 2048 columns: steps of a quarter gave an rms
// error of 0.07-0.08 columns, of half a binned column 0.08-0.12, with three sets rather
// than two.
constexpr double kEvenStep = 0.25;
constexpr int kEvenPasses = 3;
constexpr double kSettled = 0.05;
// The least uncertainty a binned vertex is given, in binned columns. The fits of five
// trials have two degrees of freedom and may be near exact by chance; on the clean
// generated scans at 1024 and 2048 columns the vertex erred by 0.07 columns rms (a sixth
// of them beyond twice the fits' own uncertainty), and this floor (0.1 column at a bin of
// 4) leaves about one in twenty beyond twice the uncertainty given.
constexpr double kLeastUncertainty = 0.025;
// The fewest columns a binned slice keeps, so that it still resolves the sample, and the
// largest bin: on generated scans a bin of 4 left 192 columns (768) as accurate as a bin
// of 2, while at 128 columns (512) one start in twelve strayed by 0.37 columns; a bin of 8
// would double every error in columns, to about a quarter column at 2048.
constexpr int kLeastBinnedWidth = 192;

// A row of the sinogram with the columns marked in `dead` and samples that are not numbers
// bridged from their neighbours: the row itself where it has none, else its copy in
// `row` (`bad` is room for the marks of the row).
const float* bridgedRow(const float* in, int32_t width, bool anyDead, const std::vector<char>& dead,
                        std::vector<char>& bad, std::vector<float>& row)
{
    bool finite = true;
    for (int32_t u = 0; u < width; ++u) finite = finite && std::isfinite(in[u]);
    if (finite && !anyDead) return in;
    for (int32_t u = 0; u < width; ++u) {
        row[static_cast<size_t>(u)] = in[u];
        bad[static_cast<size_t>(u)] = dead[static_cast<size_t>(u)] || !std::isfinite(in[u]);
    }
    BridgeRuns(row.data(), bad, width);
    return row.data();
}

// The engine over a binned sinogram for the life of the object: the coarse stage's own,
// let go however the stage ends.
class BinnedEngine {
public:
    BinnedEngine(const BinnedSinogram& s, double dr, const Engine& engine) : s_(s), dr_(dr), engine_(engine)
    {
        float** P = engine_.init(s.width, s.views);
        if (P == nullptr) Error("memory allocation error.");
        for (int32_t v = 0; v < s.views; ++v) std::copy(s.rows[v], s.rows[v] + s.width, P[v]);
        engine_.views_ready(s.views);
    }
    ~BinnedEngine() { engine_.release(); }
    BinnedEngine(const BinnedEngine&) = delete;
    BinnedEngine& operator=(const BinnedEngine&) = delete;

    int32_t width() const { return s_.width; }

    // The slice of binned centre c, width x width row after row.
    const std::vector<float>& slice(double c)
    {
        float** rows = engine_.reconstruct(dr_, -c, s_.t0);
        const size_t n = static_cast<size_t>(s_.width);
        slice_.resize(n * n);
        for (size_t y = 0; y < n; ++y) std::copy(rows[y], rows[y] + n, slice_.data() + y * n);
        return slice_;
    }

private:
    const BinnedSinogram& s_;
    double dr_;
    const Engine& engine_;
    std::vector<float> slice_;
};

// Every binned trial of the stage: the scores by centre, each slice reconstructed and
// scored once (again only where the other measure is asked for later), in the same window.
class BinnedTrials {
public:
    BinnedTrials(BinnedEngine& engine, FocusMeasure measure) : engine_(engine), measure_(measure) {}

    // Scores the trial of centre c first, in a window of the given radius and smoothing
    // whose histogram spans its slice's values, where every later trial is scored too.
    void open(double c, double radius, int smooth)
    {
        const float* s = engine_.slice(c).data();
        window_ = MakeFocusWindow(s, engine_.width(), radius, smooth);
        keep(c, s, false);
    }

    // The measure's score of centre c (with `both`, the other one's as well, kept beside it).
    double score(double c, bool both = false)
    {
        const auto it = scores_.find(c);
        if (it != scores_.end() && (!both || std::isfinite(it->second.second))) return it->second.first;
        return keep(c, engine_.slice(c).data(), both);
    }

    // The other measure's score of centre c.
    double other(double c)
    {
        score(c, true);
        return scores_.at(c).second;
    }

    // Binned reconstructions made.
    int made() const { return made_; }

    // The centres of every trial so far, ascending.
    std::vector<double> centres() const
    {
        std::vector<double> all;
        for (const auto& entry : scores_) all.push_back(entry.first);
        return all;
    }

private:
    // The other measure is scored only where asked for: the trials that bracket the
    // sharpest need the one measure alone.
    double keep(double c, const float* s, bool both)
    {
        ++made_;
        const bool entropy = measure_ == FocusMeasure::Entropy;
        const auto measure = [&](bool e) { return e ? FocusEntropy(s, window_) : FocusTotalVariation(s, window_); };
        const std::pair scored{measure(entropy), both ? measure(!entropy) : NAN};
        return (scores_[c] = scored).first;
    }

    BinnedEngine& engine_;
    FocusMeasure measure_;
    FocusWindow window_;
    std::map<double, std::pair<double, double>> scores_;  // the measure's, the other's (NaN: not scored)
    int made_ = 0;
};

// Trials at start + k kStep for k from lo to hi, grown on the side of the sharpest while it
// lies within two trials of an end; false where it would grow past `farthest` steps or outside lowest ..
// highest (binned columns).
bool bracket(BinnedTrials& trials, double start, int farthest, double lowest, double highest)
{
    int lo = -kFirstSide, hi = kFirstSide;
    const auto inside = [&](int k) { return std::abs(k) <= farthest && start + k * kStep >= lowest && start + k * kStep <= highest; };
    while (lo < 0 && !inside(lo)) ++lo;
    while (hi > 0 && !inside(hi)) --hi;
    for (;;) {
        int best = lo;
        double bestScore = INFINITY;
        for (int k = lo; k <= hi; ++k) {
            const double s = trials.score(start + k * kStep);
            if (s < bestScore) bestScore = s, best = k;
        }
        // The sharpest with the two trials either side that the parabola is fitted through.
        if (best - 2 >= lo && best + 2 <= hi) return true;
        const bool below = best - lo < hi - best;
        const int next = below ? lo - kGrowth : hi + kGrowth;
        if (!inside(next)) return false;
        (below ? lo : hi) = next;
    }
}

// Where the fitted trials put the centre (binned columns).
struct Vertex {
    bool ok = false;
    double centre = 0;
    double uncertainty = INFINITY;
};

// The bracketing trials lie on a grid fixed by the start, and the score curve of binned
// trials comes to a point at its lowest rather than rounding off like a parabola: a
// parabola through trials off to one side of the point moves its vertex by up to a
// quarter of a binned step as the grid moves. Five trials spread evenly about the vertex,
// fitted alone, take that out; a set is placed again about its own vertex until that
// settles.
//
// The two measures' vertices on the same slices err apart (the entropy counts values,
// the total variation edges): their mean was within a fifth of a column on every clean
// generated scan where either alone strayed to a third. On a noisy sinogram (one whose
// slices are smoothed) the total variation follows the noise instead, and the measure's
// own vertex stands. The uncertainty is that of the mean from the two fits, or half the
// gap between the vertices where that is larger (CentreUncertainty's rule).
Vertex evenVertex(BinnedTrials& trials, bool bracketed, double lowest, double highest, bool noisy)
{
    // The measure's fit (scoring the other one too where `both`), or the other's.
    const auto fitOf = [&](const std::vector<double>& centres, bool other, bool both) {
        std::vector<double> scores;
        for (const double c : centres) scores.push_back(other ? trials.other(c) : trials.score(c, both));
        return FitPeak(centres, scores, kFitReach);
    };
    PeakFit fit = fitOf(trials.centres(), false, false), otherFit;
    bool ok = bracketed && fit.ok;
    for (int pass = 0; ok && pass < kEvenPasses; ++pass) {
        const double about = fit.centre;
        std::vector<double> even;
        for (int k = -2; k <= 2; ++k) even.push_back(about + k * kEvenStep);
        if (even.front() < lowest || even.back() > highest) break;
        fit = fitOf(even, false, true);
        otherFit = fitOf(even, true, true);
        ok = fit.ok;
        if (std::fabs(fit.centre - about) < kSettled) break;
    }
    Vertex v{ok, fit.centre, std::max(kLeastUncertainty, fit.uncertainty)};
    if (ok && otherFit.ok) {
        v.uncertainty = CentreUncertainty(fit, otherFit);
        if (!noisy) {
            v.centre = 0.5 * (fit.centre + otherFit.centre);
            v.uncertainty = std::max(0.5 * std::hypot(fit.uncertainty, otherFit.uncertainty),
                                     0.5 * std::fabs(fit.centre - otherFit.centre));
        }
        v.uncertainty = std::max(kLeastUncertainty, v.uncertainty);
    }
    return v;
}

}  // namespace

int CoarseBin(int32_t width)
{
    for (const int bin : {4, 2})
        if (width / bin >= kLeastBinnedWidth) return bin;
    return 1;
}

double BinnedColumn(double rc, int bin)
{
    return (rc + 0.5) / bin - 0.5;
}

BinnedSinogram BinSinogram(const float* const* sinogram, int32_t views, int32_t width, double t0, int bin,
                           const std::vector<int32_t>& bad)
{
    BinnedSinogram b;
    bin = std::max(1, bin);
    b.width = width / bin;
    b.views = std::max(1, views / bin);
    if (b.width <= 0 || views <= 0) return b;
    // Binned view j spans the views' stretch j q .. (j + 1) q, q = views / binned views, and
    // so lies at the angle of view (j + 0.5) q - 0.5 of the original: view 0 at
    // t0 + (q - 1) / 2 dt, the step q dt, half a turn over the binned views as before.
    const double q = static_cast<double>(views) / b.views;
    b.t0 = t0 + 0.5 * (q - 1) * std::numbers::pi / views;
    const size_t nb = static_cast<size_t>(b.width);
    std::vector<double> sum(static_cast<size_t>(b.views) * nb, 0.0);
    std::vector<char> dead(static_cast<size_t>(width), 0), badHere(static_cast<size_t>(width));
    for (const int32_t d : bad)
        if (d >= 0 && d < width) dead[static_cast<size_t>(d)] = 1;
    std::vector<float> row(static_cast<size_t>(width));
    std::vector<double> columns(nb);
    for (int32_t v = 0; v < views; ++v) {
        const float* in = bridgedRow(sinogram[v], width, !bad.empty(), dead, badHere, row);
        for (size_t j = 0; j < nb; ++j) {
            double s = 0;
            for (int k = 0; k < bin; ++k) s += in[j * static_cast<size_t>(bin) + static_cast<size_t>(k)];
            columns[j] = s / bin;
        }
        // View v covers v .. v + 1 of the stretch; it weighs in each binned view by its overlap.
        for (int32_t j = static_cast<int32_t>(v / q); j < b.views && j * q < v + 1; ++j) {
            const double overlap = std::min(v + 1.0, (j + 1) * q) - std::max(static_cast<double>(v), j * q);
            if (overlap <= 0) continue;
            double* target = &sum[static_cast<size_t>(j) * nb];
            for (size_t i = 0; i < nb; ++i) target[i] += overlap * columns[i];
        }
    }
    b.block.resize(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) b.block[i] = static_cast<float>(sum[i] / q);
    b.rows.resize(static_cast<size_t>(b.views));
    for (int32_t j = 0; j < b.views; ++j) b.rows[static_cast<size_t>(j)] = b.block.data() + static_cast<size_t>(j) * nb;
    return b;
}

CoarseCentre FindCoarseCentre(const float* const* sinogram, int32_t views, int32_t width, double start, double Dr,
                              double t0, FocusMeasure measure, const std::optional<SinogramFaults>& examined,
                              int engineNumber)
{
    CoarseCentre r;
    r.bin = CoarseBin(width);
    if (!std::isfinite(start)) start = (width - 1) * 0.5;
    r.centre = start;
    if (views < 2 || width < 16) return r;
    const SinogramFaults faults = examined ? *examined : ExamineSinogram(sinogram, views, width);
    const BinnedSinogram s = BinSinogram(sinogram, views, width, t0, r.bin, faults.dead_columns);
    if (s.views < 2) return r;

    // As the exact search does, trials keep an eighth of the width inside the detector, and
    // all are scored on the disk that the farthest of them still reconstructs.
    const double c0 = BinnedColumn(start, r.bin);
    const double margin = std::max(2.0, s.width / 8.0);
    const double lowest = margin, highest = s.width - 1 - margin;
    const double reach = std::max(kCoarseReach, width / 32.0) / r.bin;
    const int farthest = static_cast<int>(std::ceil(reach / kStep));
    if (!(c0 >= lowest && c0 <= highest)) return r;
    const double radius = FocusRadius(s.width, std::max(lowest, c0 - farthest * kStep), std::min(highest, c0 + farthest * kStep));

    BinnedEngine engine(s, Dr * r.bin, EngineNumber(engineNumber));
    BinnedTrials trials(engine, measure);
    // Binning averages bin x bin samples, so the noise that the window is smoothed against
    // is the sinogram's over the bin.
    SinogramFaults binned = faults;
    binned.noise /= r.bin;
    trials.open(c0, radius, FocusSmoothing(binned));
    const bool bracketed = bracket(trials, c0, farthest, lowest, highest);
    const Vertex v = evenVertex(trials, bracketed, lowest, highest, FocusSmoothing(binned) > 1);
    r.trials = trials.made();
    // Back in the sinogram's columns: binned column c is column (c + 0.5) bin - 0.5.
    r.centre = (v.centre + 0.5) * r.bin - 0.5;
    r.uncertainty = v.uncertainty * r.bin;
    r.ok = v.ok && !SampleCutOff(faults);
    if (!r.ok) r.uncertainty = INFINITY;
    return r;
}
