// One frame of the axis measurement on views half a turn apart: every row of a 2048 x 128
// view resampled in a leaning axis's frame, the plain way and four points at a time. Read
// the ratio of one run; the machine may be shared.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "frame_resample.h"

namespace {

constexpr int32_t kWidth = 2048, kHeight = 128;

template <void (*Resample)(const float*, int32_t, int32_t, const FrameRow&, float*)>
void frame(benchmark::State& state)
{
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> sample(0, 2);
    std::vector<float> view(static_cast<size_t>(kWidth) * kHeight), out(kWidth);
    for (float& v : view) v = sample(gen);
    const double a = std::atan(0.004);
    for (auto _ : state) {
        for (int32_t n = 0; n < kHeight; ++n)
            Resample(view.data(), kWidth, kHeight, {n + 0.37, 1031.2, 1031.0, std::sin(a), std::cos(a)}, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

BENCHMARK(frame<ResampleRowPlain>)->Name("frame_resample/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(frame<ResampleRow>)->Name("frame_resample/fast")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
