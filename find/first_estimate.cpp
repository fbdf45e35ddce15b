#include "first_estimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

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

}  // namespace

double MirrorShift(const float* a, const float* b, int32_t width)
{
    const int64_t first = width / 2;
    const int64_t last = 3 * static_cast<int64_t>(width) / 2 - 2;
    std::vector<double> e(static_cast<size_t>(last - first + 1));
    for (int64_t s = first; s <= last; ++s) e[static_cast<size_t>(s - first)] = mirrorMismatch(a, b, width, s);
    const auto best = static_cast<int64_t>(std::min_element(e.begin(), e.end()) - e.begin());
    double shift = static_cast<double>(first + best);
    if (best > 0 && best + 1 < static_cast<int64_t>(e.size())) {
        // Vertex of the parabola through the three mismatches around the least.
        const double em = e[static_cast<size_t>(best - 1)], e0 = e[static_cast<size_t>(best)],
                     ep = e[static_cast<size_t>(best + 1)];
        const double curvature = em - 2 * e0 + ep;
        if (curvature > 0) shift += 0.5 * (em - ep) / curvature;
    }
    return shift;
}

double FirstEstimate(const float* const* sinogram, int32_t views, int32_t width, int pairs)
{
    const int count = std::clamp(pairs, 1, std::max(1, views / 2));
    // Least-squares line shift = 2 rc + slope * x through x = 2 j + 1, taken at x = 0.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int j = 0; j < count; ++j) {
        const double x = 2.0 * j + 1;
        const double y = MirrorShift(sinogram[j], sinogram[views - 1 - j], width);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    if (count == 1) return 0.5 * sy;
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / count;
    return 0.5 * intercept;
}
