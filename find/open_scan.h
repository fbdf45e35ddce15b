#pragma once

// Opens whatever scan a user names: a HiPic series directory, an HDF5 file in DXchange or
// NXtomo layout, or a directory of TIFF projections, told apart by what the path is.

#include <memory>
#include <string>

#include "scan.h"

struct ScanOptions {
    std::string entry;   // NXtomo entry to read where a file holds several
    std::string flats;   // TIFF stack: the pattern of the open-beam images' names
    std::string darks;   // TIFF stack: the pattern of the dark images' names
    std::string angles;  // TIFF stack: a text file of the views' angles in degrees
};

// The scan at path; ends the process with one line naming path where it is none of the
// kinds, or with the reader's own message on any fault of the scan.
std::unique_ptr<Scan> OpenScan(const std::string& path, const ScanOptions& options);
