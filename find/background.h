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
// more than kOffsetSigmas of its standard error: from the pixel noise, and from the open
// beams' own noise in the edge blocks, which changes only between open beams and so stays
// in the smoothed offset (at low counts it alone made offsets of a percent).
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

// The columns of each of the two edge blocks the background is read on, on a sinogram
// `width` columns wide.
int32_t BackgroundEdge(int32_t width);

// Measures the background of a sinogram of `views` rows of `width` samples; `beamNoise` is
// the standard error the open beams' own noise gives the mean of both edge blocks (see
// OpenBeamBlockNoise), 0 where it is not known.
Background MeasureBackground(const float* const* sinogram, int32_t views, int32_t width, double beamNoise = 0);

// Subtracts each view's offset from its row where b.removed.
void RemoveBackground(float* const* sinogram, int32_t views, int32_t width, const Background& b);
