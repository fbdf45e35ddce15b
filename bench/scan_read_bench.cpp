// How fast corvane-find reads one scan from each kind of storage, and at what peak memory. A
// one-shot program:
//
//   scan_read_bench [--cache DIR] [--width N] [--height N] [--views N]
//
// It writes (once, kept in the cache directory, default /tmp/scan_read_bench) the same raw
// frames of a synthetic scan, 2048 x 512 x 1800 by default, as a HiPic series and as an
// NXtomo file whose frames are chunks of their own, deflated at level 1 (as beamlines store
// them); then, for each, a child process reads what corvane-find reads on one layer: the
// drift band of every view, the layer's sinogram, and three pairs of whole views half a turn
// apart. It prints the seconds of each phase and the child's peak resident memory.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "drift_image.h"
#include "hdf5_write.h"
#include "hipic_write.h"
#include "open_scan.h"
#include "scan.h"
#include "tilt_estimate.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "scan_read_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Size {
    long width = 2048, height = 512, views = 1800;
};

constexpr double kDark = 100, kOpen = 20000;

// A frame of counts: a smooth pattern that turns with the view, and noise from a fixed
// sequence so that the deflated size is a camera's rather than a pattern's.
std::vector<uint16_t> viewFrame(const Size& s, long v)
{
    std::vector<uint16_t> f(static_cast<size_t>(s.width * s.height));
    uint32_t seed = static_cast<uint32_t>(v) * 2654435761u + 1;
    for (long r = 0; r < s.height; ++r)
        for (long c = 0; c < s.width; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double T = 0.3 + 0.3 * (1 + std::sin(0.01 * c + 0.0035 * v + 0.02 * r));
            f[static_cast<size_t>(r * s.width + c)] = static_cast<uint16_t>(kDark + T * (kOpen - kDark) + (seed >> 27));
        }
    return f;
}

std::vector<uint16_t> constantFrame(const Size& s, double value)
{
    return std::vector<uint16_t>(static_cast<size_t>(s.width * s.height), static_cast<uint16_t>(value));
}

// The series: dark.img, an open beam before and after the views, the log.
void writeSeries(const std::string& dir, const Size& s)
{
    fs::create_directories(dir);
    const auto W = static_cast<uint16_t>(s.width), H = static_cast<uint16_t>(s.height);
    char name[32];
    WriteHiPicImage(dir + "/dark.img", W, H, constantFrame(s, kDark));
    std::vector<HiPicLogLine> log;
    for (long seq = 1; seq <= s.views + 2; ++seq) {
        const bool open = seq == 1 || seq == s.views + 2;
        std::snprintf(name, sizeof name, "/q%04ld.img", seq);
        WriteHiPicImage(dir + name, W, H, open ? constantFrame(s, kOpen) : viewFrame(s, seq - 2));
        log.push_back({static_cast<int>(seq), static_cast<double>(seq), open ? 0.0 : static_cast<double>(seq - 2), open ? 0 : 1});
    }
    WriteFileText(dir + "/output.log", HiPicLogText(log));
}

void writeNXtomo(const std::string& path, const Size& s)
{
    Hdf5ScanWriter w(path, Hdf5ScanLayout::NXtomo, s.width, s.height, s.views, 2, 1, Hdf5Storage{1, 1, false});
    w.Dark(constantFrame(s, kDark));
    w.Flat(constantFrame(s, kOpen), 0);
    for (long v = 0; v < s.views; ++v) w.View(viewFrame(s, v), v + 1, static_cast<double>(v) * 180.0 / s.views);
    w.Flat(constantFrame(s, kOpen), s.views + 1);
    w.Finish();
}

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The child: corvane-find's reads on the middle layer, each phase timed.
int readScan(const std::string& path)
{
    auto t0 = Clock::now();
    std::unique_ptr<Scan> scan = OpenScan(path, ScanOptions{});
    const double open = since(t0);
    const int layer = scan->height / 2;
    t0 = Clock::now();
    const std::vector<float> drift = ReadDriftImage(*scan, DriftBand(scan->height, layer, layer));
    const double band = since(t0);
    t0 = Clock::now();
    std::vector<float> sinogram(static_cast<size_t>(scan->width) * scan->views);
    std::vector<float*> rows;
    for (int32_t v = 0; v < scan->views; ++v) rows.push_back(sinogram.data() + static_cast<size_t>(v) * scan->width);
    ReadSinograms(*scan, {layer}, 3.0, {rows.data()});
    const double sino = since(t0);
    t0 = Clock::now();
    const MirrorViews mirror = ReadMirrorViews(*scan, 3);
    const double views = since(t0);
    std::printf("%-10s open %6.2f s  drift band %7.2f s  sinogram %7.2f s  3 view pairs %6.2f s  (%d views)\n",
                scan->facts.kind.c_str(), open, band, sino, views, scan->views);
    std::fflush(stdout);
    return drift.empty() || mirror.early.empty() ? 1 : 0;
}

void runChild(const char* self, const std::string& path)
{
    std::vector<std::string> args = {self, "--read", path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    std::fflush(stdout);
    if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) fail("cannot start a reader");
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("reader failed");
    std::printf("%-10s peak resident memory %.0f MB\n", "", usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return readScan(argv[2]);
    std::string cache = "/tmp/scan_read_bench";
    Size s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--cache") cache = argv[i + 1];
        else if (a == "--width") s.width = std::atol(argv[i + 1]);
        else if (a == "--height") s.height = std::atol(argv[i + 1]);
        else if (a == "--views") s.views = std::atol(argv[i + 1]);
        else fail("unknown option " + a);
    }
    const std::string tag = std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.views);
    const std::string series = cache + "/series_" + tag, file = cache + "/nxtomo_" + tag + ".h5";
    fs::create_directories(cache);
    auto t0 = Clock::now();
    if (!fs::exists(series + "/output.log")) writeSeries(series, s), std::printf("series written in %.1f s\n", since(t0));
    t0 = Clock::now();
    if (!fs::exists(file)) {
        writeNXtomo(file + ".part", s);  // a run cut short leaves no file that looks whole
        fs::rename(file + ".part", file);
        std::printf("NXtomo file written in %.1f s\n", since(t0));
    }
    std::printf("%s: series %.0f MB, NXtomo file %.0f MB\n", tag.c_str(),
                static_cast<double>(s.width * s.height * 2 * (s.views + 3)) / 1e6, static_cast<double>(fs::file_size(file)) / 1e6);
    for (const std::string& path : {series, file, series, file}) runChild(argv[0], path);
    return 0;
}
