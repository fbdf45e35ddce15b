#pragma once

// Flat-field normalisation of raw projection rows, as the HiPic reader does it: (I - dark) /
// (open beam - dark), where both exceed 0, else 0 (such a sample carries no attenuation). The
// darks are averaged; the open-beam (flat) images are averaged in groups, each at its place in
// the acquisition (a time, or a frame index where no time is recorded), and the open beam of
// a projection is interpolated between the groups either side of its place, or taken from
// the nearest group beyond the first or the last.

#include <cstdint>
#include <vector>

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

private:
    struct Group {
        double place = 0;
        int32_t frames = 0;
        std::vector<double> sum;
    };
    int32_t width_;
    int32_t height_;
    int32_t darks_ = 0;
    std::vector<double> darkSum_;
    std::vector<Group> groups_;  // by place
};
