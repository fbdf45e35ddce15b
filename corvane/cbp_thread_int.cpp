#include "cbp_thread_int.h"

#include "cbp_testing.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include <immintrin.h>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "bp_kernel.h"
#include "error.h"
#include "memory.h"

namespace {

constexpr double kPi = std::numbers::pi;
// pi^2 and 2 pi^2 as the kernels use them; the rounded product is the very double of the
// closed forms' constant, so the kernel values are the same bits as with that literal.
constexpr double kPi2 = kPi * kPi;
constexpr double kTwoPi2 = 2.0 * kPi2;
static_assert(kPi2 == 9.869604401089358 && kTwoPi2 == 19.739208802178716);
constexpr int kMaxLanes = 8;                     // views filtered side by side, at most
constexpr int kLaneAlign = kMaxLanes * sizeof(double);
// Views per background filtering task, at least: a started and joined thread is the
// filterer's only synchronisation, so each task is large enough to outweigh its start.
constexpr int kFilterChunk = 32;
// Threads that make the engine's pages ahead of its first call (see CBPPrepare).
constexpr int kTouchingThreads = 4;

template <typename T>
using Owner = MallocPtr<T[]>;
// The big blocks come zero-filled from the system, on huge pages where it grants them: most
// of their first writes would otherwise each cost a page fault, and what starts out zero
// (the margins of the views, the first trial's accumulators) needs no writing at all.
template <typename T>
using Big = PagePtr<T>;

// Sizes and geometry.
int N = 0;    // detector width = slice width = slice height
int M = 0;    // number of views
int K = 0;    // number of workers
int N1 = 0;   // N - 1
int L = 0;    // padded length: smallest power of two not below N
int L2 = 0;   // transform length 2 L
double dt = 0.0;  // angular step pi / M
double t0 = 0.0;  // angle of view 0
double r0 = 0.0;  // coordinate of detector sample 0 from the rotation axis
double dr = 1.0;  // detector sample interval
int v1 = 0;   // first disk row
int v2 = -1;  // last disk row

// Buffers, in the order InitCBP takes them.
std::unique_ptr<std::thread[]> T;   // threads of the current call; T[0] unused
Owner<float*> P;                    // sinogram rows
Big<float> Pcells;
Owner<CBPComplex> E;                // twiddle table, L2 entries
Owner<CBPComplex*> Z;               // per worker: kMaxLanes work buffers of L2 values
Big<CBPComplex> Zcells;             // (worker 0's also serve the background filterer)
Owner<CBPComplex> G;                // filter spectrum, L2 entries
Owner<int> H0;                      // first disk column of each disk row
Owner<int> dH;                      // disk pixels of each disk row, minus 1
Owner<float**> F;                   // one N x N image per worker
Owner<float*> Frows;
Big<std::byte> Fcells;              // 32-bit cells: integer accumulators, then floats
// The quantised views: row v holds kBPGuard zeros, then B[0] .. B[N + 1] of view v, then at
// least kBPGuard zeros, so that every kernel may read its margins. Each view keeps its own
// row because a kernel call takes many views at once. Until it is quantised, the filtered
// view v waits as floats in the cells of B[1] .. B[N] (filteredSample), so no buffer of its
// own holds the filtered sinogram; the zeros around them are never written at all.
Big<int32_t> Bcells;
int64_t Bstride = 0;
// The same views packed once for the vector kernels (PackBPView), in rows laid out like
// Bcells; Packed[v] is the start of view v's pairs, or null if they could not be packed.
Big<uint32_t> Wcells;
Owner<const uint32_t*> Packed;
Owner<BPView> Views;                // ViewCap entries per worker
int ViewCap = 0;                    // views of the busiest worker: M / K rounded up
Owner<double> Wmax;                 // each worker's largest filtered magnitude
Owner<double> ViewMax;              // each view's largest filtered magnitude
// The filtered views, the workers' maxima and the quantised views depend on P and K alone,
// so the first CBP call after InitCBP makes them and every further trial centre reuses them.
bool Filtered = false;
// Views 0 .. Handed - 1 were given to the background filterer (CBPViewsReady); it runs
// between the caller's writes of P and the first CBP call, which waits for it.
int Handed = 0;
std::thread Filterer;
using Clock = std::chrono::steady_clock;
// When the caller last handed views over (or set the engine up): the pace of its reading.
Clock::time_point LastHandOver;
// Bytes of the packed rows, then of the worker images, whose pages the background filterer
// has made; only its tasks, one at a time, change it.
int64_t Touched = 0;
// Only for workers with more views than a 32-bit cell can take safely: the sum of all
// kernel passes, K images of N x N.
Big<int64_t> Wide;
// The worker images still hold the zeros they came with: the first CBP call adds into them
// without clearing them first.
bool ImagesZero = false;
// Tests only (CBPKeepFiltered): a copy of every filtered view, taken just before it is
// quantised in place, in engines set up while KeepFiltered is on.
bool KeepFiltered = false;
Owner<float> Kept;

// Threads each worker back-projects on, each over its own band of disk rows (see
// CBPSetRowBands).
int RowBands = 1;

bool UsePlain =
#ifdef CORVANE_PLAIN_KERNEL
    true;
#else
    false;
#endif

int64_t area() { return static_cast<int64_t>(N) * N; }

// Worker k's image as integer accumulators; the same storage as the float rows F[k].
int32_t* accumulators(int k)
{
    return static_cast<int32_t*>(static_cast<void*>(Fcells.get())) + k * area();
}

int32_t* projection(int v) { return Bcells.get() + v * Bstride + kBPGuard; }

// Filtered sample j of view v, kept as a float in the cell of its quantised value B[j + 1]
// until quantiseViews turns it into that value. Copied through memcpy, as the cell holds an
// integer before and after.
void storeFiltered(int v, int j, float value)
{
    std::memcpy(projection(v) + 1 + j, &value, sizeof value);
}

float filteredSample(int v, int j)
{
    float value;
    std::memcpy(&value, projection(v) + 1 + j, sizeof value);
    return value;
}

// CBP_THREADS read as a decimal integer: leading blanks and a sign, digits up to the first
// other character, none at all reads as 0. Huge values saturate beyond any usable count.
int64_t readCount(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
        if (value <= INT_MAX) value = value * 10 + (*text - '0');
    return negative ? -value : value;
}

// floor(2^18 x + 0.5) for |x| <= 1; a value that is not a number (an angle given as
// infinity or NaN) becomes 0 rather than an undefined conversion.
int32_t fixedPoint(double x)
{
    const double r = std::floor(kBPOne * x + 0.5);
    if (!(r >= -kBPOne && r <= kBPOne)) return 0;
    return static_cast<int32_t>(r);
}

// floor(x + 0.5) for a sample already scaled to the quantisation range. Finite filtered
// values never leave +-1024; the clamp only keeps garbage input from an undefined conversion.
int32_t quantise(double x)
{
    const double r = std::floor(x + 0.5);
    if (r != r) return 0;
    return static_cast<int32_t>(std::clamp(r, -double(kBPSampleLimit), double(kBPSampleLimit)));
}

// Filters view v alone into its row of B and returns its largest magnitude: the reference
// path, and the views left over when fewer than a set of lanes remain.
double filterOne(int v, CBPComplex* z)
{
    // The view sits at offset L, like the centre of the kernel in G, so entry j of the
    // cyclic convolution is L2 times the filtered sample j with no wrap-around.
    std::fill(z, z + L, CBPComplex{0.0, 0.0});
    for (int j = 0; j < N; ++j) z[L + j] = CBPComplex{P[v][j], 0.0};
    std::fill(z + L + N, z + L2, CBPComplex{0.0, 0.0});
    FFT(L2, E.get(), z, false);
    for (int j = 0; j < L2; ++j) {
        // (a + ib)(g + ih) = (ag - bh) + i(bg + ah)
        const double a = z[j].re, b = z[j].im, g = G[j].re, h = G[j].im;
        z[j] = CBPComplex{a * g - b * h, b * g + a * h};
    }
    FFT(L2, E.get(), z, true);
    double max = 0.0;
    for (int j = 0; j < N; ++j) {
        const float q = static_cast<float>(z[j].re);
        storeFiltered(v, j, q);
        const double magnitude = std::fabs(q);
        if (magnitude > max) max = magnitude;  // NaN leaves max unchanged
    }
    return max;
}

// W views filtered side by side, one per lane of a vector of W doubles. Every lane runs the
// very operations of filterOne in the same order (additions, subtractions and products
// only, no contraction into fused multiply-adds), so each view's result is the same to the
// bit whichever path and lane it takes. Entry j of the W views lies in the work buffer as
// the vector of their real parts, then the vector of their imaginary parts.
// The work buffers start on a multiple of kLaneAlign bytes, as a vector of 8 doubles needs.
template <int W>
struct LaneVector {
    typedef double V __attribute__((vector_size(W * sizeof(double))));
};

// FFT on W signals at once: the permutation moves whole entries, each butterfly is the
// scalar one with the twiddle broadcast to every lane.
template <int W>
[[gnu::always_inline]] inline void fftLanes(int n, typename LaneVector<W>::V* z, bool inverse)
{
    using V = typename LaneVector<W>::V;
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(z[2 * i], z[2 * j]);
            std::swap(z[2 * i + 1], z[2 * j + 1]);
        }
    }
    const double sign = inverse ? 1.0 : -1.0;
    for (int h = 1; h < n; h *= 2) {
        const int stride = n / h;
        for (int group = 0; group < n; group += 2 * h) {
            V* a = z + 2 * group;
            V* b = a + 2 * h;
            for (int k = 0; k < h; ++k) {
                const double wr = E[k * stride].re, wi = sign * E[k * stride].im;
                const V ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
                const V tr = wr * br - wi * bi;
                const V ti = wr * bi + wi * br;
                b[2 * k] = ar - tr;
                b[2 * k + 1] = ai - ti;
                a[2 * k] = ar + tr;
                a[2 * k + 1] = ai + ti;
            }
        }
    }
}

