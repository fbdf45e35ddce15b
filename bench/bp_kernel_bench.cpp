// One worker's share of a trial slice through each back-projection kernel: with the default
// two workers on two cores a slice takes as long as one worker's M / 2 views, so the time of
// that share on one thread is the time per slice, and its rate is the rate per core.
// Run: build-dir/bench/bp_kernel_bench   (prints a summary with the speed-up over plain)

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bp_kernel.h"
#include "memory.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Worker k's views (k = 0 or 1) and the disk of a slice of width N from M views, the rotation axis a few
// samples off the detector centre as in a real trial. The samples and their packed pairs lie
// as the engine keeps them: every view of the slice in one block of huge pages, one row of
// Bstride cells per view, each of the two workers taking every other view. Rows in separate small pages
// would cost a page walk on nearly every window a block reads, which the engine never pays.
struct Share {
    int N = 0;
    int64_t stride = 0;
    PagePtr<int32_t> samples;
    PagePtr<uint32_t> pairs;
    std::vector<BPView> views;
    std::vector<int> H0, dH;
    BPDisk disk{};
    int64_t pixels = 0;

    Share(int n, int M, int worker)
        : N(n), stride((n + 2 + 2 * kBPGuard + 15) / 16 * 16), samples(PageArray<int32_t>(M * stride)),
          pairs(PageArray<uint32_t>(M * stride)), H0(n, 0), dH(n, -1)
    {
        const double rc = (N - 1) * 0.5 + 3.5, r0 = -rc, c = (N - 1) * 0.5;
        const double R = c - std::fabs(r0 + c);
        disk.v1 = static_cast<int>(std::ceil(c - R));
        disk.v2 = static_cast<int>(c + R);
        for (int y = disk.v1; y <= disk.v2; ++y) {
            const double w = std::sqrt(R * R - (c - y) * (c - y));
            H0[y] = static_cast<int>(std::ceil(c - w));
            dH[y] = static_cast<int>(c + w) - H0[y];
            if (dH[y] >= 0) pixels += dH[y] + 1;
        }
        disk.H0 = H0.data();
        disk.dH = dH.data();
        const int64_t o = static_cast<int64_t>(std::floor(kBPOne * (r0 - 1) + 0.5));
        uint32_t state = 12345;
        for (int v = worker; v < M; v += 2) {
            int32_t* B = samples.get() + v * stride + kBPGuard;
            for (int j = 0; j < N; ++j) {
                state = state * 1664525u + 1013904223u;
                B[1 + j] = static_cast<int32_t>(state >> 21) - 1024;
            }
            const double t = v * kPi / M;
            BPView view;
            view.B = B;
            view.sn = static_cast<int32_t>(std::floor(kBPOne * std::sin(t) + 0.5));
            view.cs = static_cast<int32_t>(std::floor(kBPOne * std::cos(t) + 0.5));
            view.base = ((static_cast<int64_t>(view.sn) - view.cs) * (N - 1) + 1) / 2 - o;
            // packed once, as the engine does before its first trial
            uint32_t* W = pairs.get() + v * stride + kBPGuard;
            view.W = PackBPView(N, view.B, W) ? W : nullptr;
            views.push_back(view);
        }
    }
    double updates() const { return static_cast<double>(pixels) * static_cast<double>(views.size()); }
};

void RunShare(benchmark::State& state, int N, int M, const std::string& kernel)
{
    const Share share(N, M, 0);
    std::vector<int32_t, PageAllocator<int32_t>> F(static_cast<size_t>(N) * N);
    const bool plain = kernel == "plain-reference";
    if (!plain && !SetBackProjectKernel(kernel.c_str())) {
        state.SkipWithError("variant not available");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(F.data(), 0, F.size() * sizeof(int32_t));
        state.ResumeTiming();
        if (plain)
            BackProjectPlain(N, share.views.data(), static_cast<int>(share.views.size()), share.disk, F.data());
        else
            BackProjectFast(N, share.views.data(), static_cast<int>(share.views.size()), share.disk, F.data());
        benchmark::DoNotOptimize(F.data());
        benchmark::ClobberMemory();
    }
    state.counters["updates"] = share.updates();
}

