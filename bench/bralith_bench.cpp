// The drift scan on a 2048-row × 1800-view image: on the calling thread only, and
// spread over the machine's cores.
#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>
#include <vector>

#include "drift_scan.h"

namespace {

constexpr int kRows = 2048;
constexpr int kViews = 1800;

struct Image {
    std::vector<std::vector<double>> data;
    std::vector<const double*> rows;
    Image() : data(kRows, std::vector<double>(kViews))
    {
        for (int r = 0; r < kRows; ++r) {
            for (int j = 0; j < kViews; ++j)
                data[r][j] = std::sin(0.05 * (r + 7.0 * j / (kViews - 1))) + 0.001 * ((r * 31 + j * 17) % 97);
            rows.push_back(data[r].data());
        }
    }
};

const Image& TheImage()
{
    static const Image image;
    return image;
}

void Scan(benchmark::State& state, int threads)
{
    const Image& im = TheImage();
    std::vector<double> v(2 * kRows - 1);
    for (auto _ : state) {
        DriftScan(im.rows.data(), kViews, 0, kRows, v.data(), threads);
        benchmark::DoNotOptimize(v.data());
    }
    state.counters["threads"] = threads;
}

void BM_DriftScanOneThread(benchmark::State& state) { Scan(state, 1); }
void BM_DriftScanAllCores(benchmark::State& state)
{
    Scan(state, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// The plain per-sample index on one thread, for comparison with the table-driven path.
void BM_DriftScanPlainOneThread(benchmark::State& state)
{
    const Image& im = TheImage();
    for (auto _ : state)
        for (int s = 1 - kRows; s < kRows; ++s)
            benchmark::DoNotOptimize(DriftValuePlain(im.rows.data(), kViews, 0, kRows, s));
}

}  // namespace

BENCHMARK(BM_DriftScanOneThread)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DriftScanAllCores)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DriftScanPlainOneThread)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
