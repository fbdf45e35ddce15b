// Sinograms from any scan, as corvane assembles one from a HiPic series.

#include "scan.h"

#include <algorithm>
#include <thread>

#include "crew.h"
#include "sinogram.h"

namespace {

// Threads the logarithms are spread over, at most: at 2048 columns and 1800 views they took
// longer than the reading of the rows itself.
constexpr unsigned kMostLogThreads = 8;

// Each sample of the rows read (read[n * views + i] for row i of layer n) becomes its
// attenuation, the views shared out among a few threads.
void takeAttenuations(const std::vector<float* const*>& sinograms, int32_t views, int32_t width,
                      const std::vector<char>& read)
{
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostLogThreads));
    Crew crew(threads);
    crew.run(threads, [&](int k) {
        for (size_t n = 0; n < sinograms.size(); ++n)
            for (int32_t i = k; i < views; i += threads) {
                if (!read[n * static_cast<size_t>(views) + static_cast<size_t>(i)]) continue;
                float* p = sinograms[n][i];
                for (int32_t u = 0; u < width; ++u) p[u] = Attenuation(p[u]);
            }
    });
}

}  // namespace

void ReadSinograms(Scan& scan, const std::vector<int>& layers, double Dz, const std::vector<float* const*>& sinograms)
{
    const int32_t width = scan.width, views = scan.views;
    std::vector<DriftLine> lines;
    for (const int layer : layers) lines.push_back(MakeDriftLine(layer, Dz, views));
    std::vector<char> read(layers.size() * static_cast<size_t>(std::max(views, 0)), 0);
    for (int32_t i = 0; i < views; ++i)
        for (size_t n = 0; n < layers.size(); ++n) {
            const int64_t r = DriftRow(lines[n], i);
            float* p = sinograms[n][i];
            if (r < 0 || r >= scan.height) {
                std::fill(p, p + width, 0.0f);
                continue;
            }
            scan.ReadRows(i, static_cast<int32_t>(r), 1, p);
            read[n * static_cast<size_t>(views) + static_cast<size_t>(i)] = 1;
        }
    takeAttenuations(sinograms, views, width, read);
}
