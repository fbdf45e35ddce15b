#pragma once

// A first estimate of the rotation centre from one sinogram alone, before any trial
// reconstruction: registration of views with their mirror images half a turn later.
//
// Over half a turn, a view at angle t + pi would be the view at t mirrored about the
// axis: p(t + pi, u) = p(t, 2 rc - u). The scan ends one angular step short of half a
// turn, so view j mirrored (at pi + j dt) is registered with view M - 1 - j (at
// pi - (j + 1) dt). The shift found in a pair is 2 rc plus a bias that grows with the
// angle between the pair, (2 j + 1) dt; a straight line through the shifts of the pairs
// within a few degrees of the seam, taken at angle 0, removes it.

#include <cmath>
#include <cstdint>

// The mirror shift s of two views of width samples: the s for which b[s - u] matches a[u]
// best (least mean squared difference over the overlap), to a fraction of a sample by a
// parabola through the best integer shift and its neighbours. Shifts are searched from
// width / 2 to 3 width / 2 - 2, so that the overlap is at least half a view. The plain
// registration of two clean views, kept as the oracle of the estimate's own search.
double MirrorShift(const float* a, const float* b, int32_t width);

// The estimated rotation centre (fractional column) of a sinogram of `views` rows of
// `width` samples covering half a turn, from four columns inside either edge of the
// detector. A centre outside the middle half of the width, whose mirror overlaps a view on
// less than half of it, is taken only where it mirrors the detail of that overlap clearly
// better than any centre inside does; the few columns of a sample about such an axis are
// not taken for faulty ones where they mirror each other. Dead or wild columns and samples that are not numbers are bridged from their
// neighbours, columns where the two mirrors disagree (the slice changing between the
// first and last views, a sample cut off by the detector) weigh less, and the noise of
// low counts is averaged over many pairs. Too small a sinogram gives the middle column;
// one whose views near the seam are flat (nothing in the beam, no beam, a sample the same
// across the detector) gives NaN: no shift registers them better than another.
double FirstEstimate(const float* const* sinogram, int32_t views, int32_t width);

// FirstEstimate with its standard error, from the scatter of the pairs' shifts about their
// line: the noise of low counts shows there, while what leans every pair alike (a sample
// cut off by the detector) does not. NaN where too few pairs are left to show a scatter, and
// for a centre held at the edge of the search or given as the middle column.
struct SinogramCentre {
    double centre = NAN;
    double error = NAN;
};
SinogramCentre FirstEstimateWithError(const float* const* sinogram, int32_t views, int32_t width);
