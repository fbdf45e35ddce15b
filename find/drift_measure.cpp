#include "drift_measure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <thread>
#include <utility>

#include "drift_scan.h"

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
// Two estimates agree when they lie within this many of their joint standard errors.
constexpr double kAgreeingSigmas = 3;
// The profile fits that finish an agreeing estimate look this far either side of it
// (twice the registration's bias on features under a row, measured on DriftTestImage),
// and are taken only where the raw rows' fit and the differences' land within
// kPolishAgreement of each other: where they part, the spline's freedom or a per-view
// offset pulls one of them, and the registration stands.
constexpr double kPolishReach = 0.25;
constexpr double kPolishAgreement = 0.02;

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

// What one straight drift Dz leaves unexplained in `image` (rows x views doubles): every
// view is taken to show one vertical profile P, image[r][v] = P(r + Dz * v / views), and
// P is fitted by penalised least squares as a cubic spline on knots kDriftKnot rows apart
// that stay put whatever Dz is tried, so that the value (residual sum of squares plus the
// penalty, per sample) is a smooth function of Dz.
double profileMisfit(const std::vector<double>& image, int32_t views, int32_t rows, double Dz)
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
    const double lambda = kSmoothing * views * h;
    static constexpr double kSecond[3] = {1, -2, 1};
    for (size_t k = 0; k + 2 < n; ++k)
        for (size_t a = 0; a < 3; ++a)
            for (size_t b = a; b < 3; ++b) normal.band[k + a][b - a] += lambda * kSecond[a] * kSecond[b];
    std::vector<double> c = rhs;
    if (!normal.solve(c)) return HUGE_VAL;
    // At the least-squares coefficients c the residual plus the penalty is y.y - c.rhs.
    double explained = 0;
    for (size_t k = 0; k < n; ++k) explained += c[k] * rhs[k];
    return (yy - explained) / (static_cast<double>(rows) * views);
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

