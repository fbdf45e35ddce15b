#include "focus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Whether pixel (x, y) counts: inside the window's radius and outside its left-out annuli.
class Inside {
public:
    explicit Inside(const FocusWindow& w) : c_((w.n - 1) * 0.5), r2_(w.radius * w.radius)
    {
        for (const auto& [inner, outer] : w.left_out)
            if (outer >= 0 && outer >= inner) out_.push_back({inner > 0 ? inner * inner : -1.0, outer * outer});
    }
    double centre() const { return c_; }
    double radius2() const { return r2_; }
    bool leftOut(double d2) const
    {
        for (const auto& [in2, out2] : out_)
            if (d2 >= in2 && d2 <= out2) return true;
        return false;
    }
    bool operator()(int x, int y) const
    {
        const double d2 = (x - c_) * (x - c_) + (y - c_) * (y - c_);
        return d2 <= r2_ && !leftOut(d2);
    }

private:
    double c_, r2_;
    std::vector<std::pair<double, double>> out_;  // squared radii; inner -1 where an annulus is a disk
};

// Visits the pixels of the window that count, row by row.
template <class Visit>
void forEachInside(const FocusWindow& w, Visit visit)
{
    const Inside inside(w);
    const double c = inside.centre();
    const double r2 = inside.radius2();
    for (int y = 0; y < w.n; ++y) {
        const double dy = y - c;
        if (dy * dy > r2) continue;
        const double half = std::sqrt(r2 - dy * dy);
        // Limited before they become integers: a radius beyond the slice reaches no further.
        const int x0 = static_cast<int>(std::max(0.0, std::ceil(c - half)));
        const int x1 = static_cast<int>(std::min(w.n - 1.0, std::floor(c + half)));
        for (int x = x0; x <= x1; ++x)
            if (w.left_out.empty() || !inside.leftOut((x - c) * (x - c) + dy * dy)) visit(x, y);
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

void LeaveOutRings(FocusWindow& w, const std::vector<int32_t>& deadColumns, double lowestCentre,
                   double highestCentre)
{
    w.left_out.clear();
    for (const int32_t d : deadColumns) {
        const double a = std::fabs(d - lowestCentre), b = std::fabs(d - highestCentre);
        // A column between the two centres passes through radius 0 on the way.
        const double inner = (d - lowestCentre) * (d - highestCentre) < 0 ? 0.0 : std::min(a, b);
        w.left_out.emplace_back(inner - kRingMargin, std::max(a, b) + kRingMargin);
    }
    // Rings that cover most of the disk would leave too few pixels to judge sharpness by (or
    // none: every trial then scores alike): the trials are then scored rings and all.
    std::vector<std::pair<double, double>> spans;
    for (const auto& [inner, outer] : w.left_out)
        if (outer > 0 && inner < w.radius) spans.emplace_back(std::max(0.0, inner), std::min(w.radius, outer));
    std::sort(spans.begin(), spans.end());
    double covered = 0, reached = 0;  // area left out over pi, and the radius it reaches to
    for (const auto& [inner, outer] : spans) {
        const double from = std::max(inner, reached);
        if (outer > from) covered += outer * outer - from * from;
        reached = std::max(reached, outer);
    }
    if (covered > kMostLeftOut * w.radius * w.radius) w.left_out.clear();
}

std::vector<float> BoxAverage(const float* slice, int n, int box)
{
    const size_t count = static_cast<size_t>(std::max(n, 0)) * static_cast<size_t>(std::max(n, 0));
    if (box <= 1 || n <= 0) return std::vector<float>(slice, slice + count);
    const int back = (box - 1) / 2;
    // Box x spans x - back .. x - back + box - 1, cut to the slice.
    const auto first = [&](int x) { return std::max(0, x - back); };
    const auto last = [&](int x) { return std::min(n - 1, x - back + box - 1); };
    // The sum over a box is a sum of row sums, and its pixel count a product of the two
    // spans. Row sums run along each row (a value added as it enters the box, taken off as
    // it leaves); the last `box` rows of them are kept in a ring, and the column sums of
    // those run down the slice alike. Values that are not finite are counted apart, so
    // that they spoil only the boxes that hold them.
    const size_t width = static_cast<size_t>(n);
    std::vector<double> rowSum(static_cast<size_t>(box) * width), columnSum(width, 0.0);
    std::vector<int> rowBad(static_cast<size_t>(box) * width), columnBad(width, 0);
    const auto sumRow = [&](int y) {
        const float* row = slice + static_cast<size_t>(y) * width;
        double* sum = &rowSum[static_cast<size_t>(y % box) * width];
        int* bad = &rowBad[static_cast<size_t>(y % box) * width];
        double running = 0;
        bool finite = true;
        for (int x = 0; x < n; ++x) finite = finite && std::isfinite(row[x]);
        if (finite) {
            // The common row, every value finite: no count of bad ones to keep.
            for (int x = 0; x < std::min(n, box - back - 1); ++x) running += row[x];
            for (int x = 0; x < n; ++x) {
                if (x - back + box - 1 < n) running += row[x - back + box - 1];
                if (x - back - 1 >= 0) running -= row[x - back - 1];
                sum[x] = running;
                bad[x] = 0;
            }
            return;
        }
        int runningBad = 0;
        int in = 0, out = 0;  // next column to enter, next to leave
        for (int x = 0; x < n; ++x) {
            for (; in <= last(x); ++in) {
                if (std::isfinite(row[in])) running += row[in];
                else ++runningBad;
            }
            for (; out < first(x); ++out) {
                if (std::isfinite(row[out])) running -= row[out];
                else --runningBad;
            }
            sum[x] = running;
            bad[x] = runningBad;
        }
    };
    std::vector<float> averaged(count);
    int in = 0, out = 0;  // next row to enter, next to leave
    for (int y = 0; y < n; ++y) {
        for (; out < first(y); ++out)
            for (size_t x = 0; x < width; ++x) {
                columnSum[x] -= rowSum[static_cast<size_t>(out % box) * width + x];
                columnBad[x] -= rowBad[static_cast<size_t>(out % box) * width + x];
            }
        for (; in <= last(y); ++in) {
            sumRow(in);
            for (size_t x = 0; x < width; ++x) {
                columnSum[x] += rowSum[static_cast<size_t>(in % box) * width + x];
                columnBad[x] += rowBad[static_cast<size_t>(in % box) * width + x];
            }
        }
        const double rows = last(y) - first(y) + 1;
        float* target = &averaged[static_cast<size_t>(y) * width];
        for (int x = 0; x < n; ++x)
            target[x] = columnBad[static_cast<size_t>(x)] > 0
                            ? std::numeric_limits<float>::quiet_NaN()
                            : static_cast<float>(columnSum[static_cast<size_t>(x)] / (rows * (last(x) - first(x) + 1)));
    }
    return averaged;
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
            bool bad = false;
            for (int v = y - back; v < y - back + box; ++v)
                for (int u = x - back; u < x - back + box; ++u)
                    if (u >= 0 && v >= 0 && u < n && v < n) {
                        const float value = slice[static_cast<size_t>(v) * n + u];
                        bad = bad || !std::isfinite(value);
                        sum += value;
                        ++pixels;
                    }
            out[static_cast<size_t>(y) * n + x] =
                bad ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(sum / pixels);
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
    const Inside inside(w);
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

bool MeasuresAgree(const PeakFit& fit, const PeakFit& other)
{
    return other.ok && std::fabs(fit.centre - other.centre) <= kMostDisagreement;
}
