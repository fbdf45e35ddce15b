#pragma once

// Where a scan lies in an HDF5 file: the DXchange layout (/exchange/data, data_white,
// data_dark, theta) or a NeXus NXtomo entry (instrument/detector/data sorted by its
// image_key, sample/rotation_angle), told apart, with which frames are projections, open
// beams and darks, and the projections' angles in degrees. Reads only names, attributes,
// shapes, keys and angles, never a frame.

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

// Frames of one rank-3 dataset (frames x rows x columns).
struct Hdf5Frames {
    std::string dataset;          // its path in the file; empty where there are none
    hsize_t shape[3] = {0, 0, 0};
    std::vector<int64_t> frames;  // the frames taken, in acquisition order
    std::vector<double> places;   // each frame's place in the acquisition (flats: its group's)
};

struct Hdf5Layout {
    std::string kind;             // "DXchange file" or "NXtomo entry NAME"
    Hdf5Frames projections;
    Hdf5Frames flats;
    Hdf5Frames darks;
    std::string angles;           // the dataset of the angles; empty where the file lists none
    std::vector<double> degrees;  // the angle of each projection
    std::vector<std::string> notes;
};

// Reads the layout of the open file; entry names the NXtomo entry to read (empty: the only
// one, or the DXchange layout). Returns the fault, "<dataset> : <what>" or "<what>" for the
// file as a whole, or an empty string.
std::string ReadHdf5Layout(hid_t file, const std::string& entry, Hdf5Layout& layout);