// The views of each block, averaged row by row: blocks[b][r].
std::vector<std::vector<double>> blockMeans(const std::vector<float>& image, int32_t views, int32_t rows,
                                            int32_t blocks)
{
    std::vector<std::vector<double>> means(static_cast<size_t>(blocks), std::vector<double>(static_cast<size_t>(rows)));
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

// The shift s, within kShiftReach of `predicted`, at which block(r) = reference(r + s)
// (+ a constant, with `offsets`) fits best over the rows that every such s keeps inside
// the reference; NaN where fewer than three rows are left.
double blockShift(const std::vector<double>& block, const RowProfile& reference, double predicted, bool offsets)
{
    const double lo = predicted - kShiftReach, hi = predicted + kShiftReach;
    const auto last = static_cast<int32_t>(block.size()) - 1;
    const int32_t r0 = std::max(0, static_cast<int32_t>(std::ceil(-lo)));
    const int32_t r1 = std::min(last, static_cast<int32_t>(std::floor(last - hi)));
    if (r1 - r0 < 2) return NAN;
    const auto misfit = [&](double s) {
        double offset = 0;
        if (offsets) {
            for (int32_t r = r0; r <= r1; ++r) offset += block[static_cast<size_t>(r)] - reference.at(r + s);
            offset /= r1 - r0 + 1;
        }
        double sum = 0;
        for (int32_t r = r0; r <= r1; ++r) {
            const double e = block[static_cast<size_t>(r)] - offset - reference.at(r + s);
            sum += e * e;
        }
        return sum;
    };
    return leastMisfit(misfit, predicted, lo, hi, kShiftGrid, kShiftTolerance);
}

// The least-squares line through (x, y): its slope with the slope's standard error from the
// scatter about the line; an infinite error for fewer than three points.
DriftEstimate slopeOf(const std::vector<double>& x, const std::vector<double>& y)
{
    const size_t n = x.size();
    if (n < 3) return {};
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= static_cast<double>(n), my /= static_cast<double>(n);
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) sxx += (x[i] - mx) * (x[i] - mx), sxy += (x[i] - mx) * (y[i] - my);
    const double slope = sxy / sxx;
    double rss = 0;
    for (size_t i = 0; i < n; ++i) rss += std::pow(y[i] - my - slope * (x[i] - mx), 2);
    return {slope, std::sqrt(rss / static_cast<double>(n - 2) / sxx)};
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
// Where one has no error the other stands.
DriftEstimate joined(const DriftEstimate& plain, const DriftEstimate& offset)
{
    if (!std::isfinite(plain.error) || !std::isfinite(offset.error)) return plain.error < offset.error ? plain : offset;
    if (!agree(plain, offset)) return offset;
    if (plain.error == 0 || offset.error == 0) return plain.error == 0 ? plain : offset;  // exact, as without noise
    const double wp = 1 / (plain.error * plain.error), wo = 1 / (offset.error * offset.error);
    return {(wp * plain.Dz + wo * offset.Dz) / (wp + wo), 1 / std::sqrt(wp + wo)};
}

// The profile fits of the raw rows and of their differences, each let to move `e` by up
// to kPolishReach: they resolve features under a row that the registration on whole rows
// blurs. Taken only where the two land together (see kPolishAgreement).
DriftEstimate polished(const std::vector<float>& image, int32_t views, int32_t rows, const DriftEstimate& e)
{
    const double most = rows - 2;
    const double lo = std::max(-most, e.Dz - kPolishReach), hi = std::min(most, e.Dz + kPolishReach);
    if (rows < 3 || !(lo < hi)) return e;
    const std::vector<double> raw(image.begin(), image.end());
    const double fromRaw = leastMisfit([&](double Dz) { return profileMisfit(raw, views, rows, Dz); }, e.Dz, lo, hi,
                                       kGridStep, kTolerance);
    const double fromSteps = RefineDrift(image.data(), views, rows, e.Dz, kPolishReach);
    const double apart = std::fabs(fromRaw - fromSteps);
    if (apart > kPolishAgreement) return e;
    return {(fromRaw + fromSteps) / 2, std::hypot(e.error, apart / 2)};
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
    return leastMisfit([&](double Dz) { return profileMisfit(steps, views, n, Dz); }, start, lo, hi, kGridStep,
                       kTolerance);
}

DriftEstimate RegisteredDrift(const std::vector<float>& image, int32_t views, int32_t rows, double start, bool offsets)
{
    const int32_t blocks = std::min(kBlocks, views / kLeastBlockViews);
    if (rows < 3 || blocks < 4) return {start, INFINITY};
    const std::vector<std::vector<double>> means = blockMeans(image, views, rows, blocks);
    // Against the middle block, the shifts at either end are half the drift's, and the
    // reference's own row values are nearest the views they are compared with.
    const int32_t middle = blocks / 2;
    const RowProfile reference(means[static_cast<size_t>(middle)]);
    const auto centre = [&](int32_t b) {
        return (static_cast<double>(int64_t{views} * b / blocks) + static_cast<double>(int64_t{views} * (b + 1) / blocks) - 1) / 2;
    };
    // Block b shows the reference's height r + s at its row r, with s = Dz (centre(b) - centre(middle)) / views.
    std::vector<double> at, shifts;
    for (int32_t b = 0; b < blocks; ++b) {
        if (b == middle) continue;
        const double x = (centre(b) - centre(middle)) / views;
        const double s = blockShift(means[static_cast<size_t>(b)], reference, start * x, offsets);
        if (std::isfinite(s)) at.push_back(x), shifts.push_back(s);
    }
    const DriftEstimate line = slopeOf(at, shifts);
    return std::isfinite(line.error) ? line : DriftEstimate{start, INFINITY};
}

DriftEstimate MeasureDrift(const std::vector<float>& image, int32_t views, int32_t rows)
{
    if (noVerticalDetail(image, views, rows)) return {};
    // The whole-row start, from the differences of neighbouring rows where there are enough
    // rows: on the rows themselves a per-view offset draws bralith's scan to drifts of
    // tens of rows.
    const double start = rows >= 3 ? WholeRowDrift(rowSteps<float>(image.data(), views, rows), views, rows - 1)
                                   : WholeRowDrift(image, views, rows);
    const DriftEstimate plain = RegisteredDrift(image, views, rows, start, false);
    const DriftEstimate offset = RegisteredDrift(image, views, rows, start, true);
    DriftEstimate e = joined(plain, offset);
    // An offset shows where the two part: the profile fits, which allow for none in the
    // raw rows, are then left out.
    const bool offsetSeen = std::isfinite(plain.error) && std::isfinite(offset.error) && !agree(plain, offset);
    if (!offsetSeen && std::isfinite(e.error)) e = polished(image, views, rows, e);
    // Last, the differences' profile fit, which the offsets leave alone, may move a
    // determined drift within kAgreeingSigmas of its error: the blocks' registration on a
    // noisy middle block leans towards small shifts (0.15 row short of 4.2 at 100 counts of
    // open beam), which the fit over every view at once does not share. An undetermined
    // drift's wide error would let the fit's false drifts back in.
    if (rows >= 3 && DriftDetermined(e) && e.error > 0)
        e.Dz = RefineDrift(image.data(), views, rows, e.Dz, kAgreeingSigmas * e.error);
    return {RoundedDrift(e.Dz), e.error};
}

double RoundedDrift(double Dz)
{
    // Kept to a thousandth of a row, the search's own resolution: the drift then prints, and
    // goes into the corvane command lines that reproduce the trials, as the short number
    // it is, while still being exactly the value the sinograms were assembled with.
    return std::round(Dz * 1000) / 1000;
}
