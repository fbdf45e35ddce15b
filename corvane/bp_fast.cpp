// Tiled, vectorised back-projection. The disk is covered by blocks of S x R pixels (16 x 16
// with AVX-512, one register per block row; 8 x 8 with AVX2), visited block row by block row.
// A block's accumulators stay in vector registers while every view of a group (up to 1024)
// passes over it, so the image is read and written once per group instead of once per view.
// Each view contributes to a block through a short window of its samples: the positions of a
// block's pixels span only a few samples, so the sample pair every pixel blends is picked
// from the window by a register permute rather than by a gather.
//
// Why every cell equals BackProjectPlain's, bit for bit: each lane computes the very position
// the plain kernel reaches for its pixel, from the same integers (origin, cs, sn exact in 64
// bits; within a block only the offset from the window's start is kept, which fits 32 bits),
// so it picks the same sample pair and the same 9-bit weight; the packed pairs hold samples
// and differences exactly (views that do not fit, or whose window would be too short, run
// the plain kernel); and integer sums do not depend on the order in which views and pixels
// are added.
//
// Per view and block row the work is: one subtraction moving the position to the row, one
// shift giving the window index, one ternary-logic instruction giving the weight pair, one
// permute fetching the (sample, difference) pair, and one multiply-accumulate (a single
// dot-product-accumulate where the CPU has VNNI). Every row's subtraction starts from the
// view's first row, so no row waits for the one above it. Everything else is set up further
// out: the pairs once, when the engine quantises its views; the per-lane and per-row position
// offsets once per group; the window of each view once per block, eight views to a vector.

#include "bp_kernel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if !defined(CORVANE_PLAIN_KERNEL) && defined(__x86_64__) && defined(__GNUC__)
#define BP_FAST_VECTOR 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

enum class Variant { Plain, Avx2, Avx2Vnni, Avx512, Avx512Vnni };

struct VariantName {
    Variant variant;
    const char* name;
};

// Slowest first: the first call picks the last one the CPU supports.
constexpr VariantName kVariantNames[] = {
    {Variant::Plain, "plain"},
    {Variant::Avx2, "avx2"},
    {Variant::Avx2Vnni, "avx2vnni"},
    {Variant::Avx512, "avx512"},
    {Variant::Avx512Vnni, "avx512vnni"},
};

#ifdef BP_FAST_VECTOR
// AVX-VNNI is CPUID leaf 7, sub-leaf 1, EAX bit 4 (not every compiler's CPU-feature builtin
// knows its name); it uses the same register state as AVX2, so AVX2 support covers the rest.
bool hasAvxVnni()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
}
#endif