// Both workers' shares at once, each on its own thread, as the engine's default two workers
// run a slice: the rate per core then pays for what the cores share (the last-level cache,
// the memory). The two threads are started anew for every slice, some tens of microseconds.
void RunBothShares(benchmark::State& state, int N, int M, const std::string& kernel)
{
    const Share shares[2] = {Share(N, M, 0), Share(N, M, 1)};
    std::vector<int32_t, PageAllocator<int32_t>> images[2] = {
        std::vector<int32_t, PageAllocator<int32_t>>(static_cast<size_t>(N) * N),
        std::vector<int32_t, PageAllocator<int32_t>>(static_cast<size_t>(N) * N)};
    if (!SetBackProjectKernel(kernel.c_str())) {
        state.SkipWithError("variant not available");
        return;
    }
    const auto project = [&](int k) {
        BackProjectFast(N, shares[k].views.data(), static_cast<int>(shares[k].views.size()), shares[k].disk,
                        images[k].data());
    };
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& F : images) std::memset(F.data(), 0, F.size() * sizeof(int32_t));
        state.ResumeTiming();
        {
            std::jthread second(project, 1);
            project(0);
        }
        benchmark::DoNotOptimize(images[0].data());
        benchmark::DoNotOptimize(images[1].data());
        benchmark::ClobberMemory();
    }
    state.counters["updates"] = shares[0].updates() + shares[1].updates();
}

struct Result {
    int N, M;
    std::string kernel;
    int threads;        // 1: one worker's share; 2: both workers' shares at once
    double seconds;     // wall-clock time per share
    double cpuSeconds;  // processor time per share (differs when the machine is shared)
    double updates;
};

// Keeps every run's time per iteration for the summary printed after the console report.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Result>* meta = nullptr;
    std::vector<Result> results;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto found = meta->find(run.run_name.function_name);
            if (found == meta->end()) continue;
            Result r = found->second;
            r.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            r.cpuSeconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            r.updates = run.counters.at("updates");
            results.push_back(r);
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::map<std::string, Result> meta;
    // 4096 x 3600, the widest detectors in use, runs the vector variants only: one share
    // through the plain kernel would take about a minute.
    const std::pair<int, int> sizes[] = {{512, 450}, {1024, 900}, {2048, 1800}, {4096, 3600}};
    const char* kernels[] = {"plain-reference", "avx2", "avx2vnni", "avx512", "avx512vnni"};
    for (const auto& [N, M] : sizes) {
        for (const char* kernel : kernels) {
            if (N > 2048 && std::strcmp(kernel, "plain-reference") == 0) continue;
            const std::string name = "BackProject/N" + std::to_string(N) + "_M" + std::to_string(M) +
                                     "_share" + std::to_string((M + 1) / 2) + "/" + kernel;
            benchmark::RegisterBenchmark(name.c_str(), RunShare, N, M, std::string(kernel))
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            meta[name] = Result{N, M, kernel, 1, 0, 0, 0};
        }
        for (const char* kernel : kernels) {
            if (std::strcmp(kernel, "plain-reference") == 0) continue;
            const std::string name = "BackProjectTwoWorkers/N" + std::to_string(N) + "_M" + std::to_string(M) +
                                     "/" + kernel;
            benchmark::RegisterBenchmark(name.c_str(), RunBothShares, N, M, std::string(kernel))
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
            meta[name] = Result{N, M, kernel, 2, 0, 0, 0};
        }
    }
    SummaryReporter reporter;
    reporter.meta = &meta;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nworkers 1: one worker's share (M / 2 views) on one thread; with two workers on two\n"
                "cores this is the back-projection time per slice. workers 2: both shares at once on\n"
                "two threads, as the engine's default runs. Rates are pixel updates per ns per core,\n"
                "from wall-clock time and (cpu) from the processor time of all threads.\n");
    std::printf("%-6s %-6s %-16s %7s %10s %11s %11s %10s %10s\n", "N", "M", "kernel", "workers", "s/slice",
                "updates/ns", "(cpu)", "vs plain", "(cpu)");
    std::map<std::pair<int, int>, const Result*> plain;
    for (const Result& r : reporter.results)
        if (r.kernel == "plain-reference") plain[{r.N, r.M}] = &r;
    for (const Result& r : reporter.results) {
        std::printf("%-6d %-6d %-16s %7d %10.4f %11.2f %11.2f", r.N, r.M, r.kernel.c_str(), r.threads,
                    r.seconds, r.updates / (r.seconds * r.threads) * 1e-9, r.updates / r.cpuSeconds * 1e-9);
        const auto p = plain.find({r.N, r.M});
        if (p == plain.end() || r.threads != 1)
            std::printf(" %10s %10s\n", "-", "-");
        else
            std::printf(" %9.2fx %9.2fx\n", p->second->seconds / r.seconds,
                        p->second->cpuSeconds / r.cpuSeconds);
    }
    return 0;
}
