#include "drift_measure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <thread>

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
    // Differences of neighbouring rows: P(z + 1) - P(z) moves with the drift as P does,
    // while whatever a view adds to all its rows alike (the part of a sample wider than the
    // field that the view leaves out, a beam that the open beam does not quite match)
    // drops out.
    if (rows < 3 || views < 2) return start;
    const int32_t n = rows - 1;
    std::vector<double> steps(static_cast<size_t>(n) * views);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t v = 0; v < views; ++v) {
            const size_t i = static_cast<size_t>(r) * views + v;
            steps[i] = static_cast<double>(image[i + views]) - image[i];
        }
    const auto misfit = [&](double Dz) { return profileMisfit(steps, views, n, Dz); };

    // Drifts the band can show at all: a feature must stay within it from first view to last.
    const double most = n - 1;
    const double lo = std::max(-most, start - reach), hi = std::min(most, start + reach);
    if (!(lo < hi)) return start;
    double best = start, bestValue = misfit(start);
    const int count = static_cast<int>(std::floor((hi - lo) / kGridStep));
    for (int i = 0; i <= count; ++i) {
        const double Dz = lo + i * kGridStep;
        const double value = misfit(Dz);
        if (value < bestValue) best = Dz, bestValue = value;
    }
    // Golden section inside one grid step either side of the best point.
    const double phi = (std::sqrt(5.0) - 1) / 2;
    double a = std::max(lo, best - kGridStep), b = std::min(hi, best + kGridStep);
    double x1 = b - phi * (b - a), x2 = a + phi * (b - a);
    double f1 = misfit(x1), f2 = misfit(x2);
    while (b - a > kTolerance) {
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

double MeasureDrift(const std::vector<float>& image, int32_t views, int32_t rows)
{
    if (noVerticalDetail(image, views, rows)) return NAN;
    return RoundedDrift(RefineDrift(image.data(), views, rows, WholeRowDrift(image, views, rows)));
}

double RoundedDrift(double Dz)
{
    // Kept to a thousandth of a row, the search's own resolution: the drift then prints, and
    // goes into the corvane command lines that reproduce the trials, as the short number
    // it is, while still being exactly the value the sinograms were assembled with.
    return std::round(Dz * 1000) / 1000;
}
