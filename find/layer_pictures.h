#pragma once

// The pictures of corvane-find's results, drawn from what it found: a contact sheet and a
// focus curve per layer, and the tilt of the axis over the layers. Each returns an empty
// text when its files are stored, else why not.

#include <string>
#include <vector>

#include "pictures.h"
#include "report.h"
#include "search.h"

// "<prefix>_sheet.png" and "<prefix>_focus.png", where prefix is the sinogram's name
// without ".tif" (the directory and the layer as the slice names pad it). The thumbnails are those of result.final_trials; the
// framed one is the trial nearest the chosen centre; the scores are those of `measure`.
// Drift and first estimate that are not numbers are shown as not known.
std::string DrawLayerPictures(const std::string& prefix, const LayerResult& result,
                              const std::vector<Thumbnail>& thumbnails, FocusMeasure measure);

// What a layer's pictures keep of its final slices, taken one slice at a time as the
// search hands them over, so that no slice stays in memory for them: a thumbnail of each,
// centres ascending (and room for more, such as a part of them at full resolution).
struct SlicesForPictures {
    std::vector<Thumbnail> thumbnails;
};

// Keeps what the pictures need of one final slice (width x width, row after row).
void KeepForPictures(SlicesForPictures& kept, double centre, int width, const float* slice);

// "<dir>/tilt.png": each layer's own centre from its trials against the detector row it
// belongs to, and the tilt's line: the axis the mirror views measured where it was taken
// whole, else the fitted line.
std::string DrawTiltPicture(const std::string& dir, const std::vector<LayerResult>& layers, const TiltFit& tilt);
