// The first estimate of the centre on a full-size layer (2048 columns, 1800 views), beside
// what it must stay well under: one more trial reconstruction of the same layer with two
// workers. Also the plain registration of three pairs over every shift, the old estimate's
// work, for scale. Read the ratios of one run; the machine may be shared.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "cbp_thread_int.h"
#include "first_estimate.h"

namespace {

constexpr int kWidth = 2048, kViews = 1800;
constexpr double kCentre = 1106.71;

// A sample of a body and a few sharp discs about the axis at kCentre, with noise, into
// the rows of `rows`.
void fillSample(float* const* rows)
{
    struct Disc {
        double x, y, r, mu;
    };
    const Disc discs[] = {{20, -40, 700, 0.004}, {300, 120, 90, 0.02}, {-250, 280, 60, 0.03}, {80, -420, 70, 0.015}};
    std::mt19937 gen(1);
    std::normal_distribution<double> noise(0, 0.01);
    for (int v = 0; v < kViews; ++v) {
        const double t = v * std::numbers::pi / kViews;
        for (int u = 0; u < kWidth; ++u) {
            double p = 0;
            for (const Disc& c : discs) {
                const double e = u - kCentre - (c.x * std::cos(t) - c.y * std::sin(t));
                if (std::fabs(e) < c.r) p += 2 * c.mu * std::sqrt(c.r * c.r - e * e);
            }
            rows[v][u] = static_cast<float>(p + noise(gen));
        }
    }
}

struct Layer {
    std::vector<float> block = std::vector<float>(static_cast<size_t>(kWidth) * kViews);
    std::vector<float*> rows = std::vector<float*>(kViews);
    Layer()
    {
        for (int v = 0; v < kViews; ++v) rows[static_cast<size_t>(v)] = block.data() + static_cast<size_t>(v) * kWidth;
        fillSample(rows.data());
    }
};

const Layer& layer()
{
    static const Layer l;
    return l;
}

void FirstEstimateOfALayer(benchmark::State& state)
{
    const Layer& l = layer();
    for (auto _ : state) benchmark::DoNotOptimize(FirstEstimate(l.rows.data(), kViews, kWidth));
    state.counters["error"] = FirstEstimate(l.rows.data(), kViews, kWidth) - kCentre;
}

void ThreePlainPairRegistrations(benchmark::State& state)
{
    const Layer& l = layer();
    for (auto _ : state)
        for (int j = 0; j < 3; ++j) benchmark::DoNotOptimize(MirrorShift(l.rows[static_cast<size_t>(j)], l.rows[static_cast<size_t>(kViews - 1 - j)], kWidth));
}

// Every trial after the first (which also filters the sinogram), as corvane-find makes them.
void OneTrialReconstruction(benchmark::State& state)
{
    setenv("CBP_THREADS", "2", 1);
    float** P = InitCBP(kWidth, kViews);
    if (!P) {
        state.SkipWithError("memory allocation error.");
        return;
    }
    fillSample(P);
    CBP(1.0, -kCentre, 0.0);
    for (auto _ : state) benchmark::DoNotOptimize(CBP(1.0, -kCentre, 0.0));
    TermCBP();
}

}  // namespace

BENCHMARK(FirstEstimateOfALayer)->Unit(benchmark::kMillisecond);
BENCHMARK(ThreePlainPairRegistrations)->Unit(benchmark::kMillisecond);
BENCHMARK(OneTrialReconstruction)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
