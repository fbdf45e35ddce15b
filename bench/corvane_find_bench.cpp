// corvane-find measured against scans whose truth is known, and against corvane. A one-shot
// program with four modes:
//
//   corvane_find_bench accuracy [--cache DIR] [--find PATH] [--only NAME] [--timeout SECONDS]
//   corvane_find_bench speed [--cache DIR] [--find PATH] [--runs N]
//   corvane_find_bench table [--cache DIR] [--find PATH] [--runs N]
//   corvane_find_bench memory [--cache DIR] [--find PATH] [--width N]
//
// accuracy: the sample-scan generator writes a table of scans (widths 256 to 2048, 180 to
// 1800 views, axes up to 15 % of the width off the middle at fractional columns, drifts of
// 0 to 5 rows either way, and the hard cases: a tilted axis, a sample wider than the field,
// dead columns, low counts); corvane-find --tsv runs on each (with --tilt on the tilted
// ones), and one line per layer gives the error of the first estimate and of the fitted
// centre, the drift found against the truth and, with three layers, the tilt. The median
// and the largest errors follow, against the goals (median |error| <= 0.02 column, every
// case <= 0.1, the drift right to the row, the tilt within 0.02 degree).
//
// A second table follows, of scans from the other generator, phantomgen (random phantoms,
// Poisson counts, its own hard cases), in a tuning half (odd seeds) and a held-out half (even
// seeds) summed apart; --only family runs that table alone, --only NAME one case of either.
//
// speed: on a 2048-column, 128-row, 1800-view series, the whole-process wall time of
// corvane-find on one layer against corvane's own 11-trial run on the same layer, and of
// three layers (--tilt) against one; the three alternate, in a rotating order, so that each
// round's ratios are measured side by side. Goals: <= 1.5 and <= 2.
//
// table: the same three contenders on twelve scans, scangen's and phantomgen's at 1024 x 900
// and 2048 x 1800 (columns x views), 32 to 128 rows high; per scan and contender the median
// wall and processor time of --runs rounds (default 3), corvane-find's over corvane's, the
// trials corvane-find made where its summary counts them, its centres' largest error, and
// three layers' time over one layer's; the machine's load beside them.
//
// memory: on a series 8192 columns wide (--width), 16 rows and 16 views, the peak resident
// memory of corvane-find on one layer against corvane's on the same final trials (the
// command lines corvane-find prints, the largest of their runs). Goal: corvane's plus a
// small constant.
//
// Generated scans are kept in the cache directory (default /tmp/corvane_find_bench), each
// with the generator's arguments beside it, so a rerun generates only what changed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "corvane_find_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) fail("cannot write " + path);
}

// ---- Child processes ---------------------------------------------------------------------

struct ChildRun {
    int status = -1;         // exit status, or 128 + signal
    double seconds = 0;      // wall time from start to end
    double cpuSeconds = 0;   // user + system time of the child
    double peakBytes = 0;    // the child's peak resident memory
    bool timedOut = false;   // stopped after the time limit
    std::string out, err;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

// Runs args[0] with standard output and error into files under scratch, and reads them
// back once it has ended, so that a long run's output costs nothing while it is timed.
// With a time limit (seconds above 0) a child that runs longer is killed; without one the
// wait blocks, so the timed runs carry no polling.
ChildRun runChild(const std::vector<std::string>& args, const std::string& scratch, double limit = 0)
{
    const std::string outPath = scratch + "/stdout.txt", errPath = scratch + "/stderr.txt";
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildRun run;
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("cannot start " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, limit > 0 ? WNOHANG : 0, &usage);
        if (done == pid) break;
        if (done != 0) fail("cannot wait for " + args[0]);
        if (std::chrono::duration<double>(Clock::now() - start).count() > limit) {
            kill(pid, SIGKILL);
            run.timedOut = true;
            if (wait4(pid, &status, 0, &usage) != pid) fail("cannot wait for " + args[0]);
            break;
        }
        usleep(20000);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakBytes = 1024.0 * static_cast<double>(usage.ru_maxrss);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// An empty directory at path (its old contents removed first).
void freshDirectory(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path, ec);
    if (!fs::is_directory(path)) fail("cannot create " + path);
}

// ---- Generated scans ----------------------------------------------------------------------

// What the generator printed: "key<TAB>value..." per line.
using Truth = std::map<std::string, std::string>;

Truth parseTruth(const std::string& text)
{
    Truth t;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) t[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return t;
}

// The scan dir/scan, made by the generator with these arguments unless the cache already
// holds it. The truth is stored last, so an interrupted run leaves no scan that looks whole.
Truth generatedScan(const std::string& dir, const std::vector<std::string>& generatorArgs,
                   const std::string& generator = SCANGEN_PATH)
{
    std::string argsText;
    for (const std::string& a : generatorArgs) argsText += (argsText.empty() ? "" : " ") + a;
    argsText += "\n";
    const std::string truthPath = dir + "/truth.txt", argsPath = dir + "/args.txt";
    if (fs::exists(truthPath) && readFile(argsPath) == argsText) return parseTruth(readFile(truthPath));

    freshDirectory(dir);
    const std::string name = fs::path(generator).filename().string();
    std::printf("  generating %s: %s %s", dir.c_str(), name.c_str(), argsText.c_str());
    std::fflush(stdout);
    std::vector<std::string> args = {generator, "--out", dir + "/scan"};
    args.insert(args.end(), generatorArgs.begin(), generatorArgs.end());
    const ChildRun r = runChild(args, dir);
    if (r.status != 0) fail(name + " failed: " + firstLine(r.err));
    writeFile(argsPath, argsText);
    writeFile(truthPath, r.out);
    return parseTruth(r.out);
}

// ---- corvane-find's answer ------------------------------------------------------------------

struct LayerAnswer {
    int layer = 0;
    double centre = NAN, uncertainty = NAN, dz = NAN, first = NAN;
    double trials = NAN, trialsError = NAN, views = NAN, viewsError = NAN;  // each estimator's own
};

struct Answer {
    std::vector<LayerAnswer> layers;
    bool hasTilt = false;
    double degrees = NAN, centreAtRow0 = NAN, columnsPerRow = NAN, degreesUncertainty = NAN;
    std::string problem;  // why the output could not be read, if it could not
};

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
    return fields;
}

bool toDouble(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

// Reads the --tsv lines: "layer centre uncertainty dz first_estimate" per layer, then with
// two or more layers "tilt degrees centre_at_row_0 columns_per_row degrees_uncertainty".
Answer parseAnswer(const std::string& out)
{
    Answer a;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> f = splitTabs(line);
        if (f.size() == 5 && f[0] == "tilt") {
            a.hasTilt = toDouble(f[1], a.degrees) && toDouble(f[2], a.centreAtRow0) && toDouble(f[3], a.columnsPerRow) &&
                        toDouble(f[4], a.degreesUncertainty);
            if (!a.hasTilt) a.problem = "unreadable line: " + line;
            continue;
        }
        LayerAnswer l;
        double layer = 0;
        if (f.size() != 9 || !toDouble(f[0], layer) || !toDouble(f[1], l.centre) || !toDouble(f[2], l.uncertainty) ||
            !toDouble(f[3], l.dz) || !toDouble(f[4], l.first) || !toDouble(f[5], l.trials) ||
            !toDouble(f[6], l.trialsError) || !toDouble(f[7], l.views) || !toDouble(f[8], l.viewsError)) {
            a.problem = "unreadable line: " + line;
            continue;
        }
        l.layer = static_cast<int>(layer);
        a.layers.push_back(l);
    }
    if (a.layers.empty() && a.problem.empty()) a.problem = "no layer in the output";
    return a;
}

// ---- Accuracy ----------------------------------------------------------------------------

