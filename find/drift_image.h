#pragma once

// The drift image of a series: one column per sample view (in the series' view order),
// one row per detector row of a band, each value the mean over the detector row of -ln
// of the normalised view (0 where the view or the open beam does not exceed the dark).
// Summed over the detector, the projections of a slice do not depend on the angle, so what
// changes from column to column is the vertical drift of the sample.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drift_measure.h"
#include "scan.h"

// Detector rows first .. first + count - 1.
struct RowBand {
    int32_t first = 0;
    int32_t count = 0;
};

// The band the drift is measured in: the whole height of a series up to kWholeHeight rows
// tall; otherwise `margin` rows either side of the middle of the layers, inside the image.
// Reading the band is most of the cost of the drift: 49 rows find drifts of up to 48 rows
// over the scan at a quarter of the reading a 2048-row-tall view would need for 200.
inline constexpr int32_t kWholeHeight = 64;
RowBand DriftBand(int32_t height, int lowestLayer, int highestLayer, int32_t margin = 24);

// The mean of -ln v over n normalised samples, v <= 0 counting as 0 (the sinogram's
// attenuation). Computed as the logarithm of a running product, kept in range through the
// exponent, so that a row costs one logarithm rather than one per sample.
double MeanAttenuation(const float* v, int32_t n);

// MeanAttenuation of `count` rows of n samples, `stride` floats apart, as floats into
// means[0], means[step], ...: bit-identical to it row by row, several rows at a time.
void MeanAttenuations(const float* rows, int32_t count, int32_t n, size_t stride, float* means, size_t step);

// The threads ReadDriftImage works on: the processor's, up to 8.
int DriftThreads();

// Reads every sample view's rows of the band (only those rows) and returns the drift
// image, band.count rows of view_count floats, row after row.
std::vector<float> ReadDriftImage(Scan& scan, const RowBand& band);

// The same on `threads` threads, each with a reader of its own where the scan gives one
// (else one thread reads and the others take the means); 1 is the plain path, one view
// after another on the calling thread, that the others equal bit for bit.
std::vector<float> ReadDriftImage(Scan& scan, const RowBand& band, int threads);

// The open beams' noise on the drift image of a band (see OpenBeamNoise).
BeamNoise DriftImageNoise(const Scan& scan, const RowBand& band);
