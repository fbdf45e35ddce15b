#include "drift_measure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <thread>
#include <utility>

#include "drift_scan.h"
#include "threads.h"

namespace {

// Weight of the penalty on second differences of the spline coefficients, per sample
// that a knot interval holds on average. The penalty only has to carry the spline across
// heights that no sample reaches (gaps between rows when the drift is under a row, and
// the ends); small enough that a sharp feature the samples do show is not smoothed away.
constexpr double kSmoothing = 1e-3;

// The grid that the search starts with, in rows of drift.
constexpr double kGridStep = 0.125;
// The golden-section search stops when its bracket is this narrow, in rows.
constexpr double kTolerance = 1e-3;

// A view whose rows differ by no more than this part of its largest value (or of 1,
// where that is less) shows no vertical detail: exactly alike rows, as a flat image gives,
// differ only in the last bits of a float.
constexpr double kLeastDetail = 1e-6;

// The views fall into this many blocks for the registration (or fewer, of three views
// each, on short scans): enough shifts for their scatter to measure the slope's error,
// while each block's mean still averages a twenty-fourth of the scan's views.
constexpr int32_t kBlocks = 24;
constexpr int32_t kLeastBlockViews = 3;
// A block's shift is sought this many rows either side of what the start predicts: the
// whole-row start is right to half a row, and the search needs a grid step to spare.
constexpr double kShiftReach = 1.5;
constexpr double kShiftGrid = 1.0 / 16;
constexpr double kShiftTolerance = 1e-4;
// After the registration on the middle block, this many more on the other blocks' mean
// along the line found: the first takes the middle block's noise out of the reference, the
// second searches every block again about the line the first gave.
constexpr int kTemplatePasses = 2;
// Runs of neighbouring blocks that the slope's jackknife leaves out one at a time (see
// lineWithError): four blocks a run, long enough to hold what neighbours share.
constexpr size_t kJackknifeRuns = 6;
// Copies of the blocks that bootstrapLean registers, and the seed of their random draws
// (fixed, so that a drift image always gives the same error).
constexpr int kBootstrapCopies = 8;
constexpr uint64_t kBootstrapSeed = 20270103;
// Copies that beamNoiseLean registers, and the seed of their draws: on phantomgen's scans
// the spread of sixteen came within a sixth of that of 256, of eight within two fifths.
constexpr int kBeamNoiseCopies = 16;
constexpr uint64_t kBeamNoiseSeed = 20270104;
// Two estimates agree when they lie within this many of their joint standard errors.
constexpr double kAgreeingSigmas = 3;
// The profile fits that finish an agreeing estimate look this far either side of it
// (twice the registration's bias on features under a row, measured on DriftTestImage),
// and are taken only where the raw rows' fit and the differences' land within
// kPolishAgreement of each other: where they part, the spline's freedom or a per-view
// offset pulls one of them, and the registration stands.
constexpr double kPolishReach = 0.25;
constexpr double kPolishAgreement = 0.02;

// Threads the registrations (the plain and the offset one side by side, each with its
// bootstrap's 8 copies), then the open beams' 16 copies beside the polish's 12 fits, run on
// at most: 16 measured the drift of a 1024 x 64 x 900 series in 0.026 s against 0.030 s
// on 12, and 24 no sooner (bench/drift_stage_bench).
constexpr unsigned kMostMeasureThreads = 16;

// Knot intervals per row.
constexpr int64_t kPerRow = static_cast<int64_t>(1 / kDriftKnot);
static_assert(kPerRow * kDriftKnot == 1, "a row must be a whole number of knot intervals");

// The four uniform cubic B-spline weights of a point a fraction f past knot j, for the
// coefficients j - 1 .. j + 2.
std::array<double, 4> splineWeights(double f)
{
    const double g = 1 - f;
    return {g * g * g / 6, (3 * f * f * f - 6 * f * f + 4) / 6, (-3 * f * f * f + 3 * f * f + 3 * f + 1) / 6,
            f * f * f / 6};
}

// A symmetric positive definite band matrix with 3 diagonals above the main one, solved
// in place by Cholesky: band[k][d] is element (k, k + d).
struct Band {
    std::vector<std::array<double, 4>> band;

    explicit Band(size_t n) : band(n, std::array<double, 4>{}) {}

