// The fast back-projection kernel against the plain one, cell for cell, on the geometry the
// engine produces: random quantised views, discs centred anywhere on the detector, odd and
// even widths, widths whose positions need 64-bit row starts, and sums near the 32-bit limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bp_kernel.h"

namespace {

// The reconstruction disk of an N-wide detector whose sample 0 lies r0 samples from the
// rotation axis: c = (N - 1) / 2, R = c - |r0 + c|, rows ceil(c - R) .. trunc(c + R), row y
// spanning ceil(c - w) .. trunc(c + w) with w = sqrt(R^2 - (c - y)^2).
struct Disk {
    std::vector<int> H0, dH;
    BPDisk disk{};

    Disk(int N, double r0) : H0(N, 0), dH(N, -1)
    {
        const double c = (N - 1) * 0.5;
        const double R = c - std::fabs(r0 + c);
        disk.v1 = static_cast<int>(std::ceil(c - R));
        disk.v2 = static_cast<int>(c + R);
        for (int y = disk.v1; y <= disk.v2; ++y) {
            const double w = std::sqrt(R * R - (c - y) * (c - y));
            H0[y] = static_cast<int>(std::ceil(c - w));
            dH[y] = static_cast<int>(c + w) - H0[y];
        }
        disk.H0 = H0.data();
        disk.dH = dH.data();
    }

    // Narrows rows at random and empties some, keeping every pixel inside the disk: spans
    // that start and end anywhere in a block, and rows with negative dH between full ones.
    void makeRagged(std::mt19937& rng)
    {
        for (int y = disk.v1; y <= disk.v2; ++y) {
            if (dH[y] < 0) continue;
            if (rng() % 5 == 0) {
                dH[y] = -1 - static_cast<int>(rng() % 3);
                continue;
            }
            const int cutLeft = static_cast<int>(rng() % (dH[y] + 1));
            const int cutRight = static_cast<int>(rng() % (dH[y] + 1 - cutLeft));
            H0[y] += cutLeft;
            dH[y] -= cutLeft + cutRight;
        }
    }

    int64_t pixels() const
    {
        int64_t n = 0;
        for (int y = disk.v1; y <= disk.v2; ++y) n += std::max(0, dH[y] + 1);
        return n;
    }
};

// Extreme: +-1024 at random; AtPackLimit and BeyondPackLimit alternate +-kBPPackLimit and
// +-(kBPPackLimit + 1), so neighbours differ by the most that does and does not fit 16 bits.
enum class Samples { Random, Extreme, Smooth, Wide, AtPackLimit, BeyondPackLimit };

// Quantised views with their zero guards and margins, angles theta(v) = t0 + v * dt, packed
// for the vector kernels as the engine packs them (or not, where the samples do not fit).
struct Views {
    std::vector<std::vector<int32_t>> storage;
    std::vector<std::vector<uint32_t>> packed;
    std::vector<BPView> views;
    std::vector<double> theta;

    Views(int N, int count, double r0, double t0, double dt, Samples samples, std::mt19937& rng)
    {
        const int64_t o = static_cast<int64_t>(std::floor(kBPOne * (r0 - 1) + 0.5));
        std::uniform_int_distribution<int32_t> random(-1024, 1024);
        std::uniform_int_distribution<int32_t> wide(-30000, 30000);
        std::uniform_real_distribution<double> phase(0, 6.283185307179586);
        for (int v = 0; v < count; ++v) {
            std::vector<int32_t> buffer(N + 2 + 2 * kBPGuard, 0);
            int32_t* B = buffer.data() + kBPGuard;
            const double p = phase(rng);
            for (int j = 0; j < N; ++j) {
                switch (samples) {
                case Samples::Random: B[j + 1] = random(rng); break;
                case Samples::Extreme: B[j + 1] = rng() % 2 ? 1024 : -1024; break;
                case Samples::Smooth: B[j + 1] = static_cast<int32_t>(std::lround(1000 * std::sin(p + j * 0.05))); break;
                case Samples::Wide: B[j + 1] = wide(rng); break;
                case Samples::AtPackLimit: B[j + 1] = j % 2 ? kBPPackLimit : -kBPPackLimit; break;
                case Samples::BeyondPackLimit:
                    B[j + 1] = j % 2 ? kBPPackLimit + 1 : -(kBPPackLimit + 1);
                    break;
                }
            }
            const double t = t0 + v * dt;
            BPView view;
            view.B = B;
            view.sn = static_cast<int32_t>(std::floor(kBPOne * std::sin(t) + 0.5));
            view.cs = static_cast<int32_t>(std::floor(kBPOne * std::cos(t) + 0.5));
            // base = ((sn - cs) * (N - 1) + 1) / 2 - o, the division truncating
            view.base = ((static_cast<int64_t>(view.sn) - view.cs) * (N - 1) + 1) / 2 - o;
            storage.push_back(std::move(buffer));
            packed.emplace_back(storage.back().size());
            views.push_back(view);
            theta.push_back(t);
        }
        repack();
    }

