// The drift measurement against scans whose drift is known: how often the drift lands within
// a tenth of a row, whether its stated standard error covers the truth, and whether a drift
// is ever called determined while wrong. A one-shot program:
//
//   drift_bench [--cache DIR] [--only NAME] [--half tune|held|both] [--extra ARGS]
//
// (--extra adds generator options to every scan, e.g. --noiseless, kept apart in the cache.)
//
// Both generators write a table of scans (scangen: heights 8 to 2048, 90 to 1800 views,
// drifts of -5 to 5 rows, low counts, a sample wider than the field; phantomgen: smooth,
// sharp and no vertical structure, short detectors, truncation, a fading source with one
// open beam, low counts), each shape with four seeds: odd seeds tune, even seeds are held
// out, and each half is summed apart. The drift is measured as corvane-find measures it
// (on its band of rows about the middle layer, read through its scan readers, the open
// beams' noise joining the error), not on the generator's drift.tif, which spans the whole
// height of a tall scan.
//
// One line per scan: truth, found, standard error, |found - truth| / error, determined. Per
// half: scans, determined, within 0.1 row, the share of finite estimates within 1, 2 and 3
// standard errors, and the wrongly determined (determined, more than 3 errors off, or more
// than 0.1 row off). Scans are kept in the cache (default /tmp/drift_bench), each with the
// generator's arguments beside it, so a rerun generates only what changed.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drift_image.h"
#include "drift_measure.h"
#include "open_scan.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "drift_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One shape of scan; each runs with seeds 1 to 4.
struct DriftCase {
    const char* name;
    const char* generator;  // "scangen" or "phantomgen"
    const char* args;       // beyond --seed and --out, split at spaces
};

// Widths stay small: the drift image is the rows' means, which the width only averages.
const DriftCase kCases[] = {
    {"sg-default", "scangen", ""},
    {"sg-h8", "scangen", "--height 8 --views 180 --drift 1.3"},
    {"sg-h16", "scangen", "--height 16 --views 360 --drift -2.2"},
    {"sg-h32-v90", "scangen", "--height 32 --views 90 --drift 4.6"},
    {"sg-h64-v1800", "scangen", "--height 64 --views 1800 --drift -5"},
    {"sg-h64-zero", "scangen", "--height 64 --views 360 --drift 0"},
    {"sg-h128", "scangen", "--height 128 --views 720 --drift 2.7"},
    {"sg-h512", "scangen", "--height 512 --views 360 --drift -3.8"},
    {"sg-h2048-v90", "scangen", "--height 2048 --views 90 --drift 3"},
    {"sg-h2048-v180", "scangen", "--height 2048 --views 180 --drift -1.4"},
    {"sg-flux300", "scangen", "--height 32 --views 360 --drift 2.1 --flux 300"},
    {"sg-wide", "scangen", "--height 64 --views 360 --drift -1.2 --sample-width 1.3"},
    {"pg-smooth", "phantomgen", "--height 32 --views 360 --drift 2.3 --vertical smooth"},
    {"pg-smooth-neg", "phantomgen", "--height 24 --views 270 --drift -1.7 --vertical smooth --attenuation 2"},
    {"pg-sharp", "phantomgen", "--height 32 --views 360 --drift 3.1 --vertical sharp"},
    {"pg-sharp-neg", "phantomgen", "--height 32 --views 180 --drift -2.4 --vertical sharp"},
    {"pg-none", "phantomgen", "--height 16 --views 360 --drift 1.2 --vertical none"},
    {"pg-h4", "phantomgen", "--height 4 --views 360 --drift 1.4 --vertical sharp"},
    {"pg-h8", "phantomgen", "--height 8 --views 360 --drift 2.6 --vertical smooth --attenuation 0.8"},
    {"pg-h12-smooth", "phantomgen", "--height 12 --views 360 --drift 2.6 --vertical smooth --flux 40000"},
    {"pg-h16-sharp", "phantomgen", "--height 16 --views 450 --drift -3.3 --vertical sharp"},
    {"pg-h16-smooth", "phantomgen", "--height 16 --views 450 --drift 3.6 --vertical smooth"},
    {"pg-trunc-1.1", "phantomgen", "--height 32 --views 360 --drift 1.8 --vertical smooth --sample-width 1.1"},
    {"pg-trunc-1.5", "phantomgen", "--height 32 --views 360 --drift -2.2 --vertical sharp --sample-width 1.5"},
    {"pg-decay-i0", "phantomgen", "--height 32 --views 360 --drift 1.9 --vertical sharp --decay 0.6 --i0 1"},
    {"pg-decay-i0-b", "phantomgen", "--height 16 --views 270 --drift -1.1 --vertical smooth --decay 0.8 --i0 1"},
    {"pg-counts-300", "phantomgen", "--height 32 --views 360 --drift 2.1 --vertical smooth --flux 300"},
    {"pg-counts-80", "phantomgen", "--height 32 --views 180 --drift -1.5 --vertical sharp --flux 80"},
    {"pg-drift-4", "phantomgen", "--height 32 --views 360 --drift 4 --vertical sharp"},
    {"pg-drift-5-neg", "phantomgen", "--height 32 --views 360 --drift -5 --vertical smooth"},
    {"pg-rings", "phantomgen", "--height 32 --views 360 --drift 2.4 --vertical smooth --rings 0.03"},
};
constexpr int kSeeds = 4;

