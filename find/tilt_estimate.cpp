#include "tilt_estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rhp.h"
#include "sinogram.h"

namespace {

constexpr float kOutside = std::numeric_limits<float>::quiet_NaN();

// A row takes part in the line when its structure reaches this share of the 90th
// percentile of all rows': below it the row is air (or nearly), and its shift is noise.
constexpr double kLeastStructure = 0.05;

// Turns of the frame at most; the line moves by far less than a hundredth of a column
// after the second in every scan tried.
constexpr int kMostTurns = 6;

// Rows of the frame registered at most: on a taller detector every second (third, ...)
// row, which keeps the lever of the whole height for a bounded cost.
constexpr int32_t kMostRows = 512;

// tan 5 degrees: no axis leans further on a working beamline.
constexpr double kSteepest = 0.0875;

// Keys' cubic convolution weights (a = -1/2) of the four samples around a point f of the
// way from the second to the third: exact on quadratics, so that resampling smooths a
// feature far less than a straight line between samples would, and alike wherever the
// point falls between samples.
void cubicWeights(double f, double w[4])
{
    const double f2 = f * f, f3 = f2 * f;
    w[0] = -0.5 * f3 + f2 - 0.5 * f;
    w[1] = 1.5 * f3 - 2.5 * f2 + 1;
    w[2] = -1.5 * f3 + 2 * f2 + 0.5 * f;
    w[3] = 0.5 * f3 - 0.5 * f2;
}

// A view resampled in the frame of a candidate axis: output column k, row h is the detector
// point (c0, 0) + h (sin a, cos a) + (k - cf) (cos a, -sin a), where tan a = per_row; the axis
// is column cf in every row. Output row n is frame row h = n step, moved along the axis by
// `along` first. Points without
// the four by four samples around them on the detector are kOutside.
void resampleInFrame(const std::vector<float>& view, int32_t W, int32_t H, int32_t step, int32_t count, double c0,
                     double cf, double sa, double ca, double along, std::vector<float>& out)
{
    out.assign(static_cast<size_t>(W) * count, kOutside);
    for (int32_t n = 0; n < count; ++n) {
        const double hh = static_cast<double>(n) * step + along;
        float* o = out.data() + static_cast<size_t>(n) * W;
        for (int32_t k = 0; k < W; ++k) {
            const double x = k - cf;
            // u = c0 + hh sin a + x cos a,  z = hh cos a - x sin a
            const double u = c0 + hh * sa + x * ca, z = hh * ca - x * sa;
            if (!(u >= 1 && z >= 1 && u < W - 2 && z < H - 2)) continue;
            const auto u0 = static_cast<int32_t>(u), z0 = static_cast<int32_t>(z);
            double wu[4], wz[4];
            cubicWeights(u - u0, wu);
            cubicWeights(z - z0, wz);
            double sum = 0;
            for (int i = 0; i < 4; ++i) {
                const float* p = view.data() + static_cast<size_t>(z0 - 1 + i) * W + (u0 - 1);
                sum += wz[i] * (wu[0] * p[0] + wu[1] * p[1] + wu[2] * p[2] + wu[3] * p[3]);
            }
            o[k] = static_cast<float>(sum);
        }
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
        const int64_t s = s0 - reach + i;
        const int64_t k0 = std::max<int64_t>(0, s - (W - 1)), k1 = std::min<int64_t>(W - 1, s);
        double sum = 0;
        int64_t n = 0;
        for (int64_t k = k0; k <= k1; ++k) {
            const float x = a[k], y = b[s - k];
            if (std::isnan(x) || std::isnan(y)) continue;
            const double d = static_cast<double>(x) - y;
            sum += d * d;
            ++n;
        }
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

struct RowCentre {
    double row;
    double centre;
    double weight;  // structure
};

struct LineFit {
    bool ok = false;
    double at_0 = 0, slope = 0, slope_error = 0;
    int used = 0;
    double first = 0, last = 0;
};

double median(std::vector<double> x)
{
    const auto mid = x.begin() + static_cast<std::ptrdiff_t>(x.size() / 2);
    std::nth_element(x.begin(), mid, x.end());
    return *mid;
}

// Weighted straight line through the rows, made robust by Tukey's biweight on residuals
// scaled by their median absolute deviation: rows whose registration went astray (a ring,
// a row the sample only grazes) lose their say instead of pulling the line.
LineFit robustLine(const std::vector<RowCentre>& rows)
{
    LineFit f;
    if (rows.size() < 8) return f;
    std::vector<double> robust(rows.size(), 1.0);
    double at0 = 0, slope = 0;
    for (int pass = 0; pass < 8; ++pass) {
        double sw = 0, sx = 0, sy = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const double w = rows[i].weight * robust[i];
            sw += w;
            sx += w * rows[i].row;
            sy += w * rows[i].centre;
        }
        if (!(sw > 0)) return f;
        const double mx = sx / sw, my = sy / sw;
        double sxx = 0, sxy = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const double w = rows[i].weight * robust[i], dx = rows[i].row - mx;
            sxx += w * dx * dx;
            sxy += w * dx * (rows[i].centre - my);
        }
        if (!(sxx > 0)) return f;
        slope = sxy / sxx;
        at0 = my - slope * mx;
        std::vector<double> residual(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) residual[i] = std::fabs(rows[i].centre - at0 - slope * rows[i].row);
        const double scale = 1.4826 * median(residual);
        const double cut = 4.685 * std::max(scale, 1e-6);
        for (size_t i = 0; i < rows.size(); ++i) {
            const double q = residual[i] / cut;
            robust[i] = q < 1 ? (1 - q * q) * (1 - q * q) : 0.0;
        }
    }
    // Standard error of the slope with weights scaled to a mean of 1 over the rows kept,
    // widened by sqrt((1 + rho) / (1 - rho)) for the lag-one correlation rho of the
    // residuals: neighbouring rows see the same features and err together.
    std::vector<size_t> kept;
    double sw = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (robust[i] > 0) {
            kept.push_back(i);
            sw += rows[i].weight * robust[i];
        }
    if (kept.size() < 8) return f;
    const double mean = sw / static_cast<double>(kept.size());
    double sx = 0;
    for (const size_t i : kept) sx += rows[i].weight * robust[i] / mean * rows[i].row;
    const double mx = sx / static_cast<double>(kept.size());
    double sxx = 0, srr = 0, lag = 0, sq = 0;
    for (size_t n = 0; n < kept.size(); ++n) {
        const size_t i = kept[n];
        const double w = rows[i].weight * robust[i] / mean, r = rows[i].centre - at0 - slope * rows[i].row;
        sxx += w * (rows[i].row - mx) * (rows[i].row - mx);
        srr += w * r * r;
        sq += r * r;
        if (n > 0) lag += r * (rows[kept[n - 1]].centre - at0 - slope * rows[kept[n - 1]].row);
    }
    const double rho = sq > 0 ? std::clamp(lag / sq, 0.0, 0.95) : 0.0;
    f.slope_error = std::sqrt(srr / static_cast<double>(kept.size() - 2) / sxx * (1 + rho) / (1 - rho));
    f.ok = true;
    f.at_0 = at0;
    f.slope = slope;
    f.used = static_cast<int>(kept.size());
    f.first = rows[kept.front()].row;
    f.last = rows[kept.back()].row;
    return f;
}

}  // namespace

