// The drift scan: its value against an independent double-precision evaluation, the fast
// and threaded paths against the plain one bit for bit, and the program end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drift_scan.h"
#include "process.h"
#include "tiff_writer.h"

namespace {

// An image of h rows and w views held as rows of doubles.
struct Rows {
    int w;
    int h;
    std::vector<std::vector<double>> data;
    std::vector<const double*> ptr;
    Rows(int w_, int h_) : w(w_), h(h_), data(static_cast<std::size_t>(h_), std::vector<double>(static_cast<std::size_t>(w_)))
    {
        for (auto& r : data) ptr.push_back(r.data());
    }
    double& at(int r, int j) { return data[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)]; }
};

// A feature profile g(row) displaced linearly over the views by `drift` rows:
// view j shows at row r what view 0 shows at row r + drift·j/(w − 1).
Rows Drifting(int w, int h, double drift, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<double> g(static_cast<std::size_t>(4 * h + 8));
    for (auto& x : g) x = static_cast<double>(gen() % 1000);
    Rows im(w, h);
    for (int r = 0; r < h; ++r)
        for (int j = 0; j < w; ++j) {
            const double pos = r + drift * j / (w - 1) + 2 * h;
            const int i = static_cast<int>(std::floor(pos));
            const double f = pos - i;
            im.at(r, j) = (1 - f) * g[static_cast<std::size_t>(i)] + f * g[static_cast<std::size_t>(i + 1)];
        }
    return im;
}

// The formula evaluated independently: exact integer row index, double sums, two-pass variance.
double Reference(Rows& im, int y1, int n, int s)
{
    const int w = im.w;
    double sum = 0;
    int taken = 0;
    for (int r = y1; r < y1 + n; ++r) {
        if (r - s < y1 || r - s >= y1 + n) continue;
        ++taken;
        std::vector<double> x;
        for (int j = 0; j < w; ++j) {
            // floor(r + 1/2 − j·s/(w − 1)) = floor(((2r + 1)(w − 1) − 2js) / (2(w − 1)))
            const long long num = (2LL * r + 1) * (w - 1) - 2LL * j * s;
            const long long den = 2LL * (w - 1);
            const long long i = num >= 0 ? num / den : -((-num + den - 1) / den);
            x.push_back(im.at(static_cast<int>(i), j));
        }
        double mean = 0;
        for (const double v : x) mean += v;
        mean /= w;
        double var = 0;
        for (const double v : x) var += (v - mean) * (v - mean);
        sum += var / w;
    }
    return std::sqrt(sum / taken);
}

// w − 1 odd keeps every index expression at least 1/(2(w − 1)) from an integer, so the
// exact index and the long double one agree; the values then agree to rounding.
TEST(DriftValue, MatchesIndependentDoubleEvaluation)
{
    struct Case {
        int w, h, y1, n;
        double drift;
    } cases[] = {{8, 40, 0, 40, 5.3}, {2, 30, 3, 20, -4}, {12, 25, 10, 1, 0}, {4, 60, 7, 33, 12.5}};
    for (const Case& c : cases) {
        Rows im = Drifting(c.w, c.h, c.drift, 7);
        for (int s = 1 - c.n; s < c.n; ++s) {
            const double want = Reference(im, c.y1, c.n, s);
            const double got = DriftValuePlain(im.ptr.data(), c.w, c.y1, c.n, s);
            // Relative 1e-9: the long double sum of squares minus the square of the sum
            // loses digits against the two-pass double form only in proportion to the mean.
            EXPECT_NEAR(got, want, 1e-9 * (want + 1000)) << "w " << c.w << " s " << s;
        }
    }
}

