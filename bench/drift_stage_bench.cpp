// How long corvane-find's drift stage takes on one scan: reading the drift band of every
// view into the drift image, and measuring the drift on it. A one-shot program:
//
//   drift_stage_bench SCAN [--repeat N]
//
// SCAN is anything corvane-find opens (a HiPic series, an HDF5 file, a TIFF stack); the band
// is the one corvane-find reads for the middle layer. Each stage runs N times (default 3)
// and the least time is printed, with the parts of the reading measured alone on one
// thread: the checks of every view that go ahead of the workers (Scan::Check), the reads of
// the band's rows without the means, and the means of rows already read, row by row
// (MeanAttenuation) and several rows at a time (MeanAttenuations). The
// drift image is read on one thread (the plain path) and on DriftThreads(), the drift
// measured (the open beams' noise taken in, as corvane-find takes it) on one thread and on
// MeasureThreads(), and each pair compared bit for bit (the
// exit status is 1 where they differ); then the drift image on 2 to 12 threads, and the
// drift on 2 to 24, each checked against the one-thread drift too.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drift_image.h"
#include "drift_measure.h"
#include "open_scan.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "drift_stage_bench: %s\n", message.c_str());
    std::exit(1);
}

// The least of `repeat` timings of f, in seconds.
double leastSeconds(int repeat, const std::function<void()>& f)
{
    double best = 1e300;
    for (int k = 0; k < repeat; ++k) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path;
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (path.empty() && argv[i][0] != '-') path = argv[i];
        else fail(std::string("unknown argument ") + argv[i]);
    }
    if (path.empty()) fail("usage: drift_stage_bench SCAN [--repeat N]");
    std::unique_ptr<Scan> scan = OpenScan(path, ScanOptions{});
    const RowBand band = DriftBand(scan->height, scan->height / 2, scan->height / 2);
    std::printf("%s: %d x %d x %d views, band of %d rows\n", path.c_str(), scan->width, scan->height, scan->views, band.count);

    const size_t perView = static_cast<size_t>(band.count) * static_cast<size_t>(scan->width);
    std::vector<float> rows(perView);
    const double readOnly = leastSeconds(repeat, [&] {
        for (int32_t v = 0; v < scan->views; ++v) scan->ReadRows(v, band.first, band.count, rows.data());
    });
    const double checks = leastSeconds(repeat, [&] {
        for (int32_t v = 0; v < scan->views; ++v) scan->Check(v);
    });
    std::printf("checks alone %.4f s\n", checks);
    std::vector<float> sink(static_cast<size_t>(band.count));
    const double meansOnly = leastSeconds(repeat, [&] {
        for (int32_t v = 0; v < scan->views; ++v)
            for (int32_t r = 0; r < band.count; ++r)
                sink[static_cast<size_t>(r)] += static_cast<float>(MeanAttenuation(rows.data() + static_cast<size_t>(r) * scan->width, scan->width));
    });
    const double meansAtOnce = leastSeconds(repeat, [&] {
        for (int32_t v = 0; v < scan->views; ++v) MeanAttenuations(rows.data(), band.count, scan->width, scan->width, sink.data(), 1);
    });
    std::vector<float> plain, image;
    const double readPlain = leastSeconds(repeat, [&] { plain = ReadDriftImage(*scan, band, 1); });
    const double read = leastSeconds(repeat, [&] { image = ReadDriftImage(*scan, band); });
    std::printf("ReadDriftImage by threads:");
    for (const int threads : {2, 4, 6, 8, 12}) {
        bool same = true;
        const double t = leastSeconds(repeat, [&] { same = ReadDriftImage(*scan, band, threads) == plain && same; });
        std::printf(" %d %.4f s%s", threads, t, same ? "" : " (DIFFERENT)");
    }
    std::printf("\n");
    DriftEstimate serial, e;
    const BeamNoise noise = DriftImageNoise(*scan, band);
    const double measureSerial =
        leastSeconds(repeat, [&] { serial = MeasureDrift(image, scan->views, band.count, 1, noise); });
    const double measure = leastSeconds(repeat, [&] { e = MeasureDrift(image, scan->views, band.count, noise); });
    bool same = std::memcmp(&serial, &e, sizeof e) == 0;
    std::printf("MeasureDrift by threads:");
    for (const int threads : {2, 4, 6, 8, 12, 16, 24}) {
        DriftEstimate t;
        const double seconds =
            leastSeconds(repeat, [&] { t = MeasureDrift(image, scan->views, band.count, threads, noise); });
        const bool alike = std::memcmp(&serial, &t, sizeof t) == 0;
        same = same && alike;
        std::printf(" %d %.4f s%s", threads, seconds, alike ? "" : " (DIFFERENT)");
    }
    std::printf("\n");
    std::printf("reads alone %.4f s, means alone %.4f s row by row, %.4f s rows at a time (%.2f times)\n", readOnly,
                meansOnly, meansAtOnce, meansOnly / meansAtOnce);
    std::printf("ReadDriftImage: plain %.4f s, %d threads %.4f s (%.2f times), %s\n", readPlain, DriftThreads(), read,
                readPlain / read, plain == image ? "bit-identical" : "DIFFERENT");
    std::printf("MeasureDrift: one thread %.4f s, %d threads %.4f s (%.2f times), %s (Dz %.3f, error %a)\n", measureSerial,
                MeasureThreads(), measure, measureSerial / measure, same ? "bit-identical" : "DIFFERENT", e.Dz, e.error);
    return plain == image && same ? 0 : 1;
}
