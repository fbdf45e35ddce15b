#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bp_kernel.h"
#include "cbp_testing.h"

namespace {

// An engine for one test: CBP_THREADS set as given (or removed), released at the end.
class Engine {
public:
    Engine(int N, int M, const char* threads)
    {
        if (threads)
            setenv("CBP_THREADS", threads, 1);
        else
            unsetenv("CBP_THREADS");
        P = InitCBP(N, M);
        unsetenv("CBP_THREADS");
        if (P)
            for (int v = 0; v < M; ++v) std::fill(P[v], P[v] + N, 0.0f);
    }
    ~Engine()
    {
        if (!kept_) TermCBP();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // The engine is not released: the next of the same shape takes over its buffers.
    void Keep() { kept_ = true; }
    float** P;

private:
    bool kept_ = false;
};

std::vector<float> copySlice(float** F, int N)
{
    std::vector<float> out(static_cast<size_t>(N) * N);
    for (int y = 0; y < N; ++y) std::memcpy(&out[static_cast<size_t>(y) * N], F[y], N * sizeof(float));
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A disc of unit density, centred (x, y) samples from the image centre, radius a samples.
struct Disc {
    double x, y, a;
};

// Its parallel projections: the chord length through the disc at every detector sample,
// where sample j lies at j + r0 from the rotation axis.
void fillDisc(float** P, int N, int M, double r0, double t0, const Disc& d)
{
    const double dt = std::numbers::pi / M;
    for (int v = 0; v < M; ++v) {
        const double theta = t0 + v * dt;
        const double s0 = d.x * std::cos(theta) - d.y * std::sin(theta);
        for (int j = 0; j < N; ++j) {
            const double s = j + r0 - s0;
            P[v][j] = std::fabs(s) < d.a ? static_cast<float>(2.0 * std::sqrt(d.a * d.a - s * s)) : 0.0f;
        }
    }
}

// The ramp kernel smoothed by the taps 1/4, 1/2, 1/4, from its textbook form.
double smoothedRamp(int n)
{
    auto ramp = [](int k) {
        if (k == 0) return 0.25;
        if (k % 2 == 0) return 0.0;
        return -1.0 / (std::numbers::pi * std::numbers::pi * double(k) * k);
    };
    return 0.25 * ramp(n - 1) + 0.5 * ramp(n) + 0.25 * ramp(n + 1);
}

// Independent double-precision evaluation of the slice the engine approximates,
// f(x, y) = (dt / dr) sum_v q_v(u_v(x, y)), with q_v the view convolved with the kernel,
// blended linearly between samples and 0 beyond the detector; and, per pixel, the bound on
// the engine's departure from it that its fixed-point format allows:
//  - every quantised sample is within half a quantum (max_k / (1024 L2) in units of q,
//    max_k being the largest filtered magnitude of the view's worker, read from the
//    engine) of the exact value, and so is any blend of two of them; 0.51 quanta also
//    covers the rounding of the filtered views to float;
//  - the blend position is off by less than 2^-9 (the 9-bit weight is truncated) plus
//    N 2^-19 + 2^-17 (rounding of sine, cosine and origin to 18 fraction bits), which moves
//    the blend by at most that times the steepest neighbouring sample difference;
//  - converting each worker's image to float and summing K of them in float costs at most
//    K 2^-23 relative to the sum of the magnitudes.
struct Reference {
    std::vector<double> f, bound;
};

Reference evaluate(float** P, int N, int M, double dr, double r0, double t0, int K)
{
    const double dt = std::numbers::pi / M, c = (N - 1) * 0.5;
    std::vector<std::vector<double>> q(M, std::vector<double>(N, 0.0));
    for (int v = 0; v < M; ++v)
        for (int j = 0; j < N; ++j)
            for (int i = 0; i < N; ++i) q[v][j] += P[v][i] * smoothedRamp(j - i);
    int L2 = 2;
    while (L2 < 2 * N) L2 *= 2;
    const double shift = std::ldexp(1.0, -9) + N * std::ldexp(1.0, -19) + std::ldexp(1.0, -16);
    auto at = [&](int v, int j) { return j < 0 || j >= N ? 0.0 : q[v][j]; };

    Reference r{std::vector<double>(static_cast<size_t>(N) * N), std::vector<double>(static_cast<size_t>(N) * N)};
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            double sum = 0.0, magnitude = 0.0, err = 0.0;
            for (int v = 0; v < M; ++v) {
                const double theta = t0 + v * dt;
                const double u = (x - c) * std::cos(theta) - (y - c) * std::sin(theta) - r0;
                const int j = static_cast<int>(std::floor(u));
                const double w = u - j;
                const double value = at(v, j) * (1 - w) + at(v, j + 1) * w;
                sum += value;
                magnitude += std::fabs(value);
                double steepest = 0.0;
                for (int i = j - 1; i <= j + 1; ++i) steepest = std::max(steepest, std::fabs(at(v, i + 1) - at(v, i)));
                err += 0.51 * CBPWorkerMax(v % K) / (1024.0 * L2) + shift * steepest;
            }
            const size_t cell = static_cast<size_t>(y) * N + x;
            r.f[cell] = dt / dr * sum;
            r.bound[cell] = dt / std::fabs(dr) * (err + K * std::ldexp(1.0, -23) * magnitude) + 1e-30;
        }
    return r;
}

bool inDisk(const BPDisk& d, int x, int y)
{
    return y >= d.v1 && y <= d.v2 && d.dH[y] >= 0 && x >= d.H0[y] && x <= d.H0[y] + d.dH[y];
}

}  // namespace

// Spans of the reconstruction disk against the plain definition: the pixels within R of
// the image centre, R being the distance from the axis to the nearer end of the detector.
TEST(EngineDisk, SpansHoldExactlyThePixelsWithinRadius)
{
    struct Case {
        int N;
        double rc;  // rotation axis as a sample index; the engine gets r0 = -rc
    };
    const Case cases[] = {{9, 4.0}, {8, 3.5}, {1024, 511.5}, {33, 10.3}, {32, 20.75}, {9, 0.0},
                          {8, 7.0},  {9, 8.5}, {8, -0.5},    {15, 14.2}, {16, 3.0}};
    for (const Case& t : cases) {
        SCOPED_TRACE("N " + std::to_string(t.N) + " rc " + std::to_string(t.rc));
        Engine engine(t.N, 2, "1");
        ASSERT_NE(engine.P, nullptr);
        for (int v = 0; v < 2; ++v)
            for (int j = 0; j < t.N; ++j) engine.P[v][j] = 1.0f;
        const auto slice = copySlice(CBP(1.0, -t.rc, 0.0), t.N);
        const BPDisk d = CBPDisk();
        const double c = (t.N - 1) * 0.5, R = c - std::fabs(c - t.rc);
        for (int y = 0; y < t.N; ++y)
            for (int x = 0; x < t.N; ++x) {
                const bool inside = R >= 0 && (x - c) * (x - c) + (y - c) * (y - c) <= R * R;
                ASSERT_EQ(inDisk(d, x, y), inside) << "pixel " << x << "," << y;
                if (!inside) {
                    ASSERT_EQ(slice[static_cast<size_t>(y) * t.N + x], 0.0f);
                }
            }
        for (int y = d.v1; y <= d.v2; ++y) {
            ASSERT_GE(y, 0);
            ASSERT_LT(y, t.N);
        }
    }
}

TEST(EngineDisk, AxisAtDetectorCentreAndAtItsEnds)
{
    {
        // Odd width, axis on the middle sample: the middle row is full, the end rows hold
        // only the middle pixel.
        Engine engine(9, 2, "1");
        CBP(1.0, -4.0, 0.0);
        const BPDisk d = CBPDisk();
        EXPECT_EQ(d.v1, 0);
        EXPECT_EQ(d.v2, 8);
        EXPECT_EQ(d.H0[4], 0);
        EXPECT_EQ(d.dH[4], 8);
        EXPECT_EQ(d.H0[0], 4);
        EXPECT_EQ(d.dH[0], 0);
        EXPECT_EQ(d.H0[8], 4);
        EXPECT_EQ(d.dH[8], 0);
        // R = 0: the axis on sample 0 leaves the centre pixel alone.
        CBP(1.0, 0.0, 0.0);
        const BPDisk z = CBPDisk();
        ASSERT_EQ(z.v1, 4);
        ASSERT_EQ(z.v2, 4);
        EXPECT_EQ(z.H0[4], 4);
        EXPECT_EQ(z.dH[4], 0);
    }
    {
        // Even width, axis between the middle samples: the end rows are empty and the widest
        // rows span 1 .. N - 2.
        Engine engine(1024, 2, "1");
        CBP(1.0, -511.5, 0.0);
        const BPDisk d = CBPDisk();
        EXPECT_LT(d.dH[0], 0);
        EXPECT_LT(d.dH[1023], 0);
        EXPECT_EQ(d.H0[511], 1);
        EXPECT_EQ(d.H0[511] + d.dH[511], 1022);
        // R = 0 with an even width: no pixel at all.
        CBP(1.0, 0.0, 0.0);
        const BPDisk z = CBPDisk();
        EXPECT_GT(z.v1, z.v2);
    }
}

// An axis outside the detector leaves an empty disk and a slice of +0.0, without a message.
TEST(EngineDisk, AxisOutsideDetectorGivesZeroSlice)
{
    const int N = 16, M = 6;
    Engine engine(N, M, "2");
    fillDisc(engine.P, N, M, -7.5, 0.0, {1.0, 0.5, 4.0});
    for (double r0 : {0.5, -15.25, -40.0, 1e300, -1e300}) {
        const auto slice = copySlice(CBP(1.0, r0, 0.0), N);
        EXPECT_GT(CBPDisk().v1, CBPDisk().v2) << "r0 " << r0;
        EXPECT_TRUE(sameBits(slice, std::vector<float>(N * N, 0.0f))) << "r0 " << r0;
    }
}

// Whole reconstructions of a disc against the independent evaluation, for several worker
// counts, axis positions, start angles and detector intervals.
TEST(EngineReconstruction, DiscAgreesWithDoublePrecisionEvaluation)
{
    struct Case {
        int N, M;
        double rc, t0, dr;
        const char* threads;
        Disc disc;
    };
    const Case cases[] = {
        {64, 90, 31.5, 0.0, 1.0, "1", {4.0, -3.0, 14.0}},
        {64, 90, 31.5, 0.0, 1.0, "2", {4.0, -3.0, 14.0}},
        {64, 90, 31.5, 0.0, 1.0, "3", {4.0, -3.0, 14.0}},
        {64, 90, 31.5, 0.0, 1.0, "90", {4.0, -3.0, 14.0}},
        {64, 90, 30.25, 0.3, 0.5, "3", {-6.0, 2.5, 10.0}},
        {65, 45, 33.7, -1.0, 1.0, nullptr, {0.0, 0.0, 20.0}},
        {50, 37, 20.0, 2.0, 2.5, "4", {3.0, 3.0, 8.0}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE("N " + std::to_string(t.N) + " M " + std::to_string(t.M) + " rc " + std::to_string(t.rc) +
                     " threads " + (t.threads ? t.threads : "default"));
        Engine engine(t.N, t.M, t.threads);
        ASSERT_NE(engine.P, nullptr);
        fillDisc(engine.P, t.N, t.M, -t.rc, t.t0, t.disc);
        const auto slice = copySlice(CBP(t.dr, -t.rc, t.t0), t.N);
        const BPDisk d = CBPDisk();
        const Reference ref = evaluate(engine.P, t.N, t.M, t.dr, -t.rc, t.t0, CBPWorkers());
        int checked = 0;
        for (int y = 0; y < t.N; ++y)
            for (int x = 0; x < t.N; ++x) {
                const size_t cell = static_cast<size_t>(y) * t.N + x;
                if (!inDisk(d, x, y)) {
                    ASSERT_EQ(slice[cell], 0.0f) << "outside pixel " << x << "," << y;
                    continue;
                }
                ++checked;
                ASSERT_NEAR(slice[cell], ref.f[cell], ref.bound[cell]) << "pixel " << x << "," << y;
            }
        EXPECT_GT(checked, t.N * t.N / 4);
    }
}

// The right centre reconstructs the disc's density; a centre three columns off smears it.
TEST(EngineReconstruction, RightCentreGivesDiscWrongCentreVisiblyWorse)
{
    const int N = 64, M = 120;
    const double rc = 31.5;
    const Disc disc{4.0, -3.0, 14.0};
    Engine engine(N, M, nullptr);
    fillDisc(engine.P, N, M, -rc, 0.0, disc);
    // Mean density inside and outside the disc, and the RMS departure from the disc, over
    // the pixels at least 2 away from its edge and within 24 of the image centre.
    struct Quality {
        double inside, outside, rms;
    };
    auto measure = [&](double trialCentre) {
        const auto slice = copySlice(CBP(1.0, -trialCentre, 0.0), N);
        const double c = (N - 1) * 0.5;
        double in = 0, out = 0, sq = 0;
        int nin = 0, nout = 0;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                const double rd = std::hypot(x - c - disc.x, y - c - disc.y);
                if (std::hypot(x - c, y - c) > 24 || std::fabs(rd - disc.a) < 2) continue;
                const double value = slice[static_cast<size_t>(y) * N + x];
                const double truth = rd < disc.a ? 1.0 : 0.0;
                (rd < disc.a ? in : out) += value;
                ++(rd < disc.a ? nin : nout);
                sq += (value - truth) * (value - truth);
            }
        return Quality{in / nin, out / nout, std::sqrt(sq / (nin + nout))};
    };
    const Quality right = measure(rc);
    const Quality wrong = measure(rc + 3);
    EXPECT_NEAR(right.inside, 1.0, 0.03);
    EXPECT_NEAR(right.outside, 0.0, 0.03);
    EXPECT_LT(right.rms, 0.05);
    EXPECT_GT(wrong.rms, 4 * right.rms);
}

// The same arguments give the same slice, in the same table, call after call; the fast and
// the reference kernels agree bit for bit.
TEST(EngineReconstruction, RepeatableAndKernelIndependent)
{
    const int N = 48, M = 30;
    Engine engine(N, M, "3");
    fillDisc(engine.P, N, M, -22.5, 0.2, {2.0, 1.0, 9.0});
    float** first = CBP(1.0, -22.5, 0.2);
    const auto a = copySlice(first, N);
    float** second = CBP(1.0, -22.5, 0.2);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(sameBits(a, copySlice(second, N)));
    CBPUsePlainKernel(true);
    const auto plain = copySlice(CBP(1.0, -22.5, 0.2), N);
    CBPUsePlainKernel(false);
    EXPECT_TRUE(sameBits(a, plain));
}

// The sinogram is filtered once per engine; trial centres, start angles and intervals in
// any order give the very slices that a fresh engine gives for each of them.
TEST(EngineReconstruction, TrialSequenceMatchesFreshEngines)
{
    const int N = 40, M = 24;
    const Disc disc{3.0, -2.0, 8.0};
    struct Trial {
        double dr, rc, t0;
    };
    const Trial trials[] = {{1.0, 19.5, 0.0}, {1.0, 17.0, 0.0}, {0.5, 21.25, 0.3}, {1.0, 45.0, 0.0},
                            {2.0, 19.5, -0.7}, {1.0, 19.5, 0.0}};
    auto fill = [&](float** P) { fillDisc(P, N, M, -19.5, 0.0, disc); };
    std::vector<std::vector<float>> sequence;
    {
        Engine engine(N, M, "3");
        fill(engine.P);
        for (const Trial& t : trials) sequence.push_back(copySlice(CBP(t.dr, -t.rc, t.t0), N));
    }
    for (size_t i = 0; i < std::size(trials); ++i) {
        Engine engine(N, M, "3");
        fill(engine.P);
        EXPECT_TRUE(sameBits(sequence[i], copySlice(CBP(trials[i].dr, -trials[i].rc, trials[i].t0), N)))
            << "trial " << i;
    }
}

// A worker whose views are all zero adds nothing; with every view zero the slice is 0.
TEST(EngineReconstruction, ZeroViewsContributeNothing)
{
    const int N = 20, M = 4;
    Engine engine(N, M, "2");
    for (int v = 0; v < M; ++v)
        for (int j = 0; j < N; ++j) engine.P[v][j] = 0.0f;
    EXPECT_TRUE(sameBits(copySlice(CBP(1.0, -9.5, 0.0), N), std::vector<float>(N * N, 0.0f)));
    EXPECT_EQ(CBPWorkerMax(0), 0.0);
}

namespace {

// The fixed-point sum the engine defines for pixel (x, y) over the views k, k + K, ...,
// evaluated with 128-bit positions so that no width can overflow it.
int64_t fixedPointSum(int N, int M, int K, int k, double r0, double t0, int x, int y, bool* inRange)
{
    const double dt = std::numbers::pi / M;
    const __int128 o = static_cast<__int128>(std::floor(kBPOne * (r0 - 1) + 0.5));
    int64_t sum = 0;
    for (int v = k; v < M; v += K) {
        const double theta = t0 + v * dt;
        const __int128 sn = static_cast<__int128>(std::floor(kBPOne * std::sin(theta) + 0.5));
        const __int128 cs = static_cast<__int128>(std::floor(kBPOne * std::cos(theta) + 0.5));
        __int128 numerator = (sn - cs) * (N - 1) + 1;
        const __int128 base = numerator / 2 - o;  // truncating toward zero
        const __int128 pos = base + cs * x - sn * y;
        const int64_t i = static_cast<int64_t>(pos >> 18);
        const int64_t f = static_cast<int64_t>((pos >> 9) & 511);
        if (i < 0 || i > N) {
            *inRange = false;
            return 0;
        }
        const int32_t* B = CBPProjection(v);
        sum += static_cast<int64_t>(B[i]) * 512 + f * (B[i + 1] - B[i]);
    }
    return sum;
}

float scaled(int64_t sum, int N, int M, int k, double dr)
{
    int L2 = 2;
    while (L2 < 2 * N) L2 *= 2;
    const double m = std::ldexp(1.0, -19) * (CBPWorkerMax(k) * (std::numbers::pi / M)) / (L2 * dr);
    return static_cast<float>(m * static_cast<double>(sum));
}

// Wide detectors: beyond about 5461 samples the positions of the pixels need more than 32
// bits on their way (the centre term, the row starts, above 8189 the positions themselves);
// the slice must still hold exactly the defined sums.
void checkWideDetector(int N)
{
    const int M = 2;
    const double rc = (N - 1) * 0.5 - 0.25, t0 = 0.4;
    Engine engine(N, M, "1");
    ASSERT_NE(engine.P, nullptr);
    fillDisc(engine.P, N, M, -rc, t0, {N * 0.1, -N * 0.05, N * 0.3});
    float** F = CBP(1.0, -rc, t0);
    const BPDisk d = CBPDisk();
    const int mid = (d.v1 + d.v2) / 2;
    // The disk's extreme pixels (where positions are largest and smallest) and a few inside.
    const int probes[][2] = {{d.H0[d.v1], d.v1},
                             {d.H0[d.v1] + d.dH[d.v1], d.v1},
                             {d.H0[d.v2], d.v2},
                             {d.H0[d.v2] + d.dH[d.v2], d.v2},
                             {d.H0[mid], mid},
                             {d.H0[mid] + d.dH[mid], mid},
                             {N / 2, N / 3},
                             {N / 3, N / 2}};
    for (const auto& p : probes) {
        const int x = p[0], y = p[1];
        ASSERT_TRUE(inDisk(d, x, y)) << x << "," << y;
        bool inRange = true;
        const int64_t sum = fixedPointSum(N, M, 1, 0, -rc, t0, x, y, &inRange);
        ASSERT_TRUE(inRange) << "pixel " << x << "," << y;
        EXPECT_EQ(F[y][x], scaled(sum, N, M, 0, 1.0)) << "pixel " << x << "," << y;
    }
}

}  // namespace

TEST(EngineWideDetector, AroundTheWidthWherePositionsOutgrow32Bits)
{
    for (int N : {5461, 5462}) {
        SCOPED_TRACE("N " + std::to_string(N));
        checkWideDetector(N);
    }
}

TEST(EngineWideDetector, WidthWhosePositionsExceed32Bits)
{
    checkWideDetector(8200);
}

// A worker with more views than 4095 can exceed the 32-bit range in a cell; the engine
// must still deliver the exact sum.
TEST(EngineManyViews, WorkerWithMoreThan4095ViewsKeepsExactSums)
{
    const int N = 16, M = 8200;
    const double rc = 7.5;
    Engine engine(N, M, "1");
    ASSERT_NE(engine.P, nullptr);
    // A centred disc looks the same from every angle, so every view adds nearly the
    // largest increment at the centre.
    fillDisc(engine.P, N, M, -rc, 0.0, {0.0, 0.0, 6.0});
    float** F = CBP(1.0, -rc, 0.0);
    const BPDisk d = CBPDisk();
    int64_t largest = 0;
    for (int y = d.v1; y <= d.v2; ++y)
        for (int x = d.H0[y]; x <= d.H0[y] + d.dH[y]; ++x) {
            bool inRange = true;
            const int64_t sum = fixedPointSum(N, M, 1, 0, -rc, 0.0, x, y, &inRange);
            ASSERT_TRUE(inRange);
            largest = std::max(largest, sum);
            ASSERT_EQ(F[y][x], scaled(sum, N, M, 0, 1.0)) << "pixel " << x << "," << y;
        }
    EXPECT_GT(largest, INT32_MAX) << "the case must overflow a 32-bit accumulator";
}

// Workers that back-project on several threads, each over its own band of disk rows, give
// the slice of one thread a worker bit for bit: with every worker count, with more bands
// than the disk has rows, off-centre axes whose disk rows differ in width, and a worker with
// more than 4095 views, whose passes are summed in 64 bits band by band.
TEST(EngineThreads, RowBandsGiveTheSameSlice)
{
    struct Case {
        int N, M;
        const char* threads;
        double rc;
    };
    const Case cases[] = {{48, 30, "1", 23.5}, {48, 30, "2", 20.25}, {65, 41, "3", 33.0},
                          {9, 12, "2", 4.0},   {16, 8200, "1", 7.5}, {33, 300, "4", 12.75}};
    for (const Case& c : cases) {
        SCOPED_TRACE("N " + std::to_string(c.N) + " M " + std::to_string(c.M) + " threads " + c.threads);
        Engine engine(c.N, c.M, c.threads);
        ASSERT_NE(engine.P, nullptr);
        fillDisc(engine.P, c.N, c.M, -c.rc, 0.1, {1.0, -2.0, c.N / 4.0});
        const auto one = copySlice(CBP(1.0, -c.rc, 0.1), c.N);
        for (const int bands : {2, 3, 7, 100}) {
            CBPSetRowBands(bands);
            EXPECT_TRUE(sameBits(one, copySlice(CBP(1.0, -c.rc, 0.1), c.N))) << bands << " bands";
        }
        // Bands from the first call, which filters the views too.
        CBPSetRowBands(3);
        Engine fresh(c.N, c.M, c.threads);
        fillDisc(fresh.P, c.N, c.M, -c.rc, 0.1, {1.0, -2.0, c.N / 4.0});
        EXPECT_TRUE(sameBits(one, copySlice(CBP(1.0, -c.rc, 0.1), c.N))) << "a fresh engine";
        CBPSetRowBands(1);
    }
}

// CBP_THREADS: a count from 1 to M is taken as it reads, like a text-to-integer conversion.
TEST(EngineThreads, AcceptedCounts)
{
    struct Case {
        const char* text;
        int M, expected;
    };
    const Case cases[] = {{nullptr, 8, 2}, {"1", 8, 1}, {"8", 8, 8}, {"  +3x", 8, 3}, {"\t5 workers", 8, 5}, {"007", 7, 7}};
    for (const Case& t : cases) {
        Engine engine(4, t.M, t.text);
        ASSERT_NE(engine.P, nullptr) << (t.text ? t.text : "unset");
        EXPECT_EQ(CBPWorkers(), t.expected) << (t.text ? t.text : "unset");
    }
}

TEST(EngineThreadsDeathTest, UnusableCountsStop)
{
    struct Case {
        const char* text;
        int M;
    };
    const Case cases[] = {{"0", 8},  {"-3", 8}, {"abc", 8}, {"", 8}, {"9", 8}, {nullptr, 1},
                          {"99999999999999999999999", 8}, {"-99999999999999999999999", 8}, {"2", 1}};
    for (const Case& t : cases) {
        EXPECT_EXIT(
            {
                if (t.text)
                    setenv("CBP_THREADS", t.text, 1);
                else
                    unsetenv("CBP_THREADS");
                InitCBP(4, t.M);
            },
            testing::ExitedWithCode(1), "^bad number of CBP_THREADS\\.\n$")
            << (t.text ? t.text : "unset") << " with M " << t.M;
    }
}

namespace {

// Everything a run of the engine produces from one sinogram: the filtered views, the
// quantised views, the workers' maxima and the slice.
struct Outcome {
    std::vector<float> filtered;
    std::vector<int32_t> quantised;
    std::vector<double> maxima;
    std::vector<float> slice;
};

bool operator==(const Outcome& a, const Outcome& b)
{
    auto same = [](const auto& x, const auto& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0;
    };
    return same(a.filtered, b.filtered) && same(a.quantised, b.quantised) && same(a.maxima, b.maxima) &&
           same(a.slice, b.slice);
}

// A sinogram with structure and awkward values: a disc, noise, exact zeros, negative
// zeros, huge and subnormal samples, and one view with a sample that is not a number (all
// its filtered samples are then none, which quantise to 0).
void fillAwkward(float** P, int N, int M, unsigned seed, bool oddValues = true)
{
    fillDisc(P, N, M, -(N - 1) * 0.5, 0.1, {N * 0.1, -N * 0.05, N * 0.3});
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int v = 0; v < M; ++v)
        for (int j = 0; j < N; ++j) P[v][j] += noise(gen);
    const float odd[] = {0.0f, -0.0f, 3e30f, -2e29f, 1e-42f, -7e-39f};
    if (oddValues) {
        for (int i = 0; i < 2 * M; ++i) P[gen() % M][gen() % N] = odd[gen() % std::size(odd)];
        P[M / 2][N / 3] = std::numeric_limits<float>::quiet_NaN();
    }
}

// readyAt lists the counts the caller hands over with CBPViewsReady while filling P, view
// by view (or, with fillFirst, after filling all of P); an empty list hands nothing over.
// With prepare, CBPPrepare readies the engine before the first call; with reuse, the
// engine takes over the buffers of the decoy before it.
Outcome runEngine(int N, int M, const char* threads, int lanes, const std::vector<int>& readyAt,
                  bool fillFirst = false, bool prepare = false, bool reuse = false)
{
    const int defaultLanes = CBPFilterLanes();
    EXPECT_TRUE(CBPSetFilterLanes(lanes));
    CBPKeepFiltered(true);
    {
        // A decoy of the same shape first, so that the engine's fresh buffers most likely
        // hold another sinogram's results: a view the path under test missed cannot pass
        // for filtered with a previous run's values.
        Engine decoy(N, M, threads);
        for (int v = 0; v < M; ++v)
            for (int j = 0; j < N; ++j) decoy.P[v][j] = static_cast<float>(v + 1) * 0.25f;
        CBP(1.0, -(N - 1) * 0.5, 0.0);
        if (reuse) decoy.Keep();
    }
    Engine engine(N, M, threads);
    EXPECT_NE(engine.P, nullptr);
    std::vector<float> rows(static_cast<size_t>(N) * M);
    std::vector<float*> table(M);
    for (int v = 0; v < M; ++v) table[v] = &rows[static_cast<size_t>(v) * N];
    fillAwkward(table.data(), N, M, 1234u + N * 7u + M);
    size_t next = 0;
    if (fillFirst)
        for (int v = 0; v < M; ++v) std::copy(table[v], table[v] + N, engine.P[v]);
    for (int v = 0; v < M; ++v) {
        if (!fillFirst) std::copy(table[v], table[v] + N, engine.P[v]);
        for (; next < readyAt.size() && readyAt[next] <= v + 1; ++next) CBPViewsReady(readyAt[next]);
    }
    for (; next < readyAt.size(); ++next) CBPViewsReady(readyAt[next]);
    if (prepare) CBPPrepare();
    Outcome out;
    out.slice = copySlice(CBP(1.0, -(N - 1) * 0.5 + 0.3, 0.1), N);
    for (int v = 0; v < M; ++v) {
        out.filtered.insert(out.filtered.end(), CBPFiltered(v), CBPFiltered(v) + N);
        out.quantised.insert(out.quantised.end(), CBPProjection(v), CBPProjection(v) + N + 2);
    }
    for (int k = 0; k < CBPWorkers(); ++k) out.maxima.push_back(CBPWorkerMax(k));
    // Handing views over after the first call changes nothing either.
    CBPViewsReady(M);
    EXPECT_TRUE(sameBits(out.slice, copySlice(CBP(1.0, -(N - 1) * 0.5 + 0.3, 0.1), N)));
    CBPSetFilterLanes(defaultLanes);
    CBPKeepFiltered(false);
    return out;
}

std::vector<int> supportedLanes()
{
    std::vector<int> lanes;
    const int defaultLanes = CBPFilterLanes();
    for (int l : {1, 4, 8})
        if (CBPSetFilterLanes(l)) lanes.push_back(l);
    CBPSetFilterLanes(defaultLanes);
    return lanes;
}

}  // namespace

