#pragma once

// Where the exact trials of a layer should start: the rotation centre from trial
// reconstructions of its sinogram binned in columns and views, each a small part of the
// cost of one exact trial (binned by b both ways, about 1 / b^3), scored with the same
// focus measure and fitted with a parabola, with the uncertainty of that fit.
//
// The coarse stage runs one of corvane-find's engines itself (see engines.h): call
// FindCoarseCentre before the caller sets that engine up for the exact trials, never while
// it is live. It has let the engine go when it returns.

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "search.h"
#include "sinogram_checks.h"

struct CoarseCentre {
    bool ok = false;                // the binned trials formed a peak within their range, on a sample
                                    // inside the field (on one cut off at the detector edges their
                                    // sharpness leads astray: the centre is theirs, but not ok)
    double centre = NAN;            // in columns of the sinogram given: the fitted vertex (the sharpest
                                    // trial where none was fitted; the start where no trial was made)
    double uncertainty = INFINITY;  // its standard error in columns, from the fits or from how far the two
                                    // focus measures part, whichever is larger (infinite where !ok)
    int trials = 0;                 // binned reconstructions made
    int bin = 1;                    // columns, and views, per bin
};

// The bin that FindCoarseCentre uses for a detector of `width` columns: 4 from 768
// columns, 2 from 384, else 1, so that a binned slice keeps at least 192 columns.
int CoarseBin(int32_t width);

// Column rc of a detector as a column of the same detector binned by `bin` columns from
// column 0 (binned sample j averages columns j bin .. j bin + bin - 1, centred on
// j bin + (bin - 1) / 2): (rc + 0.5) / bin - 0.5.
double BinnedColumn(double rc, int bin);

// A sinogram binned for trials: `views` rows of `width` samples, view 0 at angle t0, the
// views spread over half a turn like the sinogram's own.
struct BinnedSinogram {
    int32_t views = 0;
    int32_t width = 0;
    double t0 = 0;
    std::vector<float> block;
    std::vector<float*> rows;
};

// The sinogram (views x width, view 0 at t0) binned by `bin` columns from column 0 (the
// columns short of a whole bin at the right end left out) and into views / bin views, each
// the overlap-weighted mean of the views of its stretch of angle. The columns in `bad` and
// samples that are not numbers are bridged from their neighbours first, so that a dead
// column draws no ring.
BinnedSinogram BinSinogram(const float* const* sinogram, int32_t views, int32_t width, double t0, int bin,
                           const std::vector<int32_t>& bad = {});

// The centre of a sinogram of `views` rows of `width` samples (-ln values, view 0 at t0
// radians, detector interval Dr) from trials binned by CoarseBin(width), starting at
// column `start` (the middle where it is not a number) and moving while the sharpest lies
// at an end of the trials, at most kCoarseReach columns (or a 32nd of the width) from the
// start. `faults` is what ExamineSinogram found in the sinogram, where the caller has
// examined it already (else it is examined here): its dead columns are bridged before
// binning, and its noise decides the smoothing of the window. The trials run on engine
// `engine`. Ends the process like corvane where memory runs out.
inline constexpr double kCoarseReach = 16;
CoarseCentre FindCoarseCentre(const float* const* sinogram, int32_t views, int32_t width, double start, double Dr,
                              double t0, FocusMeasure measure, const std::optional<SinogramFaults>& faults = std::nullopt,
                              int engine = 0);