MirrorViews ReadMirrorViews(HiPicSeries& series, int pairs)
{
    MirrorViews v;
    v.width = series.width;
    v.height = series.height;
    v.views = series.view_count;
    const int count = std::clamp(pairs, 0, series.view_count / 2);
    const size_t size = static_cast<size_t>(v.width) * v.height;
    const auto take = [&](int32_t index) {
        ReadHiPicRows(series, index, 0, series.height);
        std::vector<float> out(size);
        for (int32_t r = 0; r < series.height; ++r)
            for (int32_t k = 0; k < series.width; ++k)
                out[static_cast<size_t>(r) * v.width + k] = Attenuation(series.rows[r][k]);
        return out;
    };
    for (int j = 0; j < count; ++j) {
        v.early.push_back(take(j));
        v.late.push_back(take(series.view_count - 1 - j));
    }
    return v;
}

AxisLine MeasureAxisLine(const MirrorViews& v, double Dz, const AxisLine& start, double reach)
{
    AxisLine line;
    const int32_t W = v.width, H = v.height;
    const auto P = static_cast<int>(std::min(v.early.size(), v.late.size()));
    if (P < 1 || W < 8 || H < 8 || v.views < 2) return line;
    // A start leaning further than any axis is mounted (a line through wrong centres)
    // keeps its column at the middle row and leans no further.
    double perRow = std::clamp(start.per_row, -kSteepest, kSteepest);
    double c0 = start.at_row_0 + (start.per_row - perRow) * 0.5 * (H - 1);
    // Every step-th row of the frame, at most kMostRows of them.
    const int32_t step = (H + kMostRows - 1) / kMostRows;
    const int32_t count = (H - 1) / step + 1;
    std::vector<float> early, late;
    for (int turn = 0; turn < kMostTurns; ++turn) {
        const double a = std::atan(perRow), sa = std::sin(a), ca = std::cos(a);
        // Shifts of each pair at every row of the frame.
        std::vector<std::vector<double>> shift(static_cast<size_t>(P), std::vector<double>(static_cast<size_t>(count)));
        std::vector<double> weight(static_cast<size_t>(count), 0.0);
        // The frame puts the axis on a whole or half column, so that a row's mirror shift is a
        // whole number once the line is right: there the parabola through the mismatches is
        // symmetric and adds no bias of its own, whatever the row holds.
        const auto s0 = static_cast<int64_t>(std::llround(2 * c0));
        const double cf = 0.5 * static_cast<double>(s0);
        const auto window = static_cast<int64_t>(std::ceil(2 * (turn == 0 ? reach : std::min(reach, 4.0))));
        for (int j = 0; j < P; ++j) {
            // The sample sinks Dz / M rows a view along the axis: what view j shows at frame
            // row h, view M - 1 - j shows (M - 1 - 2 j) Dz / M rows lower.
            const double along = -Dz * static_cast<double>(v.views - 1 - 2 * j) / v.views;
            resampleInFrame(v.early[static_cast<size_t>(j)], W, H, step, count, c0, cf, sa, ca, 0.0, early);
            resampleInFrame(v.late[static_cast<size_t>(j)], W, H, step, count, c0, cf, sa, ca, along, late);
            for (int32_t h = 0; h < count; ++h) {
                const float* er = early.data() + static_cast<size_t>(h) * W;
                const float* lr = late.data() + static_cast<size_t>(h) * W;
                shift[static_cast<size_t>(j)][static_cast<size_t>(h)] = windowedMirrorShift(er, lr, W, s0, window);
                weight[static_cast<size_t>(h)] += structure(er, W) + structure(lr, W);
            }
        }
        // Row by row, the line through the pairs' shifts at x = 2 j + 1, taken at x = 0.
        std::vector<RowCentre> rows;
        std::vector<double> sorted(weight);
        std::sort(sorted.begin(), sorted.end());
        const double least = kLeastStructure * sorted[static_cast<size_t>(0.9 * (count - 1))];
        for (int32_t h = 0; h < count; ++h) {
            if (!(weight[static_cast<size_t>(h)] > least)) continue;
            double sx = 0, sy = 0, sxx = 0, sxy = 0;
            bool all = true;
            for (int j = 0; j < P; ++j) {
                const double x = 2.0 * j + 1, y = shift[static_cast<size_t>(j)][static_cast<size_t>(h)];
                if (std::isnan(y)) all = false;
                sx += x;
                sy += y;
                sxx += x * x;
                sxy += x * y;
            }
            if (!all) continue;
            const double slope = P == 1 ? 0.0 : (P * sxy - sx * sy) / (P * sxx - sx * sx);
            const double intercept = P == 1 ? sy : (sy - slope * sx) / P;
            rows.push_back({static_cast<double>(h) * step, 0.5 * intercept - cf, weight[static_cast<size_t>(h)]});
        }
        const LineFit fit = robustLine(rows);
        if (!fit.ok) return AxisLine{};
        // The frame's line x = at_0 + slope h (across the axis, from column c0) back on the
        // detector, through its points at the first and the last row.
        const auto detector = [&](double h) {
            const double x = fit.at_0 + fit.slope * h;
            return std::pair{c0 + h * sa + x * ca, h * ca - x * sa};
        };
        const auto [u1, z1] = detector(0.0);
        const auto [u2, z2] = detector(H - 1.0);
        const double newPerRow = (u2 - u1) / (z2 - z1);
        const double newAt0 = u1 - newPerRow * z1;
        const bool settled = std::fabs(newPerRow - perRow) < 1e-6 && std::fabs(newAt0 - c0) < 1e-3;
        perRow = newPerRow;
        c0 = newAt0;
        line.ok = true;
        line.at_row_0 = c0;
        line.per_row = perRow;
        // A slope in the frame is one on the detector to first order; the turn adds (1 + per_row^2).
        line.per_row_uncertainty = fit.slope_error * (1 + perRow * perRow);
        line.rows_used = fit.used;
        line.first_row = static_cast<int>(fit.first);
        line.last_row = static_cast<int>(fit.last);
        if (settled) break;
    }
    return line;
}
