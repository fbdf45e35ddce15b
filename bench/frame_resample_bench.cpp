// One frame of the axis measurement on views half a turn apart: every row of a 2048 x 128
// view resampled in a leaning axis's frame, by each kernel the processor runs. Read the
// ratios of one run; the machine may be shared.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "frame_resample.h"

namespace {

constexpr int32_t kWidth = 2048, kHeight = 128;

template <RowKernel kernel>
void frame(benchmark::State& state)
{
    if (!HasRowKernel(kernel)) {
        state.SkipWithError("not on this processor");
        return;
    }
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> sample(0, 2);
    std::vector<float> view(static_cast<size_t>(kWidth) * kHeight), out(kWidth);
    for (float& v : view) v = sample(gen);
    const double a = std::atan(0.004);
    for (auto _ : state) {
        for (int32_t n = 0; n < kHeight; ++n)
            ResampleRowBy(kernel, view.data(), kWidth, kHeight, {n + 0.37, 1031.2, 1031.0, std::sin(a), std::cos(a)},
                          out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

BENCHMARK(frame<RowKernel::plain>)->Name("frame_resample/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(frame<RowKernel::avx2>)->Name("frame_resample/avx2")->Unit(benchmark::kMillisecond);
BENCHMARK(frame<RowKernel::avx512>)->Name("frame_resample/avx512")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
