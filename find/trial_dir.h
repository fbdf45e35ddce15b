#pragma once

// The sinogram and trial slices that corvane stored in a directory, found by their names:
// "<layer>.tif" and "<layer>_<centre>.tif", with the zero padding corvane gives the layer
// and the width of the slices, and any number of decimals.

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
    int centre_digits = 0;   // digits of the centre before the point, zero padding included
};

// The name (without directory) read as one of corvane's, or nothing.
std::optional<TrialFileName> ParseTrialFileName(std::string_view name);

struct StoredSlice {
    double centre;     // exact when the names step evenly, else as the name rounds it
    std::string path;
    int decimals = 0;  // of the centre in the name
    int centre_digits = 0;  // before the point in the name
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
    std::string dir;                  // as given
    int layer = 0;
    std::string layer_text;           // as the slices write it
    std::string sinogram;             // path, or empty when there is none
    std::vector<StoredSlice> slices;  // ascending centre
    int decimals = 0;                 // the most decimals among the slice names
    std::vector<std::string> left_out;  // names of the layer's slices that corvane would not give
};

// The files of `layer` in dir, or of the one layer it holds when layer is not given: the
// slices written with the padding of layer and centre that most of them share, in
// ascending order of the centres as their names write them. corvane pads every name of a
// run alike, so a slice padded otherwise comes from another series or another drift, or
// from no run at all, and is left out. Empty text when found, else the message that says
// why not.
std::string FindStoredLayer(const std::string& dir, std::optional<int> layer, StoredLayer& found);

// Leaves out the slices that corvane would not name so in a series `width` columns wide:
// a centre padded to other digits than the last column's, or not strictly between column 0
// and the last column. Then reads the centres back as their runs' (RecoverCentres). Empty
// text when three distinct centres or more remain, else the message that says why not.
std::string KeepSlicesOfWidth(StoredLayer& layer, int width);
