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
#include <string>
#include <vector>

#include "focus.h"
#include "large_block.h"

enum class FocusMeasure { Entropy, TotalVariation };

struct SearchSettings {
    double Dr = 1;           // corvane's Dr
    double t0 = 0;           // angle of the first view, radians (corvane's RA0 in radians)
    FocusMeasure measure = FocusMeasure::Entropy;
    int maxTrials = 48;      // give up moving the coarse range after this many trials
    double predicted = NAN;  // where another layer puts this layer's centre; NaN when none does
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
// until the lowest score is bracketed, then quarter-column trials one column either side
// of the best. The reconstruction's interpolation between detector samples makes the
// scores ripple with a period of one column, so the curve is fitted through the quarter
// trials together with the whole-column trials two columns either side, which all share
// one phase of that ripple and so show the true shape further out. A layer whose centre
// another layer predicts starts with the fine set around the prediction (see SearchCentre).
struct LayerResult {
    int layer = 0;
    double Dz = 0;                     // the drift the sinogram was assembled with
    double first_estimate = 0;         // where the trials started: the estimate, or as the user gave it
    double estimate = 0;               // from the sinogram alone
    std::vector<Trial> coarse_trials;  // every whole-column trial, ascending, as scored when the range stopped
    std::vector<Trial> final_trials;   // the trials the curve is fitted through, ascending, scored with `window`
    std::vector<TrialRun> runs;        // corvane runs that reproduce the final trials: the quarter-column run
                                       // first, then the whole-column one
    int trials_made = 0;               // reconstructions in all
    FocusWindow window;                // how the final trials were scored
    PeakFit fit;                       // the parabola through the final trials' scores
    double centre = 0;                 // the chosen centre
    double uncertainty = 0;            // its standard error from the fit
    bool sure = false;                 // false: the centre may be wrong (see `doubt`)
    std::string doubt;                 // why it is unsure, for the warning
    std::vector<ImageBlock> final_slices;  // width x width slice of each final trial
};

// Runs the search on a sinogram of `views` rows of `width` samples (which it copies into
// the engine), starting at `first`. `estimate` is the sinogram-alone estimate (the same as
// `first` unless the user gave one): the sharpness of trials only leads to the centre from
// a few columns around it, so a centre found far from that estimate is not called sure.
// With settings.predicted, the first trials are the fine set around the prediction (on
// the whole-column grid of `first`): where its lowest score lies within a column of the
// prediction the coarse stage is skipped, else it starts from that lowest trial.
// Calls `progress` with the number of trials done after each one, when given. Ends the
// process like corvane on engine faults.
LayerResult SearchCentre(const float* const* sinogram, int32_t views, int32_t width, double first, double estimate,
                         const SearchSettings& settings, const std::function<void(int)>& progress = {});
