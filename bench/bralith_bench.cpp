// The drift scan on images of 2048 rows × 1800 views and 1024 rows × 900 views: one shift
// per pass (group 1, the scan as it was) against several shifts per pass, each on the
// calling thread only and spread over the machine's cores; then the group size swept on
// one thread, and the plain per-sample reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "drift_scan.h"

namespace {

struct Image {
    int rows;
    int views;
    std::vector<std::vector<double>> data;
    std::vector<const double*> ptr;
    Image(int h, int w) : rows(h), views(w), data(static_cast<std::size_t>(h), std::vector<double>(static_cast<std::size_t>(w)))
    {
        for (int r = 0; r < h; ++r) {
            for (int j = 0; j < w; ++j)
                data[r][j] = std::sin(0.05 * (r + 7.0 * j / (w - 1))) + 0.001 * ((r * 31 + j * 17) % 97);
            ptr.push_back(data[r].data());
        }
    }
};

const Image& TheImage(int h, int w)
{
    static std::map<std::pair<int, int>, Image> images;
    auto it = images.find({h, w});
    if (it == images.end()) it = images.try_emplace({h, w}, h, w).first;
    return it->second;
}

int AllCores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Arguments: rows, views, threads (0: all cores), shifts per pass.
void BM_DriftScan(benchmark::State& state)
{
    const Image& im = TheImage(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int threads = state.range(2) == 0 ? AllCores() : static_cast<int>(state.range(2));
    const int group = static_cast<int>(state.range(3));
    std::vector<double> v(2 * static_cast<std::size_t>(im.rows) - 1);
    for (auto _ : state) {
        DriftScan(im.ptr.data(), im.views, 0, im.rows, v.data(), threads, group);
        benchmark::DoNotOptimize(v.data());
    }
    state.counters["threads"] = threads;
    state.counters["group"] = group;
}

// The plain per-sample index on one thread.
void BM_DriftScanPlainOneThread(benchmark::State& state)
{
    const Image& im = TheImage(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        for (int s = 1 - im.rows; s < im.rows; ++s)
            benchmark::DoNotOptimize(DriftValuePlain(im.ptr.data(), im.views, 0, im.rows, s));
}

void BeforeAndAfter(benchmark::internal::Benchmark* b)
{
    for (const auto& [h, w] : {std::pair{1024, 900}, std::pair{2048, 1800}})
        for (const int threads : {1, 0})
            for (const int group : {1, kDriftGroup}) b->Args({h, w, threads, group});
}

void GroupSweep(benchmark::internal::Benchmark* b)
{
    for (const int group : {1, 2, 3, 4, 6, 8, 12, 16}) b->Args({1024, 900, 1, group});
}

}  // namespace

BENCHMARK(BM_DriftScan)->Apply(BeforeAndAfter)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DriftScan)->Name("BM_DriftScanGroupSweep")->Apply(GroupSweep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DriftScanPlainOneThread)->Args({1024, 900})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
