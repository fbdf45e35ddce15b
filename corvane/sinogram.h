#pragma once

// The -ln sinogram of one slice along a linear vertical drift of the sample.

#include <cstdint>

#include "rhp.h"

// The detector row that view i reads is floor(base - i * slope).
struct DriftLine {
    double base;
    double slope;
};

// The line of layer `layer` for a drift of Dz rows over `views` views: view 0 reads row
// layer (Dz >= 0) or about layer - |Dz| (Dz < 0), and the row moves by Dz / views per view.
DriftLine MakeDriftLine(int layer, double Dz, int32_t views);

// The row that view i reads on the line; may lie off the image.
int64_t DriftRow(const DriftLine& line, int32_t i);

// Attenuation of one normalised sample: -ln v rounded to float, 0 where v <= 0 or is not a
// number (such a sample carries no attenuation).
float Attenuation(float v);

// Writes the sinogram of layer along the drift Dz into P and store (view_count rows of
// width floats each): row i is the attenuation of the row view i reads, or zeros when that
// row lies off the image, in which case the view's file is not opened.
// store may be P itself.
void AssembleSinogram(HiPicSeries& series, int layer, double Dz, float* const* P, float* const* store);

// The same sinogram into P alone, calling ready(i + 1) as soon as row i is written, so that
// a consumer can start on the first rows while the later views are still being read.
void AssembleSinogramRows(HiPicSeries& series, int layer, double Dz, float* const* P, void (*ready)(int count));