// Views filtered side by side, views filtered in the background while the caller still
// fills P, an engine prepared before its first call and one that took over the buffers of
// another, give the very bits of the plain one-view-at-a-time path: filtered views,
// quantised views, maxima and slice. Odd and even widths, view counts that are no multiple
// of the lanes, every worker count from 1 to 4.
TEST(EngineFiltering, LanesAndBackgroundFilteringMatchPlainPathBitForBit)
{
    const std::vector<int> lanes = supportedLanes();
    std::printf("filter lanes on this processor: up to %d\n", lanes.back());
    struct Case {
        int N, M;
    };
    const Case cases[] = {{1, 5}, {2, 9}, {7, 13}, {64, 17}, {65, 31}, {100, 40}, {129, 71}, {33, 300}};
    for (const Case& t : cases) {
        // Every view at once, view by view, in uneven steps, and nothing handed over.
        const std::vector<std::vector<int>> handOvers = {
            {}, {t.M}, [&] { std::vector<int> all; for (int v = 1; v <= t.M; ++v) all.push_back(v); return all; }(),
            {3, 3, t.M / 2, t.M + 5}};
        for (const char* threads : {"1", "2", "3", "4"}) {
            SCOPED_TRACE("N " + std::to_string(t.N) + " M " + std::to_string(t.M) + " threads " + threads);
            const Outcome plain = runEngine(t.N, t.M, threads, 1, {});
            for (int l : lanes) {
                for (size_t h = 0; h < handOvers.size(); ++h)
                    for (const bool prepare : {false, true})
                        for (const bool reuse : {false, true})
                            EXPECT_TRUE(runEngine(t.N, t.M, threads, l, handOvers[h], false, prepare, reuse) == plain)
                                << "lanes " << l << " hand-over pattern " << h << (prepare ? " prepared" : "")
                                << (reuse ? " reused" : "");
                // Rows written ahead of the views handed over keep their values while the
                // engine prepares pages around them.
                EXPECT_TRUE(runEngine(t.N, t.M, threads, l, handOvers[2], true) == plain)
                    << "lanes " << l << " with P filled first";
            }
        }
    }
}

