#include "first_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge.h"

namespace {

// Pairs are taken while the angle between the two views stays below this: more pairs
// average more noise out, but the bias of a pair's shift bends away from a straight line
// as the angle grows (see robustIntercept). Ten degrees did best on generated scans of
// 180 to 1800 views. At least kFewestPairs, where the views allow.
constexpr double kMostPairAngle = 10 * std::numbers::pi / 180;
constexpr int32_t kFewestPairs = 3;
// Every row is smoothed by a Gaussian of this deviation (columns) before registration: it
// takes the edge off photon noise, and a profile without sharp steps gives a mismatch
// curve that a parabola follows, so that the sub-column part is not drawn to whole columns.
constexpr double kSmoothing = 1.0;
// A column is faulty (dead, wild) when the miss that most rows exceed (see faultyColumns)
// is this many times that of the ordinary column, and above this part of the highest
// attenuation.
constexpr double kFaultyMiss = 4;
constexpr double kFaultyPart = 1e-2;
// Columns whose mirrors disagree by more than this many robust deviations weigh nothing;
// the weights are found again this many times, each at the shift found with the last.
constexpr double kAgreement = 3;
constexpr int kReweighting = 2;
// Where the slice changes between the first and last views over most of the sample, the
// deviation of the disagreement is that of the change, and the change would count. So
// the limit is at most kAgreement times the noise of two neighbouring views, or this part
// of the highest attenuation when that is more: noise and the smoothed rows' small
// misregistration stay below it, a changed slice does not.
constexpr double kLeastChange = 0.05;
constexpr int32_t kNoiseViews = 4;
// A view whose samples differ by no more than this part of its largest value (or of 1,
// where that is less) is flat: exactly equal samples, as a flat view gives, differ only in
// the last bits after smoothing.
constexpr double kLeastDetail = 1e-6;
// A pair is searched this many shifts either side of where the pairs before it point,
// and the search walks on downhill at most this much further.
constexpr int64_t kWindow = 4;
constexpr int64_t kFarthestWalk = 16;
// The first search over every shift runs on views binned to about this many columns.
constexpr int32_t kCoarseColumns = 512;
// Centres are searched from this many columns inside either edge of the detector: the
// mirror of a view about an axis that near the edge overlaps it on twice as many columns
// and one, too few below it to tell a match from chance.
constexpr int64_t kEdgeColumns = 4;
// A shift with less than half a view of overlap is taken over the best with more only where
// its mismatch relative to the detail in its overlap (see detailMismatch) is below
// kEdgeMatch, half way from a match to views that do not mirror each other at all, and
// below kEdgeAdvantage times the other's: a small overlap matches by chance more often
// than a large one. On generated scans a true match stayed below 0.15, the best of the
// small overlaps elsewhere above 0.19.
constexpr double kEdgeMatch = 0.5;
constexpr double kEdgeAdvantage = 0.5;

// Mean squared difference of a[u] and b[s - u] over the columns where both exist.
double mirrorMismatch(const float* a, const float* b, int32_t width, int64_t s)
{
    const int64_t u0 = std::max<int64_t>(0, s - (width - 1));
    const int64_t u1 = std::min<int64_t>(width - 1, s);
    double sum = 0;
    for (int64_t u = u0; u <= u1; ++u) {
        const double d = static_cast<double>(a[u]) - b[s - u];
        sum += d * d;
    }
    return sum / static_cast<double>(u1 - u0 + 1);
}

// The same with weights w[u] on the columns of a, and b given reversed (r[k] =
// b[width - 1 - k]), so that b[s - u] = r[u + width - 1 - s] is a plain shifted read.
double weightedMismatch(const double* a, const double* r, const double* w, int32_t width, int64_t s)
{
    const int64_t u0 = std::max<int64_t>(0, s - (width - 1));
    const int64_t u1 = std::min<int64_t>(width - 1, s);
    const int64_t k = width - 1 - s;
    double sum = 0, weight = 0;
    for (int64_t u = u0; u <= u1; ++u) {
        const double d = a[u] - r[u + k];
        sum += w[u] * d * d;
        weight += w[u];
    }
    return weight > 0 ? sum / weight : INFINITY;
}

// The squared difference of a[u] and b[s - u] (b reversed in r, as for weightedMismatch)
// summed over the overlap, relative to the detail the overlap holds: the squared deviations
// of either view there from its mean. The mean mismatch favours a small overlap of blank
// columns (air against air matches as well as the sample against its mirror) though it
// holds nothing to register; this does not: about 1 where the views do not mirror each
// other, near 0 where they do. Infinite where the overlap holds no detail at all.
double detailMismatch(const double* a, const double* r, int32_t width, int64_t s)
{
    const int64_t u0 = std::max<int64_t>(0, s - (width - 1));
    const int64_t u1 = std::min<int64_t>(width - 1, s);
    const int64_t k = width - 1 - s;
    const auto n = static_cast<double>(u1 - u0 + 1);
    double meanA = 0, meanB = 0;
    for (int64_t u = u0; u <= u1; ++u) {
        meanA += a[u];
        meanB += r[u + k];
    }
    meanA /= n;
    meanB /= n;
    double difference = 0, detail = 0;
    for (int64_t u = u0; u <= u1; ++u) {
        const double d = a[u] - r[u + k];
        difference += d * d;
        detail += (a[u] - meanA) * (a[u] - meanA) + (r[u + k] - meanB) * (r[u + k] - meanB);
    }
    return detail > 0 ? difference / detail : INFINITY;
}

// Offset of the vertex of the parabola through (-1, em), (0, e0), (1, ep) from 0; 0 when
// it opens downwards.
double parabolaVertex(double em, double e0, double ep)
{
    const double curvature = em - 2 * e0 + ep;
    return curvature > 0 ? 0.5 * (em - ep) / curvature : 0.0;
}

// The q-quantile of v (which it reorders); 0 for an empty v.
double quantile(std::vector<double>& v, double q)
{
    if (v.empty()) return 0;
    const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[static_cast<size_t>(k)];
}

// The views on both sides of the seam as doubles: row j is view j, row pairs + j is view
// M - 1 - j.
struct SeamBand {
    int32_t width = 0, pairs = 0;
    std::vector<double> samples;
    double* row(int32_t r) { return samples.data() + static_cast<size_t>(r) * width; }
    const double* row(int32_t r) const { return samples.data() + static_cast<size_t>(r) * width; }
};

// Columns that do not follow their neighbours in most rows of the band: a dead column is
// the same column in every view, and mirror registration would be rewarded for mapping it
// onto itself or onto another dead one. A sample is judged against the cubic through the
// two samples either side, which smooth attenuation follows closely, and a column by the
// miss that a fifth of the rows stay below, so that sharp detail passing by does not count.
// The columns next to a faulty one miss by two thirds as much and are bridged with it.
std::vector<char> faultyColumns(const SeamBand& band)
{
    const int32_t W = band.width, rows = 2 * band.pairs;
    std::vector<char> faulty(static_cast<size_t>(W), 0);
    if (W < 5) return faulty;
    std::vector<double> lowMiss(static_cast<size_t>(W), 0), misses(static_cast<size_t>(rows));
    for (int32_t u = 2; u + 2 < W; ++u) {
        for (int32_t r = 0; r < rows; ++r) {
            const double* p = band.row(r);
            misses[static_cast<size_t>(r)] = std::fabs(p[u] - (4 * (p[u - 1] + p[u + 1]) - p[u - 2] - p[u + 2]) / 6);
        }
        lowMiss[static_cast<size_t>(u)] = quantile(misses, 0.2);
    }
    std::vector<double> inner(lowMiss.begin() + 2, lowMiss.end() - 2);
    const double ordinary = quantile(inner, 0.5);
    double top = 0;
    for (const double v : band.samples) top = std::max(top, std::fabs(v));
    const double floor = std::max(kFaultyMiss * ordinary, kFaultyPart * top);
    for (int32_t u = 2; u + 2 < W; ++u) faulty[static_cast<size_t>(u)] = lowMiss[static_cast<size_t>(u)] > floor;
    return faulty;
}

// Gaussian smoothing of a row; near the ends the weights that fall outside are left out.
void smooth(double* row, int32_t width, std::vector<double>& scratch)
{
    const auto reach = static_cast<int32_t>(std::ceil(3 * kSmoothing));
    double g[16];
    static_assert(3 * kSmoothing < 15);
    for (int32_t k = 0; k <= reach; ++k) g[k] = std::exp(-0.5 * k * k / (kSmoothing * kSmoothing));
    scratch.assign(row, row + width);
    for (int32_t u = 0; u < width; ++u) {
        double sum = 0, weight = 0;
        for (int32_t k = std::max(-reach, -u); k <= std::min(reach, width - 1 - u); ++k) {
            sum += g[std::abs(k)] * scratch[static_cast<size_t>(u + k)];
            weight += g[std::abs(k)];
        }
        row[u] = sum / weight;
    }
}

// Clears the flags of columns whose mirror about the shift `mirror` (within two columns)
// is flagged too. A sample only a few columns wide, as one about an axis near the detector
// edge must be, has sharp edges standing in the same columns over the views about the seam
// and is taken for faulty columns; but its detail mirrors itself about the axis, where a
// faulty column's mirror is an ordinary one.
void keepMirroredDetail(std::vector<char>& faulty, int64_t mirror)
{
    const std::vector<char> flagged = faulty;
    const auto W = static_cast<int64_t>(flagged.size());
    for (int64_t u = 0; u < W; ++u) {
        if (!flagged[static_cast<size_t>(u)]) continue;
        for (int64_t v = std::max<int64_t>(0, mirror - u - 2); v <= std::min(W - 1, mirror - u + 2); ++v)
            if (flagged[static_cast<size_t>(v)]) faulty[static_cast<size_t>(u)] = 0;
    }
}

// The band of the seam, cleaned: samples that are not numbers and faulty columns bridged,
// every row smoothed, and the rows of the late views reversed for weightedMismatch. With a
// `mirror` shift (not kEveryFault), columns flagged alike either side of its axis are kept;
// with kNoFault, every column is.
constexpr int64_t kEveryFault = -1, kNoFault = -2;
SeamBand seamBand(const float* const* sinogram, int32_t views, int32_t width, int32_t pairs, int64_t mirror = kEveryFault)
{
    SeamBand band;
    band.width = width;
    band.pairs = pairs;
    band.samples.resize(static_cast<size_t>(width) * 2 * pairs);
    std::vector<char> notNumber(band.samples.size(), 0);
    for (int32_t r = 0; r < 2 * pairs; ++r) {
        const float* view = sinogram[r < pairs ? r : views - 1 - (r - pairs)];
        double* row = band.row(r);
        for (int32_t u = 0; u < width; ++u) {
            row[u] = view[u];
            if (!std::isfinite(row[u])) {
                notNumber[static_cast<size_t>(r) * width + u] = 1;
                row[u] = 0;
            }
        }
    }
    std::vector<char> faulty = mirror == kNoFault ? std::vector<char>(static_cast<size_t>(width), 0) : faultyColumns(band);
    if (mirror >= 0) keepMirroredDetail(faulty, mirror);
    std::vector<char> bad(static_cast<size_t>(width));
    std::vector<double> scratch;
    for (int32_t r = 0; r < 2 * pairs; ++r) {
        double* row = band.row(r);
        for (int32_t u = 0; u < width; ++u)
            bad[static_cast<size_t>(u)] = faulty[static_cast<size_t>(u)] || notNumber[static_cast<size_t>(r) * width + u];
        BridgeRuns(row, bad, width);
        smooth(row, width, scratch);
        if (r >= pairs) std::reverse(row, row + width);
    }
    return band;
}

// Whether every view of the band is flat, to kLeastDetail.
bool flatBand(const SeamBand& band)
{
    for (int32_t r = 0; r < 2 * band.pairs; ++r) {
        const auto [lo, hi] = std::minmax_element(band.row(r), band.row(r) + band.width);
        if (*hi - *lo > kLeastDetail * std::max({1.0, std::fabs(*lo), std::fabs(*hi)})) return false;
    }
    return true;
}

// The means of the first `count` early rows of the band and of their reversed late rows,
// binned by `bin` columns.
std::pair<std::vector<double>, std::vector<double>> binnedMeans(const SeamBand& band, int32_t count, int32_t bin)
{
    const int32_t W = band.width, binned = W / bin;
    std::vector<double> a(static_cast<size_t>(binned), 0), r(static_cast<size_t>(binned), 0);
    // The reversed rows are binned from their own start: reversed column W - 1 - x holds
    // column x, so their bins sit (W mod bin) columns off those of the early rows.
    const int32_t offset = W % bin;
    for (int32_t j = 0; j < count; ++j)
        for (int32_t k = 0; k < binned; ++k)
            for (int32_t i = 0; i < bin; ++i) {
                a[static_cast<size_t>(k)] += band.row(j)[k * bin + i];
                r[static_cast<size_t>(k)] += band.row(band.pairs + j)[offset + k * bin + i];
            }
    return {std::move(a), std::move(r)};
}

// Of the shifts in [nearest, farthest] whose binned shifts lie outside [lowest, highest],
// the one whose overlap mirrors best the detail it holds, and its detailMismatch: a and r
// are rows binned by `bin` (r reversed), as coarseShift makes them.
std::pair<int64_t, double> edgeShift(const std::vector<double>& a, const std::vector<double>& r, int32_t bin,
                                     int64_t lowest, int64_t highest, int64_t nearest, int64_t farthest)
{
    const auto binned = static_cast<int32_t>(a.size());
    int64_t shift = nearest;
    double least = INFINITY;
    const int64_t farBinned = std::min<int64_t>(2 * static_cast<int64_t>(binned - 1), (farthest - (bin - 1)) / bin);
    for (int64_t sb = nearest / bin; sb <= farBinned; ++sb) {
        if (sb >= lowest && sb <= highest) continue;
        const double e = detailMismatch(a.data(), r.data(), binned, sb);
        if (e < least) {
            least = e;
            shift = std::clamp<int64_t>(bin * sb + bin - 1, nearest, farthest);
        }
    }
    return {shift, least};
}

// The integer shift in [nearest, farthest] with the least mismatch of the mean of the
// first `count` pairs, searched over views binned by `bin` columns: the least mean mismatch
// among the shifts in [first, last], which overlap by half a view or more, unless one
// outside them mirrors the detail of its overlap well and clearly better (see kEdgeMatch),
// as one about an axis near the detector edge does.
int64_t coarseShift(const SeamBand& band, const SeamBand& plain, int32_t count, int64_t first, int64_t last,
                    int64_t nearest, int64_t farthest)
{
    const int32_t W = band.width;
    const int32_t bin = std::max<int32_t>(1, W / kCoarseColumns), binned = W / bin;
    std::vector<double> ones(static_cast<size_t>(binned), 1);
    const auto [a, r] = binnedMeans(band, count, bin);
    // Binned column k of a is centred on column k bin + (bin - 1) / 2 of a; binned column
    // k + binned - 1 - sb of r, which weightedMismatch sets against it at binned shift sb,
    // on column (sb - k) bin + (bin - 1) / 2 of b. Their sum: a binned shift sb stands for
    // the shift bin sb + bin - 1.
    int64_t best = first, bestBinned = -1;
    double least = INFINITY;
    const int64_t lowest = first / bin, highest = (last - (bin - 1)) / bin;
    for (int64_t sb = std::max<int64_t>(0, lowest); sb <= highest; ++sb) {
        const double e = weightedMismatch(a.data(), r.data(), ones.data(), binned, sb);
        if (e < least) {
            least = e;
            best = std::clamp<int64_t>(bin * sb + bin - 1, first, last);
            bestBinned = sb;
        }
    }
    if (bestBinned < 0) return best;
    const double inner = detailMismatch(a.data(), r.data(), binned, bestBinned);
    const auto [pa, pr] = binnedMeans(plain, count, bin);
    const auto [outer, outerMismatch] = edgeShift(pa, pr, bin, std::max<int64_t>(0, lowest), highest, nearest, farthest);
    return outerMismatch < kEdgeMatch && outerMismatch < kEdgeAdvantage * inner ? outer : best;
}

// x rounded to a whole column within [lo, hi], clamped before it is rounded so that a shift
// far off never reaches the integer; not a number (a mismatch with nothing to compare)
// gives the middle.
int64_t wholeColumnWithin(double x, int64_t lo, int64_t hi)
{
    if (std::isnan(x)) return lo + (hi - lo) / 2;
    return std::llround(std::clamp(x, static_cast<double>(lo), static_cast<double>(hi)));
}

// The sub-column mirror shift of pair j, searched around `predicted` within [first, last],
// with the columns where the two views disagree (by up to `change` at most) weighted down.
double pairShift(const SeamBand& band, int32_t j, double predicted, int64_t first, int64_t last, double change)
{
    const int32_t W = band.width;
    const double* a = band.row(j);
    const double* r = band.row(band.pairs + j);
    std::vector<double> w(static_cast<size_t>(W), 1.0);
    // Least mismatch near the prediction, walking downhill past the ends of the window.
    const int64_t centre = wholeColumnWithin(predicted, first, last);
    int64_t lo = std::max(first, centre - kWindow), hi = std::min(last, centre + kWindow);
    std::vector<double> e;
    for (int64_t s = lo; s <= hi; ++s) e.push_back(weightedMismatch(a, r, w.data(), W, s));
    auto least = [&] { return static_cast<size_t>(std::min_element(e.begin(), e.end()) - e.begin()); };
    size_t m = least();
    while (m == 0 && lo > first && centre - lo < kWindow + kFarthestWalk) {
        e.insert(e.begin(), weightedMismatch(a, r, w.data(), W, --lo));
        m = least();
    }
    while (m + 1 == e.size() && hi < last && hi - centre < kWindow + kFarthestWalk) {
        e.push_back(weightedMismatch(a, r, w.data(), W, ++hi));
        m = least();
    }
    double s = static_cast<double>(lo) + static_cast<double>(m);
    if (m > 0 && m + 1 < e.size()) s += parabolaVertex(e[m - 1], e[m], e[m + 1]);

    // Where the slice changes between the first and last views (a drift of whole rows
    // across a thin feature), or noise spikes, the two views disagree over a part of the
    // overlap: Tukey's biweight of the difference at the shift found, by linear
    // interpolation between columns, lets that part count less.
    std::vector<double> difference(static_cast<size_t>(W)), spread;
    for (int reweighting = 0; reweighting < kReweighting; ++reweighting) {
        spread.clear();
        for (int32_t u = 0; u < W; ++u) {
            const double x = u + (W - 1) - s;
            const auto x0 = static_cast<int64_t>(std::floor(x));
            double& d = difference[static_cast<size_t>(u)];
            d = NAN;
            if (x0 < 0 || x0 + 1 >= W) continue;
            const double f = x - static_cast<double>(x0);
            d = a[u] - (r[x0] * (1 - f) + r[x0 + 1] * f);
            spread.push_back(std::fabs(d));
        }
        // 1.4826 times the median absolute difference: the deviation of normal noise.
        const double cut = std::min(kAgreement * 1.4826 * quantile(spread, 0.5), change);
        if (!(cut > 0)) break;
        for (int32_t u = 0; u < W; ++u) {
            const double t = difference[static_cast<size_t>(u)] / cut;
            w[static_cast<size_t>(u)] = std::isnan(t) ? 1 : std::fabs(t) < 1 ? (1 - t * t) * (1 - t * t) : 0;
        }
        const int64_t c = wholeColumnWithin(s, first + 2, last - 2);
        double ew[5];
        int best = 0;
        for (int k = 0; k < 5; ++k) {
            ew[k] = weightedMismatch(a, r, w.data(), W, c - 2 + k);
            if (ew[k] < ew[best]) best = k;
        }
        if (!std::isfinite(ew[best])) break;
        s = static_cast<double>(c - 2 + best);
        // A neighbour with nothing left to weigh (a small overlap near the detector edge
        // whose columns all disagree) bends no parabola.
        if (best > 0 && best < 4 && std::isfinite(ew[best - 1]) && std::isfinite(ew[best + 1]))
            s += parabolaVertex(ew[best - 1], ew[best], ew[best + 1]);
    }
    return s;
}

// A line's value at x = 0, with its standard error (NaN where too few points are left to
// measure one).
struct Intercept {
    double value = NAN;
    double error = NAN;
};

// The standard error of the intercept of the weighted least-squares line through (x, y)
// with weights w, from the points' own scatter about it: each point's variance taken as
// one common variance over its weight, that variance from the weighted residuals over the
// points that weigh anything, less the line's two parameters.
double interceptError(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w)
{
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, used = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sw += w[i], sx += w[i] * x[i], sy += w[i] * y[i], sxx += w[i] * x[i] * x[i], sxy += w[i] * x[i] * y[i];
        used += w[i] > 0;
    }
    const double det = sw * sxx - sx * sx;
    if (used < 3 || !(det > 1e-12 * sw * sxx)) return NAN;
    const double k = (sw * sxy - sx * sy) / det, c = (sy - k * sx) / sw;
    double rss = 0;
    for (size_t i = 0; i < x.size(); ++i) rss += w[i] * std::pow(y[i] - c - k * x[i], 2);
    return std::sqrt(rss / (used - 2) * sxx / det);
}

