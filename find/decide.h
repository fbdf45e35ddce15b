#pragma once

// Where corvane-find decides. Each estimator of a layer's centre hands over a value with
// its standard error, or why it measured nothing (see estimate.h), and one rule joins them:
//
//   Two estimates agree where they differ by at most kAgreeingSigmas standard errors of
//   their difference. The centre is the inverse-variance weighted mean of the largest set
//   of estimates that all agree with each other (of sets as large, the one with the
//   smaller error, though of single estimates the views' line only where it holds
//   together), and its uncertainty that mean's standard error. It is sure where that
//   set holds the trials' vertex and at least one of the two mirror measurements (the
//   views half a turn apart, the sinogram alone), which rest on other data and another
//   principle, its uncertainty is within kMostUncertain, the drift it was built with is
//   determined, and no detector row of a leaning axis crosses more than kMostLeanRows of
//   the sample's height.
//
// Every estimator's error is its own, measured on the data, with the part that the data
// cannot show (a bias that all its samples share) added as a floor measured on generated
// scans of known truth; the constants below carry those measurements.

#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "estimate.h"
#include "focus.h"
#include "search.h"
#include "sinogram_checks.h"
#include "tilt_estimate.h"

inline constexpr double kAgreeingSigmas = 3;

// The floor of the trials' vertex: corvane builds a sinogram from each view's nearest
// detector row, so that as the sample drifts a row's features step up and down through the
// scan and the sharpest slice strays from the axis; on clean generated scans by up to a
// tenth of a column (root mean square 0.04).
inline constexpr double kTrialsStray = 0.04;
// The same where the sinogram shows a fault that bends every trial's sharpness alike, as
// the root mean square of the vertex's error on generated scans of both families with it:
// dead detector columns, whose rings the focus measure sees (0.21 over six scans); noise
// above kMostNoise of the highest attenuation, which fills the histogram (0.26 over eleven);
// a sample wider than the field, whose cut-off edges fill every trial with the same rim and
// cupping (0.97 over four, samples 1.1 to 1.5 field widths).
inline constexpr double kTrialsDeadStray = 0.21;
inline constexpr double kTrialsNoisyStray = 0.26;
inline constexpr double kTrialsCutOffStray = 0.97;
// On a leaning axis a detector row is no single slice: each feature of it is centred at its
// own height, and the trials' vertex and the sinogram's estimate, both from that row, stray
// alike, the more the more rows of the sample's height the row crosses between the axis and
// the detector's edge: by about this many columns times the square of those rows on seven
// generated tilted scans of both families, 0.25 to 2 degrees (0.04 column at 1.8 rows, 0.2
// at 4, about 1 at 9).
inline constexpr double kLeanStray = 0.012;

// The floor of the views' slope as the tilt's error, in columns per row: the root mean
// square of the tilt's error over ten generated tilted scans of both families was 0.0039
// degree, where the pairs' spread alone gave as little as 0.001 (and 0.0023 for an error of
// 0.010 on one of them).
inline constexpr double kViewsSlopeStray = 0.004 * std::numbers::pi / 180;

// The floor of the views' axis at a row: it met the axis within 0.06 column at every layer
// of generated tilted scans, within about a hundredth on upright ones (root mean square
// 0.02 over both families, cut-off samples aside).
inline constexpr double kViewsStray = 0.02;
// The same on a sample wider than the field, whose mirror images lose what leaves the
// detector: root mean square 0.10 over nine generated scans of both families, samples 1.1
// to 2 field widths.
inline constexpr double kViewsCutOffStray = 0.10;
// The least error of the estimate from the sinogram alone, whose own (the scatter of its
// pairs about their line) does not see what leans every pair alike: the root mean square
// of its error over generated scans of both families, outliers of a column or more left out
// (these disagree with the others instead).
inline constexpr double kSinogramError = 0.15;

// The trials' vertex as an estimate, where their focus curve forms a clear peak: `fit`
// through the scores, `other` through the other focus measure's on the same slices,
// `sharpest` the centre of the lowest score and `step` the trials' spacing; a curve whose
// parabola is loose (an error over kMostUncertain) or whose vertex strays from the
// sharpest trial by more than a step is none. Its error is the larger of the fit's and half
// the gap to the other measure's vertex, with the floor of the sinogram's worst fault.
Estimate TrialsEstimate(const PeakFit& fit, const PeakFit& other, double sharpest, double step,
                        const SinogramFaults& faults);

// The estimate from the sinogram alone (NaN: the sinogram showed no detail), its error the
// larger of kSinogramError and the pairs' own `spread` (see FirstEstimateWithError), where
// they measured one.
Estimate SinogramEstimate(double estimate, double spread = NAN);

// The detector row a layer's centre belongs to: the middle of the rows its drift line
// reads, layer - |Dz| / 2.
double LayerRow(int layer, double Dz);

