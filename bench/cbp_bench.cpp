#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "cbp_testing.h"
#include "sif_f_fast.h"

namespace {

// Processor time of every thread of this process. On a shared machine the wall-clock time of
// a trial grows with the other work there; the processor time its threads took grows far less.
double processSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A sinogram of an off-centre disc into the engine's table P.
void fillDisc(float** P, int N, int M)
{
    const double rc = (N - 1) * 0.5, a = N * 0.3;
    for (int v = 0; v < M; ++v) {
        const double theta = v * std::numbers::pi / M;
        const double s0 = 0.1 * N * std::cos(theta) + 0.05 * N * std::sin(theta);
        for (int j = 0; j < N; ++j) {
            const double s = j - rc - s0;
            P[v][j] = std::fabs(s) < a ? static_cast<float>(2 * std::sqrt(a * a - s * s)) : 0.0f;
        }
    }
}

// One trial reconstruction with two workers on a sinogram of an off-centre disc, with the
// reference kernel (plain = 1) or the fast one (plain = 0). The first call after InitCBP
// is made before timing, so the figures are those of every further trial centre.
void OneSlice(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const int M = static_cast<int>(state.range(1));
    const bool plain = state.range(2) != 0;
    setenv("CBP_THREADS", "2", 1);
    float** P = InitCBP(N, M);
    if (!P) {
        state.SkipWithError("memory allocation error.");
        return;
    }
    const double rc = (N - 1) * 0.5;
    fillDisc(P, N, M);
    CBPUsePlainKernel(plain);
    CBP(1.0, -rc, 0.0);

    // Pixel updates of one call: every disk pixel once per view.
    double pixels = 0;
    const BPDisk d = CBPDisk();
    for (int y = d.v1; y <= d.v2; ++y)
        if (d.dH[y] >= 0) pixels += d.dH[y] + 1;

    for (auto _ : state) benchmark::DoNotOptimize(CBP(1.0, -rc, 0.0));

    state.counters["updates/s"] =
        benchmark::Counter(pixels * M, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["s/slice"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    CBPUsePlainKernel(false);
    TermCBP();
}

// Filters with the lane count that benchmark argument `index` names while it lives, then
// with the widest again, whichever way the benchmark ends; a count this CPU lacks skips it.
class FilterLanes {
public:
    FilterLanes(benchmark::State& state, int index)
        : widest_(CBPFilterLanes()), ok_(CBPSetFilterLanes(static_cast<int>(state.range(index))))
    {
        if (!ok_) state.SkipWithError("these filter lanes are not supported here");
    }
    ~FilterLanes() { CBPSetFilterLanes(widest_); }
    FilterLanes(const FilterLanes&) = delete;
    FilterLanes& operator=(const FilterLanes&) = delete;
    bool ok() const { return ok_; }

private:
    int widest_;
    bool ok_;
};

// A sinogram of small repeating values: filtering costs the same whatever the samples are.
void fillPattern(float** P, int N, int M)
{
    for (int v = 0; v < M; ++v)
        for (int j = 0; j < N; ++j) P[v][j] = static_cast<float>((j * 7 + v * 3) % 11) * 0.1f;
}

// A first call: filtering and quantising the whole sinogram as well as back-projecting,
// with the views filtered one at a time (lanes = 1) or side by side (4: AVX2, 8: AVX-512).
void FirstSlice(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const int M = static_cast<int>(state.range(1));
    const FilterLanes lanes(state, 2);
    if (!lanes.ok()) return;
    setenv("CBP_THREADS", "2", 1);
    for (auto _ : state) {
        state.PauseTiming();
        float** P = InitCBP(N, M);
        if (!P) {
            state.SkipWithError("memory allocation error.");
            return;
        }
        fillPattern(P, N, M);
        state.ResumeTiming();
        benchmark::DoNotOptimize(CBP(1.0, -(N - 1) * 0.5, 0.0));
        state.PauseTiming();
        TermCBP();
        state.ResumeTiming();
    }
}

// Filtering and quantising the whole sinogram again on buffers that exist already, with
// the views one at a time (lanes = 1) or side by side (4: AVX2, 8: AVX-512), by `threads`
// workers. The axis lies outside the detector, so nothing is back-projected; the workers
// still zero and convert their images, as every call does.
void FilterAll(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const int M = static_cast<int>(state.range(1));
    const FilterLanes lanes(state, 2);
    if (!lanes.ok()) return;
    setenv("CBP_THREADS", std::to_string(state.range(3)).c_str(), 1);
    float** P = InitCBP(N, M);
    if (!P) {
        state.SkipWithError("memory allocation error.");
        return;
    }
    fillPattern(P, N, M);
    CBP(1.0, 0.5, 0.0);
    for (auto _ : state) {
        CBPFilterAgain();
        benchmark::DoNotOptimize(CBP(1.0, 0.5, 0.0));
    }
    state.counters["views/s"] = benchmark::Counter(M, benchmark::Counter::kIsIterationInvariantRate);
    TermCBP();
}

// One more trial centre of corvane, as its main loop runs it: CBP (overlapping the storing
// of the previous slice on a thread of its own), then wait for that storing, copy the slice
// into the store buffer and start storing it as a float TIFF. kernel: 1 plain, 0 fast, and
// -1 for everything but the back-projection: the rotation axis is put off the detector, so
// the disk is empty while zeroing, conversion, summing and storing cost what they always do.
void CorvaneTrial(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const int M = static_cast<int>(state.range(1));
    const int kernel = static_cast<int>(state.range(2));
    setenv("CBP_THREADS", "2", 1);
    float** P = InitCBP(N, M);
    if (!P) {
        state.SkipWithError("memory allocation error.");
        return;
    }
    fillDisc(P, N, M);
    CBPUsePlainKernel(kernel == 1);
    const double rc = kernel < 0 ? -2.0 * N : (N - 1) * 0.5;
    CBP(1.0, -rc, 0.0);  // filters and quantises; every further trial reuses that

    std::vector<float> cells(static_cast<size_t>(N) * N);
    std::vector<const float*> rows(N);
    for (int y = 0; y < N; ++y) rows[y] = cells.data() + static_cast<size_t>(y) * N;
    const std::string path = "/tmp/cbp_bench_trial_" + std::to_string(N) + ".tif";
    const auto store = [&] { StoreImageFile_Float(path.c_str(), N, N, rows.data(), nullptr); };
    std::thread storing(store);
    const double cpuStart = processSeconds();
    for (auto _ : state) {
        float** slice = CBP(1.0, -rc, 0.0);
        storing.join();
        for (int y = 0; y < N; ++y) std::copy(slice[y], slice[y] + N, cells.data() + static_cast<size_t>(y) * N);
        storing = std::thread(store);
    }
    storing.join();
    const double cpu = processSeconds() - cpuStart;
    std::remove(path.c_str());
    state.counters["s/trial"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // all threads: the two workers, the caller's summing and copying, and the storing
    state.counters["cpu s/trial"] = cpu / static_cast<double>(state.iterations());
    CBPUsePlainKernel(false);
    TermCBP();
}

}  // namespace

BENCHMARK(FilterAll)
    ->ArgNames({"N", "M", "lanes", "threads"})
    ->Args({2048, 1800, 1, 1})
    ->Args({2048, 1800, 4, 1})
    ->Args({2048, 1800, 8, 1})
    ->Args({2048, 1800, 1, 2})
    ->Args({2048, 1800, 8, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(CorvaneTrial)
    ->ArgNames({"N", "M", "kernel"})
    ->Args({1024, 900, 1})
    ->Args({1024, 900, 0})
    ->Args({1024, 900, -1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(OneSlice)
    ->ArgNames({"N", "M", "plain"})
    ->Args({512, 450, 1})
    ->Args({512, 450, 0})
    ->Args({1024, 900, 1})
    ->Args({1024, 900, 0})
    ->Args({2048, 1800, 1})
    ->Args({2048, 1800, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(FirstSlice)
    ->ArgNames({"N", "M", "lanes"})
    ->Args({512, 450, 1})
    ->Args({512, 450, 8})
    ->Args({2048, 1800, 1})
    ->Args({2048, 1800, 4})
    ->Args({2048, 1800, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