// The value at x = 0 (x > 0) of the straight line y = c + k x through the points, fitted
// with Tukey's biweight so that a pair gone astray (a shift caught by a feature that
// changed) does not pull it. The bias bends away from the line as the angle grows, so a
// point also weighs 1 / sqrt(x): the far pairs still average the noise out but steer the
// line less than the near ones. Its error is interceptError's over the points the biweight
// keeps.
Intercept robustIntercept(const std::vector<double>& x, const std::vector<double>& y)
{
    const size_t n = x.size();
    if (n == 1) return {y[0], NAN};
    std::vector<double> prior(n), w(n), residuals(n);
    for (size_t i = 0; i < n; ++i) w[i] = prior[i] = 1 / std::sqrt(x[i]);
    double c = y[0];
    for (int pass = 0; pass < 8; ++pass) {
        double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t i = 0; i < n; ++i) {
            sw += w[i];
            sx += w[i] * x[i];
            sy += w[i] * y[i];
            sxx += w[i] * x[i] * x[i];
            sxy += w[i] * x[i] * y[i];
        }
        const double det = sw * sxx - sx * sx;
        if (!(det > 1e-12 * sw * sxx)) break;
        const double k = (sw * sxy - sx * sy) / det;
        c = (sy - k * sx) / sw;
        for (size_t i = 0; i < n; ++i) residuals[i] = std::fabs(y[i] - (c + k * x[i]));
        std::vector<double> spread = residuals;
        // A tenth of a column of shift is the least deviation allowed, so that pairs on a
        // near-perfect line are not thrown out for a few hundredths.
        const double cut = std::max(4.685 * 1.4826 * quantile(spread, 0.5), 0.1);
        for (size_t i = 0; i < n; ++i) {
            const double t = residuals[i] / cut;
            w[i] = t < 1 ? prior[i] * (1 - t * t) * (1 - t * t) : 0;
        }
    }
    // The points the biweight keeps, each with its prior weight: the biweight's own taper
    // shrinks the residuals it weighs, and with them the scatter.
    for (size_t i = 0; i < n; ++i) w[i] = w[i] > 0 ? prior[i] : 0;
    return {c, interceptError(x, y, w)};
}

}  // namespace