// The column of the views' line at the row of `layer` built with drift Dz (see LayerRow).
double ViewsColumn(const AxisLine& line, int layer, double Dz);

// The views' axis at the row of `layer`, for a series built with drift Dz: its error from
// the pairs' scatter about their line, the slope's error over the distance from the rows
// the line rests on, and kViewsStray (kViewsCutOffStray where `cutOff`). None where the
// views gave no line or too few pairs for a scatter. A line drawn off the axis by a false
// mirror image is not told apart here: it disagrees with the other estimates, and where
// nothing agrees it stands alone only where it holds together: its pairs agree on the
// sample's move along the axis within kMostViewsDriftSpread, and that move agrees with Dz
// within kMostDriftDisagreement (false mirror images near the detector's edge and on a
// decaying beam drew lines columns off the axis that did not).
Estimate ViewsEstimate(const AxisLine& line, int layer, double Dz, bool cutOff = false);

// Whether the views' line holds together for a series built with drift Dz (see above).
bool ViewsHoldTogether(const AxisLine& line, double Dz);

// Which drift builds the sinograms where the drift image measured `imageDz` (standard
// error `imageError`, infinite where it has none) and the mirror views half a turn apart
// measured `views` on a detector `width` columns wide.
//
// An axis that leans moves every feature up and down as the sample turns, which the drift
// image's row means cannot tell from drift: on a leaning scan they miss it by rows. The
// mirror pairs measure it as the sample's move along the axis between a view and its
// mirror. The pairs' is taken, and sure, where the axis leans far enough to mislead the
// image (its lean, beyond kAgreeingSigmas of its error, moves the detector's edge by more
// than kMostDriftDisagreement from the middle), the pairs agree among themselves within
// kMostViewsDriftSpread, and the two differ by more than kMostDriftDisagreement; or, where
// the lean moves the edge by more than a row, by more than kAgreeingSigmas standard
// errors of their difference (a noisy scan leaning 1.6 degrees had its image a tenth of a
// row and five of its errors off). Where they differ by more than
// kMostDriftDisagreement otherwise, the pairs' is taken where it is the more precise of
// the two and they differ by more than kAgreeingSigmas standard errors of their
// difference, but as disputed: with nothing to explain it, such a disagreement leaves the
// drift unsure (on a low-count scan the pairs agreed among themselves and were half a row
// off). Else the image's stands: on an upright axis its rows see the whole width (a
// 16-row detector's pairs, agreeing among themselves, were a fifth of a row off where the
// image was right).
enum class DriftChoice { image, views, disputed };
DriftChoice ChooseDrift(const AxisLine& views, double imageDz, double imageError, int32_t width);

// Why a drift leaves a centre unsure, where it does: the drift was measured and the scan's
// vertical structure does not determine it.
struct DriftDoubt {
    bool undetermined = false;
};

// The rule above for one layer: sets centre, uncertainty, sure and doubt from its
// trials, views and sinogram estimates, the two single-row ones weighed with kLeanStray
// times the square of `leanRows`.
void DecideCentre(LayerResult& layer, DriftDoubt drift = {}, double leanRows = 0);

// The centre as a straight line in the detector row: centre = at_row_0 + per_row * row.
struct TiltFit {
    bool ok = false;          // two or more layers at distinct rows
    double degrees = 0;       // atan(per_row), the tilt of the axis in the detector plane
    double at_row_0 = 0;
    double per_row = 0;
    bool sure = false;        // false: the tilt may be wrong (see `doubt`)
    std::string doubt;        // why it is unsure, for the warning
    double per_row_uncertainty = 0;  // standard error of per_row, from the centres' or the views'
    double degrees_uncertainty = 0;  // and of the tilt in degrees
    double layers_per_row = 0;  // the slope of the line through the layers' trials alone
    bool from_views = false;  // per_row is the mirror views' measurement (else the layers')
    bool views_line = false;  // and every layer's centre stands on the views' line
    AxisLine views;           // the mirror views' measurement, sound or not
};

// Least-squares line through (LayerRow, centre) of the layers, with the standard error of
// its slope from the layers' uncertainties (half a column for a layer that has none).
TiltFit FitTilt(const std::vector<LayerResult>& layers);

// Whether the tilt differs from 0 by more than its uncertainty.
bool TiltShown(const TiltFit& tilt);

// Every layer decided as DecideCentre does, each with the views' axis at its row, then
// with two or more layers the tilt: the views' slope where it is a SoundLine and the
// slope through the layers' own trials agrees with it (allowing for the way single-row
// centres shrink a tilt), sure then whatever the layers, else the line through the layers'
// centres, unsure where the two disagree or a layer is; the centre at row 0 through the
// layers' centres at that slope, or the views' own where every layer stands on their line. Last, an axis
// that leans so far that one detector row holds no single slice leaves no layer sure.
TiltFit DecideAxis(std::vector<LayerResult>& layers, const AxisLine& views, int32_t width, DriftDoubt drift = {});