template <int W>
[[gnu::always_inline]] inline void filterLanes(const int* views, double* work)
{
    using V = typename LaneVector<W>::V;
    V* z = reinterpret_cast<V*>(work);
    const V zero = {};
    std::fill(z, z + 2 * L, zero);
    for (int j = 0; j < N; ++j) {
        V re;
        for (int l = 0; l < W; ++l) re[l] = P[views[l]][j];
        z[2 * (L + j)] = re;
        z[2 * (L + j) + 1] = zero;
    }
    std::fill(z + 2 * (L + N), z + 2 * L2, zero);
    fftLanes<W>(L2, z, false);
    for (int j = 0; j < L2; ++j) {
        // (a + ib)(g + ih) = (ag - bh) + i(bg + ah)
        const V a = z[2 * j], b = z[2 * j + 1];
        const double g = G[j].re, h = G[j].im;
        z[2 * j] = a * g - b * h;
        z[2 * j + 1] = b * g + a * h;
    }
    fftLanes<W>(L2, z, true);
    for (int l = 0; l < W; ++l) {
        double max = 0.0;
        for (int j = 0; j < N; ++j) {
            const float q = static_cast<float>(z[2 * j][l]);
            storeFiltered(views[l], j, q);
            const double magnitude = std::fabs(q);
            if (magnitude > max) max = magnitude;  // NaN leaves max unchanged
        }
        ViewMax[views[l]] = max;
    }
}

