#pragma once

// The sinogram and trial slices that corvane stored in a directory, found by their names:
// "<layer>.tif" and "<layer>_<centre>.tif", with any zero padding and any number of
// decimals.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a file name says, when it is one of corvane's.
struct TrialFileName {
    bool slice = false;      // a trial slice; else the sinogram
    int layer = 0;
    std::string layer_text;  // the layer as written, zero padding included
    double centre = 0;       // slices only
    int decimals = 0;        // decimals of the centre as written
};

// The name (without directory) read as one of corvane's, or nothing.
std::optional<TrialFileName> ParseTrialFileName(std::string_view name);

struct StoredSlice {
    double centre;     // exact when the names step evenly, else as the name rounds it
    std::string path;
    int decimals = 0;  // of the centre in the name
};

// Names round each centre to their decimals. corvane's centres are RC_base + i * step, and
// the runs corvane-find stores lie on the grid of its finest one, so the names are read
// back as points of one grid base + k * step: the base and step with the fewest decimals
// whose points round to every name, the step within the rounding of the smallest gap
// between names, the one on which most names are neighbours. Left as they are when no grid
// fits with at least half of the names neighbours.
void RecoverCentres(std::vector<StoredSlice>& slices);

// One layer's files in a directory.
struct StoredLayer {
    int layer = 0;
    std::string layer_text;           // as the slices write it
    std::string sinogram;             // path, or empty when there is none
    std::vector<StoredSlice> slices;  // ascending centre
    int decimals = 0;                 // the most decimals among the slice names
};

// The files of `layer` in dir, or of the one layer it holds when layer is not given. Empty
// text when found, else the message that says why not.
std::string FindStoredLayer(const std::string& dir, std::optional<int> layer, StoredLayer& found);
