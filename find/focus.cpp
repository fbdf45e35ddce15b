#include "focus.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Visits the pixels of `slice` within the window's radius, row by row.
template <class Visit>
void forEachInside(const FocusWindow& w, Visit visit)
{
    const double c = (w.n - 1) * 0.5;
    const double r2 = w.radius * w.radius;
    for (int y = 0; y < w.n; ++y) {
        const double dy = y - c;
        if (dy * dy > r2) continue;
        const double half = std::sqrt(r2 - dy * dy);
        const int x0 = std::max(0, static_cast<int>(std::ceil(c - half)));
        const int x1 = std::min(w.n - 1, static_cast<int>(std::floor(c + half)));
        for (int x = x0; x <= x1; ++x) visit(x, y);
    }
}

// The pixels a window scores: the slice itself, or its box average when the window smooths.
class Scored {
public:
    Scored(const float* slice, const FocusWindow& w) : pixels_(slice)
    {
        if (w.smooth > 1) {
            smoothed_ = BoxAverage(slice, w.n, w.smooth);
            pixels_ = smoothed_.data();
        }
    }
    const float* data() const { return pixels_; }

private:
    const float* pixels_;
    std::vector<float> smoothed_;
};

// Inverse of a symmetric 3 x 3 matrix by its adjugate; false when it is singular.
bool invert3(const double m[3][3], double inv[3][3])
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 0) || !std::isfinite(det)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // cofactor of m[j][i]
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            inv[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    return true;
}

}  // namespace

double FocusRadius(int n, double lowestCentre, double highestCentre)
{
    const double nearest = std::min(lowestCentre, (n - 1) - highestCentre);
    return std::max(0.0, nearest - 1.0);
}

std::vector<float> BoxAverage(const float* slice, int n, int box)
{
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(std::max(n, 0));
    if (box <= 1 || n <= 0) return std::vector<float>(slice, slice + count);
    const int back = (box - 1) / 2;
    // The sum over a box cut at the borders is a sum of row sums, and its pixel count a
    // product of the two spans: rows first, then columns of those row sums.
    std::vector<double> rowSums(count);
    for (int y = 0; y < n; ++y) {
        const float* row = slice + static_cast<size_t>(y) * n;
        for (int x = 0; x < n; ++x) {
            const int x0 = std::max(0, x - back), x1 = std::min(n - 1, x - back + box - 1);
            double sum = 0;
            for (int k = x0; k <= x1; ++k) sum += row[k];
            rowSums[static_cast<size_t>(y) * n + x] = sum;
        }
    }
    std::vector<float> out(count);
    for (int y = 0; y < n; ++y) {
        const int y0 = std::max(0, y - back), y1 = std::min(n - 1, y - back + box - 1);
        for (int x = 0; x < n; ++x) {
            const int x0 = std::max(0, x - back), x1 = std::min(n - 1, x - back + box - 1);
            double sum = 0;
            for (int k = y0; k <= y1; ++k) sum += rowSums[static_cast<size_t>(k) * n + x];
            out[static_cast<size_t>(y) * n + x] = static_cast<float>(sum / ((y1 - y0 + 1) * (x1 - x0 + 1)));
        }
    }
    return out;
}

std::vector<float> BoxAveragePlain(const float* slice, int n, int box)
{
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(std::max(n, 0));
    std::vector<float> out(slice, slice + count);
    if (box <= 1) return out;
    const int back = (box - 1) / 2;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            double sum = 0;
            int pixels = 0;
            for (int v = y - back; v < y - back + box; ++v)
                for (int u = x - back; u < x - back + box; ++u)
                    if (u >= 0 && v >= 0 && u < n && v < n) {
                        sum += slice[static_cast<size_t>(v) * n + u];
                        ++pixels;
                    }
            out[static_cast<size_t>(y) * n + x] = static_cast<float>(sum / pixels);
        }
    return out;
}

FocusWindow MakeFocusWindow(const float* slice, int n, double radius, int smooth)
{
    FocusWindow w;
    w.n = n;
    w.radius = radius;
    w.smooth = std::max(1, smooth);
    const Scored pixels(slice, w);
    double lo = INFINITY, hi = -INFINITY;
    forEachInside(w, [&](int x, int y) {
        const double v = pixels.data()[static_cast<size_t>(y) * n + x];
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    });
    if (!(lo <= hi)) lo = hi = 0;
    const double span = hi > lo ? hi - lo : 1.0;
    w.lo = lo - 0.25 * span;
    w.hi = hi + 0.25 * span;
    return w;
}

double FocusEntropy(const float* original, const FocusWindow& w)
{
    const Scored pixels(original, w);
    const float* slice = pixels.data();
    std::vector<int64_t> histogram(static_cast<size_t>(w.bins), 0);
    int64_t total = 0;
    const double scale = w.bins / (w.hi - w.lo);
    forEachInside(w, [&](int x, int y) {
        const double v = (slice[static_cast<size_t>(y) * w.n + x] - w.lo) * scale;
        // A value that is not a number counts in the lowest bin rather than being lost.
        const int bin = v >= 0 ? static_cast<int>(std::min(v, w.bins - 1.0)) : 0;
        ++histogram[static_cast<size_t>(bin)];
        ++total;
    });
    if (total == 0) return 0;
    double h = 0;
    for (const int64_t count : histogram) {
        if (count == 0) continue;
        const double p = static_cast<double>(count) / static_cast<double>(total);
        h -= p * std::log(p);
    }
    return h;
}

