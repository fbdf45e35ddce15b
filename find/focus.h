#pragma once

// How sharp a trial slice is, and where the sharpest centre lies between trials.
// Scores are comparable only between slices scored with the same FocusWindow.

#include <cstdint>
#include <vector>

// The part of an n x n slice that is scored, and the value range of its histogram.
struct FocusWindow {
    int n = 0;            // slice width and height
    double radius = 0;    // pixels within this distance of the slice centre ((n-1)/2) count
    double lo = 0;        // histogram range; values outside fall into the end bins
    double hi = 0;
    int bins = 256;
};

// The radius that every trial centre from lowest to highest reconstructs in full: one
// pixel inside the smallest reconstruction disk among them (at least 0).
double FocusRadius(int n, double lowestCentre, double highestCentre);

// A window of the given radius whose histogram spans the values of `slice` (n x n,
// row after row) inside that radius, widened by a quarter of their span on each side so
// that slices at other centres still fall mostly inside.
FocusWindow MakeFocusWindow(const float* slice, int n, double radius);

// Entropy (natural log) of the histogram of the pixels inside the window: lower is sharper.
// Artefacts of a wrong centre (arcs, doubled edges) spread the values over more bins.
double FocusEntropy(const float* slice, const FocusWindow& window);

// Total variation inside the window (sum of forward-difference gradient lengths where a
// pixel and its right and lower neighbours are inside): lower is sharper. Kept beside the
// entropy as the measure it was compared with.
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