// The per-view index table, the shifts scanned together and the threads change nothing:
// identical bits for every shift from 1 − n to n − 1 (both ends and 0 among them), with
// row ranges at the top and bottom edges of the image, two and three views, every group
// size (2n − 1 is odd, so the even ones never divide it, and 3 divides only some), and
// shapes whose index expressions fall on exact half rows (w − 1 even, odd shifts), where
// the sample row is evaluated per row.
TEST(DriftValue, FastGroupedAndThreadedPathsEqualThePlainOne)
{
    struct Case {
        int w, h, y1, n;
    } cases[] = {{2, 9, 0, 9},    {3, 21, 0, 21},  {3, 14, 6, 8},   {5, 33, 4, 25},  {9, 40, 0, 40},
                 {17, 31, 2, 29}, {101, 50, 0, 50}, {4, 20, 19, 1}, {6, 23, 0, 1},   {7, 26, 9, 17},
                 {2, 12, 11, 1},  {33, 19, 0, 19}};
    std::mt19937 gen(11);
    for (const Case& c : cases) {
        Rows im(c.w, c.h);
        for (int r = 0; r < c.h; ++r)
            for (int j = 0; j < c.w; ++j) im.at(r, j) = std::ldexp(static_cast<double>(gen()), -7) - 1e6;
        std::vector<double> plain;
        for (int s = 1 - c.n; s < c.n; ++s) plain.push_back(DriftValuePlain(im.ptr.data(), c.w, c.y1, c.n, s));
        for (int s = 1 - c.n; s < c.n; ++s)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(DriftValue(im.ptr.data(), c.w, c.y1, c.n, s)),
                      std::bit_cast<std::uint64_t>(plain[static_cast<std::size_t>(s + c.n - 1)]))
                << "w " << c.w << " y1 " << c.y1 << " n " << c.n << " s " << s;
        for (int group = 1; group <= kDriftMaxGroup; ++group)
            for (const int threads : {1, 2, 3, 64}) {
                std::vector<double> v(plain.size(), -1);
                DriftScan(im.ptr.data(), c.w, c.y1, c.n, v.data(), threads, group);
                ASSERT_EQ(std::memcmp(v.data(), plain.data(), v.size() * sizeof(double)), 0)
                    << "w " << c.w << " y1 " << c.y1 << " n " << c.n << " group " << group << " threads " << threads;
            }
    }
}

// Equal samples whose squares are inexact: rounding may leave the quotient a hair below
// zero, which is a variance of 0, never a "nan".
TEST(DriftValue, ConstantRowsGiveZeroNotNan)
{
    for (const double value : {0.1, 0.3, 1.0 / 3, 2.2e-5, 7.7, 1e10 / 3}) {
        Rows im(7, 5);
        for (int r = 0; r < 5; ++r)
            for (int j = 0; j < 7; ++j) im.at(r, j) = value;
        for (int s = -4; s <= 4; ++s) {
            const double v = DriftValuePlain(im.ptr.data(), 7, 0, 5, s);
            EXPECT_FALSE(std::isnan(v));
            EXPECT_LE(v, 1e-6 * value);
        }
    }
}

// ---- the program end to end ---------------------------------------------------------

std::string WriteFloatImage(const TempDir& dir, Rows& im, const std::string& name = "a.tif")
{
    std::vector<std::uint8_t> data;
    for (int r = 0; r < im.h; ++r)
        for (int j = 0; j < im.w; ++j) {
            std::uint64_t bits = 0;
            const double x = im.at(r, j);
            std::memcpy(&bits, &x, 8);
            for (int k = 0; k < 8; ++k) data.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
        }
    TiffFile f;
    f.tags = ImageTags(static_cast<std::uint32_t>(im.w), static_cast<std::uint32_t>(im.h), 64, 3);
    f.strips = {data};
    const std::string path = dir / name;
    WriteBytes(path, BuildTiff(f));
    return path;
}

std::string Line(const char* format, int s, double v)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, format, s, v);
    return buf;
}

// Integer drifts with w − 1 dividing them: the drifted line meets the feature exactly,
// so the true drift scores 0 and is printed.
TEST(Bralith, FindsAKnownLinearDrift)
{
    TempDir dir;
    for (const int drift : {4, -8, 0}) {
        Rows im = Drifting(5, 30, drift, 3);
        const std::string path = WriteFloatImage(dir, im);
        const RunResult r = RunProgram({BRALITH_PATH, path});
        EXPECT_EQ(r.out, Line("%d\t%le\n", drift, 0.0)) << drift;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const RunResult ranged = RunProgram({BRALITH_PATH, path, "10", "25"});
        EXPECT_EQ(ranged.out, Line("%d\t%le\n", drift, 0.0)) << drift;
    }
}