struct ScanCase {
    const char* name;
    int width, height, views;
    double offset;       // axis off the middle, as a fraction of the width
    double fraction;     // then this part of a column added
    double drift;        // rows over the scan, corvane's sense
    double tilt;         // degrees; 0 leaves the axis upright
    double sampleWidth;  // sample's extent over the detector width; 0 keeps it in view
    int dead;            // dead detector columns
    int flux;            // open-beam counts; 0 keeps the default (20000)
    bool hard;
};

// Sizes and offsets spread over the ranges users meet; the hard cases last. The clean
// scans are 64 rows high, the generator's default: the sample's thin plate sits at the
// middle row, the default layer, and on a shorter detector it is so thin in rows that the
// whole-row steps of the drift line change the slice enough to move the centre a tenth of
// a column (the "short" cases keep that). The tilted ones are 128 rows, for the tilt to
// show between the layers.
const ScanCase kCases[] = {
    {"small", 256, 64, 180, 0.0246, 0.0, 3.0, 0, 0, 0, 0, false},
    {"small-right", 256, 64, 180, 0.15, 0.37, -1.6, 0, 0, 0, 0, false},
    {"small-left", 256, 64, 360, -0.15, 0.81, 2.4, 0, 0, 0, 0, false},
    {"mid", 512, 64, 360, 0.07, 0.25, 4.3, 0, 0, 0, 0, false},
    {"mid-left", 512, 64, 720, -0.11, 0.62, -5.0, 0, 0, 0, 0, false},
    {"wide", 1024, 64, 900, 0.12, 0.13, 1.7, 0, 0, 0, 0, false},
    {"wide-left", 1024, 64, 1200, -0.09, 0.5, 0.0, 0, 0, 0, 0, false},
    {"full", 2048, 64, 1800, 0.04, 0.71, -3.4, 0, 0, 0, 0, false},
    {"full-left", 2048, 64, 1800, -0.15, 0.29, 4.8, 0, 0, 0, 0, false},
    {"short", 512, 32, 360, 0.07, 0.25, 4.3, 0, 0, 0, 0, true},
    {"short-left", 1024, 32, 900, -0.13, 0.48, -2.7, 0, 0, 0, 0, true},
    {"tilt", 512, 128, 360, 0.05, 0.4, 2.2, 0.4, 0, 0, 0, true},
    {"tilt-neg", 1024, 128, 720, -0.08, 0.15, -3.7, -1.0, 0, 0, 0, true},
    {"overflow", 512, 64, 360, 0.03, 0.55, 1.2, 0, 1.3, 0, 0, true},
    {"overflow-off", 1024, 64, 720, 0.1, 0.85, -2.3, 0, 1.6, 0, 0, true},
    {"dead", 512, 64, 360, -0.04, 0.33, 3.6, 0, 0, 4, 0, true},
    {"dead-many", 1024, 64, 900, -0.12, 0.07, -0.8, 0, 0, 8, 0, true},
    {"low-counts", 512, 64, 360, 0.09, 0.91, 2.9, 0, 0, 0, 300, true},
    {"lowest-counts", 256, 64, 180, -0.06, 0.44, -4.2, 0, 0, 0, 100, true},
    {"everything", 1024, 128, 720, 0.13, 0.58, 3.3, 0.7, 1.2, 5, 400, true},
    {"drift-mid", 512, 32, 360, 0.02, 0.46, 1.5, 0, 0, 0, 0, false},
    {"dead-small", 256, 32, 180, 0.05, 0.42, 2.0, 0, 0, 4, 0, true},
    {"flux-500", 256, 32, 180, -0.03, 0.63, 1.0, 0, 0, 0, 500, true},
    {"overflow-small", 256, 32, 180, 0.02, 0.18, -1.0, 0, 1.3, 0, 0, true},
    {"overflow-mid", 512, 32, 360, -0.05, 0.74, 2.0, 0, 1.2, 0, 0, true},
    {"dead-noisy", 512, 32, 360, 0.06, 0.27, -2.5, 0, 0, 6, 1000, true},
    {"tilt-steep", 512, 256, 180, 0.06, 0.3, -4.6, 2.0, 0, 0, 0, true},
    {"tilt-wide", 2048, 128, 360, -0.1, 0.55, 4.8, 0.25, 0, 0, 0, true},
    {"tilt-noisy", 768, 192, 360, 0.1, 0.21, 1.1, -1.6, 0, 0, 500, true},
    {"tilt-tall", 1024, 512, 360, -0.05, 0.67, -2.6, -2.0, 0, 0, 0, true},
    {"tilt-full", 2048, 128, 1440, 0.08, 0.36, 2.5, -0.6, 0, 0, 0, true},
};

double caseCentre(const ScanCase& c)
{
    return std::round(c.width / 2.0 + c.offset * c.width) + c.fraction;
}

