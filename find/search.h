#pragma once

// The rotation centre of one layer by exact trial reconstructions with corvane's engine,
// coarse to fine around a first estimate, scored by a focus measure.
//
// Every trial centre is a multiple of a quarter column, exactly representable, so the
// centres of the final run RC_base + i * step are the very values corvane computes from
// the printed command line and its slices are bit-identical to these.

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "focus.h"
#include "sinogram_checks.h"

enum class FocusMeasure { Entropy, TotalVariation };

struct SearchSettings {
    double Dr = 1;           // corvane's Dr
    double t0 = 0;           // angle of the first view, radians (corvane's RA0 in radians)
    FocusMeasure measure = FocusMeasure::Entropy;
    int maxTrials = 48;      // give up moving the coarse range after this many trials
    double predicted = NAN;  // where other layers put this layer's centre; NaN when they do not
    bool widen = true;       // where the five half columns leave the centre in doubt, fit eleven trials
                             // instead (see LayerResult); false where something else will stand in
    std::optional<SinogramFaults> faults;  // what ExamineSinogram found in the sinogram, where the
                                           // caller has examined it already
    std::string spill_dir;   // a directory where the slices wait during the search, so that memory
                             // holds one at a time (see SearchCentre); empty: they wait in memory
};

struct Trial {
    double centre;
    double score;
};

// One corvane run of trials: centres RC_base + i * step for i < count.
struct TrialRun {
    double RC_base = 0;
    double step = 0;
    int count = 0;
};

// Everything found for one layer; what a report or a picture is drawn from.
//
// The search reconstructs whole-column trials around the first estimate, moving the range
// until the lowest score is bracketed, then half-column trials one column either side of
// the best. Where the lowest of those five is the middle one and nothing casts doubt, the
// curve is fitted through them: near its lowest point the score curve is a little
// lopsided, so a set spread evenly about the sharpest trial gives a truer vertex than more
// trials spread unevenly. Otherwise (a noisy or faulty sinogram, the lowest half column
// off the middle, a ragged curve) quarter columns one column either side of the best and
// whole columns two either side are fitted instead, more trials to average the noise over.
// A layer whose centre another layer predicts starts with the five about the prediction
// (see SearchCentre).
struct LayerResult {
    int layer = 0;
    double Dz = 0;                     // the drift the sinogram was assembled with
    double first_estimate = 0;         // where the trials started: the estimate, or as the user gave it
    double estimate = 0;               // from the sinogram alone
    std::vector<Trial> coarse_trials;  // every whole-column trial, ascending, as scored when the range stopped
    std::vector<Trial> final_trials;   // the trials the curve is fitted through, ascending, scored with `window`
    std::vector<TrialRun> runs;        // corvane runs that reproduce the final trials: the half-column run,
                                       // or where the trials widened, the quarter-column run then the
                                       // whole-column one
    int trials_made = 0;               // reconstructions in all
    FocusWindow window;                // how the final trials were scored
    PeakFit fit;                       // the parabola through the final trials' scores
    double centre = 0;                 // the chosen centre
    double trials_centre = NAN;        // the trials' centre where `centre` is the views' axis instead
    double uncertainty = 0;            // its standard error from the fit
    bool sure = false;                 // false: the centre may be wrong (see `doubt`)
    std::string doubt;                 // why it is unsure, for the warning
};

// Receives each final trial's slice once the search is over: the whole result, the index
// of the trial in result.final_trials, and its width x width samples, row after row, which
// stay valid only during the call.
using FinalSlice = std::function<void(const LayerResult& result, size_t k, const float* slice)>;

// How a doubt ends where the column given is not the trials' peak but where they started:
// the estimate, for a sample cut off at the detector edges, or the first column, where no
// sharpest trial lies near it. Where the views' axis stands in (see TakeViewsAxis), the
// doubt ends with kViewsGiven instead.
inline constexpr std::string_view kEstimateGiven = ", so the estimate from the sinogram alone is given";
inline constexpr std::string_view kFirstGiven = ", which is given instead";
inline constexpr std::string_view kViewsGiven = ", so the axis on the views half a turn apart is given";

// Runs the search on a sinogram of `views` rows of `width` samples (which it copies into
// the engine), starting at `first`. `estimate` is the sinogram-alone estimate (the same as
// `first` unless the user gave one): the sharpness of trials only leads to the centre from
// a few columns around it, so a centre found far from that estimate is not called sure.
// With settings.predicted, the first trials are the fine set about the prediction (to the
// nearest quarter column): where its lowest score lies inside that set the coarse stage
// is skipped, else it starts from that lowest trial. On a sample cut off at the detector
// edges, where the estimate is given, the trials are the fine set about the prediction.
// A first column nearer the detector edge than the trials go (an eighth of the width)
// stands, unsure, and the trials shown are the fine set nearest it.
// Calls `progress` with the number of trials done after each one, when given, and at the
// end `finalSlice` with each final trial in turn, centres ascending. The slices wait in an
// unnamed file in settings.spill_dir where it is given and the disk takes them (a slice
// is bytes on the disk for the while, then gone, whatever ends the run), else in memory.
// Ends the process like corvane on engine faults.
LayerResult SearchCentre(const float* const* sinogram, int32_t views, int32_t width, double first, double estimate,
                         const SearchSettings& settings, const std::function<void(int)>& progress = {},
                         const FinalSlice& finalSlice = {});
