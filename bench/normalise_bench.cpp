// A band of 49 rows of 2048 samples turned into transmission in place, as the reader does
// for each view of the drift band: the plain way and four samples at a time. Read the
// ratio of one run; the machine may be shared.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "normalise.h"

namespace {

constexpr uint64_t kSamples = 49 * 2048;

template <void (*Normalise)(const uint16_t*, const uint16_t*, const uint16_t*, double, float*, uint64_t)>
void band(benchmark::State& state)
{
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> level(3000, 9000);
    std::vector<uint16_t> dark(kSamples, 100), a(kSamples), b(kSamples), raw(kSamples);
    for (uint64_t j = 0; j < kSamples; ++j) {
        a[j] = static_cast<uint16_t>(level(gen) + 2000);
        b[j] = static_cast<uint16_t>(level(gen) + 2000);
        raw[j] = static_cast<uint16_t>(level(gen));
    }
    std::vector<float> out(kSamples);
    for (auto _ : state) {
        std::memcpy(out.data(), raw.data(), kSamples * sizeof(uint16_t));
        Normalise(dark.data(), a.data(), b.data(), 0.4, out.data(), kSamples);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSamples));
}

BENCHMARK(band<NormaliseBackwardPlain>)->Name("normalise_band/plain")->Unit(benchmark::kMicrosecond);
BENCHMARK(band<NormaliseBackward>)->Name("normalise_band/fast")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
