#pragma once

// One row of a detector view resampled in the frame of a candidate axis, by Keys' cubic
// convolution: the inner loop of the axis measurement on views half a turn apart.

#include <cstdint>

// Where row `hh` of the frame of the line column = c0 + row * tan a lies on the detector:
// output column k is the detector point u = c0 + hh sin a + (k - cf) cos a, z = hh cos a -
// (k - cf) sin a. `sa` and `ca` are sin a and cos a.
struct FrameRow {
    double hh = 0;
    double c0 = 0;
    double cf = 0;
    double sa = 0;
    double ca = 1;
};

// Writes the W samples of the frame row into out: the view (W x H, row after row) at each
// point, from the four by four samples around it; points without all sixteen on the
// detector are left as they are (the caller fills the row with its mark first).
void ResampleRow(const float* view, int32_t W, int32_t H, const FrameRow& row, float* out);

// The same, one point at a time: the reference that ResampleRow is tested against, bit for
// bit, and what it runs on processors without AVX2.
void ResampleRowPlain(const float* view, int32_t W, int32_t H, const FrameRow& row, float* out);

// The ways a row is resampled, the plain one first: ResampleRow takes the last one the
// processor runs. Each gives the plain one's floats to the bit.
enum class RowKernel { plain, avx2, avx512 };

// Whether the processor runs the kernel.
bool HasRowKernel(RowKernel kernel);

// ResampleRow by the given kernel, one the processor runs: for the tests and the benchmark
// that compare them.
void ResampleRowBy(RowKernel kernel, const float* view, int32_t W, int32_t H, const FrameRow& row, float* out);
