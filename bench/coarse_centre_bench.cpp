// The coarse centre against scans of known truth from both generators: its error and
// stated uncertainty from the first estimate and from starts a few columns off it, the
// binned trials it made, and its time against one exact trial of the same layer (engine
// set up, sinogram filtered, one slice), beside the first estimate's own error. The
// seeds are in two halves: the first chose the binning and the range, the second was
// kept aside and is reported apart. A one-shot program:
//   build/bench/coarse_centre_bench [--cache DIR] [--only NAME]
// or, on a scan of its own (a real one, whose centre no one knows exactly), against the
// exact search from the first estimate:
//   build/bench/coarse_centre_bench --scan PATH [--layer L]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cbp_thread_int.h"
#include "coarse_centre.h"
#include "first_estimate.h"
#include "open_scan.h"
#include "scan.h"
#include "search.h"
#include "sinogram_checks.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "coarse_centre_bench: %s\n", why.c_str());
    std::exit(1);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A generated scan: which generator, its shape and what makes it hard.
struct BenchCase {
    const char* name;
    const char* generator;  // "scangen" or "phantomgen"
    int width, views;
    const char* extra;      // further generator arguments
};

constexpr BenchCase kCases[] = {
    {"scangen-256", SCANGEN_PATH, 256, 180, ""},
    {"scangen-512", SCANGEN_PATH, 512, 450, ""},
    {"scangen-1024", SCANGEN_PATH, 1024, 900, ""},
    {"scangen-2048", SCANGEN_PATH, 2048, 1800, ""},
    {"scangen-1024-cut", SCANGEN_PATH, 1024, 900, "--sample-width 1.3"},
    {"scangen-1024-low", SCANGEN_PATH, 1024, 900, "--flux 300"},
    {"scangen-1024-dead", SCANGEN_PATH, 1024, 900, "--dead 4"},
    {"phantom-256", PHANTOMGEN_PATH, 256, 180, ""},
    {"phantom-512", PHANTOMGEN_PATH, 512, 450, ""},
    {"phantom-1024", PHANTOMGEN_PATH, 1024, 900, ""},
    {"phantom-2048", PHANTOMGEN_PATH, 2048, 1800, ""},
    {"phantom-1024-cut", PHANTOMGEN_PATH, 1024, 900, "--sample-width 1.4"},
    {"phantom-1024-low", PHANTOMGEN_PATH, 1024, 900, "--flux 300"},
    {"phantom-1024-rings", PHANTOMGEN_PATH, 1024, 900, "--rings 0.02"},
    {"phantom-1024-dead", PHANTOMGEN_PATH, 1024, 900, "--dead 4"},
    {"phantom-768-thick", PHANTOMGEN_PATH, 768, 600, "--attenuation 3"},
};
// The first seeds chose the rule; the second half was kept aside.
constexpr int kTuningSeeds[] = {1, 2, 3, 4};
constexpr int kHeldOutSeeds[] = {5, 6};
// Where the coarse stage starts: the first estimate, and a few columns either side of it.
constexpr double kStartOffsets[] = {0, 4, -7};

// The scan of case c and seed under cache (made unless already there); its true centre.
double generate(const std::string& cache, const BenchCase& c, int seed, std::string& scanDir)
{
    const std::string dir = cache + "/" + c.name + "-s" + std::to_string(seed);
    scanDir = dir + "/scan";
    const std::string truth = dir + "/truth.txt";
    if (!fs::exists(truth)) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string command = std::string(c.generator) + " --out '" + scanDir + "' --width " + std::to_string(c.width) +
                                    " --height 8 --drift 0 --views " + std::to_string(c.views) + " --seed " +
                                    std::to_string(seed) + " " + c.extra + " > '" + dir + "/out.txt'";
        if (std::system(command.c_str()) != 0) fail("generator failed: " + command);
        fs::rename(dir + "/out.txt", truth);
    }
    std::ifstream in(truth);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("centre\t", 0) == 0) return std::stod(line.substr(7));
    fail("no centre in " + truth);
}