    // Solves band * x = b, overwriting b with x; false when the matrix is not positive.
    bool solve(std::vector<double>& b)
    {
        const size_t n = band.size();
        // L L^T with L stored transposed over band: band[k][d] becomes L(k + d, k).
        for (size_t k = 0; k < n; ++k) {
            double d = band[k][0];
            for (size_t j = 1; j <= 3 && j <= k; ++j) d -= band[k - j][j] * band[k - j][j];
            if (!(d > 0)) return false;
            const double l = std::sqrt(d);
            band[k][0] = l;
            for (size_t i = 1; i <= 3 && k + i < n; ++i) {
                // L(k + i, k) = (A(k, k + i) - sum over j of L(k + i, k - j) L(k, k - j)) / L(k, k)
                double s = band[k][i];
                for (size_t j = 1; j + i <= 3 && j <= k; ++j) s -= band[k - j][i + j] * band[k - j][j];
                band[k][i] = s / l;
            }
        }
        for (size_t k = 0; k < n; ++k) {
            double s = b[k];
            for (size_t j = 1; j <= 3 && j <= k; ++j) s -= band[k - j][j] * b[k - j];
            b[k] = s / band[k][0];
        }
        for (size_t k = n; k-- > 0;) {
            double s = b[k];
            for (size_t i = 1; i <= 3 && k + i < n; ++i) s -= band[k][i] * b[k + i];
            b[k] = s / band[k][0];
        }
        return true;
    }
};

// Runs task(k) for k = 0 .. count - 1, task k on worker k % threads, the calling thread being
// worker 0; with one thread, in order on the calling thread. Each task writes only what is
// its own, so the results are the same however the tasks are spread.
template <typename Task>
void forEachTask(int count, int threads, const Task& task)
{
    const int workers = std::clamp(threads, 1, std::max(1, count));
    const auto run = [&](int w) {
        for (int k = w; k < count; k += workers) task(k);
    };
    std::vector<std::thread> others;
    for (int w = 1; w < workers; ++w) others.push_back(StartThread(run, w));
    run(0);
    for (std::thread& t : others) JoinThread(t);
}

// Views first .. end - 1.
struct ViewRun {
    int32_t first = 0, end = 0;
};

// What one straight drift Dz leaves unexplained in `image` (rows x views doubles): every
// view is taken to show one vertical profile P, image[r][v] = P(r + Dz * v / views), and
// P is fitted by penalised least squares as a cubic spline on knots kDriftKnot rows apart
// that stay put whatever Dz is tried, so that the value (residual sum of squares plus the
// penalty, per sample) is a smooth function of Dz. The views of `skip` are left out.
double profileMisfit(const std::vector<double>& image, int32_t views, int32_t rows, double Dz, const ViewRun& skip = {})
{
    const double h = kDriftKnot;
    const double slope = Dz / views;  // rows of height per view
    // Sample (r, v) shows height z = r + slope * v; the knots k * h that carry any sample.
    const double zLow = std::min(0.0, slope * (views - 1));
    const double zHigh = rows - 1 + std::max(0.0, slope * (views - 1));
    const auto kLow = static_cast<int64_t>(std::floor(zLow / h)) - 1;
    const auto kHigh = static_cast<int64_t>(std::floor(zHigh / h)) + 2;
    const auto n = static_cast<size_t>(kHigh - kLow + 1);

    // A row is a whole number of knot intervals, so a view's samples all lie the same
    // fraction past their knots: its weights are worked out once, for row 0.
    std::vector<std::array<double, 4>> weights(static_cast<size_t>(views));
    std::vector<int64_t> firstKnot(static_cast<size_t>(views));
    for (int32_t v = 0; v < views; ++v) {
        const double u = slope * v / h;
        const double j = std::floor(u);
        weights[static_cast<size_t>(v)] = splineWeights(u - j);
        firstKnot[static_cast<size_t>(v)] = static_cast<int64_t>(j) - 1 - kLow;
    }
    Band normal(n);
    std::vector<double> rhs(n, 0.0);
    double yy = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const double* row = image.data() + static_cast<size_t>(r) * views;
        for (int32_t v = 0; v < views; ++v) {
            if (v >= skip.first && v < skip.end) continue;
            const std::array<double, 4>& w = weights[static_cast<size_t>(v)];
            const auto k0 = static_cast<size_t>(firstKnot[static_cast<size_t>(v)] + kPerRow * r);
            const double y = row[v];
            yy += y * y;
            for (size_t a = 0; a < 4; ++a) {
                rhs[k0 + a] += w[a] * y;
                for (size_t b = a; b < 4; ++b) normal.band[k0 + a][b - a] += w[a] * w[b];
            }
        }
    }
    // lambda * sum over k of (c[k-1] - 2 c[k] + c[k+1])^2, added to the normal matrix.
    const int32_t used = views - std::clamp(skip.end, 0, views) + std::clamp(skip.first, 0, views);
    const double lambda = kSmoothing * used * h;
    static constexpr double kSecond[3] = {1, -2, 1};
    for (size_t k = 0; k + 2 < n; ++k)
        for (size_t a = 0; a < 3; ++a)
            for (size_t b = a; b < 3; ++b) normal.band[k + a][b - a] += lambda * kSecond[a] * kSecond[b];
    std::vector<double> c = rhs;
    if (!normal.solve(c)) return HUGE_VAL;
    // At the least-squares coefficients c the residual plus the penalty is y.y - c.rhs.
    double explained = 0;
    for (size_t k = 0; k < n; ++k) explained += c[k] * rhs[k];
    return (yy - explained) / (static_cast<double>(rows) * used);
}

