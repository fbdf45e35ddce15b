#pragma once

// The vertical drift of the sample over a scan, measured on its drift image (band rows of
// `views` floats, row after row, column v = view v; see drift_image.h) to a fraction of a
// row. Drifts are in corvane's sense (its Dz): a feature at height z in view 0 lies at row
// z - Dz * v / views in view v.

#include <cstdint>
#include <vector>

// The whole-row start: bralith's scan over integer shifts between the first and the last
// view, converted from its spread over views - 1 to Dz's over views.
double WholeRowDrift(const std::vector<float>& image, int32_t views, int32_t rows);

// The profile's knots lie this many rows apart: fine enough for a feature a row or two
// tall, such as a thin plate across the sample, to show where it lies between rows.
inline constexpr double kDriftKnot = 0.25;

// The Dz within `reach` rows of `start` that best explains the image by one straight drift:
// every view shows one vertical profile P, image[r][v] = P(r + Dz * v / views), fitted (for
// the differences of neighbouring rows, which a per-view offset leaves alone) as a
// penalised least-squares cubic spline; the drift leaving the least unexplained wins, first
// on a grid of eighths of a row and then by golden section between grid points. Images of
// fewer than 3 rows give `start` back.
double RefineDrift(const float* image, int32_t views, int32_t rows, double start, double reach = 1.5);

// The drift of the image: the whole-row start, refined, to a thousandth of a row; NaN where
// the image shows no vertical detail (every view alike in every row, as with nothing in
// the beam, no beam, or a sample alike at every height), which no drift moves.
double MeasureDrift(const std::vector<float>& image, int32_t views, int32_t rows);

// A measured drift to a thousandth of a row, as it is reported and used.
double RoundedDrift(double Dz);

// Rows by which the drift image and the mirror views half a turn apart may disagree on the
// drift before the views' is taken (see corvane-find): on an upright axis the two agree to
// hundredths of a row.
inline constexpr double kMostDriftDisagreement = 0.1;
// The views' drift is taken only when their pairs agree on it within this many rows (the
// spread of one pair's): where the sample leaves the field or counts are low, one pair
// strays by a tenth of a row or more.
inline constexpr double kMostViewsDriftSpread = 0.05;
