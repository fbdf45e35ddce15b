#include "drift_image.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

std::vector<float> ReadDriftImage(HiPicSeries& series, const RowBand& band)
{
    const int32_t views = series.view_count;
    std::vector<float> image(static_cast<size_t>(band.count) * static_cast<size_t>(views));
    for (int32_t i = 0; i < views; ++i) {
        ReadHiPicRows(series, i, band.first, band.count);
        for (int32_t r = 0; r < band.count; ++r)
            image[static_cast<size_t>(r) * views + i] =
                static_cast<float>(MeanAttenuation(series.rows[band.first + r], series.width));
    }
    return image;
}
