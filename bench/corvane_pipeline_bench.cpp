// Where corvane's time and memory go on a full-size series: 2048 columns x 128 rows x 1800
// views, 11 trial centres, two workers. The series is made once by the sample-scan
// generator and kept in a cache directory; the phases of corvane's main then run here one
// after another with a steady clock around each, the old way beside the new one where both
// exist (whole views against single rows, the plain kernel against the fast one), and the
// built corvane runs once as a whole process for its wall time and peak resident memory.
//
//   corvane_pipeline_bench [--cache DIR] [--cold] [--fixed-only] [--before CORVANE] [--runs R] [--out DIR]
//
// --cold also times the reading with the series' pages dropped from the page cache first
// (only the series' own files are touched), which is what a user sees on a fresh scan.
//
// The fixed cost of a run, everything besides the trials, is measured twice. In process,
// the way corvane ran before (sinogram copied to the store buffer, every view filtered one
// at a time inside the first CBP call) and the way it runs now (views filtered side by side
// on the second core while the first reads) alternate, each phase's best of R passes. As
// whole processes, corvane runs R times with 1 and with 11 centres (alternately, and
// alternating with the CORVANE given by --before, e.g. a build of an earlier commit); from
// the best wall times t1 and t11 the fixed cost in trials is (t1 - (t11 - t1) / 10) divided
// by (t11 - t1) / 10. Their slices go to --out (default /dev/shm when it exists), so that
// the disk's noise stays out of the figures.

#include "bp_kernel.h"
#include "cbp_testing.h"
#include "rhp.h"
#include "sif_f_fast.h"
#include "sinogram.h"
#include "trial_names.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The series every run measures; the generator's defaults place the axis at 1074.4 and
// let the sample sink 3 rows over the scan.
constexpr int kWidth = 2048;
constexpr int kHeight = 128;
constexpr int kViews = 1800;
constexpr int kTrials = 11;
constexpr double kStep = 0.5;
constexpr int kLayer = kHeight / 2;
// Whole-process runs of corvane on the warm series; the median is compared with the phases.
constexpr int kProcessRuns = 3;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of every thread of this process: with two workers a trial should keep
// both cores busy, and a lower figure shows other work on the machine took a core.
double processCpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "corvane_pipeline_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    std::string cache = "/tmp/corvane_bench_series";
    bool cold = false;
    bool fixedOnly = false;  // only the fixed-cost measurements
    std::string before;  // another corvane to compare with, or empty
    int runs = 5;        // passes of the fixed-cost measurements
    std::string out;     // output directory of the fixed-cost runs
};

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--cache" && i + 1 < argc) {
            o.cache = argv[++i];
        } else if (name == "--cold") {
            o.cold = true;
        } else if (name == "--fixed-only") {
            o.fixedOnly = true;
        } else if (name == "--before" && i + 1 < argc) {
            o.before = argv[++i];
        } else if (name == "--runs" && i + 1 < argc) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (name == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else {
            fail("usage: corvane_pipeline_bench [--cache DIR] [--cold] [--fixed-only] [--before CORVANE] [--runs R] [--out DIR]");
        }
    }
    if (o.cache.empty()) fail("--cache needs a directory");
    if (o.out.empty()) {
        std::error_code ec;
        o.out = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm/corvane_bench_fixed" : o.cache + "/fixed";
    }
    return o;
}

// A finished child: how long it ran, how it ended and what it used.
struct ChildRun {
    double seconds = 0;
    int status = -1;  // exit status, or 128 + signal
    rusage usage{};
};