    // Packs every view again after its samples changed.
    void repack()
    {
        for (size_t v = 0; v < views.size(); ++v) {
            const int N = static_cast<int>(storage[v].size()) - 2 - 2 * kBPGuard;
            uint32_t* W = packed[v].data() + kBPGuard;
            views[v].W = PackBPView(N, views[v].B, W) ? W : nullptr;
        }
    }
};

// An N x N accumulator image. calloc leaves the pages of a wide image untouched until a
// kernel writes them, so widths of several thousand cost only their disk rows; one
// allocation serves every narrower width after it (reshape).
struct Image {
    std::unique_ptr<int32_t, decltype(&std::free)> cells{nullptr, &std::free};
    int N;
    int64_t capacity;

    explicit Image(int n) : N(n), capacity(int64_t{n} * n)
    {
        cells.reset(static_cast<int32_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(int32_t))));
        if (!cells) throw std::bad_alloc();
    }
    void reshape(int n)
    {
        ASSERT_LE(int64_t{n} * n, capacity);
        N = n;
    }
    int32_t* data() { return cells.get(); }
    const int32_t* data() const { return cells.get(); }
};

// Compares rows firstRow .. lastRow of two images cell for cell.
::testing::AssertionResult SameRows(const Image& plain, const Image& fast, int firstRow, int lastRow)
{
    const int64_t begin = static_cast<int64_t>(firstRow) * plain.N;
    const int64_t end = static_cast<int64_t>(lastRow + 1) * plain.N;
    const int32_t* a = plain.data();
    const int32_t* b = fast.data();
    const auto mismatch = std::mismatch(a + begin, a + end, b + begin);
    if (mismatch.first == a + end) return ::testing::AssertionSuccess();
    const int64_t at = mismatch.first - a;
    return ::testing::AssertionFailure()
           << "first differing cell x " << at % plain.N << ", y " << at / plain.N << ": plain "
           << *mismatch.first << ", fast " << *mismatch.second;
}

::testing::AssertionResult SameImage(const Image& plain, const Image& fast)
{
    return SameRows(plain, fast, 0, plain.N - 1);
}

// Runs one variant of BackProjectFast for the duration of a test, skipping the test where
// this build or CPU cannot run it.
class FastKernel : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        previous_ = BackProjectKernelName();
        if (!SetBackProjectKernel(GetParam()))
            GTEST_SKIP() << GetParam() << " is not available here";
    }
    void TearDown() override { SetBackProjectKernel(previous_.c_str()); }

private:
    std::string previous_;
};

struct Case {
    const char* name;
    int N;
    int count;
    double rc;   // rotation axis as a fractional sample index (r0 = -rc)
    double t0;   // angle of the first view; the views cover half a turn
    Samples samples = Samples::Random;
    bool ragged = false;
};