// Whether every view (column) of the image is the same in every row, to kLeastDetail.
bool noVerticalDetail(const std::vector<float>& image, int32_t views, int32_t rows)
{
    for (int32_t v = 0; v < views; ++v) {
        double lo = INFINITY, hi = -INFINITY;
        for (int32_t r = 0; r < rows; ++r) {
            const double x = image[static_cast<size_t>(r) * views + v];
            if (!std::isfinite(x)) continue;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        if (hi - lo > kLeastDetail * std::max({1.0, std::fabs(lo), std::fabs(hi)})) return false;
    }
    return true;
}


// Differences of neighbouring rows: P(z + 1) - P(z) moves with the drift as P does, while
// whatever a view adds to all its rows alike (the part of a sample wider than the field
// that the view leaves out, a beam that the open beam does not quite match) drops out.
template <typename T>
std::vector<T> rowSteps(const float* image, int32_t views, int32_t rows)
{
    std::vector<T> steps(static_cast<size_t>(rows - 1) * views);
    for (size_t i = 0; i < steps.size(); ++i) steps[i] = static_cast<T>(static_cast<double>(image[i + views]) - image[i]);
    return steps;
}

// The x in lo .. hi of least misfit(x): first on a grid of `step`, then by golden section
// within a grid step either side of the best grid point, to `tolerance`.
template <typename F>
double leastMisfit(const F& misfit, double start, double lo, double hi, double step, double tolerance)
{
    double best = start, bestValue = misfit(start);
    const int count = static_cast<int>(std::floor((hi - lo) / step));
    for (int i = 0; i <= count; ++i) {
        const double x = lo + i * step;
        const double value = misfit(x);
        if (value < bestValue) best = x, bestValue = value;
    }
    const double phi = (std::sqrt(5.0) - 1) / 2;
    double a = std::max(lo, best - step), b = std::min(hi, best + step);
    double x1 = b - phi * (b - a), x2 = a + phi * (b - a);
    double f1 = misfit(x1), f2 = misfit(x2);
    while (b - a > tolerance) {
        if (f1 <= f2) {
            b = x2, x2 = x1, f2 = f1;
            x1 = b - phi * (b - a);
            f1 = misfit(x1);
        } else {
            a = x1, x1 = x2, f1 = f2;
            x2 = a + phi * (b - a);
            f2 = misfit(x2);
        }
    }
    const double found = (a + b) / 2;
    return misfit(found) < bestValue ? found : best;
}

// A block's profile between its rows: the natural cubic spline through the row values,
// whose second derivatives m solve m[i-1] + 4 m[i] + m[i+1] = 6 (p[i+1] - 2 p[i] + p[i-1]).
struct RowProfile {
    std::vector<double> p, m;

    explicit RowProfile(std::vector<double> values) : p(std::move(values)), m(p.size(), 0.0)
    {
        const size_t n = p.size();
        std::vector<double> c(n, 0.0), d(n, 0.0);  // the forward sweep of the tridiagonal solve
        for (size_t i = 1; i + 1 < n; ++i) {
            const double q = 4 - c[i - 1];
            c[i] = 1 / q;
            d[i] = (6 * (p[i + 1] - 2 * p[i] + p[i - 1]) - d[i - 1]) / q;
        }
        for (size_t i = n - 1; i-- > 1;) m[i] = d[i] - c[i] * m[i + 1];
    }

    // The profile at height z, 0 <= z <= rows - 1.
    double at(double z) const
    {
        const size_t i = std::min(static_cast<size_t>(std::max(0.0, std::floor(z))), p.size() - 2);
        const double t = z - static_cast<double>(i), u = 1 - t;
        return u * p[i] + t * p[i + 1] + ((u * u * u - u) * m[i] + (t * t * t - t) * m[i + 1]) / 6;
    }
};

// Rows of blocks of views: blocks[b][r].
using Blocks = std::vector<std::vector<double>>;

// The views of each block, averaged row by row: blocks[b][r].
Blocks blockMeans(const std::vector<float>& image, int32_t views, int32_t rows,
                                            int32_t blocks)
{
    Blocks means(static_cast<size_t>(blocks), std::vector<double>(static_cast<size_t>(rows)));
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t v0 = static_cast<int32_t>(int64_t{views} * b / blocks);
        const int32_t v1 = static_cast<int32_t>(int64_t{views} * (b + 1) / blocks);
        for (int32_t r = 0; r < rows; ++r) {
            double sum = 0;
            for (int32_t v = v0; v < v1; ++v) sum += image[static_cast<size_t>(r) * views + v];
            means[static_cast<size_t>(b)][static_cast<size_t>(r)] = sum / (v1 - v0);
        }
    }
    return means;
}

// What a block may add to every row besides the moved profile: nothing, one constant (a
// per-view offset), or a constant and a steady change over the rows (the part of a sample
// wider than the field that a view leaves out, where the sample changes slowly with height).
enum class Added { kNothing, kOffset, kTrend };

// A block's registration: the shift s at which block(r) = reference(r + s) + offset +
// trend (r - centre); NaN shift where it is not measured.
struct BlockFit {
    double shift = NAN, offset = 0, trend = 0, centre = 0;

    double added(double r) const { return std::isfinite(shift) ? offset + trend * (r - centre) : 0.0; }
};

// Whether x, found in lo .. hi, lies at an edge of that reach: there the misfit was still
// falling, so x is only a bound on the least misfit, not a measurement of it.
bool atReachEdge(double x, double lo, double hi, double tolerance)
{
    return x - lo <= 2 * tolerance || hi - x <= 2 * tolerance;
}

