#pragma once

// The vertical drift of the sample over a scan, measured on its drift image (band rows of
// `views` floats, row after row, column v = view v; see drift_image.h) to a fraction of a
// row. Drifts are in corvane's sense (its Dz): a feature at height z in view 0 lies at row
// z - Dz * v / views in view v.

#include <cmath>
#include <cstdint>
#include <vector>

// A drift with its standard error, both in rows of Dz.
struct DriftEstimate {
    double Dz = NAN;
    double error = INFINITY;
};

// A drift whose standard error exceeds this many rows is not determined by the image: the
// run goes on with it and says so. A tenth of a row is what the sinograms must hold the
// drift to; twice the error inside it keeps a determined drift there.
inline constexpr double kMostDriftError = 0.05;

// Whether the drift of `e` is determined (finite, its error within kMostDriftError).
inline bool DriftDetermined(const DriftEstimate& e)
{
    return std::isfinite(e.Dz) && e.error <= kMostDriftError;
}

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
// on a grid of eighths of a row and then by golden section between grid points. NaN where
// the least lies at an edge of the reach (or of the drifts the band can show): the misfit
// still falls there, so that drift is a bound, not a measurement. Images of fewer than 3
// rows give `start` back.
double RefineDrift(const float* image, int32_t views, int32_t rows, double start, double reach = 1.5);

// The line through the vertical shifts of blocks of views, registered first on a middle
// block and then on the other blocks' mean moved along the line, from a start in rows of Dz;
// `offsets` lets each block add its own constant (a per-view offset), otherwise the blocks
// are compared as they are. A block whose best shift lies at the edge of its search is
// left out. The error is the larger of the slope's jackknife error over runs of
// neighbouring blocks and a bootstrap's spread on copies of the blocks with a known drift;
// an infinite error where fewer than three blocks could be registered.
DriftEstimate RegisteredDrift(const std::vector<float>& image, int32_t views, int32_t rows, double start, bool offsets);

// Noise that the open beams lay over a drift image and that no scatter of its views shows:
// row r of view v holds the sum over the open beams k of weights[v][k] * sd[r] * z[k][r],
// one standard normal z per beam and row for the whole image. A pattern every view shares
// moves every block of views alike, and one that changes only between open beams moves
// them along a line, so the drift's own errors cannot see it. Empty where it is not known.
struct BeamNoise {
    std::vector<double> sd;                    // per row of the image
    std::vector<std::vector<double>> weights;  // per view, per open beam
};

// The drift of the image to a thousandth of a row, with its standard error (see
// MeasureDrift in drift_measure.cpp for the rule that joins the estimates); Dz is NaN where
// the image shows no vertical detail (every view alike in every row, as with nothing in
// the beam, no beam, or a sample alike at every height), which no drift moves. `noise`,
// where given, is the open beams' noise on the image: what it moves the drift by joins the
// error.
DriftEstimate MeasureDrift(const std::vector<float>& image, int32_t views, int32_t rows, const BeamNoise& noise = {});

// The threads MeasureDrift works on: the processor's, up to 16.
int MeasureThreads();

// The same with the registrations of the error's bootstrap and the fits of its jackknife on
// up to `threads` threads; 1 runs them one after another on the calling thread, and every
// count gives the same estimate bit for bit.
DriftEstimate MeasureDrift(const std::vector<float>& image, int32_t views, int32_t rows, int threads,
                           const BeamNoise& noise = {});

// A measured drift to a thousandth of a row, as it is reported and used.
double RoundedDrift(double Dz);

// Rows by which the drift image and the mirror views half a turn apart may disagree on the
// drift before the views' may be taken (see ChooseDrift): on clean upright scans the two
// agree to hundredths of a row.
inline constexpr double kMostDriftDisagreement = 0.1;
// The views' drift is taken only when their pairs agree on it within this many rows (the
// spread of one pair's): where the sample leaves the field or counts are low, one pair
// strays by a tenth of a row or more.
inline constexpr double kMostViewsDriftSpread = 0.05;
