// Tiled, vectorised back-projection. The accumulators of a small square block of the disk
// stay in vector registers while every view of the call passes over the block, so the image
// is read and written once per call instead of once per view. Each view contributes to a
// block through a short window of its samples: the positions of a block's pixels span only
// a few samples, so the two samples every pixel blends are picked from the window by a
// register permute rather than by a gather. Integer accumulation makes the result
// independent of the order of additions, so every cell equals BackProjectPlain's.

#include "bp_kernel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if !defined(CORVANE_PLAIN_KERNEL) && defined(__x86_64__) && defined(__GNUC__)
#define BP_FAST_VECTOR 1
#include <immintrin.h>
#endif

namespace {

enum class Variant { Plain, Avx2, Avx512 };

struct VariantName {
    Variant variant;
    const char* name;
};

constexpr VariantName kVariantNames[] = {
    {Variant::Plain, "plain"},
    {Variant::Avx2, "avx2"},
    {Variant::Avx512, "avx512"},
};

bool supported(Variant variant)
{
    switch (variant) {
    case Variant::Plain:
        return true;
#ifdef BP_FAST_VECTOR
    case Variant::Avx2:
        return __builtin_cpu_supports("avx2");
    case Variant::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    default:
        return false;
#endif
    }
    return false;
}

bool variantByName(const char* name, Variant& variant)
{
    if (name == nullptr) return false;
    for (const VariantName& entry : kVariantNames) {
        if (std::strcmp(entry.name, name) == 0) {
            variant = entry.variant;
            return true;
        }
    }
    return false;
}

// The widest supported variant, unless CORVANE_KERNEL names another supported one. Results
// are the same whichever runs, so an unusable name only loses speed, never correctness.
Variant initialVariant()
{
    Variant chosen = Variant::Plain;
    if (supported(Variant::Avx2)) chosen = Variant::Avx2;
    if (supported(Variant::Avx512)) chosen = Variant::Avx512;
    Variant forced;
    if (variantByName(std::getenv("CORVANE_KERNEL"), forced) && supported(forced))
        chosen = forced;
    return chosen;
}

// Chosen on first use; a function-local static so that concurrent first calls from
// several workers initialise it exactly once.
Variant& activeVariant()
{
    static Variant variant = initialVariant();
    return variant;
}

#ifdef BP_FAST_VECTOR

constexpr int64_t kOne = int64_t{1} << 18;  // one sample in position units

// The vector kernels hold a sample and its difference to the next one as two 16-bit halves,
// and read a block's window relative to the block's smallest position. Both are exact only
// for samples of at most 16383 in magnitude (the engine quantises to 1024) and position
// steps of at most one sample per pixel (|cos|, |sin| <= 1); a call outside that runs the
// plain kernel, so the result never depends on the variant.
bool vectorSafe(int N, const BPView* views, int count)
{
    for (int v = 0; v < count; ++v) {
        const BPView& view = views[v];
        if (view.cs < -kOne || view.cs > kOne || view.sn < -kOne || view.sn > kOne) return false;
        bool inRange = true;
        for (int j = 0; j < N + 2; ++j) inRange &= view.B[j] >= -16383 && view.B[j] <= 16383;
        if (!inRange) return false;
    }
    return true;
}

// Where one view's window starts for a block of size x size pixels with top-left pixel
// (x0, y0), and the block's top-left position relative to that start.
struct Window {
    int64_t start;  // sample index of the window's first entry
    int32_t rel;    // position of (x0, y0) minus start * 2^18
};

// pos(x0 + a, y0 + r) = P0 + cs * a - sn * r with P0 = base + cs * x0 - sn * y0, all exact
// in 64 bits. The window starts at the integer part of the smallest position over the whole
// block, so every lane's relative position is at least 0 and below (1 + 2 * (size - 1))
// samples; relative positions fit 32 bits whatever N is. The start is clamped to the zero
// margin so that the window loads stay readable even for geometry outside the contract.
inline Window blockWindow(const BPView& view, int N, int x0, int y0, int size, int windowLength)
{
    const int64_t cs = view.cs, sn = view.sn;
    const int64_t P0 = view.base + cs * x0 - sn * y0;
    const int64_t lowest = P0 + std::min<int64_t>(0, cs * (size - 1)) +
                           std::min<int64_t>(0, -sn * (size - 1));
    int64_t start = lowest >> 18;  // floor
    // the window reads samples start .. start + windowLength
    start = std::clamp<int64_t>(start, -kBPGuard, int64_t{N} + 1 + kBPGuard - windowLength);
    return {start, static_cast<int32_t>(P0 - start * kOne)};
}

// Windows of the next few views of a block, computed ahead of their use so that their
// samples can be prefetched: the views of a wide detector do not fit the core's cache, and
// a block spends less time on a view than a load from the shared cache takes.
template <int size>
class WindowPipeline {
public:
    WindowPipeline(const BPView* views, int count, int N, int x0, int y0)
        : views_(views), count_(count), N_(N), x0_(x0), y0_(y0)
    {
        for (int v = 0; v < std::min(count, kAhead); ++v) ring_[v] = fetch(v);
    }
    // Window of view v (taken in increasing order from 0); starts fetching view v + kAhead.
    Window take(int v)
    {
        const Window window = ring_[v % kAhead];
        if (v + kAhead < count_) ring_[v % kAhead] = fetch(v + kAhead);
        return window;
    }

private:
    static constexpr int kAhead = 8;
    Window fetch(int v) const
    {
        const Window window = blockWindow(views_[v], N_, x0_, y0_, size, 2 * size);
        // every 64-byte line that the window's 2 * size + 1 samples touch
        constexpr int bytes = (2 * size + 1) * 4;
        const char* first = reinterpret_cast<const char*>(views_[v].B + window.start);
        for (int offset = 0; offset < bytes; offset += 64) __builtin_prefetch(first + offset);
        __builtin_prefetch(first + bytes - 1);
        return window;
    }
    const BPView* views_;
    int count_, N_, x0_, y0_;
    Window ring_[kAhead];
};

// Disk lanes of row y in the block of columns x0 .. x0 + size - 1, as a bit set.
inline uint32_t rowLanes(const BPDisk& disk, int y, int x0, int size)
{
    if (y > disk.v2 || disk.dH[y] < 0) return 0;
    const int first = std::max(disk.H0[y], x0);
    const int last = std::min(disk.H0[y] + disk.dH[y], x0 + size - 1);
    if (first > last) return 0;
    return ((2u << (last - x0)) - 1u) & ~((1u << (first - x0)) - 1u);
}

// Visits the blocks of size x size pixels that cover the disk: block rows start at v1, and
// within a block row the blocks start at the leftmost disk pixel of its rows. lanes[r] is the
// disk lane set of block row r. Blocks without any disk pixel are skipped.
template <int size, typename Project>
void forEachBlock(const BPDisk& disk, Project project)
{
    for (int y0 = disk.v1; y0 <= disk.v2; y0 += size) {
        const int rows = std::min(size, disk.v2 - y0 + 1);
        int xs = 0, xe = -1;
        for (int r = 0; r < rows; ++r) {
            const int y = y0 + r;
            if (disk.dH[y] < 0) continue;
            if (xe < xs) {
                xs = disk.H0[y];
                xe = disk.H0[y] + disk.dH[y];
            } else {
                xs = std::min(xs, disk.H0[y]);
                xe = std::max(xe, disk.H0[y] + disk.dH[y]);
            }
        }
        for (int x0 = xs; x0 <= xe; x0 += size) {
            uint32_t lanes[size];
            uint32_t any = 0;
            for (int r = 0; r < size; ++r) {
                lanes[r] = r < rows ? rowLanes(disk, y0 + r, x0, size) : 0u;
                any |= lanes[r];
            }
            if (any != 0) project(x0, y0, lanes);
        }
    }
}

// AVX-512: 16 x 16 blocks, one 16-lane register per block row. A block's positions span
// less than 31 samples, so a 32-entry window (two registers) serves every pixel, and
// vpermt2d fetches each pixel's entry.
__attribute__((target("avx512f,avx512bw"))) void projectBlockAvx512(
    int N, const BPView* views, int count, int x0, int y0, const uint32_t* lanes, int32_t* F)
{
    constexpr int S = 16;
    // all-lanes masks on the shifts: GCC 12's unmasked shift intrinsics trip its own
    // may-be-uninitialized warning; the instructions are the same
    constexpr __mmask16 kAll = 0xFFFF;
    const __m512i ramp = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i fractionMask = _mm512_set1_epi32(511 << 16);
    const __m512i whole = _mm512_set1_epi32(512);
    __m512i acc[S];
#pragma GCC unroll 16
    for (int r = 0; r < S; ++r) acc[r] = _mm512_setzero_si512();

    WindowPipeline<S> windows(views, count, N, x0, y0);
    for (int v = 0; v < count; ++v) {
        const BPView& view = views[v];
        const Window window = windows.take(v);
        const int32_t* b = view.B + window.start;
        // entry j of the window: B[start + j] in the low 16 bits, B[start + j + 1] - B[start + j]
        // in the high 16 bits, ready for a multiply-add against (512, f)
        const __m512i s0 = _mm512_loadu_si512(b);
        const __m512i s1 = _mm512_loadu_si512(b + S);
        const __m512i d0 = _mm512_sub_epi32(_mm512_loadu_si512(b + 1), s0);
        const __m512i d1 = _mm512_sub_epi32(_mm512_loadu_si512(b + S + 1), s1);
        const __m512i w0 = _mm512_mask_blend_epi16(0xAAAAAAAAu, s0, _mm512_maskz_slli_epi32(kAll, d0, 16));
        const __m512i w1 = _mm512_mask_blend_epi16(0xAAAAAAAAu, s1, _mm512_maskz_slli_epi32(kAll, d1, 16));
        // pos = rel + cs * lane, less sn per block row
        __m512i pos = _mm512_add_epi32(_mm512_set1_epi32(window.rel),
                                       _mm512_mullo_epi32(_mm512_set1_epi32(view.cs), ramp));
        const __m512i sn = _mm512_set1_epi32(view.sn);
#pragma GCC unroll 16
        for (int r = 0; r < S; ++r) {
            // i - start = pos >> 18; weight pair (512, f) with f = (pos >> 9) & 511;
            // increment = B[i] * 512 + f * (B[i + 1] - B[i])
            const __m512i index = _mm512_maskz_srli_epi32(kAll, pos, 18);
            const __m512i weight =
                _mm512_ternarylogic_epi32(_mm512_maskz_slli_epi32(kAll, pos, 7), fractionMask, whole, 0xEA);
            const __m512i pair = _mm512_permutex2var_epi32(w0, index, w1);
            acc[r] = _mm512_add_epi32(acc[r], _mm512_madd_epi16(pair, weight));
            pos = _mm512_sub_epi32(pos, sn);
        }
    }

    // Only disk lanes reach the image; masked lanes are neither read nor written, even where
    // the block reaches past the end of a row or of the image.
#pragma GCC unroll 16
    for (int r = 0; r < S; ++r) {
        if (lanes[r] == 0) continue;
        const __mmask16 m = static_cast<__mmask16>(lanes[r]);
        int32_t* row = F + static_cast<int64_t>(y0 + r) * N + x0;
        const __m512i cells = _mm512_maskz_loadu_epi32(m, row);
        _mm512_mask_storeu_epi32(row, m, _mm512_add_epi32(cells, acc[r]));
    }
}

// AVX2: 8 x 8 blocks. A block's positions span less than 15 samples, so a 16-entry window
// serves every pixel; with no two-register permute in AVX2, both halves are permuted and
// bit 3 of the index picks one.
__attribute__((target("avx2"))) void projectBlockAvx2(
    int N, const BPView* views, int count, int x0, int y0, const uint32_t* lanes, int32_t* F)
{
    constexpr int S = 8;
    const __m256i ramp = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i fractionMask = _mm256_set1_epi32(511 << 16);
    const __m256i whole = _mm256_set1_epi32(512);
    __m256i acc[S];
#pragma GCC unroll 8
    for (int r = 0; r < S; ++r) acc[r] = _mm256_setzero_si256();

    WindowPipeline<S> windows(views, count, N, x0, y0);
    for (int v = 0; v < count; ++v) {
        const BPView& view = views[v];
        const Window window = windows.take(v);
        const int32_t* b = view.B + window.start;
        // entry j: B[start + j] in the low half, B[start + j + 1] - B[start + j] in the high half
        const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + S));
        const __m256i n0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 1));
        const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + S + 1));
        const __m256i w0 = _mm256_blend_epi16(s0, _mm256_slli_epi32(_mm256_sub_epi32(n0, s0), 16), 0xAA);
        const __m256i w1 = _mm256_blend_epi16(s1, _mm256_slli_epi32(_mm256_sub_epi32(n1, s1), 16), 0xAA);
        __m256i pos = _mm256_add_epi32(_mm256_set1_epi32(window.rel),
                                       _mm256_mullo_epi32(_mm256_set1_epi32(view.cs), ramp));
        const __m256i sn = _mm256_set1_epi32(view.sn);
