#pragma once

// What corvane-find tells its user: the summary, the machine-readable lines, the focus
// table of a layer, the corvane command that reproduces a layer's final trials, and the
// tilt of the axis fitted through the layers' centres.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "background.h"
#include "search.h"
#include "tilt_estimate.h"

// Why a measured drift is unsure: its standard error exceeds kMostDriftError.
inline constexpr const char* kDriftUndetermined = "the scan's vertical structure does not determine it";

// What the run was given, as far as the report needs it.
struct RunDescription {
    std::string series_dir;   // HiPic/ as given
    std::string output_dir;   // STG/ as given
    double Dr = 1;
    double RA0 = 0;
    bool dz_found = false;    // the drift was measured from the drift image (not given)
    std::string drift_image;  // its path, when measured
    std::string dz_not_measured;  // why the drift image gave no drift (0 was used), else empty
    bool dz_from_views = false;  // the drift was taken from the mirror views, not the image
    double image_Dz = 0;      // then, what the drift image gave
    double dz_error = NAN;    // the drift image's standard error, where it measured one
    // Where the scan is not a HiPic series no corvane command reproduces the trials; the
    // corvane-find command that does is printed instead, with these options before its
    // own (--entry, --flats, ... as given).
    bool hipic = true;
    std::vector<std::pair<std::string, std::string>> scan_options;
    // Per layer, in the order of the results: what the air beside the sample showed (see
    // MeasureBackground); a layer whose background was removed has trials corvane does not make.
    std::vector<Background> backgrounds;
    std::string scan_kind;           // what the scan is, for its line of the summary
    std::vector<std::string> notes;  // what was left out of or assumed about the scan
};

// The corvane-find command that runs the same trials of layer l again on a scan that
// corvane cannot read: its first trial, drift and layer given.
std::string RepeatCommand(const RunDescription& run, const LayerResult& l);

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
    double layers_per_row = 0;  // the slope of the line through the layers' centres alone
    bool from_views = false;  // per_row is the mirror views' measurement (else the layers')
    bool views_agree = false; // and the layers' centres agree with it
    bool views_line = false;  // the line is the views' own, its centre at row 0 too
    AxisLine views;           // the mirror views' measurement, sound or not
};

// The detector row a layer's centre belongs to: the middle of the rows its drift line
// reads, layer - |Dz| / 2.
double LayerRow(int layer, double Dz);

// Least-squares line through (LayerRow, centre) of the layers, with the standard error of
// its slope from the layers' uncertainties (half a column for a layer that has none).
TiltFit FitTilt(const std::vector<LayerResult>& layers);

// Whether the tilt differs from 0 by more than its uncertainty.
bool TiltShown(const TiltFit& tilt);

// Takes the slope measured on the mirror views, when it is a SoundLine, in place of the
// layers' (whose single-row centres shrink a tilt), with the centre at row 0 fitted through
// the layers' centres at that slope. Unsure when the two slopes differ by more than the
// layers' uncertainties and their known shrinking allow.
void AdoptViewsSlope(TiltFit& tilt, const std::vector<LayerResult>& layers, const AxisLine& views);

// How far (beyond three of its uncertainties) a sure layer's centre may lie from the views'
// own line for that line to be taken: the line met the axis within 0.06 column at every
// layer of seven generated tilted scans, and a sure centre lies within a tenth of it.
inline constexpr double kMostViewsOffset = 0.25;

// How far from the estimate from the sinogram alone the views' axis may lie for a layer
// whose trials leave its centre unsure to take it, where the line does not hold together
// by itself (see ViewsHoldTogether): the two are measured on different data, and where
// they part by more, one of them is led astray (dead columns or a cut-off sample can draw
// a false mirror image).
inline constexpr double kMostViewsFromEstimate = 0.5;