bool supported(Variant variant)
{
    switch (variant) {
    case Variant::Plain:
        return true;
#ifdef BP_FAST_VECTOR
    case Variant::Avx2:
        return __builtin_cpu_supports("avx2");
    case Variant::Avx2Vnni:
        return __builtin_cpu_supports("avx2") && hasAvxVnni();
    case Variant::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case Variant::Avx512Vnni:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vnni");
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

// The fastest supported variant, unless CORVANE_KERNEL names another supported one. Results
// are the same whichever runs, so an unusable name only loses speed, never correctness.
Variant initialVariant()
{
    Variant chosen = Variant::Plain;
    for (const VariantName& entry : kVariantNames)
        if (supported(entry.variant)) chosen = entry.variant;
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

// A block's positions are kept shifted left by kPreShift bits, relative to the start of the
// view's window: the weight bits f (bits 9..17 of a position) then sit in the upper 16-bit
// half, exactly where the multiply-add pairs them with the sample difference, and the window
// index is a single shift by kIndexShift.
constexpr int kPreShift = 16 - kBPWeightShift;
constexpr int kIndexShift = kBPFractionBits + kPreShift;
// The weight pair of a shifted position p: (512, f) = (p & kUpperWeightMask) | kWholeWeight.
constexpr int32_t kUpperWeightMask = (kBPWeightOne - 1) << 16;
constexpr int32_t kWholeWeight = kBPWeightOne;
// vpternlog's truth table for (A & B) | C, built from the operand patterns A = 0xF0,
// B = 0xCC, C = 0xAA.
constexpr int kAandBorC = (0xF0 & 0xCC) | 0xAA;

// Views set up together per call; the image is read and written once per group. A block
// pays a fixed cost per group (finding its windows, loading and storing its cells, filling
// and draining the pipeline), which at 256 views was about a twentieth of its time. 1024
// views make that negligible at the usual 900 views per worker, while the group's tables
// (about 180 KB on the stack with the AVX-512 tile) and all that one block reads of them and
// of the views' windows (some 330 KB) still fit the core's own cache.
constexpr int kGroup = 1024;

// How many views ahead a block fetches its windows into the cache: the views of a wide
// detector do not fit the core's cache, and a block spends less time on a view than a load
// from the shared cache takes.
constexpr int kPrefetchAhead = 8;

// The shape of a tile: S lanes wide, R rows high, reading a window of Wn packed pairs.
template <int S_, int R_, int Wn_>
struct Tile {
    static constexpr int S = S_;
    static constexpr int R = R_;
    static constexpr int Wn = Wn_;
    // A shifted position relative to its window stays below Wn samples, so a signed 32-bit
    // lane holds it.
    static_assert((int64_t{Wn} << (kBPFractionBits + kPreShift)) <= INT32_MAX + int64_t{1});
};

using Tile512 = Tile<16, 16, 32>;  // one zmm row of 16 lanes, two zmm of window
using Tile256 = Tile<8, 8, 16>;    // one ymm row of 8 lanes, two ymm of window

// A group of views set up once per call for every block. The lowest position of the block
// with top-left pixel (x0, y0) is origin + cs * x0 - sn * y0 (in 64 bits, exact for any
// width); ramp[a] is lane a's shifted offset from that lowest position in the block's first
// row, and rowOffset[r] the shifted offset of block row r from the first, r sn << 7 (kept in
// memory: an AVX-512 subtraction takes it straight from there, broadcast, without a register).
// The tables run on past the last view (the windows are found eight views at a time, and a
// block loads one view ahead); the spare entries hold a harmless view whose result nothing
// reads back.
template <class T>
struct Group {
    static constexpr int kPadded = kGroup + 8;
    int count = 0;
    const uint32_t* W[kPadded];
    int64_t origin[kPadded];
    int64_t cs[kPadded];
    int64_t sn[kPadded];
    alignas(64) int32_t ramp[kPadded][T::S];
    alignas(64) int32_t rowOffset[kPadded][T::R];

    // Sets up views[0 .. n - 1]. The lowest position of a block lies at its corner towards
    // which both position steps fall: lowOffset = min(0, cs (S - 1)) + min(0, -sn (R - 1)).
    void plan(const BPView* views, int n)
    {
        count = n;
        for (int v = n; v < kPadded; ++v) {
            W[v] = views[0].W;
            origin[v] = cs[v] = sn[v] = 0;
            std::fill(std::begin(ramp[v]), std::end(ramp[v]), 0);
            std::fill(std::begin(rowOffset[v]), std::end(rowOffset[v]), 0);
        }
        for (int v = 0; v < n; ++v) {
            const int64_t c = views[v].cs, s = views[v].sn;
            const int64_t lowOffset = std::min<int64_t>(0, c * (T::S - 1)) +
                                      std::min<int64_t>(0, -s * (T::R - 1));
            W[v] = views[v].W;
            origin[v] = views[v].base + lowOffset;
            cs[v] = c;
            sn[v] = s;
            for (int a = 0; a < T::S; ++a)
                ramp[v][a] = static_cast<int32_t>(static_cast<uint32_t>(c * a - lowOffset) << kPreShift);
            for (int r = 0; r < T::R; ++r)
                rowOffset[v][r] = static_cast<int32_t>(static_cast<uint32_t>(s * r) << kPreShift);
        }
    }
};

// Where each view's window lies for one block: its first pair, and in the low 32 bits of
// low the block's lowest position relative to the window's start, shifted. The entries
// after the last view repeat it, so that neither the prefetch kPrefetchAhead views ahead nor
// the load one view ahead needs a test.
template <class T>
struct Windows {
    const uint32_t* at[Group<T>::kPadded + kPrefetchAhead];
    int64_t low[Group<T>::kPadded + kPrefetchAhead];

    void repeatLast(int count)
    {
        for (int v = count; v < count + kPrefetchAhead; ++v) {
            at[v] = at[count - 1];
            low[v] = low[count - 1];
        }
    }
};

// The windows of every view of a group for the block at (x0, y0). The window starts at the
// integer part of the block's lowest position, so every lane's relative position is at
// least 0 and, by the check in vectorSafe, below Wn samples. The start is clamped to the
// zero margins so that the window loads stay readable even for geometry outside the
// contract; such a call gives wrong cells but never reads outside the views.
template <class T>
void findWindows(const Group<T>& group, int N, int x0, int y0, Windows<T>& windows)
{
    const int64_t first = -kBPGuard, last = int64_t{N} + 1 + kBPGuard - (T::Wn - 1);
    for (int v = 0; v < group.count; ++v) {
        const int64_t lowest = group.origin[v] + group.cs[v] * x0 - group.sn[v] * y0;
        const int64_t start = std::clamp<int64_t>(lowest >> kBPFractionBits, first, last);
        windows.at[v] = group.W[v] + start;
        windows.low[v] = static_cast<int64_t>(static_cast<uint64_t>(lowest - start * kBPOne) << kPreShift);
    }
    windows.repeatLast(group.count);
}

// The same, eight views to a vector: the scalar form costs more instructions per view and
// block than all the rows of a view's vector work together.
template <class T>
__attribute__((target("avx512f"))) void findWindowsAvx512(const Group<T>& group, int N, int x0,
                                                          int y0, Windows<T>& windows)
{
    // all-lanes masks, as in projectBlockAvx512: GCC 12's unmasked forms of these intrinsics
    // trip its own may-be-uninitialized warning
    constexpr __mmask8 kAll = 0xFF;
    const __m512i first = _mm512_set1_epi64(-kBPGuard);
    const __m512i last = _mm512_set1_epi64(int64_t{N} + 1 + kBPGuard - (T::Wn - 1));
    const __m512i x = _mm512_set1_epi64(x0), y = _mm512_set1_epi64(y0);
    for (int v = 0; v < group.count; v += 8) {
        // lowest = origin + cs * x0 - sn * y0; vpmuldq multiplies the low 32 bits of each
        // lane, where cs, sn, x0 and y0 all fit
        const __m512i cs = _mm512_loadu_si512(group.cs + v);
        const __m512i sn = _mm512_loadu_si512(group.sn + v);
        const __m512i lowest =
            _mm512_add_epi64(_mm512_loadu_si512(group.origin + v),
                             _mm512_sub_epi64(_mm512_maskz_mul_epi32(kAll, cs, x),
                                              _mm512_maskz_mul_epi32(kAll, sn, y)));
        const __m512i start = _mm512_maskz_min_epi64(
            kAll, _mm512_maskz_max_epi64(kAll, _mm512_maskz_srai_epi64(kAll, lowest, kBPFractionBits), first),
            last);
        const __m512i low = _mm512_maskz_slli_epi64(
            kAll, _mm512_sub_epi64(lowest, _mm512_maskz_slli_epi64(kAll, start, kBPFractionBits)), kPreShift);
        // four bytes per pair
        const __m512i at = _mm512_add_epi64(_mm512_loadu_si512(group.W + v),
                                            _mm512_maskz_slli_epi64(kAll, start, 2));
        _mm512_storeu_si512(windows.at + v, at);
        _mm512_storeu_si512(windows.low + v, low);
    }
    windows.repeatLast(group.count);
}

// Every 64-byte line of a window of Wn pairs.
template <class T>
inline void prefetchWindow(const uint32_t* at)
{
    constexpr int bytes = T::Wn * 4;
    const char* first = reinterpret_cast<const char*>(at);
    for (int offset = 0; offset < bytes; offset += 64) __builtin_prefetch(first + offset);
    __builtin_prefetch(first + bytes - 1);
}

// The vector kernels hold a sample and its difference to the next one as two 16-bit halves
// (packed by PackBPView) and read a block's window relative to the block's lowest position.
// Both are exact only for views that could be packed and whose positions within a block
// span less than Wn - 1 samples; a call with any other view runs the plain kernel, so the
// result never depends on the variant. The span is (S - 1) |cs| + (R - 1) |sn|, at most
// sqrt((S - 1)^2 + (R - 1)^2) samples for a true angle.
template <class T>
bool vectorSafe(const BPView* views, int count)
{
    for (int v = 0; v < count; ++v) {
        const BPView& view = views[v];
        const int64_t c = view.cs < 0 ? -int64_t{view.cs} : view.cs;
        const int64_t s = view.sn < 0 ? -int64_t{view.sn} : view.sn;
        if (view.W == nullptr || c * (T::S - 1) + s * (T::R - 1) > int64_t{T::Wn - 1} * kBPOne)
            return false;
    }
    return true;
}

// Disk lanes of row y in the block of columns x0 .. x0 + S - 1, as a bit set.
inline uint32_t rowLanes(const BPDisk& disk, int y, int x0, int S)
{
    if (y > disk.v2 || disk.dH[y] < 0) return 0;
    const int first = std::max(disk.H0[y], x0);
    const int last = std::min(disk.H0[y] + disk.dH[y], x0 + S - 1);
    if (first > last) return 0;
    return ((2u << (last - x0)) - 1u) & ~((1u << (first - x0)) - 1u);
}

// Visits the blocks of S x R pixels that cover the disk: block rows start at v1, and within
// a block row the blocks start at the leftmost disk pixel of its rows. lanes[r] is the disk
// lane set of block row r. Blocks without any disk pixel are skipped.
template <class T, typename Project>
void forEachBlock(const BPDisk& disk, Project project)
{
    for (int y0 = disk.v1; y0 <= disk.v2; y0 += T::R) {
        const int rows = std::min(T::R, disk.v2 - y0 + 1);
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
        for (int x0 = xs; x0 <= xe; x0 += T::S) {
            uint32_t lanes[T::R];
            uint32_t any = 0;
            for (int r = 0; r < T::R; ++r) {
                lanes[r] = r < rows ? rowLanes(disk, y0 + r, x0, T::S) : 0u;
                any |= lanes[r];
            }
            if (any != 0) project(x0, y0, lanes);
        }
    }
}

// Each kernel below is one template for its variants with and without VNNI, so both are
// compiled for a CPU that has VNNI. The one without must still not use it, and a compiler
// may fuse a multiply-add followed by an add into the VNNI dot-product-accumulate on its own
// (clang does): an empty assembly statement that claims to change the product keeps the two
// apart.

// AVX-512: one 16-lane register per block row. vpermt2d fetches each pixel's pair from the
// 32-entry window held in two registers.
template <bool vnni>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void projectBlockAvx512(
    const Group<Tile512>& group, Windows<Tile512>& windows, int N, int x0, int y0,
    const uint32_t* lanes, int32_t* F)
{
    using T = Tile512;
    // all-lanes masks on the shifts: GCC 12's unmasked shift intrinsics trip its own
    // may-be-uninitialized warning; the instructions are the same
    constexpr __mmask16 kAll = 0xFFFF;
    const __m512i weightMask = _mm512_set1_epi32(kUpperWeightMask);
    const __m512i whole = _mm512_set1_epi32(kWholeWeight);
    __m512i acc[T::R];
#pragma GCC unroll 32
    for (int r = 0; r < T::R; ++r) acc[r] = _mm512_setzero_si512();
    // The block's image cells are wanted only after every view of the group, by which time
    // a fetch started now has long arrived; the image of a wide detector is far from the core.
    for (int r = 0; r < T::R; ++r)
        if (lanes[r] != 0) __builtin_prefetch(F + static_cast<int64_t>(y0 + r) * N + x0, 1);

    findWindowsAvx512(group, N, x0, y0, windows);
    // pos = ((lowest - start * 2^18) + ramp) << 7 in the first row, less rowOffset[r] in row
    // r. Each row takes its position straight from the first, never from the row before: a
    // chain of row-to-row steps made every row wait on the one above it, longer than the
    // rows of the next view could fill. The next view's window and first positions are loaded
    // while this view's rows run, for the same reason.
    __m512i nextW0 = _mm512_loadu_si512(windows.at[0]);
    __m512i nextW1 = _mm512_loadu_si512(windows.at[0] + T::S);
    __m512i nextPos = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(windows.low[0])),
                                       _mm512_load_si512(group.ramp[0]));
    for (int v = 0; v < group.count; ++v) {
        prefetchWindow<T>(windows.at[v + kPrefetchAhead]);
        const __m512i w0 = nextW0, w1 = nextW1, pos = nextPos;
        nextW0 = _mm512_loadu_si512(windows.at[v + 1]);
        nextW1 = _mm512_loadu_si512(windows.at[v + 1] + T::S);
        nextPos = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(windows.low[v + 1])),
                                   _mm512_load_si512(group.ramp[v + 1]));
#pragma GCC unroll 32
        for (int r = 0; r < T::R; ++r) {
            // index = i - start; weight pair (512, f); increment = B[i] * 512 + f * (B[i + 1] - B[i])
            const __m512i p =
                r == 0 ? pos : _mm512_sub_epi32(pos, _mm512_set1_epi32(group.rowOffset[v][r]));
            const __m512i index = _mm512_maskz_srli_epi32(kAll, p, kIndexShift);
            const __m512i weight = _mm512_ternarylogic_epi32(p, weightMask, whole, kAandBorC);
            const __m512i pair = _mm512_permutex2var_epi32(w0, index, w1);
            if constexpr (vnni) {
                acc[r] = _mm512_dpwssd_epi32(acc[r], pair, weight);
            } else {
                __m512i product = _mm512_madd_epi16(pair, weight);
                asm("" : "+v"(product));
                acc[r] = _mm512_add_epi32(acc[r], product);
            }
        }
    }

    // Only disk lanes reach the image; masked lanes are neither read nor written, even where
    // the block reaches past the end of a row or of the image.
