#pragma once

#include <cstdint>

// The fixed-point format of the back-projection, shared by the engine, the kernels, their
// tests and benchmarks.
//
// A detector position carries kBPFractionBits fraction bits: pos = u * kBPOne, and its
// integer part pos >> kBPFractionBits indexes the samples. Two neighbouring samples are
// blended with the kBPWeightBits bits just below the integer part, f = (pos >> (18 - 9))
// & 511, so an increment is B[i] * 512 + f * (B[i + 1] - B[i]).
inline constexpr int kBPFractionBits = 18;
inline constexpr int32_t kBPOne = int32_t{1} << kBPFractionBits;  // one sample
inline constexpr int kBPWeightBits = 9;
inline constexpr int32_t kBPWeightOne = int32_t{1} << kBPWeightBits;  // weight of a whole sample
inline constexpr int kBPWeightShift = kBPFractionBits - kBPWeightBits;  // pos >> this, & 511: f

// Largest magnitude to which the engine quantises a filtered sample (2^10). An increment,
// a blend of two such samples, is then at most 2^19 in magnitude, and two neighbouring
// samples differ by at most 2048, far inside the signed 16-bit half in which the vector
// kernels hold a difference.
inline constexpr int32_t kBPSampleLimit = 1024;

// Most views one call may add into a 32-bit accumulator when samples stay within
// kBPSampleLimit: 4095 increments of at most 2^19 stay below 2^31.
inline constexpr int kBPMaxViewsPerPass = INT32_MAX / (kBPSampleLimit * kBPWeightOne);
static_assert(kBPMaxViewsPerPass == 4095);

// Largest sample magnitude the vector kernels' packed pairs hold exactly: neighbours then
// differ by at most 32766, which still fits a signed 16-bit half, while at 16384 a difference
// can reach 32768 and wrap.
inline constexpr int32_t kBPPackLimit = 16383;

// Zero samples that every view carries on each side beyond its own guard samples, so that a
// vector kernel may load a whole window around any pixel of a tile without a bounds test.
inline constexpr int kBPGuard = 64;

// One quantised view as the back-projection kernels consume it.
struct BPView {
    // N + 2 samples: B[0] and B[N + 1] are zero guards, B[j + 1] is sample j; B[-kBPGuard]
    // .. B[-1] and B[N + 2] .. B[N + 1 + kBPGuard] must be readable and zero as well.
    const int32_t* B;
    // The same samples packed once by PackBPView for the vector kernels, over the same index
    // range as B; null when B does not fit the packed form (the call then runs plain).
    const uint32_t* W;
    int64_t base;      // fixed-point position of pixel (0, 0), exact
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

// Packs the samples of one view for the vector kernels: W[j] holds B[j] in its low 16 bits
// and B[j + 1] - B[j] in its high 16 bits, for j = -kBPGuard .. N + 1 + kBPGuard (the sample
// after the last one counts as zero). Returns false when a sample exceeds kBPPackLimit in
// magnitude; W is then not for use.
bool PackBPView(int N, const int32_t* B, uint32_t* W);

// Reference kernel. Adds, for every view and every disk pixel (x, y) of an N x N image F
// (row y at F + y * N), the increment B[i] * 512 + f * (B[i + 1] - B[i]) where
// pos = base + cs * x - sn * y, i = pos >> 18 and f = (pos >> 9) & 511. Reads B only.
// count must not exceed kBPMaxViewsPerPass.
void BackProjectPlain(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F);

// Same contract and bit-identical result as BackProjectPlain, tiled and vectorised where
// the CPU allows; falls back to the plain kernel elsewhere.
void BackProjectFast(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F);

// Name of the variant BackProjectFast runs: "plain", "avx2", "avx2vnni", "avx512" or
// "avx512vnni". The first call chooses the fastest one this build and CPU support, or the
// one named by the environment variable CORVANE_KERNEL when that one is supported.
const char* BackProjectKernelName();

// Makes BackProjectFast run the named variant (for tests and benchmarks; not while a call
// runs). Returns false, changing nothing, if the name is unknown or unsupported here.
bool SetBackProjectKernel(const char* name);
