#pragma once

// What corvane-find tells its user: the summary, the machine-readable lines, the focus
// table of a layer and the corvane command that reproduces a layer's final trials.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "background.h"
#include "decide.h"
#include "search.h"
#include "tilt_estimate.h"

// Why a measured drift is unsure: its standard error exceeds kMostDriftError.
inline constexpr const char* kDriftUndetermined = "the scan's vertical structure does not determine it";
// Why the mirror views' drift, taken, is unsure: it disagrees with the drift image's beyond
// their errors, and no lean of the axis explains it.
inline constexpr const char* kDriftDisputed = "the drift image and the views half a turn apart disagree on it";
// Why the mirror views' drift, taken where the drift image gave none, is unsure: nothing
// else measured the drift to confirm it.
inline constexpr const char* kDriftViewsAlone = "only the views half a turn apart measure it";

struct RunDescription;

// Why the drift is unsure, where it is: the warning's and the summary's words.
const char* DriftDoubtText(const RunDescription& run);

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
    std::string image_gave_none;  // or why it gave none, else empty
    bool dz_disputed = false;  // and the two disagree with no lean to explain it (see ChooseDrift)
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

// The shortest text that reads back as exactly x.
std::string ExactNumber(double x);

// corvane's command line for one run of a layer's trials, words quoted for a POSIX shell
// where needed.
std::string CorvaneCommand(const RunDescription& run, const LayerResult& layer, const TrialRun& trials);

// The short human summary of every layer, then the tilt with two or more layers.
void PrintSummary(std::FILE* out, const RunDescription& run, const std::vector<LayerResult>& layers,
                  const TiltFit& tilt);

// What each estimator measured of a layer's centre, on one line.
std::string EstimatesText(const LayerResult& layer);

// An estimate as two tab-separated fields, each after a tab: value and error, or "nan" and
// "inf" where it measured nothing.
void PrintEstimateTsv(std::FILE* out, const Estimate& e);

// One line layer, centre, uncertainty ("inf" when unsure), Dz, first estimate, then the
// trials' and the views' estimates with their errors ("nan", "inf" where none) per layer,
// tab-separated; then, with two or more layers, tilt, degrees, centre at row 0, columns
// per row and the tilt's uncertainty in degrees.
void PrintTsv(std::FILE* out, const std::vector<LayerResult>& layers, const TiltFit& tilt);

// The focus table of a layer's final trials: a header line, then centre and score per
// trial, tab-separated. False when the file cannot be written completely, or path names
// anything but a regular file; path then keeps what it held.
bool WriteFocusTable(const std::string& path, const LayerResult& layer);
