#pragma once

// The tilt of the rotation axis in the detector plane, measured in two dimensions from views
// half a turn apart.
//
// A view half a turn later is the mirror image of a view about the axis, wherever the axis
// runs. For a candidate line, both views are resampled in a frame turned with it (the line
// one column of the frame, on a whole or half column, so that the mirror takes a sample to
// a sample), the later view moved along the axis by the sample's drift between the two; the
// mean squared difference of the one with the mirrored other over the whole frame is least
// at the axis. Off it, the mirror moves every feature across and, far from the axis, up or
// down too, so on a wide detector the slope is held by the whole width, not only by the
// height. The line of least difference is found for each pair with the move along the axis
// fitted alongside (a drift a row or two wrong would otherwise lean it). As in the first
// estimate of a centre, view M - 1 - j is one angular step short of the mirror, and a line
// through the pairs' lines, taken at angle 0, removes that bias.

#include <cstdint>
#include <limits>
#include <vector>

class Scan;

// Mirror pairs read for the tilt: three give the line through the pairs that removes the
// one-step bias, with a check on its straightness, for six views read.
inline constexpr int kTiltPairs = 3;

// Whole views of a series as attenuation, width x height each, row after row: the first
// `pairs` views (0, 1, ...) and their partners half a turn later (M - 1, M - 2, ...).
struct MirrorViews {
    int32_t width = 0;
    int32_t height = 0;
    int32_t views = 0;                      // M, the views of the whole series
    std::vector<std::vector<float>> early;  // view j
    std::vector<std::vector<float>> late;   // view M - 1 - j
    std::vector<double> offset;             // per view of the series, the background taken off (see LowerBackground)
};

// Mirror pairs at most, for a line measured again where it is to stand in for a centre the
// trials leave unsure (see MostMirrorPairs).
inline constexpr int kMostPairs = 6;

// How far, in columns at the detector's edge, the angle by which a pair falls short of
// half a turn may turn the sample for that pair to be among those measured again: the
// pairs' bias bends away from a straight line as the angle grows, the more the wider the
// sample (six pairs took a 2048-column scan of 360 views 0.13 column off, three 0.04).
inline constexpr double kMostPairTurn = 25;

// The mirror pairs worth measuring on a series of `views` views of `width` columns: those
// whose angle short of half a turn turns the detector's edge by at most kMostPairTurn
// columns, at least kTiltPairs and at most kMostPairs. At low counts three pairs leave the
// line's column a quarter of a column astray; six, on the same scans, a tenth.
int MostMirrorPairs(int32_t width, int32_t views);

// Reads the first `pairs` mirror pairs of an open scan (fewer when it has fewer views).
MirrorViews ReadMirrorViews(Scan& scan, int pairs);

// Reads the pairs that v, read from the same scan, lacks of its first `pairs`.
void ReadMoreMirrorPairs(Scan& scan, MirrorViews& v, int pairs);

// Fills in the given detector columns of every view from their neighbours (see
// BridgeRuns). A dead column reads alike in every view, so that a mirror taking one dead
// column onto another, or onto itself, looks like a match and draws the line away from
// the axis: by over six columns on a generated scan with five of them.
void BridgeColumns(MirrorViews& v, const std::vector<int32_t>& columns);

// Takes each view's background offset (per view of the series, as the layers' sinograms
// measured it) off every sample of the views read and of those read later. The mirror of a
// view whose air reads an offset its partner's does not, as under a source that fades
// after its one open-beam image, matches best where the frame's edges trade the most
// sample for air, which is not at the axis.
void LowerBackground(MirrorViews& v, std::vector<double> offset);

// The axis as a line in the detector: column = at_row_0 + per_row * row.
struct AxisLine {
    bool ok = false;              // enough rows held a sample for a line
    double at_row_0 = 0;
    double per_row = 0;
    double per_row_uncertainty = 0;  // spread of the pairs' slopes, at least a thousandth of a degree
    int rows_used = 0;            // rows the line rests on
    int first_row = 0;            // the lowest and highest of them
    int last_row = 0;
    double Dz = 0;                // the drift the pairs' moves along the axis give, as corvane's Dz
    double Dz_uncertainty = 0;    // the spread of the pairs' drifts (infinite from one pair)
    // The standard error of the column at the middle row, from the pairs' columns' scatter
    // about the line through them (infinite from two pairs or fewer).
    double column_uncertainty = std::numeric_limits<double>::infinity();
};

// The column_uncertainty beyond which more pairs are read (see MostMirrorPairs), for the
// line to be measured again on all of them where it is to stand in for an unsure centre:
// three pairs' columns that stray from a straight line by more than about a tenth of a
// column show noise that leaves the line that far astray.
inline constexpr double kMostViewsColumnSpread = 0.04;

// Columns per row of standard error beyond which the views' line is no measurement (a
// tenth of a degree): too few views for the width, or too little sample in them. Beyond
// it neither the line nor the drift measured with it is taken.
inline constexpr double kMostViewsError = 0.00175;

// Whether a measured line is one to take: found, with its slope's error within
// kMostViewsError.
inline bool SoundLine(const AxisLine& line)
{
    return line.ok && line.per_row_uncertainty <= kMostViewsError;
}

// Measures the axis line from the mirror pairs of a series drifting by Dz rows over its M
// views (corvane's convention), starting from `start` (for example the line through the
// layers' centres). The rows it rests on are those holding a sample whose own mirror shift
// lies within `reach` columns of the line. Each pair is measured on threads of its own, up
// to four, as the processor's cores allow.
AxisLine MeasureAxisLine(const MirrorViews& v, double Dz, const AxisLine& start, double reach = 12);

// The same the plain way: each pair's mismatches one after another on one thread, every row
// resampled by ResampleRowPlain. The reference MeasureAxisLine is tested against, to the bit.
AxisLine MeasureAxisLinePlain(const MirrorViews& v, double Dz, const AxisLine& start, double reach = 12);

// A start for MeasureAxisLine from the views alone, before any layer has a centre: the
// level line through the column where the first pair's means over all rows mirror each
// other.
AxisLine StartFromViews(const MirrorViews& v);
