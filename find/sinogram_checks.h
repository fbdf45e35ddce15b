#pragma once

// Faults of a sinogram that make trial reconstructions mislead the search for a centre
// even where their focus scores form a neat peak: dead detector columns draw rings about
// the axis, a sample wider than the field leaves every view cut off at the detector edges,
// and low counts bury the edges that the focus measure follows.

#include <cstdint>
#include <string>
#include <vector>

struct SinogramFaults {
    std::vector<int32_t> dead_columns;  // columns that do not follow their neighbours in most views
    double edge_fraction = 0;           // median over views of the attenuation at the detector edges,
                                        // as a part of the sinogram's highest attenuation
    double noise = 0;                   // pixel noise as a part of the sinogram's highest attenuation
};

// Examines a sinogram of `views` rows of `width` samples.
SinogramFaults ExamineSinogram(const float* const* sinogram, int32_t views, int32_t width);

// Whether the sinogram shows a fault that bends the trials' sharpness (and so widens them,
// and raises the floor of their error): any dead column, edges at more than kMostCutOff of
// the highest attenuation, or noise above kMostNoise of it.
inline constexpr double kMostCutOff = 0.05;
inline constexpr double kMostNoise = 0.01;
bool SinogramFaulty(const SinogramFaults& faults);

// Whether the sample reaches past the detector edges: the edges hold more than kMostCutOff
// of the highest attenuation.
bool SampleCutOff(const SinogramFaults& faults);

// The box width over which trial slices from a sinogram with these faults are averaged
// before they are scored: kNoisySmoothing when its noise is above kMostNoise, else 1.
int FocusSmoothing(const SinogramFaults& faults);