__attribute__((target("avx2"))) void filterLanes4(const int* views, double* work)
{
    filterLanes<4>(views, work);
}

__attribute__((target("avx512f"))) void filterLanes8(const int* views, double* work)
{
    filterLanes<8>(views, work);
}

// The widest set of lanes this build and processor can use.
int widestLanes()
{
#ifdef CORVANE_PLAIN_KERNEL
    return 1;
#else
    if (__builtin_cpu_supports("avx512f")) return 8;
    if (__builtin_cpu_supports("avx2")) return 4;
    return 1;
#endif
}

int Lanes = widestLanes();

// Quantises the filtered samples of one view in place: cells[j] holds filtered sample j as a
// float and receives quantise(s * sample). The vector forms widen, scale, round down after
// adding a half, clamp and zero what is not a number, every step exact or rounded as the
// scalar one is, so they give the same integers; the samples short of a whole vector go
// through the scalar step.
void quantiseRow(int32_t* cells, int n, double s, int from = 0)
{
    for (int j = from; j < n; ++j) {
        float q;
        std::memcpy(&q, cells + j, sizeof q);
        cells[j] = quantise(s * q);
    }
}

__attribute__((target("avx2"))) void quantiseRow4(int32_t* cells, int n, double s)
{
    const __m256d scale = _mm256_set1_pd(s), half = _mm256_set1_pd(0.5);
    const __m256d low = _mm256_set1_pd(-kBPSampleLimit), high = _mm256_set1_pd(kBPSampleLimit);
    int j = 0;
    for (; n - j >= 4; j += 4) {
        const __m128 q = _mm_loadu_ps(reinterpret_cast<const float*>(cells + j));
        const __m256d x = _mm256_mul_pd(scale, _mm256_cvtps_pd(q));
        __m256d r = _mm256_round_pd(_mm256_add_pd(x, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256d nan = _mm256_cmp_pd(r, r, _CMP_UNORD_Q);
        r = _mm256_min_pd(_mm256_max_pd(r, low), high);
        r = _mm256_andnot_pd(nan, r);  // not a number: 0
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + j), _mm256_cvtpd_epi32(r));
    }
    quantiseRow(cells, n, s, j);
}

__attribute__((target("avx512f"))) void quantiseRow8(int32_t* cells, int n, double s)
{
    const __m512d scale = _mm512_set1_pd(s), half = _mm512_set1_pd(0.5);
    const __m512d low = _mm512_set1_pd(-kBPSampleLimit), high = _mm512_set1_pd(kBPSampleLimit);
    // The zero-masked forms with every lane set compute the plain operations; unlike those,
    // they start from a defined register, which keeps the compiler's uninitialised-value
    // warning about the intrinsics' own placeholder quiet.
    constexpr __mmask8 all = 0xFF;
    int j = 0;
    for (; n - j >= 8; j += 8) {
        const __m256 q = _mm256_loadu_ps(reinterpret_cast<const float*>(cells + j));
        const __m512d x = _mm512_mul_pd(scale, _mm512_maskz_cvtps_pd(all, q));
        const __m512d r =
            _mm512_maskz_roundscale_pd(all, _mm512_add_pd(x, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __mmask8 number = _mm512_cmp_pd_mask(r, r, _CMP_ORD_Q);
        const __m512d clamped = _mm512_maskz_min_pd(all, _mm512_maskz_max_pd(all, r, low), high);
        // not a number: 0
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells + j), _mm512_maskz_cvtpd_epi32(number, clamped));
    }
    quantiseRow(cells, n, s, j);
}

