// Choosing the views of one half turn from the angles a scan lists, checked against its data.

#include "half_turn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

std::string number(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

std::string tooFew(int32_t views, int32_t minViews)
{
    return std::to_string(views) + " views, fewer than the " + std::to_string(minViews) + " a centre needs.";
}

// The least-squares line a + i s through the angles.
void fitLine(const std::vector<double>& y, double& a, double& s)
{
    const double n = static_cast<double>(y.size());
    double mi = (n - 1) / 2, my = 0;
    for (const double v : y) my += v;
    my /= n;
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        sxy += (static_cast<double>(i) - mi) * (y[i] - my);
        sxx += (static_cast<double>(i) - mi) * (static_cast<double>(i) - mi);
    }
    s = sxy / sxx;
    a = my - s * mi;
}

// The sum s of two columns that a mirror pairs (twice its axis) is searched on whole
// columns, then refined about the best in steps of this part of a column. Where the axis
// lies between the whole-column grid, a view that repeats the first mirrored would keep a
// mismatch of a shift of up to half a column, which on a scan of fine steps is as much as a
// step's turn gives.
constexpr int kMirrorRefine = 16;

// The first step of the mismatch must exceed this part of the mismatch at the last view, or
// noise could decide; the mismatch of a mean over a few hundred columns scatters by a few
// per cent of itself.
constexpr double kClearRise = 0.25;

// Where the noise is low, a last view at the mirror leaves it alone: its mismatch falls below
// a tenth of the view before's, where a step short leaves a quarter (soft edges) or more.
constexpr double kRepeatRatio = 0.1;

// Elsewhere a last view is taken for the mirror only where that fits the rise well (squared log error
// of its two ratios below kRepeatFit, some 5 %) and far better than a step short does. On the
// tooth scan (181 views over 0 .. 180 inclusive) the misfits are 0.0005 and 0.022; the
// views before its last one, and the fixtures' scans whose angles are right, fit no better
// than 0.0018 against 0.0094, or fit neither well.
constexpr double kRepeatFit = 0.005, kRepeatMargin = 10;

// The powers of the angle tried, from below linear to beyond quadratic.
constexpr double kLeastPower = 0.5, kMostPower = 3.0, kPowerStep = 0.01;

// q at x, between columns by the cubic through the four nearest (Catmull-Rom), whose error
// on a smooth profile is far below that of a straight line; columns beyond the edges repeat
// the edge.
double sampleAt(const std::vector<double>& q, int64_t k, double f)
{
    if (f == 0) return q[static_cast<size_t>(k)];
    const auto n = static_cast<int64_t>(q.size());
    const auto at = [&](int64_t j) { return q[static_cast<size_t>(std::clamp<int64_t>(j, 0, n - 1))]; };
    const double f2 = f * f, f3 = f2 * f;
    return 0.5 * ((-f3 + 2 * f2 - f) * at(k - 1) + (3 * f3 - 5 * f2 + 2) * at(k) + (-3 * f3 + 4 * f2 + f) * at(k + 1) +
                  (f3 - f2) * at(k + 2));
}

// The mean squared mismatch of p with q mirrored so that column u meets s - u, over the
// columns that meet one on the detector; infinity where fewer than half of them do.
double mismatchAt(const std::vector<double>& p, const std::vector<double>& q, double s)
{
    const auto w = static_cast<int64_t>(p.size());
    const auto s0 = static_cast<int64_t>(std::floor(s));
    const double f = s - static_cast<double>(s0);
    const int64_t lo = std::max<int64_t>(0, s0 + (f > 0 ? 1 : 0) - (w - 1)), hi = std::min<int64_t>(w - 1, s0);
    if (hi - lo + 1 < w / 2) return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (int64_t u = lo; u <= hi; ++u) {
        const double d = p[static_cast<size_t>(u)] - sampleAt(q, s0 - u, f);
        sum += d * d;
    }
    return sum / static_cast<double>(hi - lo + 1);
}

// The least mismatch of p with q mirrored about any axis whose mirror keeps at least half
// the columns on the detector.
double mirrorMismatch(const std::vector<double>& p, const std::vector<double>& q)
{
    const auto w = static_cast<int64_t>(p.size());
    double best = std::numeric_limits<double>::infinity();
    int64_t bestS = 0;
    for (int64_t s = w / 2; s <= w + w / 2 - 2; ++s)
        if (const double m = mismatchAt(p, q, static_cast<double>(s)); m < best) best = m, bestS = s;
    if (!std::isfinite(best)) return best;
    for (int j = -kMirrorRefine + 1; j < kMirrorRefine; ++j)
        best = std::min(best, mismatchAt(p, q, static_cast<double>(bestS) + static_cast<double>(j) / kMirrorRefine));
    return best;
}

}  // namespace

