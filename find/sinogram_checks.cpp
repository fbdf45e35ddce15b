#include "sinogram_checks.h"

#include "focus.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <thread>
#include <vector>

#include "threads.h"

namespace {

// The columns' kinks are taken on up to this many threads, each with this many columns at
// least: at 2048 x 1800 one thread took 0.065 s, on the way to the first trial.
constexpr int32_t kMostThreads = 8;
constexpr int32_t kLeastColumnsPerThread = 64;

// The median of v (which it reorders); 0 for an empty v.
double median(std::vector<double>& v)
{
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// How far a sample is from the line through its two neighbours; a dead column or a noisy
// pixel stands out, a smooth sample does not. Not a number counts as far.
double kink(const float* row, int32_t u)
{
    const double d = row[u] - 0.5 * (static_cast<double>(row[u - 1]) + row[u + 1]);
    return std::isfinite(d) ? std::fabs(d) : INFINITY;
}

}  // namespace

SinogramFaults ExamineSinogram(const float* const* sinogram, int32_t views, int32_t width)
{
    SinogramFaults f;
    if (views <= 0 || width < 8) return f;
    // The scale of the attenuation: a high column maximum, robust to a few wild columns.
    std::vector<double> columnTop(static_cast<size_t>(width), 0);
    for (int32_t v = 0; v < views; ++v)
        for (int32_t u = 0; u < width; ++u)
            if (std::isfinite(sinogram[v][u]))
                columnTop[static_cast<size_t>(u)] = std::max(columnTop[static_cast<size_t>(u)], std::fabs(static_cast<double>(sinogram[v][u])));
    std::nth_element(columnTop.begin(), columnTop.begin() + width * 9 / 10, columnTop.end());
    const double top = columnTop[static_cast<size_t>(width * 9 / 10)];
    if (!(top > 0)) return f;

    // Per column, the median kink over the views; the median of those is the kink of an
    // ordinary column, mostly noise. A dead column kinks in nearly every view, where sharp
    // detail passing by makes a column kink only in some: so it is judged by the kink that
    // a fifth of the views stay below.
    std::vector<double> perColumn(static_cast<size_t>(width), 0), lowFifth(static_cast<size_t>(width), 0);
    // Columns apart on threads of their own, each column's figures its own.
    const auto columns = [&](int32_t from, int32_t to) {
        std::vector<double> kinks(static_cast<size_t>(views));
        for (int32_t u = from; u < to; ++u) {
            for (int32_t v = 0; v < views; ++v) kinks[static_cast<size_t>(v)] = kink(sinogram[v], u);
            perColumn[static_cast<size_t>(u)] = median(kinks);
            const auto fifth = kinks.begin() + views / 5;
            std::nth_element(kinks.begin(), fifth, kinks.end());
            lowFifth[static_cast<size_t>(u)] = *fifth;
        }
    };
    const int32_t parts = std::clamp<int32_t>(static_cast<int32_t>(std::thread::hardware_concurrency()), 1,
                                              std::min<int32_t>(kMostThreads, (width - 2) / kLeastColumnsPerThread + 1));
    std::vector<std::thread> others;
    const auto partStart = [&](int32_t p) { return 1 + static_cast<int32_t>(static_cast<int64_t>(width - 2) * p / parts); };
    for (int32_t p = 1; p < parts; ++p) others.push_back(StartThread(columns, partStart(p), partStart(p + 1)));
    columns(partStart(0), partStart(1));
    for (std::thread& t : others) JoinThread(t);
    std::vector<double> inner(perColumn.begin() + 1, perColumn.end() - 1);
    const double ordinary = median(inner);
    inner.assign(lowFifth.begin() + 1, lowFifth.end() - 1);
    const double ordinaryLow = median(inner);
    // A dead column's neighbours kink too (half as much, the other way), so a column counts
    // only where it stands out from both of them as well as from the ordinary column.
    for (int32_t u = 1; u + 1 < width; ++u) {
        const double k = lowFifth[static_cast<size_t>(u)];
        const double floor = std::max(4 * ordinaryLow, 1e-2 * top);
        if (k > floor && k > 1.5 * lowFifth[static_cast<size_t>(u - 1)] && k > 1.5 * lowFifth[static_cast<size_t>(u + 1)])
            f.dead_columns.push_back(u);
    }
    // A kink of pure noise has 1.5 times the variance of a sample, and its median absolute
    // value is 0.674 of its deviation.
    f.noise = ordinary / (0.674 * std::sqrt(1.5)) / top;

    const int32_t edge = std::max<int32_t>(2, width / 64);
    std::vector<double> edges(static_cast<size_t>(views));
    for (int32_t v = 0; v < views; ++v) {
        double left = 0, right = 0;
        for (int32_t u = 0; u < edge; ++u) {
            left += std::isfinite(sinogram[v][u]) ? sinogram[v][u] : 0;
            right += std::isfinite(sinogram[v][width - 1 - u]) ? sinogram[v][width - 1 - u] : 0;
        }
        edges[static_cast<size_t>(v)] = std::max(std::fabs(left), std::fabs(right)) / edge;
    }
    f.edge_fraction = median(edges) / top;
    return f;
}

bool SinogramFaulty(const SinogramFaults& faults)
{
    return !faults.dead_columns.empty() || SampleCutOff(faults) || faults.noise > kMostNoise;
}

bool SampleCutOff(const SinogramFaults& faults)
{
    return faults.edge_fraction > kMostCutOff;
}

int FocusSmoothing(const SinogramFaults& faults)
{
    return faults.noise > kMostNoise ? kNoisySmoothing : 1;
}