// Filters the given views into their rows of B and ViewMax, as many side by side as the
// lanes allow. work holds kMaxLanes transform buffers.
void filterViews(const int* views, int count, CBPComplex* work)
{
    double* w = reinterpret_cast<double*>(work);
    int i = 0;
    if (Lanes >= 8)
        for (; count - i >= 8; i += 8) filterLanes8(views + i, w);
    if (Lanes >= 4)
        for (; count - i >= 4; i += 4) filterLanes4(views + i, w);
    for (; i < count; ++i) ViewMax[views[i]] = filterOne(views[i], work);
}

// Filters the views first, first + stride, ... below end.
void filterStrided(int first, int end, int stride, CBPComplex* work)
{
    int batch[kMaxLanes];
    int n = 0;
    for (int v = first; v < end; v += stride) {
        batch[n++] = v;
        if (n == kMaxLanes) {
            filterViews(batch, n, work);
            n = 0;
        }
    }
    filterViews(batch, n, work);
}

// Writes a zero into every page of bytes from .. to - 1 of block, so that the page exists
// before a worker needs it: a first write costs a fault, and on a huge page the system
// clears 2 MiB at once. The block is zero already, so its contents stay as they were.
void touchPages(std::byte* block, int64_t from, int64_t to)
{
    constexpr int64_t kPage = 4096;
    for (int64_t at = (from + kPage - 1) / kPage * kPage; at < to; at += kPage) block[at] = std::byte{0};
}

// Makes the pages that the first CBP call would otherwise fault on, the packed rows and
// then the worker images (the filtered views have made their own rows of B), a huge page at
// a time until they are all made or the deadline has come. A page the system is slow to
// give would otherwise hold the caller up at its next hand-over; what is left is made by
// the workers of the first call as before, so the result never depends on the clock.
void touchAhead(Clock::time_point deadline)
{
    auto* packed = static_cast<std::byte*>(static_cast<void*>(Wcells.get()));
    const int64_t packedBytes = M * Bstride * static_cast<int64_t>(sizeof(uint32_t));
    const int64_t total = packedBytes + K * area() * static_cast<int64_t>(sizeof(int32_t));
    while (Touched < total && Clock::now() < deadline) {
        const int64_t end = std::min(Touched + static_cast<int64_t>(kHugePage), total);
        if (Touched < packedBytes) touchPages(packed, Touched, std::min(end, packedBytes));
        if (end > packedBytes)
            touchPages(Fcells.get(), std::max(Touched, packedBytes) - packedBytes, end - packedBytes);
        Touched = end;
    }
}

// part(0) .. part(count - 1) side by side, part(0) on the caller's thread.
template <class Part>
void sideBySide(int count, const Part& part)
{
    std::vector<std::thread> others;
    for (int p = 1; p < count; ++p) {
        try {
            others.emplace_back(part, p);
        } catch (...) {
            Error("can not create CBP_thread.");
        }
    }
    part(0);
    for (std::thread& t : others) {
        try {
            t.join();
        } catch (...) {
            Error("can not join CBP_thread.");
        }
    }
}

// The pages of the first call from Touched on, made in `parts` slices side by side: the
// system clears each page where it is first written, which one thread does at a few hundred
// megabytes a second on a virtual machine.
void touchAll(int parts)
{
    auto* packed = static_cast<std::byte*>(static_cast<void*>(Wcells.get()));
    const int64_t packedBytes = M * Bstride * static_cast<int64_t>(sizeof(uint32_t));
    const int64_t total = packedBytes + K * area() * static_cast<int64_t>(sizeof(int32_t));
    const auto touchSlice = [&](int64_t from, int64_t to) {
        if (from < packedBytes) touchPages(packed, from, std::min(to, packedBytes));
        if (to > packedBytes) touchPages(Fcells.get(), std::max(from, packedBytes) - packedBytes, to - packedBytes);
    };
    const int64_t from = Touched, left = total - Touched;
    sideBySide(parts, [&](int p) { touchSlice(from + left * p / parts, from + left * (p + 1) / parts); });
    Touched = total;
}

// Views per background filtering task: a sixteenth of the views, at least kFilterChunk.
int filterChunk()
{
    return std::max(kFilterChunk, M / 16);
}

