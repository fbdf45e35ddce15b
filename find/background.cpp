// The air beside the sample, view by view, and its offset removed.

#include "background.h"

#include <algorithm>
#include <cmath>

namespace {

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The noise of one sample, from how far samples of the edge blocks lie from the line through
// their neighbours: such a kink of pure noise has 1.5 times a sample's variance, and its
// median absolute value is 0.674 of its deviation.
double edgeNoise(const float* const* s, int32_t views, int32_t width, int32_t edge)
{
    std::vector<double> kinks;
    for (int32_t v = 0; v < views; ++v)
        for (const int32_t start : {1, width - edge + 1})
            for (int32_t u = start; u < start + edge - 2; ++u)
                kinks.push_back(std::fabs(s[v][u] - 0.5 * (static_cast<double>(s[v][u - 1]) + s[v][u + 1])));
    return median(kinks) / (0.674 * std::sqrt(1.5));
}

double meanOf(const float* row, int32_t from, int32_t count)
{
    double sum = 0;
    for (int32_t u = from; u < from + count; ++u) sum += std::isfinite(row[u]) ? row[u] : 0.0;
    return sum / count;
}

// The largest absolute running mean of x over windows of k.
double largestSmoothed(const std::vector<double>& x, size_t k)
{
    double sum = 0, largest = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sum += x[i];
        if (i >= k) sum -= x[i - k];
        if (i + 1 >= k) largest = std::max(largest, std::fabs(sum / static_cast<double>(k)));
    }
    return largest;
}

// The mean, over the views and both edge blocks, of how much higher the inner half of a
// block reads than its outer half. Air reads alike across a block; a sample cut off at the
// edge thickens towards the axis, in every view.
double innerRise(const float* const* s, int32_t views, int32_t width, int32_t edge)
{
    const int32_t half = edge / 2;
    double sum = 0;
    for (int32_t v = 0; v < views; ++v)
        sum += meanOf(s[v], half, half) - meanOf(s[v], 0, half) + meanOf(s[v], width - edge, half) -
               meanOf(s[v], width - half, half);
    return sum / (2.0 * views);
}

}  // namespace

int32_t BackgroundEdge(int32_t width)
{
    return std::max<int32_t>(4, width / 32);
}

Background MeasureBackground(const float* const* s, int32_t views, int32_t width, double beamNoise)
{
    Background b;
    const int32_t edge = BackgroundEdge(width);
    if (views < 2 || width < 4 * edge) return b;
    std::vector<double> sides(static_cast<size_t>(views));
    b.offset.resize(static_cast<size_t>(views));
    for (int32_t v = 0; v < views; ++v) {
        const double left = meanOf(s[v], 0, edge), right = meanOf(s[v], width - edge, edge);
        sides[static_cast<size_t>(v)] = left - right;
        b.offset[static_cast<size_t>(v)] = 0.5 * (left + right);
    }
    // A mean over an edge block carries the noise of `edge` samples; the difference of two
    // such means twice that variance, their average half.
    const double noise = edgeNoise(s, views, width, edge);
    const double meanNoise = noise / std::sqrt(static_cast<double>(edge));
    const double middle = median(sides);
    std::vector<double> apart(sides.size());
    for (size_t v = 0; v < sides.size(); ++v) apart[v] = std::fabs(sides[v] - middle);
    const double scatter = 1.4826 * median(apart);
    // Each half block's mean carries twice the variance of a whole block's; the rise over
    // 2 x views blocks is a difference of two such means.
    const double riseNoise = 2 * meanNoise / std::sqrt(static_cast<double>(views));
    b.checked = scatter <= kSidesSigmas * meanNoise * std::sqrt(2.0) + kSidesSlack &&
                std::fabs(innerRise(s, views, width, edge)) <= kSidesSigmas * riseNoise + kSidesSlack;
    if (!b.checked) return b;
    const auto [low, high] = std::minmax_element(b.offset.begin(), b.offset.end());
    b.lowest = *low;
    b.highest = *high;
    const size_t window = std::max<size_t>(1, static_cast<size_t>(views) / 32);
    const double smoothedNoise = meanNoise / std::sqrt(2.0 * static_cast<double>(window));
    const double largest = largestSmoothed(b.offset, window);
    b.removed = largest > kLeastOffset && largest > kOffsetSigmas * std::hypot(smoothedNoise, beamNoise);
    return b;
}

void RemoveBackground(float* const* s, int32_t views, int32_t width, const Background& b)
{
    if (!b.removed) return;
    for (int32_t v = 0; v < views; ++v) {
        const auto off = static_cast<float>(b.offset[static_cast<size_t>(v)]);
        for (int32_t u = 0; u < width; ++u) s[v][u] -= off;
    }
}
