#include "sinogram.h"

#include <algorithm>
#include <cmath>

DriftLine MakeDriftLine(int layer, double Dz, int32_t views)
{
    double base = layer + 0.5;  // the added half rounds the row to the nearest integer
    if (Dz < 0) base += Dz;
    return {base, Dz / views};
}

int64_t DriftRow(const DriftLine& line, int32_t i)
{
    return static_cast<int64_t>(std::floor(line.base - i * line.slope));
}

float Attenuation(float v)
{
    return v > 0 ? static_cast<float>(-std::log(static_cast<double>(v))) : 0.0f;
}

void AssembleSinogramRows(HiPicSeries& series, int layer, double Dz, float* const* P, void (*ready)(int count))
{
    const int32_t width = series.width;
    const DriftLine line = MakeDriftLine(layer, Dz, series.view_count);
    for (int32_t i = 0; i < series.view_count; ++i) {
        const int64_t row = DriftRow(line, i);
        float* p = P[i];
        if (row < 0 || row >= series.height) {
            std::fill(p, p + width, 0.0f);
        } else {
            const auto r = static_cast<int32_t>(row);
            // Only the selected row is read and normalised: the rest of the view is never used.
            ReadHiPicRow(series, i, r);
            const float* v = series.rows[r];
            for (int32_t k = 0; k < width; ++k) p[k] = Attenuation(v[k]);
        }
        if (ready) ready(i + 1);
    }
}

void AssembleSinogram(HiPicSeries& series, int layer, double Dz, float* const* P, float* const* store)
{
    AssembleSinogramRows(series, layer, Dz, P, nullptr);
    // A caller may pass one table as both.
    for (int32_t i = 0; i < series.view_count; ++i)
        if (store[i] != P[i]) std::copy(P[i], P[i] + series.width, store[i]);
}