// Has the system make the pages of P's rows from .. to - 1 writable without changing a byte
// in them, so that the caller's first writes there do not fault: the caller may be writing
// those rows at the same time, which rules out touching them. Where the system cannot, the
// caller makes them as before.
void populateRows(int from, int to)
{
#ifdef MADV_POPULATE_WRITE
    if (from >= to) return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(P[from]) / 4096 * 4096;
    const auto end = reinterpret_cast<uintptr_t>(P[to - 1] + N);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)from;
    (void)to;
#endif
}

// The background filterer's task: the views first .. end - 1, in worker 0's buffers, which
// no worker uses before CBP has waited for this thread; then, on an engine that has not
// reconstructed yet (whose images hold nothing but zeros), pages until the deadline: first
// those of the rows of P that the caller reads next (two chunks from end on), then those
// of the first call.
void filterRange(int first, int end, bool touch, Clock::time_point deadline)
{
    filterStrided(first, end, 1, Z[0]);
    if (!touch) return;
    if (Clock::now() < deadline) populateRows(end, std::min(M, end + 2 * filterChunk()));
    touchAhead(deadline);
}

void finishFiltering()
{
    if (!Filterer.joinable()) return;
    try {
        Filterer.join();
    } catch (...) {
        Error("can not join CBP_thread.");
    }
}

// Quantises the filtered views of worker k in place to at most 1024 in magnitude with scale
// 1024 / max (to zeros when max is 0: every sample is then 0 or not a number); B[0] and
// B[N + 1] stay the zero guards they were born as. Each view is packed for the vector
// kernels here, once, rather than by every trial centre.
void quantiseViews(int k, double max)
{
    const double s = max > 0.0 ? kBPSampleLimit / max : 0.0;
    for (int v = k; v < M; v += K) {
        int32_t* B = projection(v);
        if (Kept)
            for (int j = 0; j < N; ++j) Kept[v * static_cast<int64_t>(N) + j] = filteredSample(v, j);
        // The lanes of the filtering choose the vectors here too, so the plain path stays whole.
        if (Lanes >= 8)
            quantiseRow8(B + 1, N, s);
        else if (Lanes >= 4)
            quantiseRow4(B + 1, N, s);
        else
            quantiseRow(B + 1, N, s);
        uint32_t* W = Wcells.get() + v * Bstride + kBPGuard;
        Packed[v] = PackBPView(N, B, W) ? W : nullptr;
    }
}

// Adds views[0 .. count - 1] of worker k over disk rows first .. last into its
// accumulators. More views than a 32-bit cell can take are added in passes of at most
// kBPMaxViewsPerPass views, summed in 64 bits (the worker's Wide image, zero to begin
// with), the cells emptied after each pass.
void projectRows(int k, const BPView* views, int count, int first, int last, int32_t* acc)
{
    const BPDisk disk{first, last, H0.get(), dH.get()};
    const auto kernel = UsePlain ? BackProjectPlain : BackProjectFast;
    if (count <= kBPMaxViewsPerPass) {
        kernel(N, views, count, disk, acc);
        return;
    }
    int64_t* wide = Wide.get() + k * area();
    const int64_t from = static_cast<int64_t>(first) * N, to = static_cast<int64_t>(last + 1) * N;
    for (int start = 0; start < count; start += kBPMaxViewsPerPass) {
        kernel(N, views + start, std::min(kBPMaxViewsPerPass, count - start), disk, acc);
        for (int64_t x = from; x < to; ++x) wide[x] += acc[x];
        std::memset(acc + from, 0, static_cast<size_t>(to - from) * sizeof(int32_t));
    }
}

// The disk rows split into `bands` runs of about as many pixels each: band b spans rows
// edges[b] .. edges[b + 1] - 1.
std::vector<int> bandEdges(int bands)
{
    int64_t total = 0;
    for (int y = v1; y <= v2; ++y) total += std::max(0, dH[y] + 1);
    std::vector<int> edges{v1};
    int64_t passed = 0;
    for (int y = v1; y <= v2 && static_cast<int>(edges.size()) < bands; ++y) {
        passed += std::max(0, dH[y] + 1);
        if (passed * bands >= total * static_cast<int64_t>(edges.size()) && y + 1 <= v2) edges.push_back(y + 1);
    }
    edges.push_back(v2 + 1);
    return edges;
}

