#include "drift_scan.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The sample row of view j for row r: floor((r + 0.5) − j·q), the expression evaluated in
// long double and rounded to double before the floor, as a call of the C floor does.
inline int sampleRow(int r, int j, long double q)
{
    const long double e = (static_cast<long double>(r) + 0.5L) - static_cast<long double>(j) * q;
    return static_cast<int>(std::floor(static_cast<double>(e)));
}

// v = sqrt((T / w) / (n − |s|)), the quotient rounded to double. Rounding can make it
// slightly negative when every row's samples are equal; that is a variance of 0.
double finish(long double T, int w, int rowsTaken)
{
    double quotient = static_cast<double>((T / static_cast<long double>(w)) / static_cast<long double>(rowsTaken));
    if (quotient < 0) quotient = 0;
    return std::sqrt(quotient);
}

constexpr int kExact = INT_MIN;

// floor((r + 0.5) − j·q) is r + floor(0.5 − j·q) whenever 0.5 − j·q lies clearly between
// two integers: the rounding of the long double and double steps moves the value by less
// than 2^-17 for any row below 2^31, and cannot carry it across an integer from further
// away. Writes that offset and returns true; returns false for a view near an integer
// (half-row ties among them), which must be evaluated per sample as the plain version does.
bool tableOffset(int j, long double q, int* offset)
{
    const long double g = 0.5L - static_cast<long double>(j) * q;
    const long double b = std::floor(g);
    const long double frac = g - b;
    constexpr long double margin = 1.0L / 65536;
    if (frac < margin || frac > 1 - margin) return false;
    *offset = static_cast<int>(b);
    return true;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

double DriftValuePlain(const double* const* rows, int w, int y1, int n, int s)
{
    const int E = y1 + n;
    const long double q = static_cast<long double>(s) / static_cast<long double>(w - 1);
    long double T = 0;
    // Rows whose line stays in the range: view 0 at row r, view w − 1 at row r − s.
    const int rBegin = y1 + std::max(s, 0);
    const int rEnd = E + std::min(s, 0);
    for (int r = rBegin; r < rEnd; ++r) {
        long double S = 0;
        for (int j = 0; j < w; ++j) {
            const double x = rows[sampleRow(r, j, q)][j];
            S += x;
            T += x * x;
        }
        // T accumulates sum x² − (sum x)² / w over the rows: w times each row's variance.
        T = T - S * S / static_cast<long double>(w);
    }
    return finish(T, w, n - std::abs(s));
}

double DriftValue(const double* const* rows, int w, int y1, int n, int s)
{
    std::unique_ptr<int, FreeDeleter> table(static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(w))));
    if (!table) return DriftValuePlain(rows, w, y1, n, s);
    int* const offset = table.get();
    const long double q = static_cast<long double>(s) / static_cast<long double>(w - 1);
    for (int j = 0; j < w; ++j)
        if (!tableOffset(j, q, &offset[j])) offset[j] = kExact;
    const int E = y1 + n;
    long double T = 0;
    const int rBegin = y1 + std::max(s, 0);
    const int rEnd = E + std::min(s, 0);
    for (int r = rBegin; r < rEnd; ++r) {
        long double S = 0;
        for (int j = 0; j < w; ++j) {
            const int o = offset[j];
            const int i = o != kExact ? r + o : sampleRow(r, j, q);
            const double x = rows[i][j];
            S += x;
            T += x * x;
        }
        T = T - S * S / static_cast<long double>(w);
    }
    return finish(T, w, n - std::abs(s));
}

