// The drift image on threads against its plain path: the rows' means taken several rows at
// a time against MeanAttenuation row by row, and the whole image read by workers with
// readers of their own, or by one reader with the means spread, against the image read one
// view after another, bit for bit, on scans in memory and on scans scangen writes (HiPic,
// TIFF stack, HDF5). Then the drift measured on every thread count against one thread,
// bit for bit, the open beams' noise taken in. Last, the open beams' noise that the drift's error takes in.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drift_image.h"
#include "drift_measure.h"
#include "open_scan.h"
#include "process.h"

namespace {

// The bits of a float, so that NaN equals NaN and 0 differs from -0.
std::vector<uint32_t> Bits(const std::vector<float>& v)
{
    std::vector<uint32_t> bits;
    for (const float x : v) bits.push_back(std::bit_cast<uint32_t>(x));
    return bits;
}

TEST(DriftImage, RowsAtATimeEqualMeanAttenuationRowByRow)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kTiny = std::numeric_limits<float>::denorm_min(), kHuge = std::numeric_limits<float>::max();
    // Rows of normalised samples, each set spread over rows whose count is no multiple of
    // the rows taken at once; the edge values land on every place of the renormalisation.
    struct Case {
        const char* name;
        int32_t n;
        std::vector<float> special;  // placed at pseudo-random samples
    };
    const Case cases[] = {
        {"plain", 2048, {}},
        {"no samples", 0, {}},
        {"one sample", 1, {}},
        {"five samples", 5, {}},
        {"six samples", 6, {}},
        {"seven samples", 7, {}},
        {"zeros and negatives", 300, {0.0f, -0.0f, -1.0f, -kInf}},
        {"not a number", 300, {std::numeric_limits<float>::quiet_NaN()}},
        {"infinite", 300, {kInf}},
        {"denormal and huge", 300, {kTiny, kHuge, kTiny, kTiny, kHuge}},
    };
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<float> transmission(0.05f, 1.2f);
    for (const Case& c : cases)
        for (const int32_t count : {1, 3, 4, 5, 9, 64}) {
            const int32_t stride = c.n + 3;
            std::vector<float> rows(static_cast<size_t>(count) * stride + 1);
            for (float& x : rows) x = transmission(gen);
            for (int32_t r = 0; r < count && c.n > 0; ++r)
                for (size_t k = 0; k < c.special.size(); ++k)
                    if (r % 2 == 0 || k == 0) rows[static_cast<size_t>(r) * stride + gen() % c.n] = c.special[k];
            std::vector<float> plain(static_cast<size_t>(count) * 2, -7.0f), fast = plain;  // -7: untouched
            for (int32_t r = 0; r < count; ++r)
                plain[static_cast<size_t>(r) * 2] = static_cast<float>(MeanAttenuation(rows.data() + static_cast<size_t>(r) * stride, c.n));
            MeanAttenuations(rows.data(), count, c.n, static_cast<size_t>(stride), fast.data(), 2);
            EXPECT_EQ(Bits(fast), Bits(plain)) << c.name << ", " << count << " rows";
        }
}

// A scan in memory: view v's sample (r, k) a fixed function of v, r and k, with a zero and
// a sample beyond 1 here and there; with `readers`, each reader another such scan.
class MemoryScan : public Scan {
public:
    MemoryScan(int32_t w, int32_t h, int32_t v, bool readers) : readers_(readers)
    {
        width = w, height = h, views = v;
    }

    void ReadRows(int32_t index, int32_t first, int32_t count, float* out) override
    {
        for (int32_t r = 0; r < count; ++r)
            for (int32_t k = 0; k < width; ++k) {
                const uint64_t key = (static_cast<uint64_t>(index) * 7919 + static_cast<uint64_t>(first + r)) * 104729 + k;
                const uint64_t hash = (key * 0x9E3779B97F4A7C15ull) >> 40;
                out[static_cast<size_t>(r) * width + k] = hash % 97 == 0 ? 0.0f : 0.1f + static_cast<float>(hash % 10000) / 8000.0f;
            }
    }

    std::unique_ptr<Scan> Reader() override
    {
        return readers_ ? std::make_unique<MemoryScan>(width, height, views, false) : nullptr;
    }

private:
    bool readers_;
};

TEST(DriftImage, ThreadsReadThePlainPathsImage)
{
    struct Case {
        int32_t width, height, views;
        RowBand band;
    };
    const Case cases[] = {{37, 8, 1, {0, 8}}, {64, 5, 7, {1, 3}}, {130, 70, 90, {20, 49}}, {16, 3, 33, {0, 3}}};
    for (const Case& c : cases)
        for (const bool readers : {true, false}) {
            MemoryScan scan(c.width, c.height, c.views, readers);
            const std::vector<uint32_t> plain = Bits(ReadDriftImage(scan, c.band, 1));
            ASSERT_EQ(plain.size(), static_cast<size_t>(c.band.count) * c.views);
            for (const int threads : {2, 3, 8})
                EXPECT_EQ(Bits(ReadDriftImage(scan, c.band, threads)), plain)
                    << c.width << " x " << c.height << " x " << c.views << (readers ? ", readers" : ", one reader") << ", "
                    << threads << " threads";
        }
}