// Filtering again (as the benchmarks do) with views handed over in the background leaves
// the slice of the previous call as it was until the next call, and gives the same slice.
TEST(EngineFiltering, FilteringAgainKeepsTheLastSliceUntilTheNextCall)
{
    const int N = 96, M = 200;
    Engine engine(N, M, "2");
    ASSERT_NE(engine.P, nullptr);
    fillAwkward(engine.P, N, M, 7u, false);
    float** F = CBP(1.0, -(N - 1) * 0.5, 0.0);
    const std::vector<float> first = copySlice(F, N);
    CBPFilterAgain();
    for (int v = 32; v <= M; v += 32) CBPViewsReady(v);
    CBPViewsReady(M);
    // The filterer's tasks end before CBP starts; CBPSetFilterLanes waits for them too.
    EXPECT_TRUE(CBPSetFilterLanes(CBPFilterLanes()));
    EXPECT_TRUE(sameBits(copySlice(F, N), first));
    EXPECT_TRUE(sameBits(copySlice(CBP(1.0, -(N - 1) * 0.5, 0.0), N), first));
}

// By default the engine filters with the widest lanes the processor offers.
TEST(EngineFiltering, WidestLanesByDefaultOthersRefused)
{
    const int before = CBPFilterLanes();
    EXPECT_EQ(before, supportedLanes().back());
    for (int l : {0, 2, 3, 16, -8}) EXPECT_FALSE(CBPSetFilterLanes(l)) << l;
    EXPECT_EQ(CBPFilterLanes(), before);
}