namespace {

// One row r for G shifts at once, the view loop of the plain version: shift g samples view
// j at row r + o[j·stride + g] (base = rows + r), adds the samples to S[g] and their
// squares to T[g], and then takes the row's (sum x)² / w off T[g]. Each shift sees exactly
// the additions of the plain version in the same order; only the shifts are interleaved,
// so that their independent addition chains overlap instead of each waiting on its own.
template <int G>
void addRow(const double* const* base, int w, const int* o, int stride, long double* T)
{
    long double S[G];
    long double U[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        S[g] = 0;
        U[g] = T[g];
    }
    for (int j = 0; j < w; ++j, o += stride) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const double x = base[o[g]][j];
            S[g] += x;
            U[g] += x * x;
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) T[g] = U[g] - S[g] * S[g] / static_cast<long double>(w);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(DRIFT_SCAN_PLAIN_KERNEL)
// Four shifts need eight running sums, exactly the eight registers of the x87 stack that
// long double lives in; compiled code spills one of them to memory on every view. Here
// the sums stay on the stack: each sample is added straight from the image (faddl) and
// each square, rounded to double by the SSE unit as the compiled code rounds x * x, from
// a scratch slot. fxch brings each sum to the top for its addition. From the order
// S0 U0 S1 U1 S2 U2 S3 U3 (top first) the first view's seven exchanges leave the order
// rotated by one, and the second view's seven, taken in reverse, restore it; so views go
// in pairs, and an odd last view ends in the rotated order, stored accordingly.
#define DRIFT_VIEW_ADDRESSES                 \
    "movslq 0(%[o]), %[x0]\n\t"              \
    "movslq 4(%[o]), %[x1]\n\t"              \
    "movslq 8(%[o]), %[x2]\n\t"              \
    "movslq 12(%[o]), %[x3]\n\t"             \
    "movq (%[base],%[x0],8), %[x0]\n\t"      \
    "movq (%[base],%[x1],8), %[x1]\n\t"      \
    "movq (%[base],%[x2],8), %[x2]\n\t"      \
    "movq (%[base],%[x3],8), %[x3]\n\t"      \
    "addq %[jb], %[x0]\n\t"                  \
    "addq %[jb], %[x1]\n\t"                  \
    "addq %[jb], %[x2]\n\t"                  \
    "addq %[jb], %[x3]\n\t"                  \
    "movsd (%[x0]), %%xmm0\n\t"              \
    "movsd (%[x1]), %%xmm1\n\t"              \
    "movsd (%[x2]), %%xmm2\n\t"              \
    "movsd (%[x3]), %%xmm3\n\t"              \
    "mulsd %%xmm0, %%xmm0\n\t"               \
    "mulsd %%xmm1, %%xmm1\n\t"               \
    "mulsd %%xmm2, %%xmm2\n\t"               \
    "mulsd %%xmm3, %%xmm3\n\t"               \
    "movsd %%xmm0, 128(%[blk])\n\t"          \
    "movsd %%xmm1, 136(%[blk])\n\t"          \
    "movsd %%xmm2, 144(%[blk])\n\t"          \
    "movsd %%xmm3, 152(%[blk])\n\t"          \
    "addq %[sb], %[o]\n\t"                   \
    "addq $8, %[jb]\n\t"
// S0 U0 S1 U1 S2 U2 S3 U3 in, U3 S0 U0 S1 U1 S2 U2 S3 out.
#define DRIFT_VIEW_FORWARD                                      \
    "faddl (%[x0])\n\t"                                         \
    "fxch %%st(1)\n\tfaddl 128(%[blk])\n\t"                     \
    "fxch %%st(2)\n\tfaddl (%[x1])\n\t"                         \
    "fxch %%st(3)\n\tfaddl 136(%[blk])\n\t"                     \
    "fxch %%st(4)\n\tfaddl (%[x2])\n\t"                         \
    "fxch %%st(5)\n\tfaddl 144(%[blk])\n\t"                     \
    "fxch %%st(6)\n\tfaddl (%[x3])\n\t"                         \
    "fxch %%st(7)\n\tfaddl 152(%[blk])\n\t"
// U3 S0 U0 S1 U1 S2 U2 S3 in, S0 U0 S1 U1 S2 U2 S3 U3 out.
#define DRIFT_VIEW_BACKWARD                                     \
    "faddl 152(%[blk])\n\t"                                     \
    "fxch %%st(7)\n\tfaddl (%[x3])\n\t"                         \
    "fxch %%st(6)\n\tfaddl 144(%[blk])\n\t"                     \
    "fxch %%st(5)\n\tfaddl (%[x2])\n\t"                         \
    "fxch %%st(4)\n\tfaddl 136(%[blk])\n\t"                     \
    "fxch %%st(3)\n\tfaddl (%[x1])\n\t"                         \
    "fxch %%st(2)\n\tfaddl 128(%[blk])\n\t"                     \
    "fxch %%st(1)\n\tfaddl (%[x0])\n\t"

template <>
void addRow<4>(const double* const* base, int w, const int* o, int stride, long double* T)
{
    // The assembly addresses the sums and the squares by these offsets.
    struct Block {
        long double U[4];  // the sums of squares, T on entry
        long double S[4];
        double square[4];  // of the current view
    } blk;
    static_assert(sizeof(long double) == 16 && offsetof(Block, S) == 64 && offsetof(Block, square) == 128);
    long double* const U = blk.U;
    long double* const S = blk.S;
    for (int g = 0; g < 4; ++g) U[g] = T[g];
    long long jb = 0;
    const long long pairsEnd = 16LL * (w / 2);
    const long long end = 8LL * w;
    const long long strideBytes = 4LL * stride;
    long long x0, x1, x2, x3;
    __asm__ volatile(
        "fldt 48(%[blk])\n\tfldz\n\tfldt 32(%[blk])\n\tfldz\n\t"
        "fldt 16(%[blk])\n\tfldz\n\tfldt 0(%[blk])\n\tfldz\n\t"
        "cmpq %[pend], %[jb]\n\t"
        "je 2f\n"
        "1:\n\t"
        DRIFT_VIEW_ADDRESSES DRIFT_VIEW_FORWARD
        DRIFT_VIEW_ADDRESSES DRIFT_VIEW_BACKWARD
        "cmpq %[pend], %[jb]\n\t"
        "jne 1b\n"
        "2:\n\t"
        "cmpq %[end], %[jb]\n\t"
        "je 3f\n\t"
        DRIFT_VIEW_ADDRESSES DRIFT_VIEW_FORWARD
        "fstpt 48(%[blk])\n\tfstpt 64(%[blk])\n\tfstpt 0(%[blk])\n\tfstpt 80(%[blk])\n\t"
        "fstpt 16(%[blk])\n\tfstpt 96(%[blk])\n\tfstpt 32(%[blk])\n\tfstpt 112(%[blk])\n\t"
        "jmp 4f\n"
        "3:\n\t"
        "fstpt 64(%[blk])\n\tfstpt 0(%[blk])\n\tfstpt 80(%[blk])\n\tfstpt 16(%[blk])\n\t"
        "fstpt 96(%[blk])\n\tfstpt 32(%[blk])\n\tfstpt 112(%[blk])\n\tfstpt 48(%[blk])\n"
        "4:\n"
        : [o] "+r"(o), [jb] "+r"(jb), [x0] "=&r"(x0), [x1] "=&r"(x1), [x2] "=&r"(x2), [x3] "=&r"(x3)
        : [base] "r"(base), [blk] "r"(&blk), [sb] "r"(strideBytes), [pend] "r"(pairsEnd), [end] "r"(end)
        : "xmm0", "xmm1", "xmm2", "xmm3", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)",
          "memory", "cc");
    for (int g = 0; g < 4; ++g) T[g] = U[g] - S[g] * S[g] / static_cast<long double>(w);
}
#undef DRIFT_VIEW_ADDRESSES
#undef DRIFT_VIEW_FORWARD
#undef DRIFT_VIEW_BACKWARD
// Shifts handed to one row kernel at a time.
constexpr int kKernelShifts = 4;
#else
// Three shifts keep their six running sums in the x87 registers without spilling.
constexpr int kKernelShifts = 3;
#endif

