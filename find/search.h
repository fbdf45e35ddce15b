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

#include "estimate.h"
#include "focus.h"
#include "large_block.h"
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
    bool prepared = false;   // PrepareSearch readied the engine with this very sinogram, unchanged since
    bool keep_engine = false;  // leave the engine set up, so that the next sinogram of the same
                               // shape takes over its buffers (the caller ends it: Engine::release)
    int engine = 0;          // the engine the trials run on (see engines.h): 0 is corvane's own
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
// (see SearchCentre). The search measures; the centre, its uncertainty and whether it is
// sure are decided afterwards from every estimate together (see decide.h).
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
    int trials_made = 0;               // exact reconstructions in all
    int coarse_trials_made = 0;        // reconstructions of the binned sinogram before them
    SinogramFaults faults;             // what the sinogram showed, which the estimates' errors allow for
    FocusWindow window;                // how the final trials were scored
    PeakFit fit;                       // the parabola through the final trials' scores
    // What each estimator measured of this layer's centre: the vertex of the trials' focus
    // curve, the axis on the views half a turn apart at the layer's row, the mirror
    // registration of the sinogram alone.
    Estimate trials, views, sinogram;
    bool views_hold_together = true;   // the views' line holds together (see ViewsHoldTogether)
    // The decision (see DecideCentre): the centre, its standard error, whether it is sure
    // and, where not, why.
    double centre = 0;
    double uncertainty = 0;
    bool sure = false;
    std::string doubt;
};

// Receives each final trial's slice once the search is over: the whole result, the index
// of the trial in result.final_trials, and its width x width samples, row after row, the
// receiver's to keep.
using FinalSlice = std::function<void(const LayerResult& result, size_t k, ImageBlock slice)>;

// Loads a sinogram into an engine and readies it (see CBPPrepare), so that a search of it
// with settings.prepared (and the same engine) starts at its first trial:
// the caller may run this on a thread of its own while it measures other things, but never
// alongside a search on the same engine.
void PrepareSearch(const float* const* sinogram, int32_t views, int32_t width, int engine = 0);

// Runs the search on a sinogram of `views` rows of `width` samples (which it copies into
// the engine), starting at `first`. `estimate` is the sinogram-alone estimate (the same as
// `first` unless the user gave one): the sharpness of trials only leads to the centre from
// a few columns around it, so the range stops moving once it has gone far from both.
// With settings.predicted, the first trials are the fine set about the prediction (to the
// nearest quarter column): where its lowest score lies inside that set the coarse stage
// is skipped, else it starts from that lowest trial. The result's `trials` is the vertex
// of the final trials' curve, or why they measured none (a start nearer the detector edge
// than the trials go, an eighth of the width, gives the fine set nearest it and none); its
// `centre` is that vertex, or the column the final trials lie about.
// Calls `progress` with the number of trials done after each one, when given, and at the
// end `finalSlice` with each final trial in turn, centres ascending. The slices wait in an
// unnamed file in settings.spill_dir where it is given and the disk takes them (a slice
// is bytes on the disk for the while, then gone, whatever ends the run), else in memory.
// Ends the process like corvane on engine faults.
LayerResult SearchCentre(const float* const* sinogram, int32_t views, int32_t width, double first, double estimate,
                         const SearchSettings& settings, const std::function<void(int)>& progress = {},
                         const FinalSlice& finalSlice = {});