// The times of the first exact trial of the sinogram (engine set up, views filtered, one
// slice) and of one more (a slice alone, as each further trial of a search costs).
std::pair<double, double> exactTrialSeconds(const std::vector<float*>& rows, int32_t views, int32_t width, double rc)
{
    const auto t = Clock::now();
    float** P = InitCBP(width, views);
    if (P == nullptr) fail("out of memory");
    for (int32_t v = 0; v < views; ++v) std::copy(rows[v], rows[v] + width, P[v]);
    CBP(1, -rc, 0);
    const double first = since(t);
    const auto t2 = Clock::now();
    CBP(1, -rc - 0.25, 0);
    const double more = since(t2);
    TermCBP();
    return {first, more};
}

struct Row {
    std::string name;
    double truth, firstError;
    double error[std::size(kStartOffsets)], sigma[std::size(kStartOffsets)];
    int trials[std::size(kStartOffsets)];
    bool ok[std::size(kStartOffsets)];
    double examineSeconds, coarseSeconds, exactSeconds, moreSeconds;
    int bin;
};

Row measure(const std::string& cache, const BenchCase& c, int seed)
{
    std::string scanDir;
    Row row;
    row.name = std::string(c.name) + " s" + std::to_string(seed);
    row.truth = generate(cache, c, seed, scanDir);
    const auto scan = OpenScan(scanDir, ScanOptions{});
    std::vector<float> block(static_cast<size_t>(scan->width) * scan->views);
    std::vector<float*> rows(static_cast<size_t>(scan->views));
    for (int32_t v = 0; v < scan->views; ++v) rows[static_cast<size_t>(v)] = block.data() + static_cast<size_t>(v) * scan->width;
    ReadSinograms(*scan, {scan->height / 2}, 0, {rows.data()});
    const double first = FirstEstimate(rows.data(), scan->views, scan->width);
    row.firstError = first - row.truth;
    const auto te = Clock::now();
    const SinogramFaults faults = ExamineSinogram(rows.data(), scan->views, scan->width);
    row.examineSeconds = since(te);
    row.coarseSeconds = 0;
    for (size_t k = 0; k < std::size(kStartOffsets); ++k) {
        const auto t = Clock::now();
        const CoarseCentre cc =
            FindCoarseCentre(rows.data(), scan->views, scan->width, first + kStartOffsets[k], 1, 0, FocusMeasure::Entropy, faults);
        if (k == 0) row.coarseSeconds = since(t);
        row.error[k] = cc.centre - row.truth;
        row.sigma[k] = cc.uncertainty;
        row.trials[k] = cc.trials;
        row.ok[k] = cc.ok;
        row.bin = cc.bin;
    }
    std::tie(row.exactSeconds, row.moreSeconds) = exactTrialSeconds(rows, scan->views, scan->width, row.truth);
    return row;
}

void printRows(const char* title, const std::vector<Row>& rows)
{
    std::printf("\n%s\n", title);
    std::printf("%-26s %4s %9s %8s", "case", "bin", "truth", "first");
    for (const double o : kStartOffsets) std::printf("   err(%+g)  sigma trials", o);
    std::printf(" %10s %9s %8s %8s %6s %6s\n", "examine ms", "coarse ms", "exact ms", "more ms", "ratio", "ratio+");
    double worst = 0, squares = 0;
    int count = 0, beyond = 0, outside = 0, stated = 0;
    for (const Row& r : rows) {
        std::printf("%-26s %4d %9.2f %+8.3f", r.name.c_str(), r.bin, r.truth, r.firstError);
        for (size_t k = 0; k < std::size(kStartOffsets); ++k) {
            std::printf("  %+8.3f%s %6.3f %6d", r.error[k], r.ok[k] ? " " : "!", r.sigma[k], r.trials[k]);
            if (!r.ok[k]) continue;
            const double e = std::fabs(r.error[k]);
            worst = std::max(worst, e);
            squares += e * e;
            ++count;
            beyond += e > 0.25;
            ++stated;
            outside += e > 2 * r.sigma[k];
        }
        std::printf(" %10.1f %9.1f %8.1f %8.1f %6.2f %6.2f\n", 1e3 * r.examineSeconds, 1e3 * r.coarseSeconds,
                    1e3 * r.exactSeconds, 1e3 * r.moreSeconds,
                    r.coarseSeconds / r.exactSeconds, r.coarseSeconds / r.moreSeconds);
    }
    std::printf("over the stages that found a peak (! marks one that did not, or a sample cut off at the edges): "
                "largest |error| %.3f, rms %.3f, %d of %d beyond a quarter column, %d of %d beyond twice the stated "
                "uncertainty\n",
                worst, count ? std::sqrt(squares / count) : 0.0, beyond, count, outside, stated);
}