// Runs argv[0] with standard output sent to outPath (and standard error to /dev/null when
// quiet), and waits for exactly that child so that its own peak memory is reported, not
// that of every child this process ever had.
ChildRun runChild(const std::vector<std::string>& args, const std::string& outPath, bool quiet = false)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ChildRun run;
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("cannot start " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    if (wait4(pid, &status, 0, &run.usage) != pid) fail("cannot wait for " + args[0]);
    run.seconds = secondsSince(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double cpuSeconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

rusage ownUsage()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u;
}

// The first line of /proc/loadavg: other work on the machine shows in every figure.
std::string loadAverage()
{
    std::string text = readText("/proc/loadavg");
    if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

// What the generator printed about the series it made.
struct Truth {
    double centre = 0;
    double dz = 0;
};

bool describesOurSeries(const std::string& text)
{
    return text.find("size\t" + std::to_string(kWidth) + " x " + std::to_string(kHeight)) != std::string::npos &&
           text.find("images\t" + std::to_string(kViews) + " views") != std::string::npos;
}

double field(const std::string& text, const std::string& name)
{
    const size_t at = text.find("\n" + name + "\t");
    if (at == std::string::npos) fail("the generator's report has no " + name);
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

// Makes the series unless the cache already holds it. The report file is renamed into
// place only after the generator succeeded, so an interrupted run is made again.
Truth ensureSeries(const Options& o, const std::string& seriesDir)
{
    const std::string truthPath = o.cache + "/truth.txt";
    std::string text = readText(truthPath);
    if (!describesOurSeries(text)) {
        std::printf("generating the series in %s (a few minutes, once)\n", seriesDir.c_str());
        std::fflush(stdout);
        std::error_code ec;
        std::filesystem::create_directories(o.cache, ec);
        const std::string tmp = truthPath + ".tmp";
        const ChildRun gen = runChild({SCANGEN_PATH, "--out", seriesDir, "--width", std::to_string(kWidth), "--height",
                                       std::to_string(kHeight), "--views", std::to_string(kViews)},
                                      tmp);
        if (gen.status != 0) fail("the sample-scan generator failed");
        if (std::rename(tmp.c_str(), truthPath.c_str()) != 0) fail("cannot keep " + truthPath);
        std::printf("generated in %.1f s\n", gen.seconds);
        text = readText(truthPath);
        if (!describesOurSeries(text)) fail("the generator made another series than asked");
    }
    text.insert(0, "\n");
    return Truth{field(text, "centre"), field(text, "corvane_dz")};
}

// Writes the series' dirty pages out and drops all of its pages from the page cache, so
// that the next read comes from the disk. Other files are left alone.
void evictSeries(const std::string& seriesDir)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(seriesDir, ec)) {
        const int fd = open(entry.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    if (ec) fail("cannot list " + seriesDir);
}

void checkSize(const HiPicSeries& s)
{
    if (s.width != kWidth || s.height != kHeight || s.view_count != kViews) fail("the cached series has another size");
}

// A block of floats taken without throwing, with its row table: from malloc, or from whole
// (huge) pages as corvane now takes its store buffer.
struct Rows {
    MallocPtr<float[]> block;
    PagePtr<float> pages;
    std::vector<float*> rows;
};

Rows makeRows(int64_t width, int64_t count, bool pages = false)
{
    Rows t;
    float* cells = nullptr;
    if (pages) {
        t.pages = PageArray<float>(width * count);
        cells = t.pages.get();
    } else {
        t.block.reset(static_cast<float*>(std::malloc(static_cast<size_t>(width * count) * sizeof(float))));
        cells = t.block.get();
    }
    if (!cells) fail("out of memory");
    for (int64_t r = 0; r < count; ++r) t.rows.push_back(cells + r * width);
    return t;
}

// Seconds spent reading (with normalising) and in -ln over the views of one assembly pass.
struct ReadTimes {
    double read = 0;
    double log = 0;
    double copy = 0;
    double total() const { return read + log + copy; }
};

// Builds the sinogram by reading only each view's contributing row (wholeViews false) or
// by reading and normalising every view whole (true), into sino (and copy, when given).
ReadTimes assemble(HiPicSeries& series, double dz, bool wholeViews, float* const* sino, float* const* copy)
{
    ReadTimes t;
    const int width = series.width;
    const DriftLine line = MakeDriftLine(kLayer, dz, series.view_count);
    for (int i = 0; i < series.view_count; ++i) {
        const auto r = static_cast<int>(DriftRow(line, i));
        if (r < 0 || r >= series.height) {
            std::fill(sino[i], sino[i] + width, 0.0f);
            if (copy) std::fill(copy[i], copy[i] + width, 0.0f);
            continue;
        }
        Clock::time_point start = Clock::now();
        if (wholeViews)
            ReadHiPic(series, i);
        else
            ReadHiPicRow(series, i, r);
        t.read += secondsSince(start);
        start = Clock::now();
        for (int k = 0; k < width; ++k) sino[i][k] = Attenuation(series.rows[r][k]);
        t.log += secondsSince(start);
        if (copy) {
            start = Clock::now();
            std::copy(sino[i], sino[i] + width, copy[i]);
            t.copy += secondsSince(start);
        }
    }
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Seconds to write a fresh block of the given size once: the first touch of a page costs a
// fault, and the first CBP call is the first to touch the worker images and filtered views.
double firstTouchSeconds(int64_t bytes)
{
    MallocPtr<unsigned char[]> block(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes))));
    if (!block) fail("out of memory");
    const Clock::time_point start = Clock::now();
    std::memset(block.get(), 1, static_cast<size_t>(bytes));
    const double seconds = secondsSince(start);
    volatile unsigned char sink = block[static_cast<size_t>(bytes) / 2];
    (void)sink;
    return seconds;
}

bool sameFloats(const float* const* a, const float* const* b, int width, int rows)
{
    for (int r = 0; r < rows; ++r)
        if (std::memcmp(a[r], b[r], static_cast<size_t>(width) * sizeof(float)) != 0) return false;
    return true;
}

void row(const char* name, double seconds, const char* note = "")
{
    std::printf("  %-44s %9.4f s  %s\n", name, seconds, note);
}

// A call run on the workers: wall time, processor time and the cores it kept busy.
void cpuRow(const char* name, double seconds, double cpu)
{
    std::printf("  %-44s %9.4f s  cpu %.3f s, %.2f cores\n", name, seconds, cpu, cpu / seconds);
}

void sizeRow(const char* name, double bytes, const char* formula)
{
    std::printf("  %-34s %9.2f MB  %s\n", name, megabytes(bytes), formula);
}


// Best whole-process wall times of one corvane with 1 and with kTrials centres.
// Processor times (all threads) beside them: the machine's other work moves them far less
// than wall times, yet they count the overlapped work that the wall clock hides.
struct FixedCost {
    double t1 = 1e300;
    double tN = 1e300;
    double cpu1 = 1e300;
    double cpuN = 1e300;
    double cpuTrial() const { return (cpuN - cpu1) / (kTrials - 1); }
    double trial() const { return (tN - t1) / (kTrials - 1); }
    double fixed() const { return t1 - trial(); }
    double inTrials() const { return fixed() / trial(); }
};

// Runs every program R times with 1 and with kTrials centres, alternating programs and
// counts so that a slow spell of the machine falls on all of them alike.
std::vector<FixedCost> measureFixedCosts(const std::vector<std::string>& programs, std::vector<std::string> args,
                                         const std::string& outDir, int runs)
{
    std::vector<FixedCost> best(programs.size());
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    args.back() = outDir;
    for (int r = 0; r < runs; ++r)
        for (size_t p = 0; p < programs.size(); ++p)
            for (int count : {1, kTrials}) {
                args[0] = programs[p];
                args[5] = std::to_string(count);
                const ChildRun run = runChild(args, outDir + "/stdout.txt");
                if (run.status != 0) fail(programs[p] + " failed on the series");
                double& slot = count == 1 ? best[p].t1 : best[p].tN;
                slot = std::min(slot, run.seconds);
                double& cpu = count == 1 ? best[p].cpu1 : best[p].cpuN;
                cpu = std::min(cpu, cpuSeconds(run.usage));
            }
    std::filesystem::remove_all(outDir, ec);
    return best;
}

// One pass of corvane's steps in process, up to and including the second trial: wall and
// processor seconds (all threads) of each phase.
enum Phase { kOpen, kSetUp, kAssemble, kFirst, kTrial, kPhases };
struct Phases {
    double wall[kPhases];
    double cpu[kPhases];
    Phases()
    {
        std::fill(wall, wall + kPhases, 1e300);
        std::fill(cpu, cpu + kPhases, 1e300);
    }
    static double fixed(const double* t) { return t[kOpen] + t[kSetUp] + t[kAssemble] + t[kFirst] - t[kTrial]; }
    void keepBest(const Phases& p)
    {
        for (int i = 0; i < kPhases; ++i) {
            wall[i] = std::min(wall[i], p.wall[i]);
            cpu[i] = std::min(cpu[i], p.cpu[i]);
        }
    }
};

// A steady clock and the process's processor clock, read together.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = processCpu();
    void stopInto(Phases& p, Phase phase)
    {
        p.wall[phase] = secondsSince(wall);
        p.cpu[phase] = processCpu() - cpu;
        wall = Clock::now();
        cpu = processCpu();
    }
};

