#pragma once

// A scan in an HDF5 file: DXchange (/exchange/data, data_white, data_dark, theta) or a
// NeXus NXtomo entry (instrument/detector/data with its image_key, sample/rotation_angle).
// Reads only the rows and frames asked for, through hyperslab selections.

#include <memory>
#include <string>

#include "hdf5_id.h"
#include "scan.h"

// Opens the file at path; entry names the NXtomo entry where the file holds several (empty:
// the only one, or the DXchange layout). Ends the process with one line naming the file
// and the dataset on any fault.
std::unique_ptr<Scan> OpenHdf5Scan(const std::string& path, const std::string& entry);

// The same from a file already open, which the scan keeps: on a fault of what the file
// holds, returns null with the fault ("<dataset> : <what>") instead of ending the process.
// A frame that cannot be read later, in ReadRows, still ends it, naming path.
std::unique_ptr<Scan> OpenHdf5File(Hid file, const std::string& path, const std::string& entry, std::string& fault);
