#pragma once

// How sharp a trial slice is, and where the sharpest centre lies between trials.
// Scores are comparable only between slices scored with the same FocusWindow.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A fitted vertex whose standard error is above this many columns is no measurement, and
// trials whose error is above it make no centre sure (see decide.h).
inline constexpr double kMostUncertain = 0.25;
// The sharpness of trials leads to the centre only from a few columns around it: the range
// stops moving once it is this many columns (or a hundredth of the width) further from both
// the estimate from the sinogram alone and any first column given.
inline constexpr double kFarFromEstimate = 3;
// Where the vertices by the two focus measures lie further apart than this many columns,
// the trials widen to average more over.
inline constexpr double kMostDisagreement = 0.3;
// Over several layers, an axis that leans so far that a detector row crosses more than this
// many rows of the sample's height from the axis to the detector edge leaves no centre
// sure: such a row is no single slice, and its sharpest centre strays by a tenth of a
// column or more.
inline constexpr double kMostLeanRows = 3;

// The width of the box that a slice is averaged over before it is scored, when its
// sinogram is noisy: pixel noise then fills the histogram, and the few columns by which
// trials differ barely move it; over 5 x 5 pixels the noise falls fivefold while the
// blur of a wrong centre, a few pixels across, stays.
inline constexpr int kNoisySmoothing = 5;
// How far either side of a dead column's rings their pixels are left out of the score.
inline constexpr double kRingMargin = 1;
// The largest part of the scored disk that rings may take; beyond it none is left out.
inline constexpr double kMostLeftOut = 0.5;

// The part of an n x n slice that is scored, and the value range of its histogram.
struct FocusWindow {
    int n = 0;            // slice width and height
    double radius = 0;    // pixels within this distance of the slice centre ((n-1)/2) count
    double lo = 0;        // histogram range; values outside fall into the end bins
    double hi = 0;
    int bins = 256;
    int smooth = 1;       // the slice is averaged over smooth x smooth boxes first (1: as it is)
    // Annuli (inner and outer radius about the slice centre) whose pixels do not count:
    // where the rings of dead detector columns lie.
    std::vector<std::pair<double, double>> left_out;
};

// The radius that every trial centre from lowest to highest reconstructs in full: one
// pixel inside the smallest reconstruction disk among them (at least 0).
double FocusRadius(int n, double lowestCentre, double highestCentre);

// A dead detector column d draws in the slice of trial centre rc a ring of radius
// |d - rc| about the slice centre, sharp whatever the centre, which moves over the sample
// from trial to trial and so bends the scores. Sets `w.left_out` to the annuli that the
// rings of every trial from lowestCentre to highestCentre sweep, kRingMargin wider on
// either side, so that all those trials are scored on the same pixels; none when they
// would cover more than kMostLeftOut of the disk within `w.radius` (set it first).
void LeaveOutRings(FocusWindow& w, const std::vector<int32_t>& deadColumns, double lowestCentre,
                   double highestCentre);

// A window of the given radius whose histogram spans the values of `slice` (n x n,
// row after row) inside that radius, averaged over boxes of `smooth` pixels as the window
// scores them, widened by a quarter of their span on each side so that slices at other
// centres still fall mostly inside.
FocusWindow MakeFocusWindow(const float* slice, int n, double radius, int smooth = 1);

// The n x n slice averaged over the `box` x `box` pixels about each (the box shifted by
// (box - 1) / 2 to the upper left, and cut at the slice's borders, where it averages only
// the pixels it holds); a copy of it for box 1. A box that holds a value that is not
// finite averages to not a number.
std::vector<float> BoxAverage(const float* slice, int n, int box);
// The same by summing every box pixel by pixel: the reference that the running sums
// of BoxAverage are tested against.
std::vector<float> BoxAveragePlain(const float* slice, int n, int box);

// Entropy (natural log) of the histogram of the pixels inside the window (after its
// smoothing, outside its left-out annuli): lower is sharper.
// Artefacts of a wrong centre (arcs, doubled edges) spread the values over more bins.
double FocusEntropy(const float* slice, const FocusWindow& window);

// Total variation inside the window (after its smoothing; sum of forward-difference
// gradient lengths where a pixel and its right and lower neighbours are inside and none
// is left out): lower is sharper. Kept beside the entropy as the measure it was compared
// with, and as the second opinion on its peak.
double FocusTotalVariation(const float* slice, const FocusWindow& window);

// The parabola score = a (x - x0)^2 + b (x - x0) + c fitted by least squares through trial
// centres near the lowest score, and its vertex.
struct PeakFit {
    bool ok = false;          // a convex parabola whose vertex lies within the points used
    double x0 = 0;            // the centre the coefficients are measured from (the lowest score's)
    double a = 0, b = 0, c = 0;
    double centre = 0;        // vertex: the fitted centre (the lowest score's centre when !ok)
    double uncertainty = 0;   // standard error of the vertex from the fit's residuals
    int first = 0;            // the points fitted: indices first .. first + count - 1
    int count = 0;
};

// Fits through the points (centres ascending, scores) that lie within `reach` columns of
// the lowest score, widened to three points where fewer lie that close.
PeakFit FitPeak(const std::vector<double>& centres, const std::vector<double>& scores, double reach = 1e300);

// The uncertainty of `fit`'s centre: its own standard error, or half the distance to the
// vertex of the other focus measure (`other`, fitted on the same slices) where that is
// larger and the other measure forms a peak.
double CentreUncertainty(const PeakFit& fit, const PeakFit& other);

// Whether the other focus measure's peak (`other`, on the same slices) lies within
// kMostDisagreement of `fit`'s: where it does not, more trials are worth making.
bool MeasuresAgree(const PeakFit& fit, const PeakFit& other);