// before: the sinogram copied to a store buffer of max(M, N) rows and every view filtered
// one at a time by the workers of the first CBP call. after: views handed to the engine as
// they are read, filtered side by side in the background, the sinogram stored from P, the
// store buffer on huge pages. (Both passes use the engine as it is now: its buffers on huge
// pages whichever way; the whole-process runs against --before show that difference.)
Phases runPass(bool after, const std::string& seriesDir, double dz, double rc, int lanes)
{
    Phases p;
    HiPicSeries series;
    Stopwatch watch;
    InitReadHiPic(seriesDir.c_str(), series);
    watch.stopInto(p, kOpen);
    const int N = series.width, M = series.view_count;
    float** P = InitCBP(N, M);
    if (P == nullptr) fail("memory allocation error.");
    Rows store = makeRows(N, after ? N : std::max(M, N), after);
    if (!CBPSetFilterLanes(after ? lanes : 1)) fail("cannot choose the filter lanes");
    watch.stopInto(p, kSetUp);
    if (after)
        AssembleSinogramRows(series, kLayer, dz, P, CBPViewsReady);
    else
        AssembleSinogram(series, kLayer, dz, P, store.rows.data());
    TermReadHiPic(series);
    watch.stopInto(p, kAssemble);
    for (Phase phase : {kFirst, kTrial}) {
        float** slice = CBP(1.0, -rc, 0.0);
        for (int y = 0; y < N; ++y) std::copy(slice[y], slice[y] + N, store.rows[y]);
        watch.stopInto(p, phase);
    }
    TermCBP();
    return p;
}

