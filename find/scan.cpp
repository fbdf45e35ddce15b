// Sinograms from any scan, as corvane assembles one from a HiPic series.

#include "scan.h"

#include <algorithm>

#include "sinogram.h"

// Each sinograms[n] must provide scan.views rows of scan.width floats, in the order of layers.
void ReadSinograms(Scan& scan, const std::vector<int>& layers, double Dz, const std::vector<float* const*>& sinograms)
{
    const int32_t width = scan.width;
    std::vector<DriftLine> lines;
    for (const int layer : layers) lines.push_back(MakeDriftLine(layer, Dz, scan.views));
    std::vector<float> row(static_cast<size_t>(width));
    // Views form the outer loop, so all layers' rows of one view are read together.
    for (int32_t i = 0; i < scan.views; ++i)
        for (size_t n = 0; n < layers.size(); ++n) {
            const int64_t r = DriftRow(lines[n], i);
            float* p = sinograms[n][i];
            // Checked in 64 bits before the row is narrowed for ReadRows, which must not be asked
            // for rows off the detector.
            if (r < 0 || r >= scan.height) {
                std::fill(p, p + width, 0.0f);
                continue;
            }
            scan.ReadRows(i, static_cast<int32_t>(r), 1, row.data());
            for (int32_t k = 0; k < width; ++k) p[k] = Attenuation(row[static_cast<size_t>(k)]);
        }
}
