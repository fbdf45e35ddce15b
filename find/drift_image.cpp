#include "drift_image.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "large_block.h"
#include "threads.h"

namespace {

// Views per chunk whose means the second thread takes: a thread's start is its only
// synchronisation, so a chunk is large enough to outweigh it (16 views of a 49-row band
// of 2048 columns are 6 MiB).
constexpr int32_t kDriftChunk = 16;

}  // namespace

RowBand DriftBand(int32_t height, int lowestLayer, int highestLayer, int32_t margin)
{
    if (height <= kWholeHeight) return {0, height};
    const int middle = lowestLayer + (highestLayer - lowestLayer) / 2;
    const int32_t first = std::clamp<int32_t>(middle - margin, 0, height - 1);
    const int32_t last = std::clamp<int32_t>(middle + margin, 0, height - 1);
    return {first, last - first + 1};
}

double MeanAttenuation(const float* v, int32_t n)
{
    if (n <= 0) return 0;
    // sum ln v = ln(product) + exponent * ln 2, the product renormalised to [0.5, 1) often
    // enough that no factor of float range can carry it out of double range.
    double product = 1;
    int64_t exponent = 0;
    int32_t sinceRenorm = 0;
    for (int32_t k = 0; k < n; ++k) {
        const float x = v[k];
        if (!(x > 0)) continue;
        product *= static_cast<double>(x);
        if (++sinceRenorm == 6) {
            int e = 0;
            product = std::frexp(product, &e);
            exponent += e;
            sinceRenorm = 0;
        }
    }
    const double sumLog = std::log(product) + static_cast<double>(exponent) * std::numbers::ln2;
    return -sumLog / n;
}

std::vector<float> ReadDriftImage(Scan& scan, const RowBand& band)
{
    const int32_t views = scan.views;
    const int32_t width = scan.width;
    std::vector<float> image(static_cast<size_t>(band.count) * static_cast<size_t>(views));
    // Reading a view and taking the means of its rows cost about the same, so the means of
    // one chunk of views are taken on a second thread while the next chunk is read into the
    // other of two buffers.
    const size_t perView = static_cast<size_t>(band.count) * static_cast<size_t>(width);
    ImageBlock buffers[2] = {ImageBlock(kDriftChunk * perView), ImageBlock(kDriftChunk * perView)};
    const auto takeMeans = [&](const float* rows, int32_t firstView, int32_t count) {
        for (int32_t k = 0; k < count; ++k)
            for (int32_t r = 0; r < band.count; ++r)
                image[static_cast<size_t>(r) * views + firstView + k] =
                    static_cast<float>(MeanAttenuation(rows + k * perView + static_cast<size_t>(r) * width, width));
    };
    std::thread means;
    for (int32_t first = 0, b = 0; first < views; first += kDriftChunk, b ^= 1) {
        const int32_t count = std::min(kDriftChunk, views - first);
        float* chunk = buffers[b].data();
        for (int32_t k = 0; k < count; ++k) scan.ReadRows(first + k, band.first, band.count, chunk + k * perView);
        // The other buffer's means must be done before the next chunk is read into it.
        JoinThread(means);
        means = StartThread(takeMeans, chunk, first, count);
    }
    JoinThread(means);
    return image;
}