HalfTurn ChooseHalfTurn(const std::vector<double>& degrees, int32_t minViews)
{
    HalfTurn t;
    const auto n = static_cast<int32_t>(degrees.size());
    if (n < minViews) return t.fault = tooFew(n, minViews), t;
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(degrees[static_cast<size_t>(i)]))
            return t.fault = "angle " + std::to_string(i) + " is not a number.", t;
    double a = 0, s = 0;
    fitLine(degrees, a, s);
    const double step = std::fabs(s);
    if (!(step > 1e-9)) return t.fault = "the angles do not turn.", t;
    for (int32_t i = 0; i < n; ++i) {
        const double stray = std::fabs(degrees[static_cast<size_t>(i)] - (a + i * s)) / step;
        if (stray > kMostAngleStray)
            return t.fault = "angle " + std::to_string(i) + " strays " + number(stray) +
                             " steps from equal steps (at most " + number(kMostAngleStray) + ").",
                   t;
    }
    const double span = n * step;  // the views cover [first, first + n steps)
    const auto half = static_cast<int32_t>(std::lround(180.0 / step));
    if (span < 180.0 - kMostAngleStray * step)
        return t.fault = "the angles span " + number(span) + " degrees, less than a half turn.", t;
    if (std::fabs(half * step - 180.0) > kMostAngleStray * step)
        return t.fault = "a step of " + number(step) + " degrees does not divide a half turn.", t;
    t.first = 0;
    t.count = half;
    t.first_angle = degrees.front();
    t.step = s < 0 ? -180.0 / half : 180.0 / half;
    if (n == half + 1)
        t.notes.push_back("the last view, half a turn from the first, repeats it mirrored and is left out");
    else if (n > half)
        t.notes.push_back("the scan turns " + number(span) + " degrees: its first half turn, " + std::to_string(half) +
                          " views, is taken");
    if (t.count < minViews) t.fault = tooFew(t.count, minViews);
    return t;
}

HalfTurn AssumeHalfTurn(int32_t projections, int32_t minViews)
{
    HalfTurn t;
    t.assumed = true;
    t.count = projections;
    t.step = projections > 0 ? 180.0 / projections : 0;
    t.notes.push_back("no angles given: the views are taken as equal steps over half a turn");
    if (projections < minViews) t.fault = tooFew(projections, minViews);
    return t;
}

MirrorFit FitMirror(const ProjectionProfile& profile, int32_t first, int32_t last)
{
    const std::vector<double> p0 = profile(first);
    double m[4];
    for (int k = 0; k < 4; ++k) m[k] = mirrorMismatch(p0, profile(last - k));
    const double D1 = m[1] - m[0], D2 = m[2] - m[1], D3 = m[3] - m[2];
    MirrorFit fit;
    fit.ratio = m[1] > 0 ? m[0] / m[1] : 1.0;
    fit.clear = D1 > kClearRise * m[0] && D2 > 0 && D3 > 0;
    if (!fit.clear) return fit;
    const double r1 = std::log(D2 / D1), r2 = std::log(D3 / D2);
    const auto misfit = [&](double x) {
        double best = std::numeric_limits<double>::infinity();
        for (double p = kLeastPower; p <= kMostPower + 1e-9; p += kPowerStep) {
            const auto g = [&](double d) { return std::pow(d, p); };
            const double e1 = std::log((g(x + 2) - g(x + 1)) / (g(x + 1) - g(x))) - r1;
            const double e2 = std::log((g(x + 3) - g(x + 2)) / (g(x + 2) - g(x + 1))) - r2;
            best = std::min(best, e1 * e1 + e2 * e2);
        }
        return best;
    };
    fit.misfitAt = misfit(0);
    fit.misfitShort = misfit(1);
    return fit;
}

void DropRepeatedLastView(HalfTurn& turn, const ProjectionProfile& profile, int32_t minViews)
{
    if (!turn.fault.empty() || turn.count < 5) return;
    const MirrorFit fit = FitMirror(profile, turn.first, turn.first + turn.count - 1);
    const bool fits = fit.clear && fit.misfitAt < kRepeatFit && fit.misfitAt * kRepeatMargin < fit.misfitShort;
    if (!(fit.ratio < kRepeatRatio) && !fits) return;
    --turn.count;
    turn.step = (turn.step < 0 ? -180.0 : 180.0) / turn.count;
    turn.notes.push_back(turn.assumed ? "the last view repeats the first mirrored: it is left out"
                                      : "the last view repeats the first mirrored, a step later than its listed angle: it is left out");
    if (turn.count < minViews) turn.fault = tooFew(turn.count, minViews);
}