// The curve holds every shift in order with its value; the result line comes last and
// names the first smallest value.
TEST(Bralith, CurveFileAndStandardOutput)
{
    TempDir dir;
    Rows im = Drifting(8, 12, 3.4, 9);
    const std::string path = WriteFloatImage(dir, im);
    std::string curve;
    int best = 0;
    double bestValue = 0;
    for (int s = -11; s <= 11; ++s) {
        const double v = DriftValuePlain(im.ptr.data(), 8, 0, 12, s);
        curve += Line("%d\t%lf\n", s, v);
        if (s == -11 || v < bestValue) {
            best = s;
            bestValue = v;
        }
    }
    const std::string result = Line("%d\t%le\n", best, bestValue);
    const RunResult toFile = RunProgram({BRALITH_PATH, path, dir / "svc.txt"});
    EXPECT_EQ(toFile.out, result);
    EXPECT_EQ(ReadFileBytes(dir / "svc.txt"), curve);
    EXPECT_EQ(toFile.status, 0);
    const RunResult toOut = RunProgram({BRALITH_PATH, path, "-x"});
    EXPECT_EQ(toOut.out, curve + result);
    EXPECT_EQ(toOut.status, 0);

    std::string rangedCurve;
    for (int s = -3; s <= 3; ++s) rangedCurve += Line("%d\t%lf\n", s, DriftValuePlain(im.ptr.data(), 8, 2, 4, s));
    const RunResult ranged = RunProgram({BRALITH_PATH, path, " +2", "5abc", "-"});
    EXPECT_EQ(ranged.out.substr(0, rangedCurve.size()), rangedCurve);
    EXPECT_EQ(ranged.status, 0);
}

TEST(Bralith, OneRowTwoViewsAndConstantImages)
{
    TempDir dir;
    Rows one(4, 3);
    const double row1[] = {1, 2, 3, 6};
    for (int j = 0; j < 4; ++j) one.at(1, j) = row1[j];
    const std::string p1 = WriteFloatImage(dir, one);
    // One row: s = 0 only, the population standard deviation of 1, 2, 3, 6 (sqrt 3.5).
    EXPECT_EQ(RunProgram({BRALITH_PATH, p1, "1", "1", "-"}).out,
              Line("%d\t%lf\n", 0, std::sqrt(3.5)) + Line("%d\t%le\n", 0, std::sqrt(3.5)));

    // Two views: view 1 is sampled at row r − s exactly.
    Rows two(2, 6);
    for (int r = 0; r < 6; ++r) {
        two.at(r, 0) = r * r;
        two.at(r, 1) = (r + 2) * (r + 2);
    }
    EXPECT_EQ(RunProgram({BRALITH_PATH, WriteFloatImage(dir, two)}).out, Line("%d\t%le\n", 2, 0.0));

    // An integer image: the warning, and every shift of a constant image gives 0, so
    // the first shift wins.
    TiffFile f;
    f.tags = ImageTags(3, 4, 8, 1);
    f.strips = {std::vector<std::uint8_t>(12, 7)};
    WriteBytes(dir / "c.tif", BuildTiff(f));
    const RunResult c = RunProgram({BRALITH_PATH, dir / "c.tif", dir / "c.txt"});
    EXPECT_EQ(c.err, "integer TIFF (warning).\n");
    EXPECT_EQ(c.out, Line("%d\t%le\n", -3, 0.0));
    std::string curve;
    for (int s = -3; s <= 3; ++s) curve += Line("%d\t%lf\n", s, 0.0);
    EXPECT_EQ(ReadFileBytes(dir / "c.txt"), curve);
}

