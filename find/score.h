#pragma once

// corvane-find --score: the trial slices that corvane stored for one layer, scored with the
// same focus measure and fitted with the same peak as corvane-find's own trials, and the
// corvane range worth running next.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pictures.h"
#include "search.h"
#include "trial_dir.h"

// What the user told --score beyond the directory; what is not given shows as a
// placeholder in the suggested command and as "-" in the results.
struct ScoreRun {
    std::string dir;                // STG/ as given
    std::optional<double> Dz;       // --dz VALUE
    std::optional<double> Dr;       // --dr
    std::optional<double> RA0;      // --ra0
    FocusMeasure measure = FocusMeasure::Entropy;
};

struct ScoredLayer {
    LayerResult result;             // Dz NaN when not known, first_estimate NaN without a sinogram
    int width = 0;                  // side of the square slices
    double step = 0;                // the smallest spacing of the trials
    std::vector<Thumbnail> thumbnails;  // of result.final_trials, in order
};

// Reads and scores every slice of the layer (and its sinogram, for the first estimate).
// A file that cannot be read, is not a float image, is not square or differs in size from
// the others ends the process with a message naming it.
ScoredLayer ScoreStoredLayer(const StoredLayer& files, const ScoreRun& run);

// The corvane range worth running next: around the sharpest trial when it lies at an end
// of the range, or at half a column around the peak when the trials were coarser.
struct NextRange {
    enum Kind { none, bracket, finer } kind = none;
    double RC_base = 0;
    double step = 0;
    int count = 0;
};
NextRange SuggestNextRange(const ScoredLayer& scored);

// corvane's command line for a range over the scored layer, with HiPic/, Dr, Dz and RA0 as
// corvane's usage names them when they are not known.
std::string SuggestedCommand(const ScoreRun& run, const ScoredLayer& scored, const NextRange& next);

// The summary of the scored layer, as corvane-find prints it, with "-" for what the
// directory cannot tell.
void PrintScoreSummary(std::FILE* out, const ScoreRun& run, const ScoredLayer& scored, const NextRange& next);

// The machine-readable line of the scored layer, "-" for drift and first estimate when not
// known.
void PrintScoreTsv(std::FILE* out, const ScoredLayer& scored);