// Adds the views of worker k over the disk into its accumulators, on RowBands threads each
// over its own rows: the cells of a row take the same integer increments whoever adds them.
void backProjectViews(int k, int count, int32_t* acc)
{
    // o: fixed-point offset of the detector origin; the -1 makes room for the guard B[0].
    const int64_t o = static_cast<int64_t>(std::floor(kBPOne * (r0 - 1.0) + 0.5));
    BPView* views = Views.get() + static_cast<int64_t>(k) * ViewCap;
    for (int i = 0; i < count; ++i) {
        const int v = k + i * K;
        const double theta = t0 + v * dt;
        const int32_t sn = fixedPoint(std::sin(theta));
        const int32_t cs = fixedPoint(std::cos(theta));
        // base = ((sn - cs) N1 + 1) / 2 - o puts the image centre N1 / 2 on the axis. In 64
        // bits it stays exact for any width; it equals the 32-bit value wherever that fits.
        const int64_t base = ((static_cast<int64_t>(sn) - cs) * N1 + 1) / 2 - o;
        views[i] = BPView{projection(v), Packed[v], base, cs, sn};
    }
    if (count > kBPMaxViewsPerPass) std::fill(Wide.get() + k * area(), Wide.get() + (k + 1) * area(), int64_t{0});
    const std::vector<int> edges = bandEdges(RowBands);
    sideBySide(static_cast<int>(edges.size()) - 1,
               [&](int b) { projectRows(k, views, count, edges[b], edges[b + 1] - 1, acc); });
}

// Turns worker k's accumulators into the floats m * value in place, each cell's bytes
// rewritten through memcpy so that the storage holds float objects from then on.
template <typename Acc>
void convertCells(const Acc* value, int32_t* cells, double m)
{
    for (int64_t x = 0; x < area(); ++x) {
        const float f = static_cast<float>(m * static_cast<double>(value[x]));
        std::memcpy(cells + x, &f, sizeof f);
    }
}

void releaseAll()
{
    finishFiltering();
    Kept.reset();
    Wide.reset();
    ViewMax.reset();
    Wmax.reset();
    Packed.reset();
    Wcells.reset();
    Views.reset();
    Bcells.reset();
    Fcells.reset();
    Frows.reset();
    F.reset();
    dH.reset();
    H0.reset();
    G.reset();
    Zcells.reset();
    Z.reset();
    E.reset();
    Pcells.reset();
    P.reset();
    T.reset();
    N = M = K = 0;
    Filtered = false;
    ImagesZero = false;
    Handed = 0;
    Touched = 0;
}

}  // namespace

void FFT(int n, const CBPComplex* E, CBPComplex* data, bool inverse)
{
    // Bit-reversal permutation: j runs through the reversed indices of i = 1, 2, ...
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    // Butterflies of span h = 1, 2, .. n/2 with w = E[k n/h], conjugated going forward:
    // t = w data[p + h]; data[p + h] = data[p] - t; data[p] = data[p] + t.
    const double sign = inverse ? 1.0 : -1.0;
    for (int h = 1; h < n; h *= 2) {
        const int stride = n / h;
        for (int group = 0; group < n; group += 2 * h) {
            CBPComplex* a = data + group;
            CBPComplex* b = a + h;
            for (int k = 0; k < h; ++k) {
                const double wr = E[k * stride].re, wi = sign * E[k * stride].im;
                const double tr = wr * b[k].re - wi * b[k].im;
                const double ti = wr * b[k].im + wi * b[k].re;
                b[k] = CBPComplex{a[k].re - tr, a[k].im - ti};
                a[k] = CBPComplex{a[k].re + tr, a[k].im + ti};
            }
        }
    }
}

double Ramachandran(int n)
{
    if (n == 0) return 0.25;
    if (n % 2 == 0) return 0.0;
    const double n2 = static_cast<double>(n) * n;
    return -1.0 / (kPi2 * n2);
}

double Shepp(int n)
{
    const double n2 = static_cast<double>(n) * n;
    return 2.0 / (kPi2 * (1.0 - 4.0 * n2));
}

double Chesler(int n)
{
    // The ramp kernel above convolved with the taps 1/4, 1/2, 1/4.
    if (n == 0) return 0.07433940817883111;   // 1/8 - 1/(2 pi^2)
    if (n == 1 || n == -1) return 0.011839408178831112;   // 1/16 - 1/(2 pi^2)
    const double n2 = static_cast<double>(n) * n;
    if (n % 2 != 0) return -1.0 / (kTwoPi2 * n2);
    const double d = n2 - 1.0;
    return -(n2 + 1.0) / (kTwoPi2 * (d * d));
}

namespace {

// An engine of the same shape keeps its buffers for the next sinogram: made anew, their
// pages cost as much as a trial or two at 2048 x 1800 (see touchAhead). Its images then
// hold the last call's slice, which the next call clears before adding into them.
bool keepForNextSinogram(int width, int views, int64_t workers)
{
    if (!P || width != N || views != M || workers != K || static_cast<bool>(Kept) != KeepFiltered) return false;
    finishFiltering();
    Filtered = false;
    Handed = 0;
    LastHandOver = Clock::now();
    return true;
}

}  // namespace

