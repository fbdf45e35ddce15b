// The open beams' own noise, from the scatter of their runs of columns about one another.

#include "open_beams.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Each open beam's runs less the mean of all the beams' (which holds the beam's shape and
// the dark's noise, alike in every beam), less its own level (the source's decay): per
// beam, rows x runs values.
std::vector<std::vector<double>> beamDepartures(const OpenBeamRows& b, size_t cells)
{
    std::vector<double> mean(cells, 0.0);
    for (const std::vector<double>& beam : b.beams)
        for (size_t j = 0; j < cells; ++j) mean[j] += beam[j] / static_cast<double>(b.beams.size());
    std::vector<std::vector<double>> d;
    for (const std::vector<double>& beam : b.beams) {
        std::vector<double>& own = d.emplace_back(cells);
        double level = 0;
        for (size_t j = 0; j < cells; ++j) level += own[j] = beam[j] - mean[j];
        level /= static_cast<double>(cells);
        for (double& x : own) x -= level;
    }
    return d;
}

}  // namespace

std::vector<double> OpenBeamRowVariance(const OpenBeamRows& b, int32_t rowCount)
{
    const auto rows = static_cast<size_t>(rowCount), runs = static_cast<size_t>(std::max(0, b.runs));
    const size_t beams = b.beams.size();
    if (beams < 2 || runs < 3 || rowCount < 1) return {};
    for (const std::vector<double>& beam : b.beams)
        if (beam.size() != rows * runs) return {};
    // A departure from the mean of K beams holds (K - 1) / K of one beam's variance, and
    // the K departures are pooled.
    std::vector<double> variance(rows, 0.0);
    for (const std::vector<double>& d : beamDepartures(b, rows * runs))
        for (size_t r = 0; r < rows; ++r) {
            double m = 0, ss = 0;
            for (size_t u = 0; u < runs; ++u) m += d[r * runs + u] / static_cast<double>(runs);
            for (size_t u = 0; u < runs; ++u) ss += std::pow(d[r * runs + u] - m, 2);
            variance[r] += ss / static_cast<double>(runs * (runs - 1)) / static_cast<double>(beams - 1);
        }
    return variance;
}

BeamNoise OpenBeamNoise(const OpenBeamRows& beams, int32_t views, int32_t rows)
{
    const size_t K = beams.beams.size(), V = static_cast<size_t>(std::max(0, views));
    if (beams.earlier.size() != V || beams.weight.size() != V) return {};
    const std::vector<double> variance = OpenBeamRowVariance(beams, rows);
    if (variance.empty()) return {};
    BeamNoise noise;
    for (const double v : variance) noise.sd.push_back(std::sqrt(v));
    const auto last = static_cast<int32_t>(K) - 2;
    for (size_t v = 0; v < V; ++v) {
        std::vector<double>& w = noise.weights.emplace_back(K, 0.0);
        const auto k = static_cast<size_t>(std::clamp(beams.earlier[v], 0, last));
        w[k] = 1 - beams.weight[v];
        w[k + 1] = beams.weight[v];
    }
    return noise;
}

double OpenBeamBlockNoise(const OpenBeamRows& beams, int32_t rows, int32_t width, int32_t columns)
{
    std::vector<double> variance = OpenBeamRowVariance(beams, rows);
    if (variance.empty() || columns < 1) return 0;
    const auto mid = variance.begin() + static_cast<std::ptrdiff_t>(variance.size() / 2);
    std::nth_element(variance.begin(), mid, variance.end());
    // A row's mean averages `width` columns; a block of `columns` holds width / columns times
    // its variance.
    return std::sqrt(*mid * static_cast<double>(width) / static_cast<double>(columns));
}
