#pragma once

// corvane-find --score: the trial slices that corvane stored for one layer, scored with the
// same focus measure and fitted with the same peak as corvane-find's own trials, and the
// corvane range worth running next.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "layer_pictures.h"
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
    SlicesForPictures pictures;     // of result.final_trials, in order; only the thumbnails the
                                    // contact sheet shows (SheetTrials) hold pixels, and only
                                    // they are in the map of differences
    int sheet_left_out = 0;             // trials the contact sheet does not show
};

// corvane's message for a value of run that it would refuse in a series whose slices of
// this layer are named as in `files`, else empty: a Dr below 1e-9, or a drift of at least
// as many rows as any such series has (the layer's digits in the names bound its height).
std::string CorvaneRefuses(const ScoreRun& run, const StoredLayer& files);

// Reads and scores every slice of the layer that corvane could have named so for the width
// of the first (see KeepSlicesOfWidth), and its sinogram, for the first estimate. A file
// that cannot be read, is not a float image, is not square or differs in size from the
// others, or too few slices left, ends the process with a message naming it.
ScoredLayer ScoreStoredLayer(StoredLayer& files, const ScoreRun& run);

// The warning that names the slices left out of files (the first three and how many more),
// without its line feed; empty when none was.
std::string LeftOutWarning(const StoredLayer& files, int width);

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