// Runs both kernels on the case. Images of up to 1024 columns start full of random values
// that must survive outside the disk and are compared whole; wider ones must arrive zero
// and are left zero.
void ExpectSameAsPlain(const Case& c, uint32_t seed, Image& plain, Image& fast)
{
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed);
    const double r0 = -c.rc;
    Disk disk(c.N, r0);
    if (c.ragged) disk.makeRagged(rng);
    const Views views(c.N, c.count, r0, c.t0, std::numbers::pi / c.count, c.samples, rng);
    plain.reshape(c.N);
    fast.reshape(c.N);
    const bool wide = c.N > 1024;
    if (!wide) {
        for (int64_t i = 0; i < int64_t{c.N} * c.N; ++i)
            plain.data()[i] = fast.data()[i] = static_cast<int32_t>(rng() % 2000001) - 1000000;
    }
    BackProjectPlain(c.N, views.views.data(), c.count, disk.disk, plain.data());
    BackProjectFast(c.N, views.views.data(), c.count, disk.disk, fast.data());
    if (!wide) {
        EXPECT_TRUE(SameImage(plain, fast));
        return;
    }
    // Reading every page of a wide image costs seconds in page faults, and which cells a
    // block writes does not depend on the width (the small images check that over the whole
    // image): compare the disk's rows and a block's height on either side.
    const int first = std::max(0, disk.disk.v1 - 16), last = std::min(c.N - 1, disk.disk.v2 + 16);
    EXPECT_TRUE(SameRows(plain, fast, first, last));
    const size_t bytes = static_cast<size_t>(last - first + 1) * c.N * sizeof(int32_t);
    std::memset(plain.data() + int64_t{first} * c.N, 0, bytes);
    std::memset(fast.data() + int64_t{first} * c.N, 0, bytes);
}

void ExpectSameAsPlain(const Case& c, uint32_t seed)
{
    Image plain(c.N), fast(c.N);
    ExpectSameAsPlain(c, seed, plain, fast);
}

TEST_P(FastKernel, EqualsPlainKernel)
{
    const Case cases[] = {
        {"odd, centred, first view at angle 0", 37, 5, 18.0, 0.0},
        {"even, centred", 64, 33, 31.5, 0.3},
        {"odd, off centre", 101, 40, 40.3, -0.7},
        {"even, axis near the left detector edge", 200, 17, 2.6, 1.1},
        {"odd, axis near the right detector edge", 201, 17, 197.2, 2.0},
        {"axis on sample 0, single pixel", 31, 9, 0.0, 0.2},
        {"axis on the last sample, single pixel", 31, 9, 30.0, 0.2},
        {"axis outside the detector, empty disk", 40, 4, -1.5, 0.0},
        {"one view", 129, 1, 64.0, 0.9},
        {"width not a multiple of 16", 250, 61, 130.7, -2.9},
        {"ragged spans and empty rows", 150, 23, 77.4, 0.4, Samples::Random, true},
        {"extreme samples", 96, 50, 47.1, 0.0, Samples::Extreme},
        {"samples beyond 16 bits", 70, 12, 33.3, 0.5, Samples::Wide},
        {"samples at the packed limit", 66, 14, 32.6, 0.2, Samples::AtPackLimit},
        {"samples one beyond the packed limit", 66, 14, 32.6, 0.2, Samples::BeyondPackLimit},
        {"wider image", 700, 9, 351.9, -1.3},
        // the vector kernels set views up a group of 1024 at a time
        {"views in three groups, the last one odd", 96, 2501, 47.6, -0.4},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) ExpectSameAsPlain(c, seed++);
}

// Widths where the row start of a position leaves 32 bits (above 5461) and where positions
// themselves do (above 8189). Few views and discs near a detector edge keep them quick;
// positions are largest there.
TEST_P(FastKernel, EqualsPlainKernelOnWideDetectors)
{
    const Case cases[] = {
        {"just below 64-bit row starts, left edge", 5461, 3, 30.2, 0.6},
        {"just below 64-bit row starts, right edge", 5461, 3, 5431.7, 0.6},
        {"just above 64-bit row starts, larger disk", 5462, 2, 5161.5, 0.1},
        {"just above 64-bit row starts, right edge", 5462, 3, 5430.4, 1.7},
        {"widest 32-bit positions, right edge", 8189, 3, 8160.9, -0.4},
        {"64-bit positions, right edge", 8190, 3, 8161.3, 2.5},
        {"64-bit positions, left edge", 10001, 3, 25.8, 0.2},
    };
    int widest = 0;
    for (const Case& c : cases) widest = std::max(widest, c.N);
    Image plain(widest), fast(widest);
    uint32_t seed = 100;
    for (const Case& c : cases) ExpectSameAsPlain(c, seed++, plain, fast);
}

