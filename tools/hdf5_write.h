#pragma once

// Writers of scans as HDF5 files through libhdf5, shared by the sample-scan generator, the
// tests and the benchmarks: any groups, datasets and attributes (so that a test can also
// build a layout that is wrong), and on top the two layouts users hold, DXchange and NXtomo.
// Every failure throws std::runtime_error naming what was not written.

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5_id.h"

// How a dataset's samples lie in the file: contiguous, or in chunks of this many frames
// (whole frames of a rank-3 dataset, the whole length of a shorter one), deflated at a
// level from 1 to 9 and shuffled first where asked.
struct Hdf5Storage {
    int chunkFrames = 0;
    int deflate = 0;
    bool shuffle = false;
};

class Hdf5Writer {
public:
    // Creates (or empties) the file at path.
    explicit Hdf5Writer(const std::string& path);
    // Writes into a file already open, e.g. one held in memory.
    explicit Hdf5Writer(Hid file);

    // Groups along path, the last with the attribute NX_class where nxClass is not empty.
    void Group(const std::string& path, const std::string& nxClass = "");
    // A dataset of fileType (H5T_STD_U16LE, H5T_IEEE_F32LE, ...) and the given shape.
    void Dataset(const std::string& path, hid_t fileType, const std::vector<hsize_t>& shape, const Hdf5Storage& storage = {});
    // Writes the whole dataset from values of memType, converted by libhdf5 to its type.
    void Write(const std::string& path, hid_t memType, const void* values);
    // Writes frame `frame` (rows x columns) of a rank-3 dataset from samples of memType.
    void WriteFrame(const std::string& path, hsize_t frame, hid_t memType, const void* samples);
    // A scalar string dataset, and a string attribute of the object at path.
    void Text(const std::string& path, const std::string& text);
    void Attribute(const std::string& path, const std::string& name, const std::string& text);

    // Closes the file; a failure to finish it throws.
    void Close();
    hid_t file() const { return file_.get(); }

private:
    Hid file_;
};

// The frames of a scan as a camera records them, written in one of the layouts: darks, open
// beams and views of width x height uint16 samples. DXchange keeps each kind in a dataset of
// its own, in the order given; NXtomo keeps every frame in one dataset: one invalid frame
// (key 3), the darks, then the open beams and views each at its place in the acquisition.
enum class Hdf5ScanLayout { DXchange, NXtomo };

class Hdf5ScanWriter {
public:
    Hdf5ScanWriter(const std::string& path, Hdf5ScanLayout layout, int64_t width, int64_t height, int64_t views, int64_t flats,
                   int64_t darks, const Hdf5Storage& storage);

    // at: the frame's place among the open beams and views, 0 .. flats + views - 1.
    void Dark(const std::vector<uint16_t>& frame);
    void Flat(const std::vector<uint16_t>& frame, int64_t at);
    void View(const std::vector<uint16_t>& frame, int64_t at, double degrees);

    // Writes the angles (and NXtomo's keys) and closes the file; every frame must be given.
    void Finish();

private:
    void frame(const char* dxPath, hsize_t& next, hsize_t limit, hsize_t nxFrame, int32_t key, double degrees,
               const std::vector<uint16_t>& samples);

    Hdf5Writer w_;
    Hdf5ScanLayout layout_;
    int64_t width_, height_;
    hsize_t views_, flats_, darks_;
    hsize_t nextView_ = 0, nextFlat_ = 0, nextDark_ = 0;
    std::vector<double> degrees_;  // DXchange: of the views; NXtomo: of every frame
    std::vector<int32_t> keys_;    // NXtomo: of every frame
};