// The shift s, within kShiftReach of `predicted`, at which block(r) = reference(r + s)
// (+ what `added` allows, fitted by least squares) fits best over the rows that every such
// s keeps inside the reference; no shift where fewer than three rows are left or where the
// best lies at the edge of the reach.
BlockFit blockShift(const std::vector<double>& block, const RowProfile& reference, double predicted, Added added)
{
    const double lo = predicted - kShiftReach, hi = predicted + kShiftReach;
    const auto last = static_cast<int32_t>(block.size()) - 1;
    const int32_t r0 = std::max(0, static_cast<int32_t>(std::ceil(-lo)));
    const int32_t r1 = std::min(last, static_cast<int32_t>(std::floor(last - hi)));
    if (r1 - r0 < 2 + (added == Added::kTrend)) return {};
    const double centre = (r0 + r1) / 2.0;
    // The fit at shift s, its misfit in `sum`.
    const auto fitAt = [&](double s, double& sum) {
        BlockFit fit{s, 0, 0, centre};
        double n = 0, se = 0, sre = 0, srr = 0;
        for (int32_t r = r0; r <= r1; ++r) {
            const double e = block[static_cast<size_t>(r)] - reference.at(r + s), d = r - centre;
            n += 1, se += e, sre += d * e, srr += d * d;
        }
        if (added != Added::kNothing) fit.offset = se / n;
        if (added == Added::kTrend) fit.trend = sre / srr;
        sum = 0;
        for (int32_t r = r0; r <= r1; ++r)
            sum += std::pow(block[static_cast<size_t>(r)] - reference.at(r + s) - fit.added(r), 2);
        return fit;
    };
    const auto misfit = [&](double s) {
        double sum = 0;
        fitAt(s, sum);
        return sum;
    };
    const double s = leastMisfit(misfit, predicted, lo, hi, kShiftGrid, kShiftTolerance);
    if (atReachEdge(s, lo, hi, kShiftTolerance)) return {};
    double sum = 0;
    return fitAt(s, sum);
}

// A straight line y = my + slope (x - mx) through points (x, y), with the slope's
// standard error.
struct Line {
    double mx = 0, my = 0, slope = NAN, error = INFINITY;

    double at(double x) const { return my + slope * (x - mx); }
};

// The least-squares line through the points i of (x, y) that `use` keeps.
template <typename Use>
Line leastSquaresLine(const std::vector<double>& x, const std::vector<double>& y, const Use& use)
{
    Line line;
    double n = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (use(i)) line.mx += x[i], line.my += y[i], ++n;
    if (n < 3) return {};
    line.mx /= n, line.my /= n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (use(i)) sxx += (x[i] - line.mx) * (x[i] - line.mx), sxy += (x[i] - line.mx) * (y[i] - line.my);
    line.slope = sxy / sxx;
    double rss = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (use(i)) rss += std::pow(y[i] - line.at(x[i]), 2);
    line.error = std::sqrt(rss / (n - 2) / sxx);
    return line;
}

// The line through (x, y), in the order of x, with the larger of two standard errors of
// its slope: the one from the scatter about the line, which takes the points for
// independent, and a jackknife that leaves out one of kJackknifeRuns runs of neighbouring
// points at a time. Neighbouring blocks share much of what misleads their shifts (the
// noise of the profile they are registered on at nearby heights, a profile that changes
// slowly with the angle), so their scatter alone understates the slope's error by two to
// five times on phantomgen's scans, and only runs of neighbours left out together show it.
Line lineWithError(const std::vector<double>& x, const std::vector<double>& y)
{
    const size_t n = x.size();
    Line line = leastSquaresLine(x, y, [](size_t) { return true; });
    const size_t runs = std::min(kJackknifeRuns, n / 3);
    if (!std::isfinite(line.error) || runs < 3) return line;
    std::vector<double> slopes;
    for (size_t g = 0; g < runs; ++g) {
        const Line without = leastSquaresLine(x, y, [&](size_t i) { return i * runs / n != g; });
        if (std::isfinite(without.slope)) slopes.push_back(without.slope);
    }
    if (slopes.size() < 3) return {};
    double mean = 0, spread = 0;
    for (const double s : slopes) mean += s;
    mean /= static_cast<double>(slopes.size());
    for (const double s : slopes) spread += (s - mean) * (s - mean);
    const double m = static_cast<double>(slopes.size());
    line.error = std::max(line.error, std::sqrt(spread * (m - 1) / m));
    return line;
}

// The line through the measured shifts of `fits` at x, leaving out block `skip` (the
// reference itself, whose shift is 0 by construction), with the error of lineWithError.
Line fittedLine(const std::vector<double>& x, const std::vector<BlockFit>& fits, int32_t skip)
{
    std::vector<double> at, shifts;
    for (size_t b = 0; b < fits.size(); ++b)
        if (static_cast<int32_t>(b) != skip && std::isfinite(fits[b].shift)) at.push_back(x[b]), shifts.push_back(fits[b].shift);
    return lineWithError(at, shifts);
}

// The profile at the middle block's heights 0 .. rows - 1 as the blocks other than `own`
// show it: each block's row values (less what it adds) read at height z - line(x[b]), where
// the line puts height z in it, and averaged over the blocks that reach z. Leaving the
// block to be registered out keeps its own noise from drawing it to the line.
std::vector<double> alignedMean(const std::vector<std::vector<double>>& means, const std::vector<BlockFit>& fits,
                                const std::vector<double>& x, const Line& line, int32_t own)
{
    const size_t rows = means.front().size();
    const double last = static_cast<double>(rows - 1);
    std::vector<RowProfile> profiles;
    std::vector<double> shifts;
    std::vector<BlockFit> others;
    for (size_t b = 0; b < means.size(); ++b) {
        if (static_cast<int32_t>(b) == own) continue;
        profiles.emplace_back(means[b]);
        shifts.push_back(line.at(x[b]));
        others.push_back(fits[b]);
    }
    std::vector<double> mean(rows);
    for (size_t z = 0; z < rows; ++z) {
        double sum = 0, clampedSum = 0;
        int count = 0;
        for (size_t k = 0; k < profiles.size(); ++k) {
            const double h = static_cast<double>(z) - shifts[k];
            const double row = std::clamp(h, 0.0, last);
            const double value = profiles[k].at(row) - others[k].added(row);
            clampedSum += value;
            if (h >= 0 && h <= last) sum += value, ++count;
        }
        // Heights no block reaches, at the ends, take the nearest heights each shows.
        mean[z] = count > 0 ? sum / count : clampedSum / static_cast<double>(profiles.size());
    }
    return mean;
}