// 4095 views of full-scale samples: every disk cell ends within 2^19 of a 32-bit limit.
TEST_P(FastKernel, EqualsPlainKernelAtAccumulatorLimits)
{
    const int N = 23, count = kBPMaxViewsPerPass;
    const double r0 = -11.0;
    const Disk disk(N, r0);
    for (const int32_t level : {1024, -1024}) {
        SCOPED_TRACE(level);
        std::mt19937 rng(7);
        Views views(N, count, r0, 0.25, std::numbers::pi / count, Samples::Random, rng);
        for (auto& buffer : views.storage)
            std::fill(buffer.begin() + kBPGuard + 1, buffer.begin() + kBPGuard + 1 + N, level);
        views.repack();
        Image plain(N), fast(N);
        BackProjectPlain(N, views.views.data(), count, disk.disk, plain.data());
        BackProjectFast(N, views.views.data(), count, disk.disk, fast.data());
        EXPECT_TRUE(SameImage(plain, fast));
        // the centre pixel never blends with a guard sample, so it reaches the full sum
        EXPECT_EQ(int64_t{fast.data()[11 * N + 11]}, int64_t{count} * level * 512);
    }
}

// The integer result against the formula it approximates, evaluated in double precision:
// cell = sum over views of 512 * (B linearly interpolated at u + 1), u = (x - c) cos theta
// - (y - c) sin theta - r0. Per view the fixed point moves the position by at most 2^-9
// (the 9-bit weight) + N 2^-19 + 2^-17 samples, which on a view whose neighbouring samples
// differ by at most dB moves the cell by 512 * dB times that, plus 1 for the rounding of
// the weight's product.
TEST_P(FastKernel, FollowsTheBackProjectionFormula)
{
    const int N = 90, count = 30;
    const double r0 = -44.2, c = (N - 1) * 0.5;
    std::mt19937 rng(3);
    const Disk disk(N, r0);
    const Views views(N, count, r0, 0.15, std::numbers::pi / count, Samples::Smooth, rng);
    Image fast(N);
    BackProjectFast(N, views.views.data(), count, disk.disk, fast.data());

    int maxStep = 0;
    for (const auto& buffer : views.storage)
        for (size_t j = 0; j + 1 < buffer.size(); ++j)
            maxStep = std::max(maxStep, std::abs(buffer[j + 1] - buffer[j]));
    const double tolerance =
        count * (512.0 * maxStep * (1.0 / 512 + N / 524288.0 + 1.0 / 131072) + 1);

    int checked = 0;
    for (int y = disk.disk.v1; y <= disk.disk.v2; ++y) {
        for (int x = disk.H0[y]; x <= disk.H0[y] + disk.dH[y]; ++x) {
            double expected = 0;
            for (int v = 0; v < count; ++v) {
                const double t = views.theta[v];
                const double u = (x - c) * std::cos(t) - (y - c) * std::sin(t) - r0 + 1;
                const double i = std::floor(u);
                const int32_t* B = views.views[v].B;
                const auto sample = [&](double k) {
                    return (k < 0 || k > N + 1) ? 0.0 : static_cast<double>(B[static_cast<int>(k)]);
                };
                expected += 512 * (sample(i) + (u - i) * (sample(i + 1) - sample(i)));
            }
            ASSERT_NEAR(fast.data()[y * N + x], expected, tolerance) << "x " << x << ", y " << y;
            ++checked;
        }
    }
    EXPECT_EQ(checked, disk.pixels());
    for (int y = 0; y < N; ++y) {
        for (int x = 0; x < N; ++x) {
            const bool inside = y >= disk.disk.v1 && y <= disk.disk.v2 && x >= disk.H0[y] &&
                                x <= disk.H0[y] + disk.dH[y];
            if (!inside) {
                ASSERT_EQ(fast.data()[y * N + x], 0) << "outside the disk: x " << x << ", y " << y;
            }
        }
    }
}

