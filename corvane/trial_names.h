#pragma once

// Names of the files a run stores in its output directory, and the labels of its lines.

#include <cstdint>
#include <string>

struct TrialNames {
    std::string dir;      // the output directory as given, used literally
    int layer_digits;     // layers are zero-padded to this many digits
    int centre_width;     // centres are zero-padded to at least this many characters
    int decimals;         // decimals of the centre in slice names
};

// The fewest decimals, one at least, at which the centres RC_base + i * step (i < count)
// all have distinct names; 0 when two of them are the same number, so that no number of
// decimals can tell them apart.
int TrialDecimals(double RC_base, double step, int count);

// Naming for a run over layerCount layers of a width-column series: layers padded to the
// digits of the highest layer, centres to the digits of the last column, the point and
// `decimals` decimals.
TrialNames MakeTrialNames(const std::string& dir, int64_t layerCount, int64_t width, int decimals);

// dir/<layer>.tif
std::string SinogramName(const TrialNames& names, int layer);

// dir/<layer>_<centre>.tif
std::string SliceName(const TrialNames& names, int layer, double rc);

// The line label of a slice: the layer, a tab and the centre with six decimals.
std::string SliceLabel(int layer, double rc);
