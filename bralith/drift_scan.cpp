#include "drift_scan.h"

#include <algorithm>
#include <array>
#include <climits>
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

// A view of the group whose sample row is evaluated per row, as in the plain version,
// because its index expression lies too near an integer for the table: its slot in the
// offset table, its view and its shift within the group.
struct PerSample {
    int slot;
    int j;
    int g;
};

// Adds the rows rBegin .. rEnd − 1 to G shifts at once. Shift g samples view j at row
// r + table[j·stride + column + g]; T[g] carries its sum across calls. Each shift sees
// exactly the additions of the plain version in the same order; only the shifts are
// interleaved, so one pass over the rows serves G shifts and their independent addition
// chains overlap instead of waiting on one another.
template <int G>
void addRows(const double* const* rows, int w, int* table, int column, int stride, const PerSample* fix,
             const PerSample* fixEnd, const long double* q, int rBegin, int rEnd, long double* T)
{
    const long double W = static_cast<long double>(w);
    for (int r = rBegin; r < rEnd; ++r) {
        for (const PerSample* p = fix; p != fixEnd; ++p) table[p->slot] = sampleRow(r, p->j, q[p->g]) - r;
        const double* const* base = rows + r;
        const int* o = table + column;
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
        for (int g = 0; g < G; ++g) T[g] = U[g] - S[g] * S[g] / W;
    }
}

using AddRows = void (*)(const double* const*, int, int*, int, int, const PerSample*, const PerSample*,
                         const long double*, int, int, long double*);

template <int... G>
constexpr std::array<AddRows, sizeof...(G)> makeAddRows(std::integer_sequence<int, G...>)
{
    return {addRows<G + 1>...};
}
// addRowsFor[m − 1] serves m shifts at once.
constexpr auto addRowsFor = makeAddRows(std::make_integer_sequence<int, kDriftMaxGroup>{});

// The scratch of one worker: an offset table of w × G entries and room for every view of
// the group to be evaluated per sample, taken once so that scanning allocates nothing.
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
                if (!tableOffset(j, q[g], &table[slot])) perSample_.push_back({slot, j, g});
            }
        }
        firstFix[m] = perSample_.size();
        const PerSample* const fix = perSample_.data();

        // Rows that all m shifts take go through one pass; the few at either end that only
        // some take are added shift by shift, before and after it, so that every shift
        // still adds its rows in increasing order.
        const int coreBegin = *std::max_element(rBegin, rBegin + m);
        const int coreEnd = std::max(coreBegin, *std::min_element(rEnd, rEnd + m));
        for (int g = 0; g < m; ++g)
            addRows<1>(rows_, w_, table, g, m, fix + firstFix[g], fix + firstFix[g + 1], q, rBegin[g],
                       std::min(coreBegin, rEnd[g]), T + g);
        addRowsFor[static_cast<std::size_t>(m - 1)](rows_, w_, table, 0, m, fix, fix + firstFix[m], q, coreBegin,
                                                     coreEnd, T);
        for (int g = 0; g < m; ++g) {
            addRows<1>(rows_, w_, table, g, m, fix + firstFix[g], fix + firstFix[g + 1], q,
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
    std::vector<PerSample> perSample_;
};

}  // namespace

void DriftScan(const double* const* rows, int w, int y1, int n, double* v, int threads, int group)
{
    const long long shifts = 2LL * n - 1;
    const int G = std::clamp(group, 1, kDriftMaxGroup);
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