// The blocks registered along a line: each block's fit and the line through their shifts.
struct Registration {
    std::vector<BlockFit> fits;
    Line line;
};

// The blocks' shifts, block b showing the middle block's height r + s at its row r, with s
// about start x[b]. First on the middle block as it is: against it, the shifts at either
// end are half the drift's. Then, kTemplatePasses times, each block on the mean of the
// others moved back along the line found: the middle block's noise is common to every
// shift measured on it, and leans the whole line.
// The blocks' shifts within a pass are independent, and are found on up to `threads` threads.
Registration registered(const Blocks& means, const std::vector<double>& x, double start, Added offsets, int threads)
{
    const auto blocks = static_cast<int32_t>(means.size());
    const int32_t middle = blocks / 2;
    Registration r;
    r.fits.resize(means.size());
    r.fits[static_cast<size_t>(middle)] = BlockFit{0, 0, 0, 0};
    const RowProfile first(means[static_cast<size_t>(middle)]);
    forEachTask(blocks, threads, [&](int b) {
        if (b != middle) r.fits[static_cast<size_t>(b)] = blockShift(means[static_cast<size_t>(b)], first, start * x[static_cast<size_t>(b)], offsets);
    });
    r.line = fittedLine(x, r.fits, middle);
    for (int pass = 0; pass < kTemplatePasses && std::isfinite(r.line.error); ++pass) {
        std::vector<BlockFit> next(means.size());
        forEachTask(blocks, threads, [&](int k) {
            const auto b = static_cast<size_t>(k);
            next[b] = blockShift(means[b], RowProfile(alignedMean(means, r.fits, x, r.line, k)), r.line.at(x[b]), offsets);
        });
        r.fits = std::move(next);
        r.line = fittedLine(x, r.fits, -1);
    }
    return r;
}

// The root mean square of the copies' slopes about the known one; infinite where any copy
// could not be registered.
double slopesSpread(const std::vector<Line>& lines, double known)
{
    double sum = 0;
    for (const Line& again : lines) {
        if (!std::isfinite(again.error)) return INFINITY;
        sum += std::pow(again.slope - known, 2);
    }
    return std::sqrt(sum / static_cast<double>(lines.size()));
}

// How far the registration's slope strays from a known drift on blocks made like these:
// the blocks' mean profile moved along the found line, plus the blocks' own residuals
// about it. The part of the residuals common to every block (a row pattern that stays put
// on the detector, as the open beam's noise does) leans every shift alike and so never
// shows in their scatter; it is moved to other rows in each copy. The blocks' own parts
// get a random sign per run of neighbouring blocks (as in lineWithError), so that what
// neighbours share, such as a profile changing slowly with the angle, stays shared. The
// root mean square of the copies' slopes about the known one holds that lean and the
// registration's own bias.
double bootstrapLean(const Blocks& means, const std::vector<double>& x, const Registration& found, Added offsets,
                     int threads)
{
    const size_t blocks = means.size(), rows = means.front().size();
    const double last = static_cast<double>(rows - 1);
    const RowProfile profile(alignedMean(means, found.fits, x, found.line, -1));
    Blocks residual(blocks, std::vector<double>(rows, 0.0));
    std::vector<double> common(rows, 0.0);
    for (size_t b = 0; b < blocks; ++b) {
        const double s = found.line.at(x[b]);
        for (size_t r = 0; r < rows; ++r) {
            const double z = static_cast<double>(r) + s;
            if (z >= 0 && z <= last) residual[b][r] = means[b][r] - found.fits[b].added(static_cast<double>(r)) - profile.at(z);
            common[r] += residual[b][r] / static_cast<double>(blocks);
        }
    }
    // Every copy's draws first, in the order of the copies, so that the copies' registrations
    // can run on threads of their own and still see the draws they would one after another.
    std::mt19937_64 draw(kBootstrapSeed);
    std::vector<size_t> moves(kBootstrapCopies);
    std::vector<std::vector<double>> signs(kBootstrapCopies, std::vector<double>(kJackknifeRuns));
    for (int k = 0; k < kBootstrapCopies; ++k) {
        moves[static_cast<size_t>(k)] = 1 + draw() % std::max<size_t>(1, rows - 1);
        for (double& sign : signs[static_cast<size_t>(k)]) sign = draw() % 2 ? 1.0 : -1.0;
    }
    std::vector<Line> lines(kBootstrapCopies);
    forEachTask(kBootstrapCopies, threads, [&](int k) {
        const size_t move = moves[static_cast<size_t>(k)];
        Blocks copy(blocks, std::vector<double>(rows));
        for (size_t b = 0; b < blocks; ++b) {
            const double sign = signs[static_cast<size_t>(k)][b * kJackknifeRuns / blocks], s = found.line.at(x[b]);
            for (size_t r = 0; r < rows; ++r)
                copy[b][r] = profile.at(std::clamp(static_cast<double>(r) + s, 0.0, last)) + common[(r + move) % rows] +
                             sign * (residual[b][r] - common[r]);
        }
        lines[static_cast<size_t>(k)] = registered(copy, x, found.line.slope, offsets, 1).line;
    });
    return slopesSpread(lines, found.line.slope);
}