using AddRow = void (*)(const double* const*, int, const int*, int, long double*);
template <int... G>
constexpr std::array<AddRow, sizeof...(G)> makeAddRow(std::integer_sequence<int, G...>)
{
    return {addRow<G + 1>...};
}
// addRowFor[k − 1] serves k shifts at once.
constexpr auto addRowFor = makeAddRow(std::make_integer_sequence<int, kKernelShifts>{});

// Adds the rows rBegin .. rEnd − 1 to the `count` shifts column .. column + count − 1 of
// a pass whose offset table has `stride` entries per view; T[g] carries the sum of shift
// column + g across calls. `fix` lists the slots j·stride + g of the views whose index
// expression lies too near an integer for the table; before each row they get the row
// that the per-sample evaluation of the plain version gives. One pass over the rows serves all `count` shifts, so each
// row fetched from memory is used by all of them while it is still in the cache, however
// few shifts the row kernel takes at a time.
void addRows(const double* const* rows, int w, int* table, int column, int count, int stride, const int* fix,
             const int* fixEnd, const long double* q, int rBegin, int rEnd, long double* T)
{
    for (int r = rBegin; r < rEnd; ++r) {
        for (const int* p = fix; p != fixEnd; ++p) table[*p] = sampleRow(r, *p / stride, q[*p % stride]) - r;
        for (int c = 0; c < count; c += kKernelShifts) {
            const int k = std::min(kKernelShifts, count - c);
            addRowFor[static_cast<std::size_t>(k - 1)](rows + r, w, table + column + c, stride, T + c);
        }
    }
}

// The scratch of one worker: an offset table of w × G entries and room to list each of
// them as evaluated per sample, 8·w·G bytes taken once so that scanning allocates
// nothing. G is at most the 2n − 1 shifts, so the scratch never exceeds twice the n rows
// of w doubles that are scanned, and for tall images it is a small part of them.
class GroupScan {
public:
    GroupScan(const double* const* rows, int w, int y1, int n, int G) : rows_(rows), w_(w), y1_(y1), n_(n)
    {
        try {
            const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(G);
            table_.resize(size);
            perSample_.reserve(size);
        } catch (const std::exception&) {
            table_.clear();
        }
    }

