#pragma once

#include <cstdint>

// Zero samples that every view carries on each side beyond its own guard samples, so that a
// vector kernel may load a whole window around any pixel of a tile without a bounds test.
inline constexpr int kBPGuard = 64;

// One quantised view as the back-projection kernels consume it.
struct BPView {
    // N + 2 samples: B[0] and B[N + 1] are zero guards, B[j + 1] is sample j; B[-kBPGuard]
    // .. B[-1] and B[N + 2] .. B[N + 1 + kBPGuard] must be readable and zero as well.
    const int32_t* B;
    int64_t base;      // fixed-point position (18 fraction bits) of pixel (0, 0), exact
    int32_t cs;        // floor(2^18 cos theta + 0.5)
    int32_t sn;        // floor(2^18 sin theta + 0.5)
};

// The reconstruction disk: rows v1..v2, row y spans columns H0[y] .. H0[y] + dH[y]
// (no pixel when dH[y] < 0).
struct BPDisk {
    int v1;
    int v2;
    const int* H0;
    const int* dH;
};

// Most views one call may add into a 32-bit accumulator: 4095 increments of at most 2^19
// stay below 2^31.
inline constexpr int kBPMaxViewsPerPass = 4095;

// Reference kernel. Adds, for every view and every disk pixel (x, y) of an N x N image F
// (row y at F + y * N), the increment B[i] * 512 + f * (B[i + 1] - B[i]) where
// pos = base + cs * x - sn * y, i = pos >> 18 and f = (pos >> 9) & 511.
// count must not exceed kBPMaxViewsPerPass.
void BackProjectPlain(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F);

// Same contract and bit-identical result as BackProjectPlain, tiled and vectorised where
// the CPU allows; falls back to the plain kernel elsewhere.
void BackProjectFast(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F);

// Name of the variant BackProjectFast runs: "plain", "avx2" or "avx512". The first call
// chooses the widest one this build and CPU support, or the one named by the environment
// variable CORVANE_KERNEL when that one is supported.
const char* BackProjectKernelName();

// Makes BackProjectFast run the named variant (for tests and benchmarks; not while a call
// runs). Returns false, changing nothing, if the name is unknown or unsupported here.
bool SetBackProjectKernel(const char* name);