// The MeasureDrift of the image of `threads` threads, bit for bit.
std::vector<uint64_t> EstimateBits(const std::vector<float>& image, int32_t views, int32_t rows, int threads,
                                   const BeamNoise& noise)
{
    const DriftEstimate e = MeasureDrift(image, views, rows, threads, noise);
    return {std::bit_cast<uint64_t>(e.Dz), std::bit_cast<uint64_t>(e.error)};
}

TEST(DriftImage, AScanReadOnThreadsAndItsDriftEqualTheOneThreadOnes)
{
    TempDir root;
    const std::string dir = root / "scan";
    // Two HiPic series, low counts with a drift of under a row and a sample wider than the
    // field (whose per-view offsets take the registration that allows for them), and the
    // first as a TIFF stack and as an HDF5 file, each read through its own reader.
    const std::vector<std::vector<std::string>> scans = {
        {"--width", "96", "--height", "24", "--views", "90", "--drift", "0.7", "--flux", "2000", "--seed", "3"},
        {"--width", "96", "--height", "20", "--views", "120", "--drift", "-2.4", "--sample-width", "1.3", "--seed", "4"},
        {"--width", "96", "--height", "24", "--views", "90", "--drift", "0.7", "--flux", "2000", "--seed", "3", "--format", "tiff"},
        {"--width", "96", "--height", "24", "--views", "90", "--drift", "0.7", "--flux", "2000", "--seed", "3", "--format", "nxtomo"}};
    for (const std::vector<std::string>& args : scans) {
        std::vector<std::string> command = {SCANGEN_PATH, "--out", dir};
        command.insert(command.end(), args.begin(), args.end());
        const RunResult gen = RunProgram(command);
        ASSERT_EQ(gen.status, 0) << gen.err;
        const std::unique_ptr<Scan> scan = OpenScan(dir, ScanOptions{});
        const RowBand band = DriftBand(scan->height, scan->height / 2, scan->height / 2);
        const std::vector<float> plain = ReadDriftImage(*scan, band, 1);
        for (const int threads : {2, 8}) EXPECT_EQ(Bits(ReadDriftImage(*scan, band, threads)), Bits(plain)) << threads;
        const BeamNoise noise = DriftImageNoise(*scan, band);
        EXPECT_FALSE(noise.sd.empty());
        const std::vector<uint64_t> one = EstimateBits(plain, scan->views, band.count, 1, noise);
        EXPECT_TRUE(std::isfinite(std::bit_cast<double>(one[0])));
        for (const int threads : {2, 3, 8})
            EXPECT_EQ(EstimateBits(plain, scan->views, band.count, threads, noise), one) << threads;
        scan->Close();
        std::filesystem::remove_all(dir);
        std::filesystem::remove(dir + ".drift.tif");
    }
}

// On phantomgen's scan (five open beams) the open beams' noise, interpolated from view to
// view, draws the drift a tenth of a row off, and the views' own scatter does not show it:
// the error without it is a third of that distance. With it, the error covers the distance.
TEST(DriftImage, TheOpenBeamsNoiseJoinsTheDriftsError)
{
    TempDir root;
    const std::string dir = root / "scan";
    const RunResult gen = RunProgram({PHANTOMGEN_PATH, "--out", dir, "--width", "256", "--seed", "5", "--height", "32",
                                      "--views", "360", "--drift", "3.1", "--vertical", "sharp"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const std::unique_ptr<Scan> scan = OpenScan(dir, ScanOptions{});
    const RowBand band = DriftBand(scan->height, scan->height / 2, scan->height / 2);
    const std::vector<float> image = ReadDriftImage(*scan, band);
    const OpenBeamRows beams = scan->OpenBeams(band.first, band.count);
    ASSERT_EQ(beams.beams.size(), 5u);
    ASSERT_EQ(beams.earlier.size(), static_cast<size_t>(scan->views));
    const DriftEstimate bare = MeasureDrift(image, scan->views, band.count);
    const DriftEstimate e = MeasureDrift(image, scan->views, band.count, DriftImageNoise(*scan, band));
    EXPECT_EQ(e.Dz, bare.Dz);
    EXPECT_GT(std::fabs(bare.Dz - 3.1), 2.5 * bare.error) << bare.Dz << " +/- " << bare.error;
    EXPECT_LT(std::fabs(e.Dz - 3.1), 2 * e.error) << e.Dz << " +/- " << e.error;
    scan->Close();
}

}  // namespace