// A standard normal draw, by Box and Muller's transform of two uniform ones taken from the
// generator's own output, which the standard defines (its distributions it does not).
double standardNormal(std::mt19937_64& draw)
{
    const double u = 1 - static_cast<double>(draw() >> 11) * 0x1p-53, v = static_cast<double>(draw() >> 11) * 0x1p-53;
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
}

// Each block's mean of the views' weights of the open beams' noise (see BeamNoise), blocks
// split as blockMeans splits them; empty where the noise does not fit the image.
std::vector<std::vector<double>> blockWeights(const BeamNoise& noise, int32_t views, int32_t rows, int32_t blocks)
{
    if (noise.sd.size() != static_cast<size_t>(rows) || noise.weights.size() != static_cast<size_t>(views)) return {};
    const size_t beams = noise.weights.front().size();
    std::vector<std::vector<double>> w(static_cast<size_t>(blocks), std::vector<double>(beams, 0.0));
    for (int32_t b = 0; b < blocks; ++b) {
        const auto v0 = static_cast<int32_t>(int64_t{views} * b / blocks), v1 = static_cast<int32_t>(int64_t{views} * (b + 1) / blocks);
        for (int32_t v = v0; v < v1; ++v) {
            const std::vector<double>& own = noise.weights[static_cast<size_t>(v)];
            if (own.size() != beams) return {};
            for (size_t k = 0; k < beams; ++k) w[static_cast<size_t>(b)][k] += own[k] / (v1 - v0);
        }
    }
    return w;
}

// How far the registration's slope strays where the blocks carry the open beams' noise:
// copies of the blocks' profile moved along the found line, each with a fresh draw of that
// noise (`weights` per block, `sd` per row; see BeamNoise), registered as the blocks were.
// The root mean square of their slopes about the found one; 0 without the noise.
double beamNoiseLean(const Blocks& means, const std::vector<double>& x, const Registration& found, Added offsets,
                     const std::vector<std::vector<double>>& weights, const std::vector<double>& sd, int threads)
{
    if (weights.empty()) return 0;
    const size_t blocks = means.size(), rows = means.front().size(), beams = weights.front().size();
    const double last = static_cast<double>(rows - 1);
    const RowProfile profile(alignedMean(means, found.fits, x, found.line, -1));
    std::mt19937_64 draw(kBeamNoiseSeed);
    std::vector<std::vector<double>> z(kBeamNoiseCopies, std::vector<double>(beams * rows));
    for (std::vector<double>& copy : z)
        for (double& value : copy) value = standardNormal(draw);
    std::vector<Line> lines(z.size());
    forEachTask(static_cast<int>(z.size()), threads, [&](int k) {
        const std::vector<double>& own = z[static_cast<size_t>(k)];
        Blocks copy(blocks, std::vector<double>(rows));
        for (size_t b = 0; b < blocks; ++b) {
            const double s = found.line.at(x[b]);
            for (size_t r = 0; r < rows; ++r) {
                double n = 0;
                for (size_t j = 0; j < beams; ++j) n += weights[b][j] * own[j * rows + r];
                copy[b][r] = profile.at(std::clamp(static_cast<double>(r) + s, 0.0, last)) + sd[r] * n;
            }
        }
        lines[static_cast<size_t>(k)] = registered(copy, x, found.line.slope, offsets, 1).line;
    });
    return slopesSpread(lines, found.line.slope);
}

// Whether two estimates agree: within kAgreeingSigmas of their joint standard error.
bool agree(const DriftEstimate& a, const DriftEstimate& b)
{
    return std::fabs(a.Dz - b.Dz) <= kAgreeingSigmas * std::hypot(a.error, b.error);
}

// The registrations' estimates joined: where they agree, their inverse-variance mean; where
// they do not, a per-view offset is likely, and the one that allows for it stands. (Its
// error is no guide here: an offset that grows steadily over the scan, as from a decaying
// source, moves the plain shifts along a line of its own, with no scatter about it.)
// Where one has no error the other stands. Both are measured on the same blocks, so their
// errors are not independent and the mean's is no smaller than theirs: it is their mean
// with the same weights (fully correlated errors), with how far the mean moved from the
// more precise of the two added in quadrature, half their difference where they are alike.
// (Taken as independent, the join made the error a third smaller than either.)
DriftEstimate joined(const DriftEstimate& plain, const DriftEstimate& offset)
{
    if (!std::isfinite(plain.error) || !std::isfinite(offset.error)) return plain.error < offset.error ? plain : offset;
    if (!agree(plain, offset)) return offset;
    if (plain.error == 0 || offset.error == 0) return plain.error == 0 ? plain : offset;  // exact, as without noise
    const double wp = 1 / (plain.error * plain.error), wo = 1 / (offset.error * offset.error);
    const double error = (wp * plain.error + wo * offset.error) / (wp + wo);
    const double mean = (wp * plain.Dz + wo * offset.Dz) / (wp + wo);
    const double better = plain.error < offset.error ? plain.Dz : offset.Dz;
    return {mean, std::hypot(error, mean - better)};
}

