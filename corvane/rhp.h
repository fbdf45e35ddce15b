#pragma once

// Reader of a HiPic projection series: a directory of numbered camera images (sample views
// and open-beam images), a dark image and an acquisition log. Every fault ends the process
// with a one-line message; no operation returns a failure.

#include <cstdint>
#include <memory>
#include <string>

#include "memory.h"

// One accepted line of the acquisition log.
struct LogRecord {
    int32_t seq;      // sequence number of the image file (the number in its name)
    double time;      // acquisition time; orders the open-beam images, drives the interpolation
    double sort_key;  // orders the sample views
    int32_t kind;     // 0 open-beam (I0) image, 1 sample (I) view, -1 no line for this slot
};

// One image file of the series directory.
struct CatalogueEntry {
    int32_t seq;         // the number in its name
    int32_t listed;      // its place in the directory listing
    char* name;          // the directory entry name, owned
    int kept;            // the descriptor its header was checked through, kept for its first read, or -1
};

// Frees the names and closes the kept descriptors of `count` entries, then the table itself.
struct CatalogueDeleter {
    int32_t count = 0;
    void operator()(CatalogueEntry* table) const noexcept;
};

// An open series. The caller may rely on width, height, view_count and rows; the other
// members belong to the reader.
struct HiPicSeries {
    MallocPtr<char[]> dir;                                // the directory text as given
    std::unique_ptr<CatalogueEntry[], CatalogueDeleter> catalogue;  // every image file, by ascending number
    int32_t slots = 0;                                    // entries of the catalogue
    int32_t width = 0;                                    // samples per row (of every image)
    int32_t height = 0;                                   // rows per image
    int32_t i0_count = 0;                                 // open-beam records (at least 2)
    int32_t view_count = 0;                               // sample views
    MallocPtr<LogRecord[]> records;                       // slots + 1 entries: views by sort_key, I0 by time, then unused
    MallocPtr<uint16_t[]> dark;                           // dark image pixels
    MallocPtr<uint16_t[]> i0_block;                       // the open-beam images one after another
    MallocPtr<const uint16_t*[]> i0;                      // open-beam image k, in time order
    MallocPtr<float[]> row_block;                         // width x height normalised samples
    MallocPtr<float*[]> rows;                             // row r of the normalised view
    std::string path;                                     // joined path of the file being opened; sized
                                                          // at set-up so reading a view allocates nothing
};

// Opens the series in directory dir into series (whose earlier contents are released):
// catalogue, log, dark and open-beam images; returns only on success.
void InitReadHiPic(const char* dir, HiPicSeries& series);

// Normalises sample view index (0 = smallest sort key) into series.rows.
void ReadHiPic(HiPicSeries& series, int32_t index);

// Normalises only detector rows first .. first+count-1 of sample view index into those
// entries of series.rows, bit-identical to those rows of ReadHiPic; reads just their bytes,
// yet reports every fault that reading the whole view would, in the same order. A row range
// outside the image ends the run with "bad row number.".
void ReadHiPicRows(HiPicSeries& series, int32_t index, int32_t first, int32_t count);

// ReadHiPicRows for the single row r.
void ReadHiPicRow(HiPicSeries& series, int32_t index, int32_t r);

// The open-beam images that sample view index is normalised by: series.i0[k] and
// series.i0[k + 1], the later weighted w (outside 0 .. 1 for a view taken before the first
// or after the last open beam, whose open beam is extrapolated from the nearest two).
void HiPicOpenBeamPair(const HiPicSeries& series, int32_t index, int32_t& k, double& w);

// Releases everything InitReadHiPic took; the series may not be used afterwards.
void TermReadHiPic(HiPicSeries& series);
