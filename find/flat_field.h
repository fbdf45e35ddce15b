#pragma once

// Flat-field normalisation of raw projection rows, as the HiPic reader does it: (I - dark) /
// (open beam - dark), where both exceed 0, else 0 (such a sample carries no attenuation). The
// darks are averaged; the open-beam (flat) images are averaged in groups, each at its place in
// the acquisition (a time, or a frame index where no time is recorded), and the open beam of
// a projection is interpolated between the groups either side of its place, or taken from
// the nearest group beyond the first or the last.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan.h"

// Runs of neighbouring columns that OpenBeamRows divides a row into (fewer on a detector
// narrower than that): enough for their scatter to measure the noise of a row's mean.
inline constexpr int32_t kOpenBeamRuns = 8;

// The runs of columns of a detector `width` columns wide.
inline int32_t OpenBeamRuns(int32_t width)
{
    return width < kOpenBeamRuns ? width : kOpenBeamRuns;
}

// A sample whose open beam (less the dark) is under this part of its row's largest reads
// no beam: a dead column's, or one outside the beam's footprint, holds the dark's noise, whose
// logarithm swamps the beam's own.
inline constexpr double kLeastBeamPart = 0.5;

// One open beam's part of OpenBeamRows: over each of `count` rows of `width` samples, the
// sum of ln(beam(j)) in each run of columns over the samples that read a beam (see
// kLeastBeamPart), over the run's columns; beam(j) is the open beam less the dark at sample j
// of the rows. Dividing by every column of the run, as the drift image's mean divides by
// every column of the row, keeps the beam's changes at the size they have in that mean.
template <typename Beam>
std::vector<double> OpenBeamRowLogs(int32_t width, int32_t count, const Beam& beam)
{
    const int32_t runs = OpenBeamRuns(width);
    std::vector<double> logs(static_cast<size_t>(count) * static_cast<size_t>(runs), 0.0);
    for (int32_t r = 0; r < count; ++r) {
        const size_t row = static_cast<size_t>(r) * static_cast<size_t>(width);
        double largest = 0;
        for (int32_t c = 0; c < width; ++c) largest = std::max(largest, static_cast<double>(beam(row + static_cast<size_t>(c))));
        for (int32_t u = 0; u < runs; ++u) {
            const auto c0 = static_cast<int32_t>(int64_t{width} * u / runs), c1 = static_cast<int32_t>(int64_t{width} * (u + 1) / runs);
            double sum = 0;
            for (int32_t c = c0; c < c1; ++c) {
                const double x = beam(row + static_cast<size_t>(c));
                if (x > kLeastBeamPart * largest && x > 0) sum += std::log(x);
            }
            logs[static_cast<size_t>(r) * static_cast<size_t>(runs) + static_cast<size_t>(u)] = sum / (c1 - c0);
        }
    }
    return logs;
}

class FlatField {
public:
    FlatField(int32_t width, int32_t height);

    // Adds one dark frame (width x height samples) to the mean; without any the dark is 0.
    void AddDark(const float* frame);

    // Adds one flat frame to the group at place `place` (frames of one group share a place,
    // e.g. the mean time of the group, and are averaged).
    void AddFlat(const float* frame, double place);

    // Whether any flat was added.
    bool HasFlats() const { return !groups_.empty(); }

    // Normalises rows first .. first + count - 1 of a projection at place `place`: raw holds
    // count rows of width samples; out receives as many transmission values.
    void Normalise(const float* raw, int32_t first, int32_t count, double place, float* out) const;

    // The open beams of rows first .. first + count - 1 for projections at `places`, as
    // Normalise interpolates them (see OpenBeamRows); none with fewer than two groups.
    OpenBeamRows Rows(int32_t first, int32_t count, const std::vector<double>& places) const;

private:
    struct Group {
        double place = 0;
        int32_t frames = 0;
        std::vector<double> sum;
    };
    // The groups a projection at a place is interpolated between, and the later one's
    // weight: one group twice (weight 0) before the first and beyond the last.
    struct Pair {
        size_t a = 0, b = 0;
        double w = 0;
    };
    Pair pairAt(double place) const;

    int32_t width_;
    int32_t height_;
    int32_t darks_ = 0;
    std::vector<double> darkSum_;
    std::vector<Group> groups_;  // by place
};
