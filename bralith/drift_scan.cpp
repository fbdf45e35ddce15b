#include "drift_scan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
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
    // floor((r + 0.5) − j·q) is r + floor(0.5 − j·q) whenever 0.5 − j·q lies clearly
    // between two integers: the rounding of the long double and double steps moves the
    // value by less than 2^-17 for any row below 2^31, and cannot carry it across an
    // integer from further away. Views near an integer (half-row ties among them) are
    // evaluated per sample exactly as in the plain version.
    for (int j = 0; j < w; ++j) {
        const long double g = 0.5L - static_cast<long double>(j) * q;
        const long double b = std::floor(g);
        const long double frac = g - b;
        constexpr long double margin = 1.0L / 65536;
        offset[j] = (frac < margin || frac > 1 - margin) ? kExact : static_cast<int>(b);
    }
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

void DriftScan(const double* const* rows, int w, int y1, int n, double* v, int threads)
{
    const long long shifts = 2LL * n - 1;
    const int workers = static_cast<int>(std::clamp<long long>(threads, 1, shifts));
    // Worker t takes shifts k = t, t + workers, ...: interleaving evens out the work,
    // which shrinks with |s|. Each v[k] is written by exactly one worker.
    auto work = [=](int t) {
        for (long long k = t; k < shifts; k += workers)
            v[k] = DriftValue(rows, w, y1, n, static_cast<int>(1 - n + k));
    };
    std::vector<std::thread> pool;
    std::vector<int> leftOver;
    try {
        pool.reserve(static_cast<std::size_t>(workers));
        leftOver.reserve(static_cast<std::size_t>(workers));
    } catch (const std::exception&) {
        work(0);
        for (int t = 1; t < workers; ++t) work(t);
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