double MirrorShift(const float* a, const float* b, int32_t width)
{
    const int64_t first = width / 2;
    const int64_t last = 3 * static_cast<int64_t>(width) / 2 - 2;
    std::vector<double> e(static_cast<size_t>(std::max<int64_t>(0, last - first + 1)));
    for (int64_t s = first; s <= last; ++s) e[static_cast<size_t>(s - first)] = mirrorMismatch(a, b, width, s);
    if (e.empty()) return static_cast<double>(width - 1);
    const auto best = static_cast<int64_t>(std::min_element(e.begin(), e.end()) - e.begin());
    double shift = static_cast<double>(first + best);
    if (best > 0 && best + 1 < static_cast<int64_t>(e.size()))
        shift += parabolaVertex(e[static_cast<size_t>(best - 1)], e[static_cast<size_t>(best)], e[static_cast<size_t>(best + 1)]);
    return shift;
}

SinogramCentre FirstEstimateWithError(const float* const* sinogram, int32_t views, int32_t width)
{
    const int32_t W = width, M = views;
    const double middle = 0.5 * (W - 1);
    // Shifts with at least half a view of overlap: centres from a quarter to three
    // quarters of the width, with room for the five shifts of the last search. Beyond them
    // the centres up to kEdgeColumns from either edge, taken only where they clearly match
    // better (see coarseShift).
    int64_t first = W / 2, last = 3 * static_cast<int64_t>(W) / 2 - 2;
    if (M < 2 || last - first < 4) return {middle, NAN};
    const int64_t nearest = std::min(first, 2 * kEdgeColumns);
    const int64_t farthest = std::max(last, 2 * static_cast<int64_t>(W - 1) - 2 * kEdgeColumns);
    double lowestCentre = 0.25 * (W - 1), highestCentre = 0.75 * (W - 1);

    const double dt = std::numbers::pi / M;
    const auto withinAngle = static_cast<int32_t>(std::floor((kMostPairAngle / dt + 1) / 2));
    const int32_t pairs = std::min(std::max(withinAngle, kFewestPairs), M / 2);
    SeamBand band = seamBand(sinogram, M, W, pairs);
    if (flatBand(band)) return {NAN, NAN};
    double top = 0;
    for (const double v : band.samples) top = std::max(top, std::fabs(v));
    // The noise of two neighbouring views, from the first few on each side: enough samples
    // for a median, and few enough that its cost stays small beside the registration.
    std::vector<double> neighbours;
    for (int32_t j = 0; j + 1 < std::min(pairs, kNoiseViews); ++j)
        for (int32_t u = 0; u < W; ++u)
            for (const int32_t side : {0, pairs})
                neighbours.push_back(std::fabs(band.row(side + j + 1)[u] - band.row(side + j)[u]));
    const double change = std::max(kAgreement * 1.4826 * quantile(neighbours, 0.5), kLeastChange * top);

    // The pairs in order away from the seam, each searched where the line through the
    // ones before it points: the bias can carry the shift tens of columns over the pairs.
    std::vector<double> gaps, shifts;
    // The shifts near the edges are weighed on the band with no column taken for faulty:
    // the sample about such an axis is a few columns wide, and its sharp edges would be.
    const int64_t coarse = coarseShift(band, seamBand(sinogram, M, W, pairs, kNoFault), std::min(pairs, 4), first, last,
                                       nearest, farthest);
    // Where the coarse shift lies beyond half a view of overlap, the pairs are searched on
    // to the edges, and the centre may lie there; the sample about such an axis is a few
    // columns wide, and its detail is kept where it mirrors itself.
    if (coarse < first || coarse > last) {
        band = seamBand(sinogram, M, W, pairs, coarse);
        std::tie(first, last) = std::pair{nearest, farthest};
        lowestCentre = 0.5 * static_cast<double>(nearest);
        highestCentre = 0.5 * static_cast<double>(farthest);
    }
    double predicted = static_cast<double>(coarse);
    for (int32_t j = 0; j < pairs; ++j) {
        gaps.push_back(2.0 * j + 1);
        shifts.push_back(pairShift(band, j, predicted, first, last, change));
        const size_t n = shifts.size();
        predicted = n < 2 ? shifts.back() : shifts[n - 1] + (shifts[n - 1] - shifts[n - 2]);
    }
    const Intercept line = robustIntercept(gaps, shifts);
    const double centre = 0.5 * line.value;
    if (!std::isfinite(centre)) return {middle, NAN};
    // A centre held at the edge of the range searched was not measured there.
    const double held = std::clamp(centre, lowestCentre, highestCentre);
    return {held, held == centre ? 0.5 * line.error : NAN};
}

double FirstEstimate(const float* const* sinogram, int32_t views, int32_t width)
{
    return FirstEstimateWithError(sinogram, views, width).centre;
}