// The two profile fits' drifts within lo .. hi (raw rows, then their differences) with the
// views of each of `skips` left out in turn, found[s][fit]; NaN for a fit whose least misfit
// lies at an edge of the reach. The fits are independent, and run on up to `threads` threads.
std::vector<std::array<double, 2>> profileFits(const std::vector<double>& raw, const std::vector<double>& steps,
                                               int32_t views, int32_t rows, double start, double lo, double hi,
                                               const std::vector<ViewRun>& skips, int threads)
{
    std::vector<std::array<double, 2>> found(skips.size());
    forEachTask(static_cast<int>(2 * skips.size()), threads, [&](int task) {
        const auto s = static_cast<size_t>(task / 2), k = static_cast<size_t>(task % 2);
        const std::vector<double>& image = k == 0 ? raw : steps;
        const int32_t n = k == 0 ? rows : rows - 1;
        const double Dz = leastMisfit([&](double d) { return profileMisfit(image, views, n, d, skips[s]); }, start, lo, hi,
                                      kGridStep, kTolerance);
        found[s][k] = atReachEdge(Dz, lo, hi, kTolerance) ? NAN : Dz;
    });
    return found;
}

// The profile fits of the raw rows and of their differences, each let to move `e` by up
// to kPolishReach: they resolve features under a row that the registration on whole rows
// blurs (which leans its shifts towards whole rows). Taken where the two land together (see
// kPolishAgreement), inside their reach, agreeing with `e` and more precise: their error is
// a jackknife over kJackknifeRuns runs of views left out one at a time, with half the two
// fits' difference added in quadrature. Where the fits land together but away from `e`,
// the truth may lie with either: the fits' drift, which resolves what the blocks blur, is
// given, with `e`'s error taking in the distance. (On smooth
// structure both fits can lean alike, 0.05 row off on a noiseless phantomgen scan of 12
// rows; the curvature of their misfit, which sees no lean, stated errors five times too
// small on phantomgen's scans.)
DriftEstimate polished(const std::vector<float>& image, int32_t views, int32_t rows, const DriftEstimate& e, int threads)
{
    const double most = rows - 2;
    const double lo = std::max(-most, e.Dz - kPolishReach), hi = std::min(most, e.Dz + kPolishReach);
    if (rows < 3 || !(lo < hi)) return e;
    const std::vector<double> raw(image.begin(), image.end()), steps = rowSteps<double>(image.data(), views, rows);
    const std::array<double, 2> all = profileFits(raw, steps, views, rows, e.Dz, lo, hi, {ViewRun{}}, threads).front();
    const double apart = std::fabs(all[0] - all[1]);
    if (!(apart <= kPolishAgreement)) return e;  // apart, or at an edge (NaN)
    const double Dz = (all[0] + all[1]) / 2;
    const auto runs = static_cast<int32_t>(kJackknifeRuns);
    if (views < 2 * runs) return e;
    std::vector<ViewRun> skips;
    for (int32_t g = 0; g < runs; ++g)
        skips.push_back({static_cast<int32_t>(int64_t{views} * g / runs), static_cast<int32_t>(int64_t{views} * (g + 1) / runs)});
    std::vector<double> left;
    for (const std::array<double, 2>& without : profileFits(raw, steps, views, rows, Dz, lo, hi, skips, threads)) {
        if (!std::isfinite(without[0] + without[1])) return {e.Dz, std::hypot(e.error, Dz - e.Dz)};
        left.push_back((without[0] + without[1]) / 2);
    }
    double mean = 0, spread = 0;
    for (const double d : left) mean += d / runs;
    for (const double d : left) spread += (d - mean) * (d - mean);
    const DriftEstimate p{Dz, std::hypot(std::sqrt(spread * (runs - 1) / runs), apart / 2)};
    if (!agree(p, e)) return {Dz, std::hypot(e.error, Dz - e.Dz)};
    return p.error < e.error ? p : e;
}

// A registration of the blocks of views along a line, with what it was made on.
struct RegisteredLine {
    DriftEstimate e{NAN, INFINITY};
    Blocks means;
    std::vector<double> x;
    Registration found;
    Added offsets = Added::kNothing;
};

// The line through the blocks' shifts (see RegisteredDrift), with what each block adds
// allowed by `offsets`, and the larger of the line's error and the bootstrap's lean.
RegisteredLine registeredLine(const std::vector<float>& image, int32_t views, int32_t rows, double start, Added offsets,
                              int threads)
{
    RegisteredLine r;
    r.e = {start, INFINITY};
    r.offsets = offsets;
    const int32_t blocks = std::min(kBlocks, views / kLeastBlockViews);
    if (rows < 3 || blocks < 4) return r;
    r.means = blockMeans(image, views, rows, blocks);
    r.x.resize(static_cast<size_t>(blocks));
    const auto centre = [&](int32_t b) {
        return (static_cast<double>(int64_t{views} * b / blocks) + static_cast<double>(int64_t{views} * (b + 1) / blocks) - 1) / 2;
    };
    for (int32_t b = 0; b < blocks; ++b) r.x[static_cast<size_t>(b)] = (centre(b) - centre(blocks / 2)) / views;
    r.found = registered(r.means, r.x, start, offsets, threads);
    if (!std::isfinite(r.found.line.error)) return r;
    const double lean = bootstrapLean(r.means, r.x, r.found, offsets, threads);
    r.e = {r.found.line.slope, std::max(r.found.line.error, lean)};
    return r;
}

DriftEstimate registeredDrift(const std::vector<float>& image, int32_t views, int32_t rows, double start, Added offsets,
                              int threads)
{
    return registeredLine(image, views, rows, start, offsets, threads).e;
}