    // Writes the values of the m shifts s0 .. s0 + m − 1 to v[0 .. m − 1].
    void run(int s0, int m, double* v)
    {
        if (table_.empty()) {  // no scratch: the plain version gives the same bits
            for (int g = 0; g < m; ++g) v[g] = DriftValuePlain(rows_, w_, y1_, n_, s0 + g);
            return;
        }
        const int E = y1_ + n_;
        long double q[kDriftMaxGroup];
        long double T[kDriftMaxGroup];
        int rBegin[kDriftMaxGroup];
        int rEnd[kDriftMaxGroup];
        std::size_t firstFix[kDriftMaxGroup + 1];
        int* const table = table_.data();
        perSample_.clear();
        for (int g = 0; g < m; ++g) {
            const int s = s0 + g;
            q[g] = static_cast<long double>(s) / static_cast<long double>(w_ - 1);
            T[g] = 0;
            // Rows whose line stays in the range: view 0 at row r, view w − 1 at row r − s.
            rBegin[g] = y1_ + std::max(s, 0);
            rEnd[g] = E + std::min(s, 0);
            firstFix[g] = perSample_.size();
            for (int j = 0; j < w_; ++j) {
                const int slot = j * m + g;
                if (!tableOffset(j, q[g], &table[slot])) perSample_.push_back(slot);
            }
        }
        firstFix[m] = perSample_.size();
        const int* const fix = perSample_.data();

        // Rows that all m shifts take go through one pass; the few at either end that only
        // some take are added shift by shift, before and after it, so that every shift
        // still adds its rows in increasing order.
        const int coreBegin = *std::max_element(rBegin, rBegin + m);
        const int coreEnd = std::max(coreBegin, *std::min_element(rEnd, rEnd + m));
        for (int g = 0; g < m; ++g)
            addRows(rows_, w_, table, g, 1, m, fix + firstFix[g], fix + firstFix[g + 1], q, rBegin[g],
                    std::min(coreBegin, rEnd[g]), T + g);
        addRows(rows_, w_, table, 0, m, m, fix, fix + firstFix[m], q, coreBegin, coreEnd, T);
        for (int g = 0; g < m; ++g) {
            addRows(rows_, w_, table, g, 1, m, fix + firstFix[g], fix + firstFix[g + 1], q,
                    std::max(coreEnd, rBegin[g]), rEnd[g], T + g);
            v[g] = finish(T[g], w_, n_ - std::abs(s0 + g));
        }
    }

private:
    const double* const* rows_;
    int w_;
    int y1_;
    int n_;
    std::vector<int> table_;
    std::vector<int> perSample_;
};

}  // namespace

void DriftScan(const double* const* rows, int w, int y1, int n, double* v, int threads, int group)
{
    const long long shifts = 2LL * n - 1;
    int G = static_cast<int>(std::min<long long>(std::clamp(group, 1, kDriftMaxGroup), shifts));
    if (static_cast<long long>(w) * G > INT_MAX) G = 1;  // table slots j·G + g must fit in an int
    const long long groups = (shifts + G - 1) / G;
    const int workers = static_cast<int>(std::clamp<long long>(threads, 1, groups));
    // Worker t takes groups k = t, t + workers, ...: interleaving evens out the work,
    // which shrinks with |s|. Each v[k] is written by exactly one worker.
    auto work = [=](int t) {
        if (G == 1) {
            for (long long k = t; k < shifts; k += workers)
                v[k] = DriftValue(rows, w, y1, n, static_cast<int>(1 - n + k));
            return;
        }
        GroupScan scan(rows, w, y1, n, G);
        for (long long k = t; k < groups; k += workers) {
            const long long first = k * G;
            const int m = static_cast<int>(std::min<long long>(G, shifts - first));
            scan.run(static_cast<int>(1 - n + first), m, v + first);
        }
    };
    std::vector<std::thread> pool;
    std::vector<int> leftOver;
    try {
        pool.reserve(static_cast<std::size_t>(workers));
        leftOver.reserve(static_cast<std::size_t>(workers));
    } catch (const std::exception&) {
        for (int t = 0; t < workers; ++t) work(t);
        return;
    }
    for (int t = 1; t < workers; ++t) {
        try {
            pool.emplace_back(work, t);
        } catch (const std::exception&) {
            leftOver.push_back(t);
        }
    }
    work(0);
    for (const int t : leftOver) work(t);
    for (std::thread& th : pool) th.join();
}
