#pragma once

// A HiPic series read through corvane's own reader, so that corvane-find's sinograms and
// trial slices are the ones corvane makes from the same series.

#include <memory>
#include <string>

#include "scan.h"

// Opens the series in directory dir; ends the process with corvane's messages on any fault.
std::unique_ptr<Scan> OpenHiPicScan(const std::string& dir);