double FocusTotalVariation(const float* original, const FocusWindow& w)
{
    const Scored pixels(original, w);
    const float* slice = pixels.data();
    const double c = (w.n - 1) * 0.5;
    const double r2 = w.radius * w.radius;
    const auto inside = [&](int x, int y) { return (x - c) * (x - c) + (y - c) * (y - c) <= r2; };
    double tv = 0;
    forEachInside(w, [&](int x, int y) {
        if (x + 1 >= w.n || y + 1 >= w.n || !inside(x + 1, y) || !inside(x, y + 1)) return;
        const size_t i = static_cast<size_t>(y) * w.n + x;
        const double gx = static_cast<double>(slice[i + 1]) - slice[i];
        const double gy = static_cast<double>(slice[i + w.n]) - slice[i];
        tv += std::sqrt(gx * gx + gy * gy);
    });
    return tv;
}

PeakFit FitPeak(const std::vector<double>& centres, const std::vector<double>& scores, double reach)
{
    PeakFit fit;
    const int n = static_cast<int>(std::min(centres.size(), scores.size()));
    if (n == 0) return fit;
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (scores[static_cast<size_t>(i)] < scores[static_cast<size_t>(best)]) best = i;
    fit.centre = centres[static_cast<size_t>(best)];
    fit.x0 = fit.centre;
    int first = best, last = best;
    while (first > 0 && fit.x0 - centres[static_cast<size_t>(first - 1)] <= reach) --first;
    while (last + 1 < n && centres[static_cast<size_t>(last + 1)] - fit.x0 <= reach) ++last;
    // Too few close by: the nearest neighbours, on the side that has them at an end.
    while (last - first < 2 && (first > 0 || last + 1 < n)) {
        if (first > 0 && (last + 1 >= n || fit.x0 - centres[static_cast<size_t>(first - 1)] <=
                                                 centres[static_cast<size_t>(last + 1)] - fit.x0))
            --first;
        else
            ++last;
    }
    fit.first = first;
    fit.count = last - first + 1;
    if (fit.count < 3) return fit;

    // Normal equations in t = x - x0 for the basis t^2, t, 1.
    double m[3][3] = {}, v[3] = {};
    for (int i = first; i <= last; ++i) {
        const double t = centres[static_cast<size_t>(i)] - fit.x0;
        const double basis[3] = {t * t, t, 1.0};
        for (int r = 0; r < 3; ++r) {
            v[r] += basis[r] * scores[static_cast<size_t>(i)];
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
        }
    }
    double inv[3][3];
    if (!invert3(m, inv)) return fit;
    double beta[3] = {};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) beta[r] += inv[r][c] * v[c];
    fit.a = beta[0];
    fit.b = beta[1];
    fit.c = beta[2];
    if (!(fit.a > 0)) return fit;
    const double vertex = -fit.b / (2 * fit.a);
    const double lowT = centres[static_cast<size_t>(first)] - fit.x0;
    const double highT = centres[static_cast<size_t>(last)] - fit.x0;
    if (!(vertex >= lowT && vertex <= highT)) return fit;

    // Residual variance, then the vertex's variance through its derivatives
    // d(vertex)/da = b / (2 a^2), d(vertex)/db = -1 / (2 a).
    double rss = 0;
    for (int i = first; i <= last; ++i) {
        const double t = centres[static_cast<size_t>(i)] - fit.x0;
        const double e = scores[static_cast<size_t>(i)] - (fit.a * t * t + fit.b * t + fit.c);
        rss += e * e;
    }
    const int dof = fit.count - 3;
    const double s2 = dof > 0 ? rss / dof : 0.0;
    const double ja = fit.b / (2 * fit.a * fit.a);
    const double jb = -1 / (2 * fit.a);
    const double var = s2 * (ja * ja * inv[0][0] + 2 * ja * jb * inv[0][1] + jb * jb * inv[1][1]);
    fit.centre = fit.x0 + vertex;
    fit.uncertainty = std::sqrt(std::max(0.0, var));
    fit.ok = true;
    return fit;
}

double CentreUncertainty(const PeakFit& fit, const PeakFit& other)
{
    // The residuals of one curve miss what bends the whole curve (rings, cut-off views,
    // a drift rounded to whole rows); two measures bent differently show it as a gap.
    if (!other.ok) return fit.uncertainty;
    return std::max(fit.uncertainty, 0.5 * std::fabs(fit.centre - other.centre));
}

std::string PeakDoubt(const PeakFit& fit, const PeakFit& other)
{
    if (!other.ok || std::fabs(fit.centre - other.centre) > kMostDisagreement)
        return "the two focus measures disagree on the sharpest centre";
    return "";
}