#pragma GCC unroll 32
    for (int r = 0; r < T::R; ++r) {
        if (lanes[r] == 0) continue;
        const __mmask16 m = static_cast<__mmask16>(lanes[r]);
        int32_t* row = F + static_cast<int64_t>(y0 + r) * N + x0;
        const __m512i cells = _mm512_maskz_loadu_epi32(m, row);
        _mm512_mask_storeu_epi32(row, m, _mm512_add_epi32(cells, acc[r]));
    }
}

// AVX2: one 8-lane register per block row and a 16-entry window. With no two-register
// permute in AVX2, both halves of the window are permuted and bit 3 of the index picks one.
template <bool vnni>
__attribute__((target("avx2,avxvnni"))) void projectBlockAvx2(
    const Group<Tile256>& group, Windows<Tile256>& windows, int N, int x0, int y0,
    const uint32_t* lanes, int32_t* F)
{
    using T = Tile256;
    // Bit 3 of the index, bit kIndexShift + 3 of a shifted position, moved to the sign bit
    // that vblendvps reads.
    constexpr int kUpperShift = 31 - (kIndexShift + 3);
    const __m256i weightMask = _mm256_set1_epi32(kUpperWeightMask);
    const __m256i whole = _mm256_set1_epi32(kWholeWeight);
    __m256i acc[T::R];
#pragma GCC unroll 8
    for (int r = 0; r < T::R; ++r) acc[r] = _mm256_setzero_si256();
    // as in projectBlockAvx512
    for (int r = 0; r < T::R; ++r)
        if (lanes[r] != 0) __builtin_prefetch(F + static_cast<int64_t>(y0 + r) * N + x0, 1);

    findWindows(group, N, x0, y0, windows);
    for (int v = 0; v < group.count; ++v) {
        prefetchWindow<T>(windows.at[v + kPrefetchAhead]);
        const uint32_t* w = windows.at[v];
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + T::S));
        const __m256i pos = _mm256_add_epi32(
            _mm256_set1_epi32(static_cast<int32_t>(windows.low[v])),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(group.ramp[v])));