// A scan of no known truth (a real one): the coarse centre from the first estimate and
// from starts off it, beside the exact search's centre from the first estimate.
int measureScan(const std::string& path, int layer)
{
    const auto scan = OpenScan(path, ScanOptions{});
    if (layer < 0) layer = scan->height / 2;
    std::vector<float> block(static_cast<size_t>(scan->width) * scan->views);
    std::vector<float*> rows(static_cast<size_t>(scan->views));
    for (int32_t v = 0; v < scan->views; ++v) rows[static_cast<size_t>(v)] = block.data() + static_cast<size_t>(v) * scan->width;
    ReadSinograms(*scan, {layer}, 0, {rows.data()});
    const double first = FirstEstimate(rows.data(), scan->views, scan->width);
    const double t0 = scan->facts.first_angle * std::numbers::pi / 180;
    SearchSettings settings;
    settings.t0 = t0;
    auto t = Clock::now();
    const LayerResult exact = SearchCentre(rows.data(), scan->views, scan->width, first, first, settings);
    const double exactSeconds = since(t);
    std::printf("%s layer %d: %d x %d views; first estimate %.3f; exact search %.3f +- %.3f (%d trials, %.3f s)%s%s\n",
                path.c_str(), layer, scan->width, scan->views, first, exact.centre, exact.uncertainty, exact.trials_made,
                exactSeconds, exact.sure ? "" : ", unsure: ", exact.doubt.c_str());
    for (const double o : kStartOffsets) {
        t = Clock::now();
        const CoarseCentre c = FindCoarseCentre(rows.data(), scan->views, scan->width, first + o, 1, t0, FocusMeasure::Entropy);
        std::printf("  coarse from %+g: %.3f +- %.3f%s, bin %d, %d trials, %.3f s; minus the exact search %+.3f\n", o, c.centre,
                    c.uncertainty, c.ok ? "" : " (not ok)", c.bin, c.trials, since(t), c.centre - exact.centre);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string cache = "/tmp/coarse_centre_bench", only, real;
    int layer = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--cache") cache = argv[i + 1];
        else if (a == "--only") only = argv[i + 1];
        else if (a == "--scan") real = argv[i + 1];
        else if (a == "--layer") layer = std::atoi(argv[i + 1]);
        else fail("unknown argument " + a);
    }
    if (!real.empty()) return measureScan(real, layer);
    fs::create_directories(cache);
    std::vector<Row> tuning, heldOut;
    for (const BenchCase& c : kCases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        for (const int seed : kTuningSeeds) tuning.push_back(measure(cache, c, seed));
        for (const int seed : kHeldOutSeeds) heldOut.push_back(measure(cache, c, seed));
        std::fflush(stdout);
    }
    printRows("Tuning seeds (coarse stage timed from the first estimate with the sinogram examined already; ratio: "
              "against the first exact trial with its engine set up, ratio+: against one more exact trial)",
              tuning);
    printRows("Held-out seeds", heldOut);
    return 0;
}
