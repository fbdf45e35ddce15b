#pragma once

// Small scans in HDF5 files, written through libhdf5 by the tests themselves: two blobs off
// the rotation axis seen over a half turn, with darks and open beams of known counts, in either
// layout, any sample type and storage, and each defect the reader has to refuse. With each
// file, the normalised samples the reader must give, worked out here in double precision.

#include <string>
#include <vector>

#include "hdf5_write.h"

enum class Hdf5Defect {
    None,
    MissingData,         // DXchange: /exchange without its data
    MissingKeys,         // NXtomo: no image_key
    DataRank2,           // DXchange: the projections as one image
    FlatsOtherSize,      // DXchange: open beams of half the width
    EmptyKeys,           // NXtomo: an image_key of no keys
    AllInvalidKeys,      // NXtomo: every frame invalid
    BadKey,              // NXtomo: key 7 on frame 3
    WanderingAngles,     // angle 20 half a step off
    NaNAngle,            // angle 7 not a number
    ShortSpan,           // the views over 120 degrees
    AngleCountMismatch,  // one angle short
    UnknownUnits,        // angles in "grad"
    TextSamples,         // projections that are strings
    MissingFilter,       // projections through a filter this libhdf5 lacks
    RepeatedLastView,    // one view more, half a turn from the first, listed as equal steps of the whole
    BothLayouts,         // a DXchange scan and an NXtomo entry in one file
    Neither,             // a group of another name only
};

struct Hdf5ScanRecipe {
    Hdf5ScanLayout layout = Hdf5ScanLayout::DXchange;
    hid_t type = H5T_STD_U16LE;  // of the samples in the file
    Hdf5Storage storage;
    bool radians = false;    // angles in radians (units "rad")
    bool falling = false;    // angles from 180 down, less a step
    int width = 64;
    int height = 8;
    int views = 40;
    int darks = 2;
    int flatsBefore = 2;     // NXtomo: before the views; DXchange: all the open beams are one dataset
    int flatsAfter = 2;
    bool invalidFrame = false;  // NXtomo: an invalid frame among the views (after view 10)
    std::vector<std::string> entries = {"entry"};  // NXtomo entries, each the same scan
    Hdf5Defect defect = Hdf5Defect::None;
};

// What the reader must give: views x height x width normalised samples, view after view.
struct Hdf5ScanTruth {
    int views = 0;
    std::vector<float> normalised;
};

// Writes the scan at path; throws std::runtime_error when libhdf5 writes no file.
Hdf5ScanTruth WriteHdf5Scan(const std::string& path, const Hdf5ScanRecipe& recipe);

// Overwrites the stored bytes of the chunk that holds frame `frame` of the chunked dataset at
// dataset, so that its compressed stream no longer decodes.
void CorruptChunk(const std::string& path, const std::string& dataset, int frame);
