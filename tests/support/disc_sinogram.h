#pragma once

// A sinogram of discs with a known axis, for the tests of the estimates of a centre.

#include <cstdint>
#include <vector>

// A disc of the slice: centre (x, y) in columns from the axis, radius, attenuation per column.
struct Disc {
    double x, y, r, mu;
};

// `views` views over half a turn (view v at t0 + v pi / views) of `width` columns, axis at
// column rc. Each sample is the mean over four points across its column, as a detector
// pixel integrates, plus Gaussian noise of deviation `noise` where it is positive (drawn in
// order, from `seed`). Discs in `late` appear only from the middle view on, as when the
// drift line steps to a row where the slice differs.
struct DiscSinogram {
    int32_t width, views;
    std::vector<float> block;
    std::vector<float*> rows;
    DiscSinogram(int32_t width, int32_t views, double rc, const std::vector<Disc>& discs,
                 const std::vector<Disc>& late = {}, double t0 = 0, double noise = 0, unsigned seed = 5);
    float top() const;
};