// CBP adds the workers' images into worker 0's in worker order 1, 2, ..., K - 1, so the
// float sums repeat from run to run. Each worker's float image is rebuilt here from its
// exact fixed-point sums; the slice must equal their sum in that order to the bit, and
// the case is chosen so that adding in reverse order would give other bits.
TEST(EngineWorkerSum, ImagesAddInWorkerOrder)
{
    const int N = 24, M = 23;
    const double rc = 11.3, t0 = 0.25, dr = 0.75;
    for (int K : {3, 4}) {
        SCOPED_TRACE("workers " + std::to_string(K));
        Engine engine(N, M, std::to_string(K).c_str());
        ASSERT_NE(engine.P, nullptr);
        fillAwkward(engine.P, N, M, 99u, false);
        const auto slice = copySlice(CBP(dr, -rc, t0), N);
        const BPDisk d = CBPDisk();
        int reverseDiffers = 0;
        for (int y = d.v1; y <= d.v2; ++y)
            for (int x = d.H0[y]; x <= d.H0[y] + d.dH[y]; ++x) {
                std::vector<float> part(K);
                for (int k = 0; k < K; ++k) {
                    bool inRange = true;
                    part[k] = scaled(fixedPointSum(N, M, K, k, -rc, t0, x, y, &inRange), N, M, k, dr);
                    ASSERT_TRUE(inRange);
                }
                float forward = part[0], reverse = part[0];
                for (int k = 1; k < K; ++k) forward += part[k];
                for (int k = K - 1; k >= 1; --k) reverse += part[k];
                ASSERT_EQ(slice[static_cast<size_t>(y) * N + x], forward) << "pixel " << x << "," << y;
                reverseDiffers += forward != reverse;
            }
        EXPECT_GT(reverseDiffers, 0) << "the case must tell the orders apart";
    }
}