#pragma GCC unroll 8
        for (int r = 0; r < S; ++r) {
            // i - start = pos >> 18 (vpermd reads its low 3 bits; bit 3, moved to the sign by
            // pos << 10, selects the upper half); weight pair (512, f), f = (pos >> 9) & 511
            const __m256i index = _mm256_srli_epi32(pos, 18);
            const __m256i upper = _mm256_slli_epi32(pos, 10);
            const __m256i low = _mm256_permutevar8x32_epi32(w0, index);
            const __m256i high = _mm256_permutevar8x32_epi32(w1, index);
            const __m256i pair = _mm256_castps_si256(_mm256_blendv_ps(
                _mm256_castsi256_ps(low), _mm256_castsi256_ps(high), _mm256_castsi256_ps(upper)));
            const __m256i weight = _mm256_or_si256(
                _mm256_and_si256(_mm256_slli_epi32(pos, 7), fractionMask), whole);
            acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(pair, weight));
            pos = _mm256_sub_epi32(pos, sn);
        }
    }

    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
#pragma GCC unroll 8
    for (int r = 0; r < S; ++r) {
        if (lanes[r] == 0) continue;
        const __m256i m = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes[r])), laneBits), laneBits);
        int* row = F + static_cast<int64_t>(y0 + r) * N + x0;
        const __m256i cells = _mm256_maskload_epi32(row, m);
        _mm256_maskstore_epi32(row, m, _mm256_add_epi32(cells, acc[r]));
    }
}

#endif  // BP_FAST_VECTOR

}  // namespace

const char* BackProjectKernelName()
{
    const Variant variant = activeVariant();
    for (const VariantName& entry : kVariantNames)
        if (entry.variant == variant) return entry.name;
    return "plain";
}

bool SetBackProjectKernel(const char* name)
{
    Variant variant;
    if (!variantByName(name, variant) || !supported(variant)) return false;
    activeVariant() = variant;
    return true;
}

void BackProjectFast(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F)
{
#ifdef BP_FAST_VECTOR
    const Variant variant = activeVariant();
    if (variant != Variant::Plain && count > 0 && disk.v1 <= disk.v2 &&
        vectorSafe(N, views, count)) {
        if (variant == Variant::Avx512) {
            forEachBlock<16>(disk, [&](int x0, int y0, const uint32_t* lanes) {
                projectBlockAvx512(N, views, count, x0, y0, lanes, F);
            });
        } else {
            forEachBlock<8>(disk, [&](int x0, int y0, const uint32_t* lanes) {
                projectBlockAvx2(N, views, count, x0, y0, lanes, F);
            });
        }
        return;
    }
#endif
    BackProjectPlain(N, views, count, disk, F);
}