#pragma GCC unroll 8
        for (int r = 0; r < T::R; ++r) {
            // index = i - start (vpermd reads its low 3 bits); weight pair (512, f); each row's
            // position taken from the first, as in projectBlockAvx512
            const __m256i p =
                r == 0 ? pos : _mm256_sub_epi32(pos, _mm256_set1_epi32(group.rowOffset[v][r]));
            const __m256i index = _mm256_srli_epi32(p, kIndexShift);
            const __m256i upper = _mm256_slli_epi32(p, kUpperShift);
            const __m256i low = _mm256_permutevar8x32_epi32(w0, index);
            const __m256i high = _mm256_permutevar8x32_epi32(w1, index);
            const __m256i pair = _mm256_castps_si256(_mm256_blendv_ps(
                _mm256_castsi256_ps(low), _mm256_castsi256_ps(high), _mm256_castsi256_ps(upper)));
            const __m256i weight = _mm256_or_si256(_mm256_and_si256(p, weightMask), whole);
            if constexpr (vnni) {
                acc[r] = _mm256_dpwssd_avx_epi32(acc[r], pair, weight);
            } else {
                __m256i product = _mm256_madd_epi16(pair, weight);
                asm("" : "+x"(product));
                acc[r] = _mm256_add_epi32(acc[r], product);
            }
        }
    }

    // Lane a of a row is written when bit a of its lane set is set.
    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
