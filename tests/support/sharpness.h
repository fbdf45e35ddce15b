#pragma once

// Float TIFF files written by corvane, read back through libtiff, and a measure of how
// sharp a reconstructed trial slice is.

#include <cstdint>
#include <string>
#include <vector>

// One image as libtiff sees it: the fields the tests compare and the samples, row after row.
struct FloatTiff {
    bool opened = false;       // libtiff opened the file and read every row
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 0;         // BitsPerSample
    uint16_t format = 0;       // SampleFormat (3 for IEEE floating point)
    bool has_min_max = false;  // both SMinSampleValue and SMaxSampleValue present
    double smin = 0;
    double smax = 0;
    bool has_description = false;
    std::string description;
    std::vector<float> samples;
};

// Reads path with libtiff; opened stays false when it cannot be opened or a row is unreadable.
FloatTiff ReadFloatTiff(const std::string& path);

// Total variation of an n x n slice (sum over pixels of the length of the forward-difference
// gradient), counted only where a pixel and both its right and lower neighbours lie within
// `radius` of the slice centre ((n - 1) / 2, (n - 1) / 2). Lower means sharper: see the .cpp.
double DiskTotalVariation(const std::vector<float>& slice, int n, double radius);
