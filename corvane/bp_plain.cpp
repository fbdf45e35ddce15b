#include "bp_kernel.h"

#include <cstdint>

namespace {

// Widest detector whose positions fit a signed 32-bit register: every disk pixel lies inside
// the detector, so its position is below (N + 1) * 2^18, and the step past a row's last pixel
// adds at most one more sample. That is the common case and keeps the loop narrow; wider
// detectors walk the row in 64 bits.
constexpr int kNarrowWidth = INT32_MAX / kBPOne - 2;
static_assert(int64_t{kNarrowWidth + 2} * kBPOne <= INT32_MAX);

template <typename Pos>
void projectRow(const int32_t* B, Pos pos, int32_t cs, int count, int32_t* cell)
{
    constexpr int32_t fractionMask = kBPWeightOne - 1;
    for (int x = 0; x < count; ++x) {
        // i = pos >> 18 (floor), f = the 9 bits below the integer part;
        // increment = B[i] * (512 - f) + B[i + 1] * f
        const auto i = static_cast<int64_t>(pos >> kBPFractionBits);
        const int32_t f = static_cast<int32_t>((pos >> kBPWeightShift) & fractionMask);
        cell[x] += B[i] * kBPWeightOne + f * (B[i + 1] - B[i]);
        pos += cs;
    }
}

}  // namespace

void BackProjectPlain(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F)
{
    const bool narrow = N <= kNarrowWidth;
    for (int v = 0; v < count; ++v) {
        const BPView& view = views[v];
        for (int y = disk.v1; y <= disk.v2; ++y) {
            if (disk.dH[y] < 0) continue;
            // pos = base + cs * x - sn * y at the first disk pixel of the row
            const int64_t start = view.base + static_cast<int64_t>(view.cs) * disk.H0[y] -
                                  static_cast<int64_t>(view.sn) * y;
            int32_t* cell = F + static_cast<int64_t>(y) * N + disk.H0[y];
            if (narrow)
                projectRow(view.B, static_cast<int32_t>(start), view.cs, disk.dH[y] + 1, cell);
            else
                projectRow(view.B, start, view.cs, disk.dH[y] + 1, cell);
        }
    }
}
