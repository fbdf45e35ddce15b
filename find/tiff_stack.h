#pragma once

// A scan held as a directory of TIFF images, one projection each, with open-beam (flat)
// and dark images found beside them by the patterns of their names.

#include <memory>
#include <string>

#include "scan.h"

// Opens the stack in dir. flats and darks are name patterns that override the default ones
// (empty: the defaults); angles is a text file of the projections' angles in degrees (empty:
// equal steps over half a turn, which the summary then says). Ends the process with one line
// naming the file on any fault.
std::unique_ptr<Scan> OpenTiffStack(const std::string& dir, const std::string& flats, const std::string& darks,
                                    const std::string& angles);