#pragma GCC unroll 8
    for (int r = 0; r < T::R; ++r) {
        if (lanes[r] == 0) continue;
        const __m256i m = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes[r])), laneBits), laneBits);
        int* row = F + static_cast<int64_t>(y0 + r) * N + x0;
        const __m256i cells = _mm256_maskload_epi32(row, m);
        _mm256_maskstore_epi32(row, m, _mm256_add_epi32(cells, acc[r]));
    }
}

// Runs one tiled kernel over the call's views, a group at a time.
template <class T, typename Project>
void projectTiled(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F,
                  Project projectBlock)
{
    Group<T> group;
    Windows<T> windows;
    for (int first = 0; first < count; first += kGroup) {
        group.plan(views + first, std::min(kGroup, count - first));
        forEachBlock<T>(disk, [&](int x0, int y0, const uint32_t* lanes) {
            projectBlock(group, windows, N, x0, y0, lanes, F);
        });
    }
}

#endif  // BP_FAST_VECTOR

}  // namespace

bool PackBPView(int N, const int32_t* B, uint32_t* W)
{
    const int last = N + 1 + kBPGuard;
    bool inRange = true;
    for (int j = -kBPGuard; j <= last; ++j) {
        const int32_t sample = B[j];
        const int32_t next = j < last ? B[j + 1] : 0;
        inRange &= sample >= -kBPPackLimit && sample <= kBPPackLimit;
        // low half: the sample; high half: the difference to the next one
        // (unsigned arithmetic: samples far beyond the limit must not overflow on the way)
        const uint32_t difference = static_cast<uint32_t>(next) - static_cast<uint32_t>(sample);
        W[j] = (static_cast<uint32_t>(sample) & 0xFFFFu) | (difference << 16);
    }
    return inRange;
}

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
    if (variant != Variant::Plain && count > 0 && disk.v1 <= disk.v2) {
        switch (variant) {
        case Variant::Avx512Vnni:
            if (!vectorSafe<Tile512>(views, count)) break;
            projectTiled<Tile512>(N, views, count, disk, F, projectBlockAvx512<true>);
            return;
        case Variant::Avx512:
            if (!vectorSafe<Tile512>(views, count)) break;
            projectTiled<Tile512>(N, views, count, disk, F, projectBlockAvx512<false>);
            return;
        case Variant::Avx2Vnni:
            if (!vectorSafe<Tile256>(views, count)) break;
            projectTiled<Tile256>(N, views, count, disk, F, projectBlockAvx2<true>);
            return;
        case Variant::Avx2:
            if (!vectorSafe<Tile256>(views, count)) break;
            projectTiled<Tile256>(N, views, count, disk, F, projectBlockAvx2<false>);
            return;
        case Variant::Plain:
            break;
        }
    }
#endif
    BackProjectPlain(N, views, count, disk, F);
}
