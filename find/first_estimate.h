#pragma once

// A first estimate of the rotation centre from one sinogram alone, before any trial
// reconstruction: registration of views with their mirror images half a turn later.
//
// Over half a turn, a view at angle t + pi would be the view at t mirrored about the
// axis: p(t + pi, u) = p(t, 2 rc - u). The scan ends one angular step short of half a
// turn, so view j mirrored (at pi + j dt) is registered with view M - 1 - j (at
// pi - (j + 1) dt). The shift found in a pair is 2 rc plus a bias that grows with the
// angle between the pair, (2 j + 1) dt; a straight line through the shifts of a few pairs,
// taken at angle 0, removes it.

#include <cstdint>

// The mirror shift s of two views of width samples: the s for which b[s - u] matches a[u]
// best (least mean squared difference over the overlap), to a fraction of a sample by a
// parabola through the best integer shift and its neighbours. Shifts are searched from
// width / 2 to 3 width / 2 - 2, so that the overlap is at least half a view.
double MirrorShift(const float* a, const float* b, int32_t width);

// The estimated rotation centre (fractional column) of a sinogram of `views` rows of
// `width` samples covering half a turn; uses up to `pairs` view pairs.
double FirstEstimate(const float* const* sinogram, int32_t views, int32_t width, int pairs = 3);