void compareRow(const char* name, const Phases& before, const Phases& after, Phase phase)
{
    std::printf("  %-42s %8.4f %8.4f %6.2f   %8.4f %8.4f %6.2f\n", name, before.wall[phase], after.wall[phase],
                after.wall[phase] / before.wall[phase], before.cpu[phase], after.cpu[phase],
                after.cpu[phase] / before.cpu[phase]);
}
// The fixed cost before and after, in process (runs its own passes) and from the whole
// process runs already made.
void reportFixedCost(const Options& o, const std::string& seriesDir, const Truth& truth, double rcBase,
                     const std::vector<std::string>& programs, const std::vector<FixedCost>& fixedCosts,
                     const std::string& loadBeforeFixed, const std::string& loadAfterFixed)
{
    int lanes = 1;
    for (int l : {4, 8})
        if (CBPSetFilterLanes(l)) lanes = l;
    Phases before, after;
    for (int r = 0; r < o.runs; ++r) {
        before.keepBest(runPass(false, seriesDir, truth.dz, rcBase, lanes));
        after.keepBest(runPass(true, seriesDir, truth.dz, rcBase, lanes));
    }
    std::printf("\nfixed cost, in process: best of %d alternating passes, %d filter lanes after (seconds)\n", o.runs,
                lanes);
    std::printf("  %-42s %8s %8s %6s   %8s %8s %6s\n", "phase", "wall bef", "after", "ratio", "cpu bef", "after",
                "ratio");
    compareRow("open series (InitReadHiPic)", before, after, kOpen);
    compareRow("InitCBP + store buffer", before, after, kSetUp);
    compareRow("read, -ln (+ copy bef.; + filter after)", before, after, kAssemble);
    compareRow("first CBP (+ filter bef.) + slice copy", before, after, kFirst);
    compareRow("second CBP + slice copy: one trial", before, after, kTrial);
    const double fb = Phases::fixed(before.wall), fa = Phases::fixed(after.wall);
    const double cb = Phases::fixed(before.cpu), ca = Phases::fixed(after.cpu);
    std::printf("  %-42s %8.4f %8.4f %6.2f   %8.4f %8.4f %6.2f\n", "fixed = all - one trial", fb, fa, fa / fb, cb, ca,
                ca / cb);
    std::printf("  %-42s %8.3f %8.3f          %8.3f %8.3f\n", "fixed cost in trials", fb / before.wall[kTrial],
                fa / after.wall[kTrial], cb / before.cpu[kTrial], ca / after.cpu[kTrial]);

    std::printf("\nfixed cost, whole process: best wall of %d runs each, 1 and %d centres, output in %s\n", o.runs,
                kTrials, o.out.c_str());
    std::printf("  load average before: %s; after: %s\n", loadBeforeFixed.c_str(), loadAfterFixed.c_str());
    for (size_t p = 0; p < programs.size(); ++p) {
        const FixedCost& f = fixedCosts[p];
        std::printf("  %s\n    wall: t1 %.3f s, t%d %.3f s, trial %.4f s, fixed %.4f s = %.3f trials\n",
                    programs[p].c_str(), f.t1, kTrials, f.tN, f.trial(), f.fixed(), f.inTrials());
        std::printf("    cpu:  1 centre %.3f s, %d centres %.3f s, trial %.4f s, fixed %.4f s = %.3f trials\n", f.cpu1,
                    kTrials, f.cpuN, f.cpuTrial(), f.cpu1 - f.cpuTrial(), (f.cpu1 - f.cpuTrial()) / f.cpuTrial());
    }

}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parseOptions(argc, argv);
    // Every large block from its own fresh mapping, as in a new corvane process: otherwise
    // the allocator hands a later pass the pages an earlier one freed, already touched, and
    // the in-process passes would not pay the first-touch faults that a run pays.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // The default worker count and the series' default file names, whatever the shell says.
    for (const char* name : {"CBP_THREADS", "RHP_O", "RHP_D", "RHP_Q"}) unsetenv(name);

    const std::string seriesDir = o.cache + "/series";
    const std::string outDir = o.cache + "/out";
    const std::string stgDir = o.cache + "/stg";
    const TrialNames names = MakeTrialNames(outDir, kHeight, kWidth, 1);
    const Truth truth = ensureSeries(o, seriesDir);
    const std::string loadBefore = loadAverage();
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    std::filesystem::create_directories(stgDir, ec);

    // Eleven centres half a column apart, the middle one nearest the truth.
    const double rcBase = std::round(truth.centre * 2) / 2 - kStep * (kTrials / 2);
    const double t0 = 0.0;  // RA0 = 0 degrees

    // ---- corvane as a whole process ----------------------------------------------------
    // Run before this process takes any large block: a spawned child starts out sharing
    // our address space, and the kernel counts our high-water mark into the child's peak.
    char base[32], dz[32];
    std::snprintf(base, sizeof base, "%.1f", rcBase);
    std::snprintf(dz, sizeof dz, "%f", truth.dz);
    const std::vector<std::string> corvaneArgs = {CORVANE_PATH, seriesDir + "/", "1",  base, "0.5",
                                                  std::to_string(kTrials), dz, std::to_string(kLayer), "0", stgDir};
    const std::string corvaneOut = o.cache + "/corvane_stdout.txt";
    const double ownPeakBefore = 1024.0 * static_cast<double>(ownUsage().ru_maxrss);
    const ChildRun idle = runChild({CORVANE_PATH}, "/dev/null", true);  // usage message only: the baseline
    ChildRun coldRun;
    if (o.cold) {
        evictSeries(seriesDir);
        coldRun = runChild(corvaneArgs, corvaneOut);
        if (coldRun.status != 0) fail("corvane failed on the series (cold)");
    }
    std::vector<ChildRun> runs;
    for (int r = 0; r < (o.fixedOnly ? 0 : kProcessRuns); ++r) {
        runs.push_back(runChild(corvaneArgs, corvaneOut));
        if (runs.back().status != 0) fail("corvane failed on the series");
    }
    std::vector<double> walls;
    for (const ChildRun& r : runs) walls.push_back(r.seconds);
    std::vector<std::string> programs = {CORVANE_PATH};
    if (!o.before.empty()) programs.push_back(o.before);
    const std::string loadBeforeFixed = loadAverage();
    const std::vector<FixedCost> fixedCosts = measureFixedCosts(programs, corvaneArgs, o.out, o.runs);
    const std::string loadAfterFixed = loadAverage();
    if (o.fixedOnly) {
        reportFixedCost(o, seriesDir, truth, rcBase, programs, fixedCosts, loadBeforeFixed, loadAfterFixed);
        return 0;
    }
    const double processWall = median(walls);

    // ---- Opening and reading, cold (optional) -----------------------------------------
    HiPicSeries series;
    double openCold = 0;
    ReadTimes rowsCold, wholeCold;
    if (o.cold) {
        evictSeries(seriesDir);
        Clock::time_point start = Clock::now();
        InitReadHiPic(seriesDir.c_str(), series);
        openCold = secondsSince(start);
        checkSize(series);
        Rows scratch = makeRows(series.width, series.view_count);
        rowsCold = assemble(series, truth.dz, false, scratch.rows.data(), nullptr);
        evictSeries(seriesDir);
        wholeCold = assemble(series, truth.dz, true, scratch.rows.data(), nullptr);
        TermReadHiPic(series);
    }

    // ---- Opening and reading, warm: corvane's order ------------------------------------
    Clock::time_point start = Clock::now();
    InitReadHiPic(seriesDir.c_str(), series);
    const double openWarm = secondsSince(start);
    const int N = series.width;
    const int M = series.view_count;
    const int i0Count = series.i0_count;
    checkSize(series);

    start = Clock::now();
    float** P = InitCBP(N, M);
    const double initCBP = secondsSince(start);
    if (P == nullptr) fail("memory allocation error.");
    const int K = CBPWorkers();
    start = Clock::now();
    Rows store = makeRows(N, std::max(M, N));
    const double makeStore = secondsSince(start);

    // The old way first into a buffer of its own, then the new way into the engine's table.
    Rows whole = makeRows(N, M);
    const ReadTimes wholeWarm = assemble(series, truth.dz, true, whole.rows.data(), nullptr);
    const ReadTimes rowsWarm = assemble(series, truth.dz, false, P, store.rows.data());
    const bool sameSinogram = sameFloats(whole.rows.data(), P, N, M);
    whole = Rows{};
    start = Clock::now();
    TermReadHiPic(series);
    const double termRead = secondsSince(start);

    // ---- Storing the sinogram, then the trials ---------------------------------------
    start = Clock::now();
    const std::string sinoPath = outDir + "/sinogram.tif";
    StoreImageFile_Float(sinoPath.c_str(), N, M, store.rows.data(), SIF_F_desc);
    const double storeSino = secondsSince(start);

    std::vector<double> trial(kTrials), trialCpu(kTrials), copySlice(kTrials);
    double storeSlice = 0;
    for (int i = 0; i < kTrials; ++i) {
        const double rc = rcBase + i * kStep;
        const double cpu = processCpu();
        start = Clock::now();
        float** slice = CBP(1.0, -rc, t0);
        trial[i] = secondsSince(start);
        trialCpu[i] = processCpu() - cpu;
        start = Clock::now();
        for (int y = 0; y < N; ++y) std::copy(slice[y], slice[y] + N, store.rows[y]);
        copySlice[i] = secondsSince(start);
        if (i == 0) {
            const std::string name = SliceName(names, kLayer, rc);
            start = Clock::now();
            StoreImageFile_Float(name.c_str(), N, N, store.rows.data(), SIF_F_desc);
            storeSlice = secondsSince(start);
        }
    }
    const char* kernel = BackProjectKernelName();

    // The reference kernel once, at the last centre, whose fast slice is still in store.
    CBPUsePlainKernel(true);
    const double plainCpuStart = processCpu();
    start = Clock::now();
    float** plainSlice = CBP(1.0, -(rcBase + (kTrials - 1) * kStep), t0);
    const double plainTrial = secondsSince(start);
    const double plainCpu = processCpu() - plainCpuStart;
    CBPUsePlainKernel(false);
    const bool samePlain = sameFloats(plainSlice, store.rows.data(), N, N);

    // Pixel updates of one trial: every disk pixel once per view.
    double diskPixels = 0;
    const BPDisk disk = CBPDisk();
    for (int y = disk.v1; y <= disk.v2; ++y)
        if (disk.dH[y] >= 0) diskPixels += disk.dH[y] + 1;
    TermCBP();
    store = Rows{};
    // Each worker writes its own image and its views' share of Q, side by side.
    const double firstTouch = firstTouchSeconds(static_cast<int64_t>(N) * N * 4) +
                              firstTouchSeconds(static_cast<int64_t>(N) * ((M + K - 1) / K) * 4);
    const std::string ours = readText(SliceName(names, kLayer, rcBase));
    const std::string theirs = readText(SliceName(MakeTrialNames(stgDir, kHeight, kWidth, 1), kLayer, rcBase));
    const bool sameFile = !ours.empty() && ours == theirs;

    // ---- The engine's own buffers ------------------------------------------------------
    int L = 1;
    while (L < N) L *= 2;
    const double n = N, m = M, k = K, l2 = 2.0 * L;
    const double stride = static_cast<double>((N + 2 + 2 * kBPGuard + 15) / 16 * 16);
    const int cap = (M + K - 1) / K;
    const double bytesP = n * m * 4 + m * 8;
    const double bytesQ = n * m * 4 + m * 8;
    const double bytesB = m * stride * 4;
    const double bytesPacked = m * stride * 4 + m * 8;  // the views packed once for the vector kernels
    const double bytesF = k * n * n * 4 + k * n * 8;
    const double bytesZ = k * 8 * l2 * 16 + 64;  // a set of 8 lanes per worker, aligned
    const double bytesEG = 2 * l2 * 16;
    const double bytesSmall = 2 * n * 4 + k * cap * static_cast<double>(sizeof(BPView)) + k * 8 + m * 8;
    const double bytesWide = cap > kBPMaxViewsPerPass ? k * n * n * 8 : 0;
    const double engine = bytesP + bytesQ + bytesB + bytesPacked + bytesF + bytesZ + bytesEG + bytesSmall + bytesWide;
    const double bytesStore = n * n * 4 + n * 8;
    const double bytesSeries = n * kHeight * 2 * (1 + i0Count) + n * kHeight * 4;
    double peak = 0;
    for (const ChildRun& r : runs) peak = std::max(peak, 1024.0 * static_cast<double>(r.usage.ru_maxrss));
    const double baseline = 1024.0 * static_cast<double>(idle.usage.ru_maxrss);

    // ---- The table -----------------------------------------------------------------------
    const double first = trial[0];
    const double others = median(std::vector<double>(trial.begin() + 1, trial.end()));
    double othersSum = 0;
    for (int i = 1; i < kTrials; ++i) othersSum += trial[i];
    double copySum = 0;
    for (double c : copySlice) copySum += c;
    const double updates = diskPixels * M;
    const double readNew = rowsWarm.total(), readOld = wholeWarm.total();

    std::printf("\ncorvane end to end: %d columns x %d rows x %d views (+%d open beam), layer %d, Dz %g,\n"
                "%d trial centres %.1f .. %.1f (truth %.2f), K = %d workers, fast kernel \"%s\"\n\n",
                N, kHeight, M, i0Count, kLayer, truth.dz, kTrials, rcBase, rcBase + (kTrials - 1) * kStep, truth.centre,
                K, kernel);
    std::printf("load average before: %s; after: %s\n\n", loadBefore.c_str(), loadAverage().c_str());
    std::printf("phase (in process, one after another)\n");
    if (o.cold) {
        row("open series, cold cache (InitReadHiPic)", openCold);
        row("read rows, cold (ReadHiPicRow + -ln), after open", rowsCold.total());
        row("read whole views, cold (ReadHiPic + -ln)", wholeCold.total());
    }
    row("open series (InitReadHiPic)", openWarm);
    row("InitCBP", initCBP);
    row("store buffer", makeStore);
    row("read whole views (ReadHiPic), old", wholeWarm.read);
    row("  -ln of the row", wholeWarm.log);
    row("read rows (ReadHiPicRow), new", rowsWarm.read);
    row("  -ln of the row", rowsWarm.log);
    row("  copy of the row to the store buffer", rowsWarm.copy);
    row("TermReadHiPic", termRead);
    row("store sinogram (StoreImageFile_Float)", storeSino);
    cpuRow("first CBP: filter + quantise + back-project", first, trialCpu[0]);
    for (int i = 1; i < kTrials; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "CBP trial %d: back-project", i);
        cpuRow(name, trial[i], trialCpu[i]);
    }
    row("median of trials 1..10", others);
    row("filtering + quantising = first - median", first - others);
    row("  of which first touch of F and Q (estimate)", firstTouch, "(one worker's share, fresh blocks)");
    row("copy slice to store buffer (each, median)", median(copySlice));
    row("store one slice (StoreImageFile_Float)", storeSlice);
    cpuRow("one CBP with the plain kernel", plainTrial, plainCpu);

    const double sum = openWarm + initCBP + makeStore + readNew + termRead + storeSino + first + othersSum + copySum +
                       kTrials * storeSlice;
    std::printf("\nchecks: row sinogram == whole-view sinogram: %s; plain slice == fast slice: %s;\n"
                "        in-process slice file == corvane's: %s\n",
                sameSinogram ? "yes" : "NO", samePlain ? "yes" : "NO", sameFile ? "yes" : "NO");

    std::printf("\nratios\n");
    std::printf("  reading rows / one trial (median)            %8.3f   (target < 1; read, -ln and copy)\n",
                readNew / others);
    std::printf("  ReadHiPicRow alone / one trial               %8.3f\n", rowsWarm.read / others);
    std::printf("  reading whole views / one trial (median)     %8.3f\n", readOld / others);
    std::printf("  whole views / rows (read, -ln and copy)      %8.2f\n", readOld / readNew);
    if (o.cold) {
        std::printf("  cold: reading rows / one trial               %8.3f\n", rowsCold.total() / others);
        std::printf("  cold: whole views / rows                     %8.2f\n", wholeCold.total() / rowsCold.total());
    }
    std::printf("  plain / fast, one trial                      %8.2f\n", plainTrial / others);
    std::printf("  updates per ns per core: fast %.2f, plain %.2f  (%.3g updates per trial)\n",
                updates / others * 1e-9 / K, updates / plainTrial * 1e-9 / K, updates);
    std::printf("  filtering / one trial                        %8.3f\n", (first - others) / others);

    std::printf("\nwhole process (corvane, %d centres)\n", kTrials);
    if (o.cold)
        std::printf("  wall, cold cache                             %8.3f s  (cpu %.3f s, %.2f cores)\n",
                    coldRun.seconds, cpuSeconds(coldRun.usage), cpuSeconds(coldRun.usage) / coldRun.seconds);
    for (const ChildRun& r : runs)
        std::printf("  wall                                         %8.3f s  (cpu %.3f s, %.2f cores, peak RSS %.2f MB)\n",
                    r.seconds, cpuSeconds(r.usage), cpuSeconds(r.usage) / r.seconds,
                    megabytes(1024.0 * static_cast<double>(r.usage.ru_maxrss)));
    std::printf("  median wall (min %.3f s)                     %8.3f s\n", *std::min_element(walls.begin(), walls.end()),
                processWall);
    std::printf("  sum of the phases above (11 stores)          %8.3f s\n", sum);
    std::printf("  whole process / sum of phases                %8.3f\n", processWall / sum);
    std::printf("  before: whole views + plain kernel (est.)    %8.3f s  = sum - rows + whole views + 11 x (plain - fast)\n",
                sum - readNew + readOld + kTrials * (plainTrial - others));
    std::printf("  after / before                               %8.3f\n",
                sum / (sum - readNew + readOld + kTrials * (plainTrial - others)));

    reportFixedCost(o, seriesDir, truth, rcBase, programs, fixedCosts, loadBeforeFixed, loadAfterFixed);

    std::printf("\nmemory\n");
    sizeRow("P sinogram", bytesP, "N M 4 + M 8");
    sizeRow("Q filtered views", bytesQ, "N M 4 + M 8");
    sizeRow("quantised views", bytesB, "M (N + 2 + 2 64, to 16) 4");
    sizeRow("packed views", bytesPacked, "M (N + 2 + 2 64, to 16) 4 + M 8");
    sizeRow("F worker images", bytesF, "K N N 4 + K N 8");
    sizeRow("Z transform buffers", bytesZ, "K 8 2L 16 + 64");
    sizeRow("E twiddles + G filter", bytesEG, "2 2L 16");
    sizeRow("disk spans, views, maxima", bytesSmall, "2 N 4 + K ceil(M/K) 24 + 8 K + 8 M");
    if (bytesWide > 0) sizeRow("64-bit sums", bytesWide, "K N N 8");
    sizeRow("engine total", engine, "");
    sizeRow("store buffer", bytesStore, "N N 4");
    sizeRow("series (freed before CBP)", bytesSeries, "dark + I0 images + one row block");
    sizeRow("engine + store", engine + bytesStore, "");
    sizeRow("corvane peak RSS (largest of the runs)", peak, "");
    sizeRow("corvane baseline RSS (usage only)", baseline, "");
    sizeRow("this program's RSS before the runs", ownPeakBefore, "(floor of both figures above)");
    sizeRow("peak - (engine + store)", peak - engine - bytesStore, "");
    std::printf("  peak / (engine + store)            %9.3f\n", peak / (engine + bytesStore));
    return 0;
}