TEST(Bralith, ArgumentAndRangeFaults)
{
    TempDir dir;
    Rows im = Drifting(3, 4, 0, 1);
    const std::string path = WriteFloatImage(dir, im);
    Rows narrow(1, 4);
    const std::string p1 = WriteFloatImage(dir, narrow, "one.tif");
    const std::string usage = "usage : bralith TA.tif {y1 y2} {SVC.txt}\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{path, "0", "1", "c", "extra"}, usage},
        {{p1}, "too few views.\n"},
        {{path, "-1", "2"}, "bad slice range.\n"},
        {{path, "1", "0"}, "bad slice range.\n"},
        {{path, "0", "4"}, "bad slice range.\n"},
        {{path, "0", "99999999999999"}, "bad slice range.\n"},
        {{path, dir / "no/such/dir.txt"}, "file not open.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BRALITH_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// The curve goes to a regular file only: a FIFO (whose open would wait for a reader
// forever) or a device is refused with the write-failure message, while a directory
// stays a file that cannot be created. Each run has a time limit, so a hang fails.
TEST(Bralith, CurvePathThatIsNotARegularFile)
{
    TempDir dir;
    Rows im = Drifting(3, 4, 0, 1);
    const std::string path = WriteFloatImage(dir, im);
    ASSERT_EQ(mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir / "dir.txt"));
    const struct {
        std::string curve;
        std::string err;
    } cases[] = {
        {dir / "fifo.txt", "file not written.\n"},
        {"/dev/null", "file not written.\n"},
        {dir / "dir.txt", "file not open.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.curve);
        const RunResult r = RunProgram({"/usr/bin/timeout", "10", BRALITH_PATH, path, c.curve});
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A failed write is never reported as success.
TEST(Bralith, WriteFailuresAreFatal)
{
    TempDir dir;
    Rows im = Drifting(3, 4, 0, 1);
    const std::string path = WriteFloatImage(dir, im);
    const RunResult curve = RunProgram({BRALITH_PATH, path, "/dev/full"});
    EXPECT_EQ(curve.err, "file not written.\n");
    EXPECT_EQ(curve.status, 1);
    const RunResult out = RunProgram({"/bin/sh", "-c", std::string("\"$0\" \"$1\" - >/dev/full"), BRALITH_PATH, path});
    EXPECT_EQ(out.err, "output not written.\n");
    EXPECT_EQ(out.status, 1);
}

// The curve reaches its file whole or not at all: under a file-size limit or on a full disk
// the run fails with "file not written." and the path keeps what it held (nothing, on the
// small disk); SIGTERM during the scan ends the run with 143 and leaves the earlier curve as
// it was. No temporary is left beside it. The curve sent to a pipe nobody reads is "output
// not written.", not a silent death by the signal.
TEST(Bralith, CurveWholeOrNotAtAll)
{
    TempDir dir;
    Rows im = Drifting(6, 3000, 5, 2);  // a curve of 5999 lines, some 70 kB
    const std::string image = WriteFloatImage(dir, im);
    const std::string earlier = "an earlier curve\n";
    enum class Fault { FileSizeLimit, FullDisk, Interrupt, ClosedPipe };
    const struct {
        const char* name;
        Fault fault;
        int status;
        std::string err;
    } cases[] = {
        {"limit", Fault::FileSizeLimit, 1, "file not written.\n"},
        {"full", Fault::FullDisk, 1, "file not written.\n"},
        {"interrupt", Fault::Interrupt, 128 + SIGTERM, ""},
        {"pipe", Fault::ClosedPipe, 1, "output not written.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outDir = dir / c.name;
        std::filesystem::create_directory(outDir);
        const std::string curve = outDir + "/svc.txt";
        std::unique_ptr<SmallDisk> disk;
        if (c.fault == Fault::FullDisk) {
            disk = std::make_unique<SmallDisk>(outDir, 8192);
            if (!disk->mounted()) {
                std::printf("full disk not tried: no small file system can be mounted here\n");
                continue;
            }
        } else {
            WriteBytes(curve, std::vector<std::uint8_t>(earlier.begin(), earlier.end()));
        }
        RunOptions options;
        options.time_limit = 60;
        int fds[2] = {-1, -1};
        std::vector<std::string> argv = {BRALITH_PATH, image, curve};
        if (c.fault == Fault::FileSizeLimit) options.file_size_limit = 4096;
        if (c.fault == Fault::Interrupt) {
            options.signal = SIGTERM;
            options.signal_when = [&] { return std::distance(std::filesystem::directory_iterator(outDir), {}) > 1; };
        }
        if (c.fault == Fault::ClosedPipe) {
            ASSERT_EQ(pipe(fds), 0);
            close(fds[0]);
            options.output = fds[1];
            argv.back() = "-";
        }
        const RunResult r = RunProgram(argv, {}, {}, options);
        if (fds[1] >= 0) close(fds[1]);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.fault == Fault::FullDisk) {
            EXPECT_TRUE(std::filesystem::is_empty(outDir));
        } else {
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outDir), {}), 1);
            EXPECT_EQ(ReadFileBytes(curve), earlier);
        }
    }
}

}  // namespace