// The vector variants must really run on the views the engine makes, not fall back to the
// plain kernel unseen (every equality test above would still pass). They read only the
// packed pairs and the plain kernel only B, so pairs packed from silent views tell them
// apart: a vector variant then leaves the image zero, the plain one does not.
TEST_P(FastKernel, RunsVectorisedOnEngineViews)
{
    const int N = 300, count = 40;
    const double r0 = -151.3;
    std::mt19937 rng(11);
    const Disk disk(N, r0);
    Views views(N, count, r0, 0.4, std::numbers::pi / count, Samples::Random, rng);
    for (BPView& view : views.views) ASSERT_NE(view.W, nullptr);
    const std::vector<int32_t> silent(N + 2 + 2 * kBPGuard, 0);
    std::vector<uint32_t> silentPairs(silent.size());
    ASSERT_TRUE(PackBPView(N, silent.data() + kBPGuard, silentPairs.data() + kBPGuard));
    for (BPView& view : views.views) view.W = silentPairs.data() + kBPGuard;

    Image fast(N);
    BackProjectFast(N, views.views.data(), count, disk.disk, fast.data());
    const int64_t nonzero = std::count_if(fast.data(), fast.data() + int64_t{N} * N,
                                          [](int32_t cell) { return cell != 0; });
    if (std::string(GetParam()) == "plain")
        EXPECT_GT(nonzero, disk.pixels() / 2);
    else
        EXPECT_EQ(nonzero, 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, FastKernel, ::testing::Values("plain", "avx2", "avx2vnni", "avx512",
                                                                   "avx512vnni"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// The packed form holds a sample in the low 16 bits and its difference to the next one in
// the high 16 bits, exactly, up to kBPPackLimit and no further: one more and a difference
// can reach 32768, which a signed 16-bit half cannot hold.
TEST(PackBPView, HoldsSamplesAndDifferencesUpToTheLimit)
{
    struct Row {
        const char* name;
        int32_t first, second;  // two neighbouring samples
        bool packs;
    };
    const Row rows[] = {
        {"engine's largest samples", kBPSampleLimit, -kBPSampleLimit, true},
        {"limit, falling", kBPPackLimit, -kBPPackLimit, true},
        {"limit, rising", -kBPPackLimit, kBPPackLimit, true},
        {"one beyond, falling", kBPPackLimit + 1, -(kBPPackLimit + 1), false},
        {"one beyond, rising", -(kBPPackLimit + 1), kBPPackLimit + 1, false},
        {"one beyond, next to zero", 0, kBPPackLimit + 1, false},
        {"one below, next to zero", -(kBPPackLimit + 1), 0, false},
    };
    const int N = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int32_t> samples(N + 2 + 2 * kBPGuard, 0);
        int32_t* B = samples.data() + kBPGuard;
        B[1] = B[3] = row.first;
        B[2] = B[4] = row.second;
        std::vector<uint32_t> pairs(samples.size(), 0xDEADBEEFu);
        EXPECT_EQ(PackBPView(N, B, pairs.data() + kBPGuard), row.packs);
        if (!row.packs) continue;
        for (int j = -kBPGuard; j <= N + 1 + kBPGuard; ++j) {
            const uint32_t pair = pairs[j + kBPGuard];
            const int32_t next = j < N + 1 + kBPGuard ? B[j + 1] : 0;
            ASSERT_EQ(static_cast<int16_t>(pair & 0xFFFFu), B[j]) << "j " << j;
            ASSERT_EQ(static_cast<int16_t>(pair >> 16), next - B[j]) << "j " << j;
        }
    }
}

// An unknown name leaves the running variant as it was; "plain" is always available.
TEST(BackProjectKernelChoice, RejectsUnknownNames)
{
    const std::string before = BackProjectKernelName();
    EXPECT_FALSE(SetBackProjectKernel("avx1024"));
    EXPECT_FALSE(SetBackProjectKernel(nullptr));
    EXPECT_EQ(BackProjectKernelName(), before);
    EXPECT_TRUE(SetBackProjectKernel("plain"));
    EXPECT_STREQ(BackProjectKernelName(), "plain");
    EXPECT_TRUE(SetBackProjectKernel(before.c_str()));
}

}  // namespace
