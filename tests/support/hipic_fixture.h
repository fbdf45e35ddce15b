#pragma once

// Small HiPic series written by the tests themselves: a dark image, numbered open-beam
// images and sample views, and the acquisition log naming them.

#include <cstdint>
#include <string>
#include <vector>

// One numbered image of a fixture series and its log line.
struct FixtureImage {
    int seq;                       // written as q<seq>.img
    double time;                   // acquisition time
    double sort_key;               // orders the sample views
    int kind;                      // 0 open beam, 1 sample view
    std::vector<uint16_t> pixels;  // width x height samples, row after row
};

// A series to be written with WriteSeries; images are logged in the order they are added.
struct FixtureSeries {
    uint16_t width = 4;
    uint16_t height = 3;
    std::vector<uint16_t> dark;        // width x height samples
    std::vector<FixtureImage> images;

    // width x height samples all equal to value.
    std::vector<uint16_t> Flat(uint16_t value) const;
    // width x height samples from a fixed pseudo-random sequence in [lo, hi].
    std::vector<uint16_t> Pattern(uint32_t seed, uint16_t lo, uint16_t hi) const;
    // Adds an open-beam image; returns the series for chaining.
    FixtureSeries& AddI0(int seq, double time, std::vector<uint16_t> pixels);
    // Adds a sample view; returns the series for chaining.
    FixtureSeries& AddView(int seq, double time, double sort_key, std::vector<uint16_t> pixels);
    // The log text of all images, one line each, in the order they were added.
    std::string LogText() const;
};

// A ready series of width x height: dark 100 everywhere, open-beam images q1 (time 0) and
// q2 (time views + 1) of Pattern values 3000..4000, and views q3.. at times 1..views with
// sort keys 0..views-1 and Pattern values 500..2500.
FixtureSeries SimpleSeries(uint16_t width, uint16_t height, int views);

// Writes dark.img, q<seq>.img for every image and output.log (LogText) into the existing
// directory dir; throws std::runtime_error when a file cannot be written.
void WriteSeries(const std::string& dir, const FixtureSeries& series);