float** InitCBP(int width, int views)
{
    const char* const badThreads = "bad number of CBP_THREADS.";
    int64_t workers = 2;
    if (const char* text = std::getenv("CBP_THREADS")) {
        workers = readCount(text);
        if (workers < 1) Error(badThreads);
    }
    if (keepForNextSinogram(width, views, workers)) return P.get();
    releaseAll();
    if (workers > views) Error(badThreads);
    // Beyond 2^29 samples the transform length leaves int; no such buffer exists anyway.
    if (width < 1 || width > (1 << 29)) return nullptr;

    int padded = 1;
    while (padded < width) padded *= 2;
    const int k = static_cast<int>(workers);
    const int64_t n = width, m = views, l2 = 2 * static_cast<int64_t>(padded);
    const int64_t nn = n * n;
    const int cap = static_cast<int>((m + k - 1) / k);
    const int64_t stride = (n + 2 + 2 * kBPGuard + 15) / 16 * 16;

    T.reset(new (std::nothrow) std::thread[static_cast<size_t>(k)]);
    if (!T) return nullptr;
    if (!(P = MallocArray<float*>(m)) || !(Pcells = PageArray<float>(CheckedMul(n, m))) ||
        !(E = MallocArray<CBPComplex>(l2)) || !(Z = MallocArray<CBPComplex*>(k)) ||
        !(Zcells = PageArray<CBPComplex>(CheckedMul(k * kMaxLanes, l2))) ||
        !(G = MallocArray<CBPComplex>(l2)) ||
        !(H0 = MallocArray<int>(n)) || !(dH = MallocArray<int>(n)) || !(F = MallocArray<float**>(k)) ||
        !(Frows = MallocArray<float*>(CheckedMul(k, n))) ||
        !(Fcells = PageArray<std::byte>(CheckedMul(CheckedMul(k, nn), 4))) ||
        !(Bcells = PageArray<int32_t>(CheckedMul(m, stride))) ||
        !(Wcells = PageArray<uint32_t>(CheckedMul(m, stride))) ||
        !(Packed = MallocArray<const uint32_t*>(m)) ||
        !(Views = MallocArray<BPView>(CheckedMul(k, cap))) || !(Wmax = MallocArray<double>(k)) ||
        !(ViewMax = MallocArray<double>(m)) ||
        (cap > kBPMaxViewsPerPass && !(Wide = PageArray<int64_t>(CheckedMul(k, nn)))) ||
        (KeepFiltered && !(Kept = MallocArray<float>(CheckedMul(n, m))))) {
        releaseAll();
        return nullptr;
    }

    for (int64_t j = 0; j < m; ++j) P[j] = Pcells.get() + j * n;
    // Each worker's buffers hold a full set of lanes; a page boundary suits the widest vectors.
    static_assert(4096 % kLaneAlign == 0);
    CBPComplex* lanes = Zcells.get();
    for (int w = 0; w < k; ++w) {
        Z[w] = lanes + w * kMaxLanes * l2;
        F[w] = Frows.get() + w * n;
        for (int64_t i = 0; i < n; ++i)
            F[w][i] = static_cast<float*>(static_cast<void*>(Fcells.get())) + (w * n + i) * n;
        Wmax[w] = 0.0;
    }

    N = width;
    M = views;
    K = k;
    L = padded;
    L2 = static_cast<int>(l2);
    Bstride = stride;
    ViewCap = cap;
    ImagesZero = true;
    LastHandOver = Clock::now();

    // Twiddles E[i] = (cos(i step), sin(i step)) over half a turn, and the filter spectrum:
    // the transform of the kernel with its centre at position L, built in worker 0's buffer.
    const double step = kPi / L2;
    CBPComplex* scratch = Z[0];
    for (int i = 0; i < L2; ++i) {
        E[i] = CBPComplex{std::cos(i * step), std::sin(i * step)};
        scratch[i] = CBPComplex{Chesler(i - L), 0.0};
    }
    FFT(L2, E.get(), scratch, false);
    std::copy(scratch, scratch + L2, G.get());
    return P.get();
}

void CBPViewsReady(int count)
{
    // A task of a sixteenth of the views (at least kFilterChunk): the caller has to wait for
    // the previous task before it can start the next one, so each task should finish while
    // the caller reads the next chunk, even when the machine's other work delays it. The
    // tail short of a whole chunk is left to the workers of the first CBP call, which filter
    // it on every core at once.
    const int chunk = filterChunk();
    if (Filtered || std::min(count, M) - Handed < chunk) return;
    count = Handed + chunk;
    finishFiltering();
    const int first = Handed;
    Handed = count;
    // The filterer makes pages for at most three quarters of the time the caller took to
    // read the previous chunk, so that it is done before the caller comes with the next one.
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = now + (now - LastHandOver) * 3 / 4;
    LastHandOver = now;
    try {
        Filterer = std::thread(filterRange, first, count, ImagesZero, deadline);
    } catch (...) {
        Error("can not create CBP_thread.");
    }
}

