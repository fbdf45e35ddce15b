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

// The least mean squared mismatch of p with q mirrored about any axis on the half-column
// grid whose mirror keeps at least half the columns on the detector.
double mirrorMismatch(const std::vector<double>& p, const std::vector<double>& q)
{
    const auto w = static_cast<int64_t>(p.size());
    double best = std::numeric_limits<double>::infinity();
    for (int64_t s = w / 2; s <= w + w / 2 - 2; ++s) {  // column u meets column s - u
        const int64_t lo = std::max<int64_t>(0, s - (w - 1)), hi = std::min<int64_t>(w - 1, s);
        if (hi - lo + 1 < w / 2) continue;
        double sum = 0;
        for (int64_t u = lo; u <= hi; ++u) {
            const double d = p[static_cast<size_t>(u)] - q[static_cast<size_t>(s - u)];
            sum += d * d;
        }
        best = std::min(best, sum / static_cast<double>(hi - lo + 1));
    }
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
    t.count = projections;
    t.step = projections > 0 ? 180.0 / projections : 0;
    t.notes.push_back("no angles given: the views are taken as equal steps over half a turn");
    if (projections < minViews) t.fault = tooFew(projections, minViews);
    return t;
}

double MirrorRatio(const ProjectionProfile& profile, int32_t first, int32_t last)
{
    const std::vector<double> p0 = profile(first);
    const double before = mirrorMismatch(p0, profile(last - 1));
    const double at = mirrorMismatch(p0, profile(last));
    if (!(before > 0)) return at > 0 ? std::numeric_limits<double>::infinity() : 1.0;
    return at / before;
}

void DropRepeatedLastView(HalfTurn& turn, const ProjectionProfile& profile, int32_t minViews)
{
    if (!turn.fault.empty() || turn.count < 3) return;
    const int32_t last = turn.first + turn.count - 1;
    if (!(MirrorRatio(profile, turn.first, last) < kRepeatRatio)) return;
    --turn.count;
    turn.step = (turn.step < 0 ? -180.0 : 180.0) / turn.count;
    turn.notes.push_back("the last view repeats the first mirrored, a step later than its listed angle: it is left out");
    if (turn.count < minViews) turn.fault = tooFew(turn.count, minViews);
}
