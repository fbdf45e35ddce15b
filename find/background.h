#pragma once

// The background of a sinogram: the attenuation of the air beside the sample, view by view.
// After the flat field it should be 0; a single open-beam image taken before a source that
// decays, or one brighter than the beam during the views, leaves it above or below, and a
// sample that seems to reach past the detector edges follows. Where the sample leaves air
// at both edges in every view, that air reads the same offset on both sides, view by view;
// it is removed from the whole row, as scaling each view's open beam would.

#include <cstdint>
#include <vector>

struct Background {
    bool checked = false;         // air at both edges in every view: the sides agree
    bool removed = false;         // and its offset was large enough to remove
    double lowest = 0;            // the least and the largest offset over the views
    double highest = 0;
    std::vector<double> offset;   // per view, what was (or would be) removed
};

// An offset is removed where, smoothed over neighbouring views, it departs from 0 by more
// than kLeastOffset (a percent of the beam, below which the trials hardly change) and by
// more than kOffsetSigmas of its standard error from the pixel noise.
inline constexpr double kLeastOffset = 0.01;
inline constexpr double kOffsetSigmas = 5;

// The two edges count as air where their difference, view by view, scatters by no more than
// kSidesSigmas of its standard error from the noise, plus kSidesSlack of attenuation for a
// beam whose profile changes a little in the scan, and where the inner half of each edge
// block reads, over the views, as much as its outer half within as many of its standard
// errors and the same slack: a sample cut off alike at both edges, as one centred on the
// axis, has edges that agree in every view but thicken towards the axis.
inline constexpr double kSidesSigmas = 4;
inline constexpr double kSidesSlack = 0.005;

// Measures the background of a sinogram of `views` rows of `width` samples.
Background MeasureBackground(const float* const* sinogram, int32_t views, int32_t width);

// Subtracts each view's offset from its row where b.removed.
void RemoveBackground(float* const* sinogram, int32_t views, int32_t width, const Background& b);