void CBPPrepare()
{
    if (Filtered) return;
    finishFiltering();
    // The views left, each worker's share in its own buffers, as the workers of the first
    // call would take them.
    const int first = Handed;
    sideBySide(K, [first](int k) { filterStrided(first + ((k - first) % K + K) % K, M, K, Z[k]); });
    Handed = M;
    if (ImagesZero) touchAll(kTouchingThreads);
}

float** CBP(double dr_, double r0_, double t0_)
{
    // The views handed over in the background must be filtered before any worker starts.
    finishFiltering();
    dr = dr_;
    r0 = r0_;
    t0 = t0_;
    N1 = N - 1;
    dt = kPi / M;

    // The disk of pixels that project inside the detector at every angle: centred on the
    // image centre c, radius R = distance from the axis to the nearer detector end.
    const double c = (N - 1) * 0.5;
    const double R = c - std::fabs(r0 + c);
    if (R >= 0.0) {
        v1 = static_cast<int>(std::ceil(c - R));
        v2 = static_cast<int>(c + R);
        for (int y = v1; y <= v2; ++y) {
            const double w = std::sqrt(R * R - (c - y) * (c - y));
            H0[y] = static_cast<int>(std::ceil(c - w));
            dH[y] = static_cast<int>(c + w) - H0[y];
        }
    } else {
        // Axis outside the detector (or not a number): no disk, an all-zero slice.
        v1 = 0;
        v2 = -1;
    }

    if (K < 2) {
        CBP_thread(0);
        Filtered = true;
        ImagesZero = false;
        return F[0];
    }
    for (int i = 1; i < K; ++i) {
        try {
            T[i] = std::thread(CBP_thread, i);
        } catch (...) {
            Error("can not create CBP_thread.");
        }
    }
    CBP_thread(0);
    float* sum = F[0][0];
    for (int j = 1; j < K; ++j) {
        try {
            T[j].join();
        } catch (...) {
            Error("can not join CBP_thread.");
        }
        // In worker order, so the float sums repeat exactly from run to run.
        const float* part = F[j][0];
        for (int64_t x = 0; x < area(); ++x) sum[x] += part[x];
    }
    Filtered = true;
    ImagesZero = false;
    return F[0];
}

void TermCBP()
{
    releaseAll();
}

int CBP_thread(int k)
{
    const int count = (M - k + K - 1) / K;  // views k, k + K, ... below M
    int32_t* acc = accumulators(k);
    if (!ImagesZero) std::memset(acc, 0, static_cast<size_t>(area()) * sizeof(int32_t));

    // All views are filtered before any is quantised: the scale needs the largest of them.
    // The background filterer took views 0 .. Handed - 1; the worker filters the rest of its
    // own, then takes the largest of all its views' maxima.
    if (!Filtered) {
        const int first = Handed + ((k - Handed) % K + K) % K;
        filterStrided(first, M, K, Z[k]);
        double max = 0.0;
        for (int v = k; v < M; v += K)
            if (ViewMax[v] > max) max = ViewMax[v];
        Wmax[k] = max;
        quantiseViews(k, max);
    }
    const double max = Wmax[k];

    // With max 0 every sample is 0 and the image stays 0 (the scale would be infinite).
    if (max > 0.0 && v1 <= v2) backProjectViews(k, count, acc);

    // m undoes 2^10 of the quantisation and 2^9 of the weight, the division by max and the
    // unscaled inverse transform (1 / L2), and weighs each view by dt per unit of dr.
    const double m = 1.0 / (kBPSampleLimit * kBPWeightOne) * (max * dt) / (L2 * dr);
    if (count > kBPMaxViewsPerPass && max > 0.0 && v1 <= v2)
        convertCells(Wide.get() + k * area(), acc, m);
    else
        convertCells(acc, acc, m);
    return 0;
}

BPDisk CBPDisk()
{
    return BPDisk{v1, v2, H0.get(), dH.get()};
}

void CBPSetRowBands(int bands)
{
    RowBands = std::max(1, bands);
}

void CBPUsePlainKernel(bool plain)
{
#ifdef CORVANE_PLAIN_KERNEL
    (void)plain;
#else
    UsePlain = plain;
#endif
}

bool CBPSetFilterLanes(int lanes)
{
    if (!(lanes == 1 || lanes == 4 || lanes == 8) || lanes > widestLanes()) return false;
    finishFiltering();
    Lanes = lanes;
    return true;
}

int CBPFilterLanes()
{
    return Lanes;
}

void CBPFilterAgain()
{
    finishFiltering();
    Filtered = false;
    Handed = 0;
}

int CBPWorkers()
{
    return K;
}

void CBPKeepFiltered(bool keep)
{
    KeepFiltered = keep;
}

const float* CBPFiltered(int v)
{
    return Kept ? Kept.get() + v * static_cast<int64_t>(N) : nullptr;
}

const int32_t* CBPProjection(int v)
{
    return projection(v);
}

double CBPWorkerMax(int k)
{
    return Wmax[k];
}