// What the open beams' noise moves a registration's line by (beamNoiseLean); 0 where the
// registration failed or no noise is given.
double beamLeanOf(const RegisteredLine& r, const BeamNoise& noise, int32_t views, int32_t rows, int threads)
{
    if (!std::isfinite(r.e.error) || noise.sd.empty()) return 0;
    const auto blocks = static_cast<int32_t>(r.means.size());
    return beamNoiseLean(r.means, r.x, r.found, r.offsets, blockWeights(noise, views, rows, blocks), noise.sd, threads);
}

}  // namespace

double WholeRowDrift(const std::vector<float>& image, int32_t views, int32_t rows)
{
    std::vector<double> values(image.begin(), image.end());
    std::vector<const double*> table(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) table[static_cast<size_t>(r)] = values.data() + static_cast<size_t>(r) * views;
    const size_t shifts = 2 * static_cast<size_t>(rows) - 1;
    std::vector<double> v(shifts);
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    DriftScan(table.data(), views, 0, rows, v.data(), threads);
    // The first of equal values wins, as in bralith.
    size_t best = 0;
    for (size_t k = 1; k < shifts; ++k)
        if (v[k] < v[best]) best = k;
    const double s = 1.0 - rows + static_cast<double>(best);
    return s * views / (views - 1);
}

double RefineDrift(const float* image, int32_t views, int32_t rows, double start, double reach)
{
    if (rows < 3 || views < 2) return start;
    const int32_t n = rows - 1;
    const std::vector<double> steps = rowSteps<double>(image, views, rows);
    // Drifts the band can show at all: a feature must stay within it from first view to last.
    const double most = n - 1;
    const double lo = std::max(-most, start - reach), hi = std::min(most, start + reach);
    if (!(lo < hi)) return start;
    const double Dz = leastMisfit([&](double d) { return profileMisfit(steps, views, n, d); }, start, lo, hi, kGridStep,
                                  kTolerance);
    // At an edge the misfit still falls beyond the reach: a bound, not a measurement.
    return atReachEdge(Dz, lo, hi, kTolerance) ? NAN : Dz;
}

DriftEstimate RegisteredDrift(const std::vector<float>& image, int32_t views, int32_t rows, double start, bool offsets)
{
    return registeredDrift(image, views, rows, start, offsets ? Added::kOffset : Added::kNothing, 1);
}

int MeasureThreads()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostMeasureThreads));
}

DriftEstimate MeasureDrift(const std::vector<float>& image, int32_t views, int32_t rows, const BeamNoise& noise)
{
    return MeasureDrift(image, views, rows, MeasureThreads(), noise);
}

DriftEstimate MeasureDrift(const std::vector<float>& image, int32_t views, int32_t rows, int threads, const BeamNoise& noise)
{
    if (noVerticalDetail(image, views, rows)) return {};
    // The whole-row start, from the differences of neighbouring rows where there are enough
    // rows: on the rows themselves a per-view offset draws bralith's scan to drifts of
    // tens of rows.
    const double start = rows >= 3 ? WholeRowDrift(rowSteps<float>(image.data(), views, rows), views, rows - 1)
                                   : WholeRowDrift(image, views, rows);
    // The two registrations are independent, and run side by side, each on half the threads.
    RegisteredLine offsetLine;
    const int half = std::max(1, threads / 2);
    std::thread offsetThread = threads > 1 ? StartThread([&] {
        offsetLine = registeredLine(image, views, rows, start, Added::kOffset, half);
    }) : std::thread();
    const DriftEstimate plain = registeredDrift(image, views, rows, start, Added::kNothing, threads > 1 ? threads - half : 1);
    if (threads > 1) JoinThread(offsetThread);
    else offsetLine = registeredLine(image, views, rows, start, Added::kOffset, 1);
    const DriftEstimate offset = offsetLine.e;
    // The open beams' noise is measured on the registration that allows for offsets, which
    // every estimate below starts from or stands beside; side by side with them, each on
    // half the threads (on one thread, first).
    double beamLean = 0;
    const bool beside = threads > 1 && !noise.sd.empty();
    std::thread beamThread = beside ? StartThread([&] { beamLean = beamLeanOf(offsetLine, noise, views, rows, half); })
                                    : std::thread();
    if (!beside) beamLean = beamLeanOf(offsetLine, noise, views, rows, 1);
    const int rest = beside ? threads - half : threads;
    DriftEstimate e = joined(plain, offset);
    // An offset shows where the two part. The profile fits, which allow for none in the
    // raw rows, are then left out; and what the views add may change over the rows as
    // well (a sample wider than the field), so the registration allowing for that checks
    // the offsets': where the two disagree, half their difference joins the error.
    const bool offsetSeen = std::isfinite(plain.error) && std::isfinite(offset.error) && !agree(plain, offset);
    if (offsetSeen) {
        const DriftEstimate trend = registeredDrift(image, views, rows, start, Added::kTrend, rest);
        if (std::isfinite(trend.error) && !agree(trend, offset)) e.error = std::hypot(e.error, (trend.Dz - offset.Dz) / 2);
    } else if (std::isfinite(e.error)) {
        e = polished(image, views, rows, e, rest);
    }
    if (beside) JoinThread(beamThread);
    return {RoundedDrift(e.Dz), std::hypot(e.error, beamLean)};
}

double RoundedDrift(double Dz)
{
    // Kept to a thousandth of a row, the search's own resolution: the drift then prints, and
    // goes into the corvane command lines that reproduce the trials, as the short number
    // it is, while still being exactly the value the sinograms were assembled with.
    return std::round(Dz * 1000) / 1000;
}