std::string realText(double value, const char* format = "%.2f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A generator's option with its value, added only where the case sets it (not 0).
void addIfSet(std::vector<std::string>& args, const char* option, double value, const char* format = "%.2f")
{
    if (value != 0) args.insert(args.end(), {option, realText(value, format)});
}

void addIfSet(std::vector<std::string>& args, const char* option, int value)
{
    if (value != 0) args.insert(args.end(), {option, std::to_string(value)});
}

// The size, centre and drift, which both generators take alike.
std::vector<std::string> shapeArgs(int width, int height, int views, double centre, double drift)
{
    return {"--width", std::to_string(width), "--height", std::to_string(height), "--views", std::to_string(views),
            "--centre", realText(centre), "--drift", realText(drift)};
}

std::vector<std::string> generatorArgs(const ScanCase& c)
{
    std::vector<std::string> a = shapeArgs(c.width, c.height, c.views, caseCentre(c), c.drift);
    addIfSet(a, "--tilt", c.tilt);
    addIfSet(a, "--sample-width", c.sampleWidth);
    addIfSet(a, "--dead", c.dead);
    addIfSet(a, "--flux", c.flux);
    return a;
}

// The centre that a layer's sinogram carries. Upright, the generator's centre. Tilted,
// the axis crosses row r at c0 + r tan(tilt), and the sinogram of layer L takes view v from
// row floor(L + 0.5 + min(Dz, 0) - v Dz / views) (corvane's drift line), so it sees the
// mean of those columns over the views.
double trueCentre(const Truth& truth, double drift, int views, int layer)
{
    if (truth.count("tilt") == 0) return std::stod(truth.at("centre"));
    double degrees = 0, c0 = 0, perRow = 0;
    if (std::sscanf(truth.at("tilt").c_str(), "%lf\t%lf\t%lf", &degrees, &c0, &perRow) != 3) fail("bad tilt truth");
    const double base = layer + 0.5 + std::min(drift, 0.0), slope = drift / views;
    double rows = 0;
    for (int v = 0; v < views; ++v) rows += std::floor(base - v * slope);
    return c0 + perRow * rows / views;
}

double trueCentre(const Truth& truth, const ScanCase& c, int layer)
{
    return trueCentre(truth, c.drift, c.views, layer);
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double largest(const std::vector<double>& v)
{
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

struct Errors {
    std::vector<double> first, fitted;
};

// Each estimator's error against the truth and against its own stated error, over a table:
// what the decision's floors and its rule rest on.
struct EstimatorErrors {
    struct One {
        std::vector<double> error, sigmas;
    };
    One trials, views, sinogram, decided;
    int sureBeyond3 = 0;  // sure answers more than three of their stated errors off

    void add(const LayerAnswer& l, double truth, bool sure)
    {
        const auto put = [truth](One& one, double value, double error) {
            if (!std::isfinite(value) || !std::isfinite(error)) return;
            one.error.push_back(std::fabs(value - truth));
            one.sigmas.push_back(std::fabs(value - truth) / error);
        };
        put(trials, l.trials, l.trialsError);
        put(views, l.views, l.viewsError);
        put(sinogram, l.first, kSinogramError);
        if (sure) put(decided, l.centre, l.uncertainty);
        sureBeyond3 += sure && std::fabs(l.centre - truth) > 3 * l.uncertainty;
    }
    static void print(const char* name, const One& one)
    {
        const auto within = [&](double k) {
            return std::count_if(one.sigmas.begin(), one.sigmas.end(), [k](double s) { return s <= k; });
        };
        std::vector<double> inliers;
        for (const double e : one.error)
            if (e < 1) inliers.push_back(e * e);
        double sum = 0;
        for (const double e2 : inliers) sum += e2;
        std::printf("%-22s %5zu %9.4f %9.4f %9.4f %6ld %6ld %6ld\n", name, one.error.size(), median(one.error),
                    inliers.empty() ? NAN : std::sqrt(sum / static_cast<double>(inliers.size())), largest(one.error),
                    within(1), within(2), within(3));
    }
    void merge(const EstimatorErrors& o)
    {
        for (auto [to, from] : {std::pair{&trials, &o.trials}, {&views, &o.views}, {&sinogram, &o.sinogram},
                                {&decided, &o.decided}}) {
            to->error.insert(to->error.end(), from->error.begin(), from->error.end());
            to->sigmas.insert(to->sigmas.end(), from->sigmas.begin(), from->sigmas.end());
        }
        sureBeyond3 += o.sureBeyond3;
    }
    void print(const char* title) const
    {
        std::printf("\n%s\n%-22s %5s %9s %9s %9s %6s %6s %6s\n", title, "estimator, |error|", "n", "median", "rms<1", "largest",
                    "<=1sd", "<=2sd", "<=3sd");
        print("trials' vertex", trials);
        print("views' axis at the row", views);
        print("sinogram alone", sinogram);
        print("decided, sure ones", decided);
        std::printf("sure answers more than three of their stated errors off: %d\n", sureBeyond3);
    }
};

// ---- Accuracy on the second family of scans -------------------------------------------------
//
// The same measurement on scans from phantomgen, whose samples, noise and hard cases none of
// corvane-find's rules were chosen on: random ellipsoids and cylinders in any orientation,
// Poisson counts, detector blur, gains that make rings, a fading source with one open beam,
// and the sizes, cut-offs, tilts and drifts below. Odd seeds form the tuning half and even
// seeds the held-out half; each half is summed up apart, so that a rule changed while
// looking at one half can be judged on the other.

struct FamilyCase {
    const char* name;
    int seed;  // odd: tuning half; even: held out
    int width, height, views;
    double centre;        // at row height/2
    double drift;         // rows over the scan, corvane's sense
    double tilt;          // degrees; 0 leaves the axis upright
    const char* vertical; // smooth, sharp or none
    double sampleWidth;   // sample's extent over the detector width; 0 keeps it in view
    double decay;         // what is left of the source at the end; 0 keeps the default (0.95)
    int i0;               // open-beam images; 0 keeps the default (5)
    int flux;             // open-beam counts; 0 keeps the default (20000)
    double rings;         // spread of the columns' level-dependent gain
    int dead;             // dead detector columns
    double attenuation;   // attenuation lengths of the thickest ray; 0 keeps 1.5
};

// Each kind of case has one seed in each half where it could, so the halves see alike
// conditions; the seeds differ, and with them every sample. No name is one of the first
// table's, so --only names one case.
const FamilyCase kFamilyCases[] = {
    {"smooth", 1, 512, 32, 360, 271.37, 2.3, 0, "smooth", 0, 0, 0, 0, 0, 0, 0},
    {"smooth-b", 2, 384, 24, 270, 176.62, -1.7, 0, "smooth", 0, 0, 0, 0, 0, 0, 2.0},
    {"sharp", 3, 512, 32, 360, 231.81, 3.1, 0, "sharp", 0, 0, 0, 0, 0, 0, 3.0},
    {"sharp-b", 4, 256, 32, 180, 140.23, -2.4, 0, "sharp", 0, 0, 0, 0, 0, 0, 0},
    {"none", 5, 512, 16, 360, 262.55, 1.2, 0, "none", 0, 0, 0, 0, 0, 0, 0},
    {"none-b", 6, 384, 16, 300, 181.08, 0.0, 0, "none", 0, 0, 0, 0, 0, 0, 0.5},
    {"short-2", 7, 512, 2, 360, 248.71, 0.6, 0, "smooth", 0, 0, 0, 0, 0, 0, 0},
    {"short-2b", 8, 384, 2, 270, 201.46, -0.8, 0, "sharp", 0, 0, 0, 0, 0, 0, 0},
    {"short-4", 9, 512, 4, 360, 239.14, 1.4, 0, "sharp", 0, 0, 0, 0, 0, 0, 0},
    {"short-8", 10, 512, 8, 360, 280.93, 2.6, 0, "smooth", 0, 0, 0, 0, 0, 0, 0.8},
    {"short-16", 11, 640, 16, 450, 301.27, -3.3, 0, "sharp", 0, 0, 0, 0, 0, 0, 0},
    {"short-16b", 12, 640, 16, 450, 342.66, 3.6, 0, "smooth", 0, 0, 0, 0, 0, 0, 0},
    {"trunc-1.1", 13, 512, 32, 360, 259.42, 1.8, 0, "smooth", 1.1, 0, 0, 0, 0, 0, 0},
    {"trunc-1.5", 14, 512, 32, 360, 247.77, -2.2, 0, "sharp", 1.5, 0, 0, 0, 0, 0, 0},
    {"trunc-2", 15, 512, 32, 360, 264.09, 2.7, 0, "smooth", 2.0, 0, 0, 0, 0, 0, 2.5},
    {"trunc-1.3", 16, 512, 32, 360, 233.58, -1.3, 0, "sharp", 1.3, 0, 0, 0, 0, 0, 0},
    {"decay-one-i0", 17, 512, 32, 360, 250.35, 1.9, 0, "sharp", 0, 0.6, 1, 0, 0, 0, 0},
    {"decay-one-i0-b", 18, 384, 16, 270, 198.74, -1.1, 0, "smooth", 0, 0.8, 1, 0, 0, 0, 0},
    {"counts-300", 19, 512, 32, 360, 243.16, 2.1, 0, "smooth", 0, 0, 0, 300, 0, 0, 0},
    {"counts-80", 20, 256, 32, 180, 122.88, -1.5, 0, "sharp", 0, 0, 0, 80, 0, 0, 0},
    {"rings", 21, 512, 32, 360, 268.51, 2.4, 0, "smooth", 0, 0, 0, 0, 0.03, 0, 0},
    {"rings-dead", 22, 512, 32, 360, 244.29, -2.9, 0, "sharp", 0, 0, 0, 0, 0.01, 6, 0},
    {"tilt-0.8", 23, 512, 128, 360, 262.64, 2.0, 0.8, "sharp", 0, 0, 0, 0, 0, 0, 0},
    {"tilt-neg-1.5", 24, 640, 96, 360, 309.37, -1.6, -1.5, "smooth", 0, 0, 0, 0, 0, 0, 0},
    {"drift-4", 25, 512, 32, 360, 254.83, 4.0, 0, "sharp", 0, 0, 0, 0, 0, 0, 0},
    {"drift-4-neg", 26, 512, 32, 360, 257.19, -4.0, 0, "smooth", 0, 0, 0, 0, 0, 0, 0},
    {"edge-left", 27, 512, 32, 360, 10.36, 1.7, 0, "sharp", 0, 0, 0, 0, 0, 0, 0},
    {"edge-right", 28, 512, 32, 360, 501.41, -2.1, 0, "smooth", 0.5, 0, 0, 0, 0, 0, 0},
};

std::vector<std::string> familyArgs(const FamilyCase& c)
{
    std::vector<std::string> a = {"--seed", std::to_string(c.seed)};
    const std::vector<std::string> shape = shapeArgs(c.width, c.height, c.views, c.centre, c.drift);
    a.insert(a.end(), shape.begin(), shape.end());
    a.insert(a.end(), {"--vertical", c.vertical});
    addIfSet(a, "--tilt", c.tilt);
    addIfSet(a, "--sample-width", c.sampleWidth);
    addIfSet(a, "--decay", c.decay);
    addIfSet(a, "--i0", c.i0);
    addIfSet(a, "--flux", c.flux);
    addIfSet(a, "--rings", c.rings, "%.3f");
    addIfSet(a, "--dead", c.dead);
    addIfSet(a, "--attenuation", c.attenuation);
    return a;
}

bool isFamilyCase(const std::string& name)
{
    return name == "family" || std::any_of(std::begin(kFamilyCases), std::end(kFamilyCases),
                                            [&](const FamilyCase& c) { return name == c.name; });
}

// What one half of the family table adds up to.
struct FamilyHalf {
    std::vector<double> first, fitted, tilt;
    int layers = 0, failures = 0, unsure = 0, wrongButSure = 0, over = 0;
    int drifts = 0, driftsClose = 0, driftsRight = 0;
    double largestDriftError = 0;
    EstimatorErrors estimators;
};

void printFamilyHalf(const char* label, const FamilyHalf& h)
{
    std::printf("%-9s %6d %8d %9.4f %9.4f %10.4f %10.4f %7d %6d %9d %7d/%-3d %6d/%-3d %9.3f %9s\n", label, h.layers,
                h.failures, median(h.first), largest(h.first), median(h.fitted), largest(h.fitted), h.over, h.unsure,
                h.wrongButSure, h.driftsClose, h.drifts, h.driftsRight, h.drifts, h.largestDriftError,
                h.tilt.empty() ? "-" : std::to_string(largest(h.tilt)).substr(0, 6).c_str());
}

// One corvane-find run on one family scan: its lines in the table, its numbers in the half.
void measureFamilyCase(const std::string& cache, const std::string& find, double limit, const FamilyCase& c,
                       const Truth& truth, FamilyHalf& half)
{
    const std::string dir = cache + "/family/" + c.name, stg = dir + "/stg";
    freshDirectory(stg);
    std::vector<std::string> args = {find, "--tsv"};
    if (c.tilt != 0) args.push_back("--tilt");
    args.insert(args.end(), {dir + "/scan/", stg + "/"});
    const ChildRun r = runChild(args, dir, limit);
    char size[48];
    std::snprintf(size, sizeof size, "%dx%dx%d", c.width, c.height, c.views);
    const char* halfName = c.seed % 2 ? "tune" : "held";
    const Answer a = parseAnswer(r.out);
    if (r.timedOut || r.status != 0 || !a.problem.empty()) {
        ++half.failures;
        const std::string why = r.timedOut      ? "stopped after " + std::to_string(int(limit)) + " s"
                                : r.status != 0 ? "exit " + std::to_string(r.status) + ": " + firstLine(r.err)
                                                : a.problem;
        std::printf("%-15s %3d %-4s %-12s %5s %8.2f %8s %8s %8s %8s %7s %-4s %6.2f %7s %7s %-22s %6.1f  %s\n", c.name,
                    c.seed, halfName, size, "-", c.centre, "-", "-", "-", "-", "-", "-", c.drift, "-", "-", "", r.seconds, why.c_str());
        return;
    }
    std::string tiltText;
    if (c.tilt != 0) {
        char t[64];
        if (a.hasTilt) {
            std::snprintf(t, sizeof t, "%.2f/%.3f (%+.3f)", c.tilt, a.degrees, a.degrees - c.tilt);
            half.tilt.push_back(std::fabs(a.degrees - c.tilt));
        } else {
            std::snprintf(t, sizeof t, "%.2f/none", c.tilt);
        }
        tiltText = t;
    }
    // An upright prism looks the same at every height: its drift cannot be measured.
    const bool driftMeasurable = std::strcmp(c.vertical, "none") != 0;
    for (const LayerAnswer& l : a.layers) {
        const double centre = trueCentre(truth, c.drift, c.views, l.layer);
        const std::string layerWarning = "layer " + std::to_string(l.layer) + " :";
        std::string warning;
        std::istringstream errLines(r.err);
        for (std::string line; std::getline(errLines, line);)
            if (line.rfind(layerWarning, 0) == 0) warning = line;
        const bool isSure = warning.empty() && std::isfinite(l.uncertainty);
        const double error = std::fabs(l.centre - centre);
        ++half.layers;
        half.first.push_back(std::fabs(l.first - centre));
        half.fitted.push_back(error);
        half.over += error > 0.1;
        half.unsure += !isSure;
        half.wrongButSure += isSure && error > 0.1;
        half.estimators.add(l, centre, isSure);
        char driftError[16] = "n/a";
        if (driftMeasurable) {
            const double e = std::fabs(l.dz - c.drift);
            ++half.drifts;
            half.driftsClose += e <= 0.1;
            half.driftsRight +=
                std::floor(l.dz * (c.views - 1) / c.views + 0.5) == std::stod(truth.at("bralith_expected"));
            half.largestDriftError = std::max(half.largestDriftError, e);
            std::snprintf(driftError, sizeof driftError, "%.3f", e);
        }
        std::printf("%-15s %3d %-4s %-12s %5d %8.2f %+8.3f %+8.3f %+8.3f %+8.3f %7.3f %-4s %6.2f %7.3f %7s %-22s %6.1f  %s\n",
                    c.name, c.seed, halfName, size, l.layer, centre, l.first - centre, l.trials - centre,
                    l.views - centre, l.centre - centre, l.uncertainty,
                    isSure ? "yes" : "no", c.drift, l.dz, driftError, tiltText.c_str(), r.seconds, warning.c_str());
    }
}

// The real scan: TomoPy's public DXchange tooth, whose truth nobody knows; slices
// reconstructed at many centres look equally sharp from 295.1 to 296.1.
void measureTooth(const std::string& cache, const std::string& find, double limit)
{
    std::printf("\nthe real tooth scan (%s), centres against the range where slices look equally sharp, 295.1 to 296.1:\n",
                TOOTH_PATH);
    for (const bool tilt : {false, true}) {
        const std::string stg = cache + "/tooth-stg";
        freshDirectory(stg);
        std::vector<std::string> args = {find, "--tsv"};
        if (tilt) args.push_back("--tilt");
        args.insert(args.end(), {TOOTH_PATH, stg + "/"});
        const ChildRun r = runChild(args, cache, limit);
        const Answer a = parseAnswer(r.out);
        if (r.status != 0 || !a.problem.empty()) {
            std::printf("  %s: failed: %s\n", tilt ? "--tilt" : "one layer", (firstLine(r.err) + a.problem).c_str());
            continue;
        }
        for (const LayerAnswer& l : a.layers)
            std::printf("  %-9s layer %d: %.3f +/- %.3f (trials %.3f +/- %.3f, sinogram %.3f)%s\n",
                        tilt ? "--tilt" : "one layer", l.layer, l.centre, l.uncertainty, l.trials, l.trialsError, l.first,
                        l.centre >= 295.1 && l.centre <= 296.1 ? "" : "  OUTSIDE");
    }
}

// The family table: every case of the tuning half, then every case held out, then the sums
// of each half and of both.
int runFamilyAccuracy(const std::string& cache, const std::string& find, const std::string& only, double limit)
{
    std::vector<std::pair<const FamilyCase*, Truth>> scans;
    for (int held = 0; held < 2; ++held)
        for (const FamilyCase& c : kFamilyCases)
            if ((c.seed % 2 == 1) == (held == 0) && (only.empty() || only == "family" || only == c.name))
                scans.emplace_back(&c, generatedScan(cache + "/family/" + c.name, familyArgs(c), PHANTOMGEN_PATH));
    if (scans.empty()) fail("no case named " + only);

    std::printf("\ncorvane-find against phantomgen's scans (random phantoms, Poisson counts; odd seeds tune, even\n"
                "seeds are held out); errors in columns, found - true; drift error in rows, n/a where no height\n"
                "differs from another.\n\n");
    std::printf("%-15s %3s %-4s %-12s %5s %8s %8s %8s %8s %8s %7s %-4s %6s %7s %7s %-22s %6s  %s\n", "case", "seed",
                "half", "WxHxviews", "layer", "centre", "first", "trials", "views", "fitted", "+-", "sure", "dz", "found", "dz err",
                "tilt true/found (err)", "sec", "warning");
    FamilyHalf tuning, heldOut, all;
    for (const auto& [scan, truth] : scans) {
        FamilyHalf one;
        measureFamilyCase(cache, find, limit, *scan, truth, one);
        for (FamilyHalf* h : {scan->seed % 2 ? &tuning : &heldOut, &all}) {
            h->first.insert(h->first.end(), one.first.begin(), one.first.end());
            h->fitted.insert(h->fitted.end(), one.fitted.begin(), one.fitted.end());
            h->tilt.insert(h->tilt.end(), one.tilt.begin(), one.tilt.end());
            h->layers += one.layers, h->failures += one.failures, h->unsure += one.unsure;
            h->wrongButSure += one.wrongButSure, h->over += one.over;
            h->drifts += one.drifts, h->driftsClose += one.driftsClose, h->driftsRight += one.driftsRight;
            h->largestDriftError = std::max(h->largestDriftError, one.largestDriftError);
            h->estimators.merge(one.estimators);
        }
    }
    std::printf("\n%-9s %6s %8s %9s %9s %10s %10s %7s %6s %9s %11s %10s %9s %9s\n", "half", "layers", "no answer",
                "first med", "first max", "fitted med", "fitted max", ">0.1", "unsure", "wrong+sure", "dz<=0.1",
                "dz row", "dz max", "tilt max");
    printFamilyHalf("tuning", tuning);
    printFamilyHalf("held out", heldOut);
    printFamilyHalf("both", all);
    tuning.estimators.print("tuning half:");
    heldOut.estimators.print("held-out half:");
    if (only.empty() || only == "family") measureTooth(cache, find, limit);
    return 0;
}

int runAccuracy(const std::string& cache, const std::string& find, const std::string& only, double limit)
{
    if (!only.empty() && isFamilyCase(only)) return runFamilyAccuracy(cache, find, only, limit);
    // Every scan first, so that the table below comes out line by line as corvane-find runs.
    std::vector<std::pair<const ScanCase*, Truth>> scans;
    for (const ScanCase& c : kCases)
        if (only.empty() || only == c.name) scans.emplace_back(&c, generatedScan(cache + "/" + c.name, generatorArgs(c)));
    if (scans.empty()) fail("no case named " + only);

    std::printf("corvane-find against generated scans (truth from scangen); errors in columns, found - true.\n");
    std::printf("Wall seconds are of one run each on a shared machine: read them as a rough guide only.\n\n");
    std::printf("%-14s %-15s %5s %9s %8s %8s %8s %8s %7s %-4s %6s %7s %-4s %-38s %7s  %s\n", "case", "WxHxviews", "layer",
                "centre", "first", "trials", "views", "fitted", "+-", "sure", "dz", "found", "row", "tilt true/found (err), line off", "seconds",
                "warning");
    Errors all, clean, hard, sure;
    EstimatorErrors estimators;
    std::vector<double> tiltErrors, lineErrors;
    int drifts = 0, driftsRight = 0, failures = 0, wrongButSure = 0, withinUncertainty = 0;
    int driftsClose = 0;
    double largestDriftError = 0;
    for (const auto& [scan, truth] : scans) {
        const ScanCase& c = *scan;
        const std::string dir = cache + "/" + c.name, stg = dir + "/stg";
        freshDirectory(stg);
        std::vector<std::string> args = {find, "--tsv"};
        if (c.tilt != 0) args.push_back("--tilt");
        args.insert(args.end(), {dir + "/scan/", stg + "/"});
        const ChildRun r = runChild(args, dir, limit);
        char size[48];
        std::snprintf(size, sizeof size, "%dx%dx%d", c.width, c.height, c.views);
        const Answer a = parseAnswer(r.out);
        if (r.timedOut || r.status != 0 || !a.problem.empty()) {
            ++failures;
            const std::string why = r.timedOut         ? "stopped after " + std::to_string(int(limit)) + " s"
                                    : r.status != 0    ? "exit " + std::to_string(r.status) + ": " + firstLine(r.err)
                                                       : a.problem;
            std::printf("%-14s %-15s %5s %9.3f %8s %8s %8s %8s %7s %-4s %6.2f %7s %-4s %-38s %7.1f  %s\n", c.name, size,
                        "-", caseCentre(c), "-", "-", "-", "-", "-", "-", c.drift, "-", "-", "", r.seconds, why.c_str());
            continue;
        }
        std::string tiltText;
        if (c.tilt != 0) {
            double degrees = 0, c0 = 0, perRow = 0;
            std::sscanf(truth.at("tilt").c_str(), "%lf\t%lf\t%lf", &degrees, &c0, &perRow);
            char t[96];
            if (a.hasTilt) {
                // How far the found line lies from each layer's true centre at the row that
                // layer's drift line reads on average, the largest of them.
                double lineOff = 0;
                for (const LayerAnswer& l : a.layers)
                    lineOff = std::max(lineOff, std::fabs(a.centreAtRow0 + a.columnsPerRow * LayerRow(l.layer, l.dz) -
                                                          trueCentre(truth, c, l.layer)));
                std::snprintf(t, sizeof t, "%.3f/%.3f\u00b1%.3f (%+.3f), %.3f", degrees, a.degrees, a.degreesUncertainty,
                              a.degrees - degrees, lineOff);
                tiltErrors.push_back(std::fabs(a.degrees - degrees));
                lineErrors.push_back(lineOff);
            } else {
                std::snprintf(t, sizeof t, "%.3f/none", degrees);
            }
            tiltText = t;
        }
        for (const LayerAnswer& l : a.layers) {
            const double centre = trueCentre(truth, c, l.layer);
            const double bralithExpected = std::stod(truth.at("bralith_expected"));
            // Right to the row: the whole-row drift that the scan over (views - 1) finds.
            const bool dzRight = std::floor(l.dz * (c.views - 1) / c.views + 0.5) == bralithExpected;
            ++drifts;
            driftsRight += dzRight;
            const double driftError = std::fabs(l.dz - c.drift);
            driftsClose += driftError <= 0.1;
            largestDriftError = std::max(largestDriftError, driftError);
            // Unsure: a warning names the layer, or no finite uncertainty comes with it.
            const std::string layerWarning = "layer " + std::to_string(l.layer) + " :";
            std::string warning;
            std::istringstream errLines(r.err);
            for (std::string line; std::getline(errLines, line);)
                if (line.rfind(layerWarning, 0) == 0) warning = line;
            const bool isSure = warning.empty() && std::isfinite(l.uncertainty);
            const double error = std::fabs(l.centre - centre);
            if (isSure && error > 0.1) ++wrongButSure;
            if (error <= l.uncertainty) ++withinUncertainty;
            std::printf("%-14s %-15s %5d %9.3f %+8.3f %+8.3f %+8.3f %+8.3f %7.3f %-4s %6.2f %7.3f %-4s %-38s %7.1f  %s\n",
                        c.name, size, l.layer, centre, l.first - centre, l.trials - centre, l.views - centre,
                        l.centre - centre, l.uncertainty,
                        isSure ? "yes" : "no", c.drift, l.dz, dzRight ? "yes" : "NO", tiltText.c_str(), r.seconds,
                        warning.c_str());
            for (Errors* e : {&all, c.hard ? &hard : &clean}) {
                e->first.push_back(std::fabs(l.first - centre));
                e->fitted.push_back(error);
            }
            if (isSure) sure.fitted.push_back(error), sure.first.push_back(std::fabs(l.first - centre));
            estimators.add(l, centre, isSure);
        }
    }

    std::printf("\n%-20s %8s %12s %12s %12s %12s\n", "|error|, columns", "layers", "first median", "first max",
                "fitted median", "fitted max");
    for (const auto& [label, e] : {std::pair<const char*, const Errors*>{"all scans", &all}, {"clean scans", &clean},
                                   {"hard cases", &hard}, {"sure answers", &sure}})
        std::printf("%-20s %8zu %12.4f %12.4f %12.4f %12.4f\n", label, e->fitted.size(), median(e->first),
                    largest(e->first), median(e->fitted), largest(e->fitted));
    std::printf("\nfitted error within the stated uncertainty: %d of %zu layers; off by more than 0.1 but not marked"
                " unsure: %d\n",
                withinUncertainty, all.fitted.size(), wrongButSure);
    std::printf("drift within 0.1 row of the truth: %d of %d layers (largest error %.3f row)\n", driftsClose, drifts,
                largestDriftError);
    if (!lineErrors.empty())
        std::printf("tilt line (centre at row 0 and columns per row): at most %.3f column from a layer's true centre\n",
                    largest(lineErrors));
    estimators.print("each estimator over the table:");
    std::printf("goals: fitted median <= 0.02: %s; every fitted <= 0.1: %s; drift right to the row: %d of %d;"
                " tilt within 0.02 degree: %s (largest %.4f)",
                median(all.fitted) <= 0.02 ? "met" : "MISSED",
                largest(all.fitted) <= 0.1 && failures == 0 ? "met" : "MISSED", driftsRight, drifts,
                tiltErrors.empty() ? "no tilt measured" : largest(tiltErrors) <= 0.02 ? "met" : "MISSED",
                largest(tiltErrors));
    if (failures) std::printf("; %d scans without an answer", failures);
    std::printf("\n");
    if (only.empty()) runFamilyAccuracy(cache, find, only, limit);
    return 0;
}

// ---- Timed comparisons ---------------------------------------------------------------------

// One program's command line in a timed comparison, and its timed runs (the warm-up not
// among them). The last argument is its output directory, emptied before every run.
struct Contender {
    std::string label;
    std::vector<std::string> args;
    std::vector<ChildRun> runs;
};

ChildRun runContender(const Contender& c, const std::string& scratch)
{
    freshDirectory(c.args.back());
    ChildRun r = runChild(c.args, scratch);
    if (r.status != 0) fail(c.label + " failed: " + firstLine(r.err));
    return r;
}

// A warm-up run of each contender (it fills the page cache), then `rounds` rounds of one run
// each, the first of a round moving on by one every round: no contender always follows the
// same other one, and each round's ratios are measured side by side. afterRound, when
// given, sees every round as it ends.
void runRounds(std::vector<Contender>& contenders, const std::string& scratch, int rounds,
               const std::function<void(int)>& afterRound = {})
{
    for (const Contender& c : contenders) runContender(c, scratch);
    const size_t n = contenders.size();
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < n; ++k) {
            Contender& c = contenders[(static_cast<size_t>(round) + k) % n];
            c.runs.push_back(runContender(c, scratch));
        }
        if (afterRound) afterRound(round);
    }
}

// One figure (seconds, cpuSeconds, peakBytes) of each of a contender's timed runs.
std::vector<double> figures(const Contender& c, double ChildRun::*figure)
{
    std::vector<double> v;
    for (const ChildRun& r : c.runs) v.push_back(r.*figure);
    return v;
}

// The median over the rounds of a's figure over b's in the same round.
double medianRatio(const Contender& a, const Contender& b, double ChildRun::*figure)
{
    std::vector<double> v;
    for (size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) v.push_back(a.runs[i].*figure / b.runs[i].*figure);
    return median(v);
}

std::string commandText(const std::vector<std::string>& args)
{
    std::string text = fs::path(args.front()).filename().string();
    for (size_t i = 1; i < args.size(); ++i) text += " " + args[i];
    return text;
}

// What a user types without corvane-find: corvane's run of 11 trial centres half a column
// apart over the true centre of a layer, with the true drift.
Contender corvaneTrials(const std::string& series, const Truth& truth, int layer, const std::string& stg)
{
    const std::string base = realText(std::floor(std::stod(truth.at("centre"))) - 2.5, "%.1f");
    return {"corvane, 11 trials",
            {CORVANE_PATH, series, "1", base, "0.5", "11", truth.at("corvane_dz"), std::to_string(layer), "0", stg},
            {}};
}

// The machine's load averages over 1, 5 and 15 minutes: other work on the shared cores
// slows every contender, and the ratios less than the seconds.
std::string loadText()
{
    std::istringstream fields(readFile("/proc/loadavg"));
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- Speed ---------------------------------------------------------------------------------

int runSpeed(const std::string& cache, const std::string& find, int runs)
{
    // The pipeline benchmark's series: the generator's defaults put the axis at 1074.4
    // and let the sample sink 3 rows.
    constexpr int kLayer = 64;
    const std::string dir = cache + "/speed";
    const Truth truth = generatedScan(dir, {"--width", "2048", "--height", "128", "--views", "1800"});
    const std::string series = dir + "/scan/";
    std::vector<Contender> contenders = {
        corvaneTrials(series, truth, kLayer, dir + "/stg_corvane/"),
        {"corvane-find, 1 layer", {find, "--tsv", "--layer", std::to_string(kLayer), series, dir + "/stg_find1/"}, {}},
        {"corvane-find --tilt", {find, "--tsv", "--tilt", series, dir + "/stg_find3/"}, {}},
    };
    std::printf("series 2048 x 128 x 1800 in %s; %s\n", series.c_str(), commandText(contenders[0].args).c_str());
    std::printf("load average %s; a warm-up run of each (fills the page cache), then %d rounds in rotating order\n",
                loadText().c_str(), runs);
    std::printf("\n%5s %10s %10s %10s %10s %10s   (wall seconds; processor seconds in brackets)\n", "round",
                "corvane", "find 1", "find 3", "1/corvane", "3/1");
    runRounds(contenders, dir, runs, [&](int round) {
        const ChildRun &r0 = contenders[0].runs.back(), &r1 = contenders[1].runs.back(), &r3 = contenders[2].runs.back();
        std::printf("%5d %5.2f (%4.1f) %5.2f (%4.1f) %5.2f (%4.1f) %10.3f %10.3f\n", round + 1, r0.seconds,
                    r0.cpuSeconds, r1.seconds, r1.cpuSeconds, r3.seconds, r3.cpuSeconds, r1.seconds / r0.seconds,
                    r3.seconds / r1.seconds);
    });
    std::vector<double> medians, cpuMedians;
    std::printf("\n%-24s %12s %14s %12s\n", "", "median wall", "median cpu", "peak MB");
    for (const Contender& c : contenders) {
        medians.push_back(median(figures(c, &ChildRun::seconds)));
        cpuMedians.push_back(median(figures(c, &ChildRun::cpuSeconds)));
        std::printf("%-24s %12.2f %14.2f %12.1f\n", c.label.c_str(), medians.back(), cpuMedians.back(),
                    largest(figures(c, &ChildRun::peakBytes)) / 1e6);
    }
    std::printf("\ncorvane-find 1 layer / corvane 11 trials: %.3f (median of rounds), %.3f (ratio of medians); goal <= 1.0\n",
                medianRatio(contenders[1], contenders[0], &ChildRun::seconds), medians[1] / medians[0]);
    std::printf("corvane-find 3 layers / 1 layer:         %.3f (median of rounds), %.3f (ratio of medians); goal <= 1.3\n",
                medianRatio(contenders[2], contenders[1], &ChildRun::seconds), medians[2] / medians[1]);
    std::printf("processor time, ratio of medians: %.3f and %.3f (less disturbed than wall time when other work"
                " shares the cores)\n",
                cpuMedians[1] / cpuMedians[0], cpuMedians[2] / cpuMedians[1]);
    std::printf("(one run on a shared, busy machine: compare the ratios, not the seconds; load average now %s)\n",
                loadText().c_str());
    return 0;
}

// ---- Speed table ---------------------------------------------------------------------------
//
// The speed mode's comparison over scans of both generators at two sizes, so that a change
// that speeds up one kind of scan and slows another shows: per scan, corvane-find on one
// layer and with --tilt against corvane's 11 trials on the middle row.

struct SpeedCase {
    const char* name;
    const char* generator;  // the path of scangen or of phantomgen
    int seed, width, height, views;
    double centre;  // at row height/2
    double drift;   // rows over the scan, corvane's sense
};

// Three heights of each generator at each size, the axis off the middle either way at a
// fractional column, drifts either way.
const SpeedCase kSpeedCases[] = {
    {"scan-1024-a", SCANGEN_PATH, 1, 1024, 32, 900, 559.37, 2.4},
    {"scan-1024-b", SCANGEN_PATH, 2, 1024, 64, 900, 471.62, -1.8},
    {"scan-1024-c", SCANGEN_PATH, 3, 1024, 128, 900, 534.85, 3.6},
    {"phantom-1024-a", PHANTOMGEN_PATH, 1, 1024, 32, 900, 498.73, -2.2},
    {"phantom-1024-b", PHANTOMGEN_PATH, 2, 1024, 64, 900, 547.16, 2.9},
    {"phantom-1024-c", PHANTOMGEN_PATH, 3, 1024, 128, 900, 489.55, -3.4},
    {"scan-2048-a", SCANGEN_PATH, 1, 2048, 32, 1800, 1103.41, -2.7},
    {"scan-2048-b", SCANGEN_PATH, 2, 2048, 64, 1800, 962.28, 1.5},
    {"scan-2048-c", SCANGEN_PATH, 3, 2048, 128, 1800, 1074.4, 3.0},
    {"phantom-2048-a", PHANTOMGEN_PATH, 1, 2048, 32, 1800, 1011.64, 1.9},
    {"phantom-2048-b", PHANTOMGEN_PATH, 2, 2048, 64, 1800, 1086.27, -2.5},
    {"phantom-2048-c", PHANTOMGEN_PATH, 3, 2048, 128, 1800, 941.93, 3.3},
};

std::vector<std::string> speedCaseArgs(const SpeedCase& c)
{
    std::vector<std::string> a = {"--seed", std::to_string(c.seed)};
    const std::vector<std::string> shape = shapeArgs(c.width, c.height, c.views, c.centre, c.drift);
    a.insert(a.end(), shape.begin(), shape.end());
    return a;
}

// What corvane-find's summary says of a layer: its centre, and the trials it made where
// the summary counts them (-1 where it does not).
struct SummaryLayer {
    int layer = 0;
    double centre = NAN;
    int exact = -1, coarse = -1;
};

// Reads "layer L: centre X ..." per layer, and below it "  trials made    E exact, C coarse".
std::vector<SummaryLayer> parseSummary(const std::string& out)
{
    std::vector<SummaryLayer> layers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        SummaryLayer l;
        int exact = 0, coarse = 0;
        if (std::sscanf(line.c_str(), "layer %d: centre %lf", &l.layer, &l.centre) == 2)
            layers.push_back(l);
        else if (!layers.empty() && line.rfind("  trials made", 0) == 0 &&
                 std::sscanf(line.c_str(), " trials made %d exact, %d coarse", &exact, &coarse) == 2)
            layers.back().exact = exact, layers.back().coarse = coarse;
    }
    return layers;
}

// One line of the table: a corvane-find contender against corvane's trials on the same
// scan, its trials and its centres' largest error read from its last run's summary.
void printSpeedLine(const std::string& lead, const Contender& find, const Contender& corvane, const SpeedCase& c,
                    const Truth& truth, const std::string& tail)
{
    const std::vector<SummaryLayer> layers = parseSummary(find.runs.back().out);
    if (layers.empty()) fail(find.label + " printed no layer's centre:\n" + find.runs.back().out);
    double error = 0;
    int exact = 0, coarse = 0;
    bool counted = true;
    for (const SummaryLayer& l : layers) {
        error = std::max(error, std::fabs(l.centre - trueCentre(truth, c.drift, c.views, l.layer)));
        counted = counted && l.exact >= 0;
        exact += l.exact, coarse += l.coarse;
    }
    const std::string trials = counted ? std::to_string(exact) + "/" + std::to_string(coarse) : "-";
    std::printf("%-41s %6zu %7.3f %6.2f %7.3f %6.2f %7.3f %7.3f %8s %7.3f%s\n", lead.c_str(), layers.size(),
                median(figures(find, &ChildRun::seconds)), median(figures(find, &ChildRun::cpuSeconds)),
                median(figures(corvane, &ChildRun::seconds)), median(figures(corvane, &ChildRun::cpuSeconds)),
                medianRatio(find, corvane, &ChildRun::seconds), medianRatio(find, corvane, &ChildRun::cpuSeconds),
                trials.c_str(), error, tail.c_str());
}

// The wall-time ratios of one scan, for the sums below the table.
struct SpeedRatios {
    double oneOverCorvane, threeOverCorvane, threeOverOne;
};

SpeedRatios measureSpeedCase(const std::string& cache, const std::string& find, int runs, const SpeedCase& c,
                             const Truth& truth)
{
    const std::string dir = cache + "/table/" + c.name, series = dir + "/scan/";
    const int layer = c.height / 2;
    std::vector<Contender> contenders = {
        corvaneTrials(series, truth, layer, dir + "/stg_corvane/"),
        {"corvane-find, 1 layer", {find, "--layer", std::to_string(layer), series, dir + "/stg_find1/"}, {}},
        {"corvane-find --tilt", {find, "--tilt", series, dir + "/stg_find3/"}, {}},
    };
    runRounds(contenders, dir, runs);
    const Contender &corvane = contenders[0], &one = contenders[1], &three = contenders[2];
    const SpeedRatios r = {medianRatio(one, corvane, &ChildRun::seconds), medianRatio(three, corvane, &ChildRun::seconds),
                           medianRatio(three, one, &ChildRun::seconds)};
    char lead[64], tail[64];
    std::snprintf(lead, sizeof lead, "%-15s %-10s %dx%dx%d", c.name, fs::path(c.generator).filename().c_str(), c.width,
                  c.height, c.views);
    printSpeedLine(lead, one, corvane, c, truth, "");
    std::snprintf(tail, sizeof tail, " %6.3f %s", r.threeOverOne, loadText().c_str());
    printSpeedLine("", three, corvane, c, truth, tail);
    return r;
}

void printRatioSums(const char* label, const std::vector<double>& ratios, const char* goal)
{
    std::printf("%-36s %8.3f %8.3f%s%s\n", label, median(ratios), largest(ratios), *goal ? "   " : "", goal);
}

int runSpeedTable(const std::string& cache, const std::string& find, int runs)
{
    // Every scan first, so that the table below comes out line by line as it is measured.
    std::vector<Truth> truths;
    for (const SpeedCase& c : kSpeedCases)
        truths.push_back(generatedScan(cache + "/table/" + c.name, speedCaseArgs(c), c.generator));

    std::printf("corvane-find against corvane's 11 trials (half a column apart over the true centre, the true\n"
                "drift, the middle row) on each scan; medians of %d rounds in rotating order after a warm-up run of\n"
                "each. Seconds are wall time, cpu user + system of the process; ratios are medians over the rounds\n"
                "of corvane-find over corvane in the same round; trials exact/coarse summed over the layers; |error|\n"
                "the largest over the layers, in columns. Load average (1, 5, 15 min) at the start: %s\n\n",
                runs, loadText().c_str());
    std::printf("%-15s %-10s %-14s %6s %7s %6s %7s %6s %7s %7s %8s %7s %6s %s\n", "case", "generator", "WxHxviews",
                "layers", "find s", "cpu", "corv s", "cpu", "wall x", "cpu x", "trials", "|error|", "3/1", "load after");
    std::vector<double> oneOverCorvane, threeOverCorvane, threeOverOne;
    for (size_t i = 0; i < std::size(kSpeedCases); ++i) {
        const SpeedRatios r = measureSpeedCase(cache, find, runs, kSpeedCases[i], truths[i]);
        oneOverCorvane.push_back(r.oneOverCorvane);
        threeOverCorvane.push_back(r.threeOverCorvane);
        threeOverOne.push_back(r.threeOverOne);
    }
    std::printf("\n%-36s %8s %8s\n", "wall-time ratio over the scans", "median", "largest");
    printRatioSums("corvane-find 1 layer / corvane", oneOverCorvane, "goal <= 1.0");
    printRatioSums("corvane-find 3 layers / corvane", threeOverCorvane, "");
    printRatioSums("corvane-find 3 layers / 1 layer", threeOverOne, "goal <= 1.3");
    std::printf("load average at the end: %s (a shared machine: compare the ratios, not the seconds)\n",
                loadText().c_str());
    return 0;
}

// ---- Memory --------------------------------------------------------------------------------

int runMemory(const std::string& cache, const std::string& find, int width)
{
    // A wide, short series of few views: slices of width x width floats (256 MB at 8192
    // columns) outweigh everything else each program holds.
    const std::string dir = cache + "/memory" + std::to_string(width);
    generatedScan(dir, {"--width", std::to_string(width), "--height", "16", "--views", "16", "--drift", "1"});
    const std::string series = dir + "/scan/";
    freshDirectory(dir + "/stg_find");
    const ChildRun f = runChild({find, series, dir + "/stg_find/"}, dir);
    if (f.status != 0) fail("corvane-find failed: " + firstLine(f.err));

    // corvane on the same trials: the command lines corvane-find printed for them.
    const std::string prefix = "  trials         corvane ";
    std::vector<ChildRun> corvane;
    int trials = 0;
    std::istringstream lines(f.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::vector<std::string> words;
        std::istringstream split(line.substr(prefix.size()));
        for (std::string w; split >> w;) words.push_back(w);
        if (words.size() != 9) fail("cannot read the command line: " + line);
        trials += std::atoi(words[4].c_str());
        const std::string stg = dir + "/stg_corvane" + std::to_string(corvane.size()) + "/";
        freshDirectory(stg);
        std::vector<std::string> args = {CORVANE_PATH};
        args.insert(args.end(), words.begin(), words.end() - 1);
        args.push_back(stg);
        corvane.push_back(runChild(args, dir));
        if (corvane.back().status != 0) fail("corvane failed: " + firstLine(corvane.back().err));
    }
    if (corvane.empty()) fail("corvane-find printed no command line:\n" + f.out);

    double corvanePeak = 0, corvaneSeconds = 0;
    for (const ChildRun& c : corvane) corvanePeak = std::max(corvanePeak, c.peakBytes), corvaneSeconds += c.seconds;
    std::printf("series %d x 16 x 16 in %s; corvane-find's final trials: %d in %zu corvane run(s)\n", width,
                series.c_str(), trials, corvane.size());
    std::printf("\n%-34s %12s %12s\n", "", "peak MB", "wall s");
    std::printf("%-34s %12.1f %12.2f\n", "corvane-find, one layer", f.peakBytes / 1e6, f.seconds);
    std::printf("%-34s %12.1f %12.2f\n", "corvane, the same trials (largest)", corvanePeak / 1e6, corvaneSeconds);
    std::printf("\npeak memory corvane-find / corvane: %.3f (%+.1f MB); goal: corvane's plus a small constant\n",
                f.peakBytes / corvanePeak, (f.peakBytes - corvanePeak) / 1e6);
    std::printf("(one slice is %.1f MB)\n", 4.0 * width * width / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage =
        "usage : corvane_find_bench accuracy [--cache DIR] [--find PATH] [--only NAME] [--timeout SECONDS]\n"
        "        corvane_find_bench speed [--cache DIR] [--find PATH] [--runs N]\n"
        "        corvane_find_bench table [--cache DIR] [--find PATH] [--runs N]\n"
        "        corvane_find_bench memory [--cache DIR] [--find PATH] [--width N]\n";
    const std::string modes[] = {"accuracy", "speed", "table", "memory"};
    if (argc < 2 || std::find(std::begin(modes), std::end(modes), argv[1]) == std::end(modes)) {
        std::fputs(usage, stderr);
        return 1;
    }
    // Line by line, so a long run shows its progress when its output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argv[1];
    std::string cache = "/tmp/corvane_find_bench", only;
#ifdef CORVANE_FIND_PATH
    std::string find = CORVANE_FIND_PATH;
#else
    std::string find;
#endif
    int runs = 0;  // rounds of the speed modes; 0 leaves each mode its own
    int width = 8192;  // columns of the memory mode's series
    double limit = 600;  // seconds for one corvane-find run in the accuracy table
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) fail(name + " needs a value");
        const std::string value = argv[++i];
        if (name == "--cache") {
            cache = value;
        } else if (name == "--find") {
            find = value;
        } else if (name == "--only") {
            only = value;
        } else if (name == "--timeout") {
            limit = std::atof(value.c_str());
            if (!(limit > 0)) fail("--timeout needs a number of seconds above 0");
        } else if (name == "--runs") {
            runs = std::atoi(value.c_str());
            if (runs < 1 || runs > 100) fail("--runs needs a number from 1 to 100");
        } else if (name == "--width") {
            width = std::atoi(value.c_str());
            if (width < 16 || width > 32767) fail("--width needs a number of columns from 16 to 32767");
        } else {
            fail("unknown option " + name + "\n" + usage);
        }
    }
    if (find.empty()) fail("corvane-find is not built in this tree: name one with --find PATH");
    if (access(find.c_str(), X_OK) != 0) fail("cannot run " + find);
    // The series reader's variables would change what both programs read; the engine's
    // thread count (CBP_THREADS) is left as the caller set it, for both alike.
    for (const char* v : {"RHP_O", "RHP_D", "RHP_Q"}) unsetenv(v);
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (!fs::is_directory(cache)) fail("cannot create " + cache);
    if (mode == "memory") return runMemory(cache, find, width);
    if (mode == "table") return runSpeedTable(cache, find, runs ? runs : 3);
    return mode == "accuracy" ? runAccuracy(cache, find, only, limit) : runSpeed(cache, find, runs ? runs : 5);
}