// The scan of a case and seed in the cache, generated unless it is there already with the
// same arguments; returns the generator's truth lines.
std::map<std::string, std::string> generatedScan(const std::string& dir, const DriftCase& c, int seed, const std::string& extra)
{
    const std::string tool = std::string(c.generator) == "scangen" ? SCANGEN_PATH : PHANTOMGEN_PATH;
    const std::string command = tool + " --width 256 --seed " + std::to_string(seed) + " " + c.args + extra;
    if (readFile(dir + "/args.txt") != command || !fs::exists(dir + "/truth.txt")) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(fs::path(dir).parent_path(), ec);
        const std::string run = command + " --out " + dir + " > " + dir + ".truth 2> " + dir + ".err";
        if (std::system(run.c_str()) != 0) fail("generator failed: " + run);
        fs::rename(dir + ".truth", dir + "/truth.txt", ec);
        if (ec) fail("cannot store " + dir + "/truth.txt");
        std::ofstream(dir + "/args.txt") << command;
    }
    std::map<std::string, std::string> truth;
    std::istringstream lines(readFile(dir + "/truth.txt"));
    for (std::string line; std::getline(lines, line);)
        if (const size_t tab = line.find('\t'); tab != std::string::npos) truth[line.substr(0, tab)] = line.substr(tab + 1);
    if (truth.count("corvane_dz") == 0) fail(dir + ": no drift in the truth");
    return truth;
}

// What one half of the table adds up to.
struct Half {
    int scans = 0, finite = 0, determined = 0, within = 0, sigma1 = 0, sigma2 = 0, sigma3 = 0;
    int wrong = 0;  // determined, yet more than 3 errors or more than 0.1 row off
};

void printHalf(const char* label, const Half& h)
{
    const auto share = [&](int n) { return h.finite ? 100.0 * n / h.finite : 0.0; };
    std::printf("%-9s scans %3d  determined %3d  within 0.1 row %3d  finite %3d: within 1/2/3 errors %5.1f%% %5.1f%% "
                "%5.1f%%  wrongly determined %d\n",
                label, h.scans, h.determined, h.within, h.finite, share(h.sigma1), share(h.sigma2), share(h.sigma3),
                h.wrong);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string cache = "/tmp/drift_bench", only, half = "both", extra;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) fail("usage: drift_bench [--cache DIR] [--only NAME] [--half tune|held|both] [--extra ARGS]");
        if (a == "--cache") cache = argv[++i];
        else if (a == "--only") only = argv[++i];
        else if (a == "--half") half = argv[++i];
        else if (a == "--extra") extra = std::string(" ") + argv[++i];
        else fail("unknown option " + a);
    }
    std::printf("%-15s %4s %4s %8s %8s %8s %7s %s\n", "case", "seed", "half", "truth", "found", "error", "|d|/err",
                "determined");
    Half tune, held;
    for (const int parity : {1, 0}) {
        if ((parity == 1 && half == "held") || (parity == 0 && half == "tune")) continue;
        for (const DriftCase& c : kCases) {
            if (!only.empty() && only != c.name) continue;
            for (int seed = 1; seed <= kSeeds; ++seed) {
                if (seed % 2 != parity) continue;
                const std::string dir = cache + "/" + c.name + "-" + std::to_string(seed) + (extra.empty() ? "" : "x");
                const double truth = std::stod(generatedScan(dir, c, seed, extra).at("corvane_dz"));
                std::unique_ptr<Scan> scan = OpenScan(dir, ScanOptions{});
                const RowBand band = DriftBand(scan->height, scan->height / 2, scan->height / 2);
                const std::vector<float> image = ReadDriftImage(*scan, band);
                const DriftEstimate e = MeasureDrift(image, scan->views, band.count, DriftImageNoise(*scan, band));
                const double off = e.Dz - truth, sigmas = std::fabs(off) / e.error;
                const bool determined = DriftDetermined(e);
                Half& h = parity ? tune : held;
                ++h.scans;
                h.determined += determined;
                h.within += std::fabs(off) <= 0.1;
                if (std::isfinite(e.Dz) && std::isfinite(e.error)) {
                    ++h.finite;
                    h.sigma1 += sigmas <= 1, h.sigma2 += sigmas <= 2, h.sigma3 += sigmas <= 3;
                }
                const bool wrong = determined && (sigmas > 3 || std::fabs(off) > 0.1);
                h.wrong += wrong;
                std::printf("%-15s %4d %4s %8.3f %8.3f %8.4f %7.2f %s%s\n", c.name, seed, parity ? "tune" : "held", truth,
                            e.Dz, e.error, sigmas, determined ? "yes" : "no", wrong ? "  WRONG" : "");
                std::fflush(stdout);
            }
        }
    }
    std::printf("\n");
    if (half != "held") printHalf("tuning", tune);
    if (half != "tune") printHalf("held out", held);
    return 0;
}