// Where the slope is the views' and agrees with the layers (see AdoptViewsSlope), and no
// sure layer lies further than kMostViewsOffset from the views' own line, takes that whole
// line, its centre at row 0 too, and gives every layer the line's column at its row (its
// own kept as trials_centre). A sinogram built along the drift takes each view's nearest
// detector row, so that a row's features step up and down through the scan and its
// sharpest trial strays by up to a tenth of a column; where a row of a leaning axis is no
// single slice, or the sinogram misleads the trials, by more. The views measure the axis
// itself, within about a hundredth of a column on clean scans. A sure layer off the line
// leaves the tilt unsure and every centre as it was.
void TakeViewsLine(std::vector<LayerResult>& layers, TiltFit& tilt);

// How far the error of the views' slope may move their line at a layer's row (by the
// row's distance from the middle of the rows the line rests on) for the line to place the
// axis there: near that middle the column hardly depends on the slope, so a line too loose
// to give a tilt (at low counts, say) may still place the axis at a row.
inline constexpr double kMostViewsColumnError = 0.05;

// Whether the views' line places the axis at `row` (see kMostViewsColumnError).
bool LinePlacesRow(const AxisLine& line, double row);

// The column of the views' line at the row of `layer` built with drift Dz (see LayerRow).
double ViewsColumn(const AxisLine& line, int layer, double Dz);

// Whether the views' line holds together by itself, for a series built with drift Dz: a
// SoundLine whose pairs agree on the sample's move along the axis (kMostViewsDriftSpread)
// and whose drift agrees with Dz (kMostDriftDisagreement). A line drawn off the axis by a
// false mirror image leans and moves the sample along the axis by rows that the drift does
// not (14 columns off on a sample 1.6 times the field, its drift 20 rows off).
bool ViewsHoldTogether(const AxisLine& line, double Dz);

// Whether the views' line can stand in for the centre of `layer` where its trials leave it
// unsure: it places the axis at the layer's row, and it holds together or lies within
// kMostViewsFromEstimate of the estimate from the sinogram alone. Where the sample is cut
// off by the detector edges and the axis leans, every row's estimate may be columns off
// while the views, which see whole rows of the mirror, still meet the axis.
bool ViewsStandIn(const AxisLine& line, int layer, double Dz, double estimate);

// The same as TakeViewsLine for one layer: it takes the views' column at its row where the
// line places the axis there and lies within kMostViewsOffset (plus three of its
// uncertainties) of a sure centre, or, where the layer is unsure, where ViewsStandIn
// holds. An unsure layer stays unsure, and a doubt that said its estimate or first column
// is given ends with kViewsGiven instead.
void TakeViewsAxis(LayerResult& layer, const AxisLine& views);

// After TakeViewsLine: TakeViewsAxis for the one layer of a run, or for every layer not
// yet on the line in a run where none is sure. Where every layer then stands on the
// views' line and the tilt has the views' slope, the tilt takes the line's centre at row 0
// too.
void TakeViewsAxes(std::vector<LayerResult>& layers, TiltFit& tilt, const AxisLine& views);

// Marks every layer unsure when the fitted axis leans further than kMostLeanRows rows of
// height over half the width of the detector, even at two standard errors less slope; the
// tilt too, unless it was measured on the mirror views, which do not rest on one row.
void DoubtLeaningAxis(std::vector<LayerResult>& layers, TiltFit& tilt, int32_t width);

// The shortest text that reads back as exactly x.
std::string ExactNumber(double x);

// corvane's command line for one run of a layer's trials, words quoted for a POSIX shell
// where needed.
std::string CorvaneCommand(const RunDescription& run, const LayerResult& layer, const TrialRun& trials);

// The short human summary of every layer, then the tilt with two or more layers.
void PrintSummary(std::FILE* out, const RunDescription& run, const std::vector<LayerResult>& layers,
                  const TiltFit& tilt);

// One line layer, centre, uncertainty ("inf" when unsure), Dz and first estimate per
// layer, tab-separated; then, with two or more layers, tilt, degrees, centre at row 0 and
// columns per row.
void PrintTsv(std::FILE* out, const std::vector<LayerResult>& layers, const TiltFit& tilt);

// The focus table of a layer's final trials: a header line, then centre and score per
// trial, tab-separated. False when the file cannot be written completely, or path names
// anything but a regular file; path then keeps what it held.
bool WriteFocusTable(const std::string& path, const LayerResult& layer);
