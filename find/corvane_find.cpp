// corvane-find: from a HiPic series to the rotation centre of one or more layers, the
// vertical drift of the sample and the tilt of the axis, in one command.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "allocation_failure.h"
#include "background.h"
#include "coarse_centre.h"
#include "decide.h"
#include "drift_image.h"
#include "drift_measure.h"
#include "engines.h"
#include "error.h"
#include "first_estimate.h"
#include "half_turn.h"
#include "large_block.h"
#include "layer_pictures.h"
#include "open_beams.h"
#include "report.h"
#include "open_scan.h"
#include "score.h"
#include "search.h"
#include "sif_f_fast.h"
#include "sinogram.h"
#include "sinogram_checks.h"
#include "store_queue.h"
#include "threads.h"
#include "trial_names.h"
#include "trial_dir.h"
#include "unfinished_files.h"

namespace {

const char* const kUsage = "usage : corvane-find [options] SCAN STG/";
const char* const kScoreUsage =
    "usage : corvane-find --score STG/ [--layer L] [--dz VALUE] [--dr VALUE] [--ra0 VALUE] [--measure NAME] [--tsv]";

const char* const kHelp =
    "usage : corvane-find [options] SCAN STG/\n"
    "        corvane-find --score STG/ [--layer L] [--dz VALUE] [--dr VALUE] [--ra0 VALUE] [--measure NAME] [--tsv]\n"
    "Finds the rotation centre of a scan by exact trial reconstructions, with the vertical\n"
    "drift of the sample and, over several layers, the tilt of the axis. SCAN is a HiPic series\n"
    "directory, an HDF5 file (DXchange or NXtomo) or a directory of TIFF projections.\n"
    "\n"
    "  --layer L        a layer to find the centre of (repeatable; default the middle row)\n"
    "  --tilt           the layers at a quarter, a half and three quarters of the height\n"
    "  --dz auto|VALUE  the drift over the scan in rows: measured (default), or given\n"
    "  --dr VALUE       detector interval, corvane's Dr (default 1)\n"
    "  --ra0 VALUE      angle of the first view in degrees, corvane's RA0 (default 0)\n"
    "  --first COLUMN   start the trials here instead of at the estimate from the sinogram\n"
    "  --measure NAME   focus measure: entropy (default) or variation\n"
    "  --entry NAME     the NXtomo entry to read, where the file holds several\n"
    "  --flats PATTERN  TIFF stack: the names of the open-beam images (default *flat*, *white*, *open*)\n"
    "  --darks PATTERN  TIFF stack: the names of the dark images (default *dark*)\n"
    "  --angles FILE    TIFF stack: the views' angles in degrees (default equal steps over half a turn)\n"
    "  --tsv            machine-readable lines only\n"
    "  --score STG/     judge the trials that corvane stored in STG/ instead of running any\n"
    "                   (with --layer when it holds several layers)\n"
    "  --help, --version\n"
    "\n"
    "Writes into STG/ (which must exist): drift.tif, and for each layer corvane's sinogram\n"
    "and final trial slices, <layer>_focus.tsv, the pictures <layer>_sheet.png (the trials,\n"
    "the chosen one framed) and <layer>_focus.png (score against centre), and with two or\n"
    "more layers tilt.png.\n";

const char* const kVersion = "corvane-find 1.0\n";

// The binning from which the binned trials cost less than the exact ones they spare: a
// quarter of an exact trial at 2048 columns, three quarters at 1024, more than one below
// 768 columns (where CoarseBin bins by 2 or not at all).
constexpr int kLeastCoarseBin = 4;

// Stack of each thread of the run's own: what they keep is on the heap, and their deepest
// calls (libtiff's and libhdf5's readers) stay well within it.
constexpr size_t kThreadStack = size_t{1} << 20;

// Smallest series worth a search: a few columns of disk either side of any centre and
// enough views to pair the first with the last.
constexpr int32_t kMinWidth = 16;

struct Options {
    std::vector<int> layers;
    bool tilt = false;
    bool dzAuto = true;
    double Dz = 0;
    double Dr = 1;
    double RA0 = 0;
    bool firstGiven = false;
    double first = 0;
    FocusMeasure measure = FocusMeasure::Entropy;
    bool tsv = false;
    std::string seriesDir;
    std::string outputDir;
    bool score = false;  // --score: judge a directory of stored trials
    std::string scoreDir;
    bool drGiven = false;
    bool ra0Given = false;
    ScanOptions scan;
};

[[noreturn]] void fault(const std::string& subject, const char* message)
{
    Error((subject + " : " + message).c_str());
}

// A whole argument as a finite number: decimal digits with an optional leading minus, and
// for a real a point and an exponent; no blank, plus sign or other text around it.
double realValue(const char* option, const char* text)
{
    const char* end = text + std::strlen(text);
    double v = 0;
    const auto r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) fault(option, "bad number.");
    return v;
}

int intValue(const char* option, const char* text)
{
    const char* end = text + std::strlen(text);
    int v = 0;
    const auto r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr != end || v < -1000000000 || v > 1000000000) fault(option, "bad number.");
    return v;
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnd = true;
            continue;
        }
        if (a == "--help") {
            std::fputs(kHelp, stdout);
            if (std::fflush(stdout) != 0) Error("output not written.");
            std::exit(0);
        }
        if (a == "--version") {
            std::fputs(kVersion, stdout);
            if (std::fflush(stdout) != 0) Error("output not written.");
            std::exit(0);
        }
        if (a == "--tilt") {
            o.tilt = true;
            continue;
        }
        if (a == "--tsv") {
            o.tsv = true;
            continue;
        }
        const bool takesValue = a == "--layer" || a == "--dz" || a == "--dr" || a == "--ra0" || a == "--first" ||
                                a == "--measure" || a == "--score" || a == "--entry" || a == "--flats" ||
                                a == "--darks" || a == "--angles";
        if (!takesValue) fault(a, "unknown option.");
        if (i + 1 >= argc) fault(a, "missing value.");
        const char* v = argv[++i];
        if (a == "--layer") {
            o.layers.push_back(intValue("--layer", v));
        } else if (a == "--dz") {
            o.dzAuto = std::strcmp(v, "auto") == 0;
            if (!o.dzAuto) o.Dz = realValue("--dz", v);
        } else if (a == "--dr") {
            o.Dr = realValue("--dr", v);
            o.drGiven = true;
        } else if (a == "--ra0") {
            o.RA0 = realValue("--ra0", v);
            o.ra0Given = true;
        } else if (a == "--score") {
            o.score = true;
            o.scoreDir = v;
        } else if (a == "--entry") {
            o.scan.entry = v;
        } else if (a == "--flats") {
            o.scan.flats = v;
        } else if (a == "--darks") {
            o.scan.darks = v;
        } else if (a == "--angles") {
            o.scan.angles = v;
        } else if (a == "--first") {
            o.first = realValue("--first", v);
            o.firstGiven = true;
        } else {
            if (std::strcmp(v, "entropy") == 0) o.measure = FocusMeasure::Entropy;
            else if (std::strcmp(v, "variation") == 0) o.measure = FocusMeasure::TotalVariation;
            else fault("--measure", "unknown focus measure.");
        }
    }
    if (o.score) {
        if (!positional.empty() || o.layers.size() > 1 || o.tilt || o.firstGiven) Error(kScoreUsage);
        return o;
    }
    if (positional.size() != 2) Error(kUsage);
    o.seriesDir = positional[0];
    o.outputDir = positional[1];
    return o;
}

// A progress line on standard error, only when someone is watching it.
class Progress {
public:
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    void show(const std::string& text)
    {
        if (!on_) return;
        const std::lock_guard<std::mutex> held(lock_);  // layers side by side share the line
        std::fprintf(stderr, "\r%-60s", text.c_str());
        std::fflush(stderr);
    }
    void clear()
    {
        if (!on_) return;
        const std::lock_guard<std::mutex> held(lock_);
        std::fprintf(stderr, "\r%-60s\r", "");
        std::fflush(stderr);
    }

private:
    bool on_;
    std::mutex lock_;
};

// A row table over one owned block.
struct Image {
    ImageBlock block;
    std::vector<float*> rows;
    Image(int32_t width, int32_t height) : block(static_cast<size_t>(width) * height), rows(static_cast<size_t>(height))
    {
        for (int32_t r = 0; r < height; ++r) rows[static_cast<size_t>(r)] = block.data() + static_cast<size_t>(r) * width;
    }
};

// Refuses, before any view is read, a series whose first layer's sinogram or slices could
// not be stored: the format keeps every offset below 4 GiB, which a slice of 32768 columns
// reaches. The message names the file that would have failed, as corvane's does: the
// sinogram, or the slice where the trials begin before the sinogram is read (the first
// column given, else the middle of the detector), named for the drift known so far.
void checkLayerFilesFit(const Options& o, int32_t width, int32_t height, int32_t views)
{
    const int64_t layerCount = height + static_cast<int64_t>(std::ceil(std::fabs(o.Dz)));
    const TrialNames names = MakeTrialNames(o.outputDir, layerCount, width, 1);
    const int layer = o.layers.front();
    if (!FloatTiffFits(width, views, SIF_F_desc)) fault(SinogramName(names, layer), "file not stored.");
    const double start = std::round((o.firstGiven ? o.first : (width - 1) * 0.5) * 4) / 4;
    if (!FloatTiffFits(width, width, SIF_F_desc)) fault(SliceName(names, layer, start), "file not stored.");
}

void checkDrift(double Dz, int32_t height)
{
    if (!(std::ceil(std::fabs(Dz)) < static_cast<double>(height))) Error("too large vertical displacement.");
}

// --score: the trials corvane stored for one layer, judged as corvane-find judges its own.
// Everything is read and the pictures stored before a line is printed, so that a fault
// leaves one message and no result.
int scoreDirectory(const Options& o)
{
    StoredLayer files;
    const std::optional<int> layer = o.layers.empty() ? std::nullopt : std::optional<int>(o.layers.front());
    if (const std::string why = FindStoredLayer(o.scoreDir, layer, files); !why.empty()) Error(why.c_str());
    ScoreRun run;
    run.dir = o.scoreDir;
    if (!o.dzAuto) run.Dz = o.Dz;
    if (o.drGiven) run.Dr = o.Dr;
    if (o.ra0Given) run.RA0 = o.RA0;
    run.measure = o.measure;
    // The summary prints corvane's command with these values: one that corvane refuses is
    // refused here with its message.
    if (const std::string why = CorvaneRefuses(run, files); !why.empty()) Error(why.c_str());
    const ScoredLayer scored = ScoreStoredLayer(files, run);
    const std::string why =
        DrawLayerPictures(o.scoreDir + "/" + files.layer_text, scored.result, scored.pictures, o.measure);
    if (!why.empty()) Error((why + ", pictures not stored.").c_str());
    const NextRange next = SuggestNextRange(scored);
    if (const std::string left = LeftOutWarning(files, scored.width); !left.empty())
        std::fprintf(stderr, "%s\n", left.c_str());
    if (!scored.result.sure)
        std::fprintf(stderr, "layer %d : centre unsure, %s (warning).\n", scored.result.layer, scored.result.doubt.c_str());
    if (o.tsv) PrintScoreTsv(stdout, scored);
    else PrintScoreSummary(stdout, run, scored, next);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("output not written.");
    return 0;
}

// ---- The run's stages: read, measure, try, decide, store, draw --------------------------

// The layers a run finds the centre of, checked against the scan, and what the options ask
// of it that the scan cannot give.
void checkRun(Options& o, const Scan& scan)
{
    if (scan.views < 2) Error("too few views.");
    if (!(o.Dr >= 1e-9)) Error("bad horizontal interval of detectors on HiPic image.");
    if (scan.width < kMinWidth || scan.views < kLeastViews) Error("series too small to find a centre.");
    if (o.tilt)
        for (const int part : {1, 2, 3}) o.layers.push_back(static_cast<int>(static_cast<int64_t>(scan.height) * part / 4));
    if (o.layers.empty()) o.layers.push_back(scan.height / 2);
    std::sort(o.layers.begin(), o.layers.end());
    o.layers.erase(std::unique(o.layers.begin(), o.layers.end()), o.layers.end());
    for (const int layer : o.layers)
        if (layer < 0 || layer >= scan.height) Error("bad slice position.");
    // Trials start at the first column given, so it lies where corvane takes trial centres.
    if (o.firstGiven && !(o.first > 0 && o.first < scan.width - 1)) Error("bad range of rotation center.");
    if (!o.dzAuto) checkDrift(o.Dz, scan.height);
    if (!std::filesystem::is_directory(o.outputDir)) fault(o.outputDir, "directory not open.");
    checkLayerFilesFit(o, scan.width, scan.height, scan.views);
}

RunDescription describeRun(const Options& o, const Scan& scan)
{
    RunDescription run;
    run.series_dir = o.seriesDir;
    run.output_dir = o.outputDir;
    run.Dr = o.Dr;
    // Where the scan lists its angles, its first one orients the slices unless told otherwise.
    run.RA0 = !o.ra0Given && scan.facts.angles_known ? scan.facts.first_angle : o.RA0;
    run.hipic = scan.facts.hipic;
    run.scan_kind = scan.facts.kind;
    run.notes = scan.facts.notes;
    for (const auto& [option, value] : {std::pair{"--entry", o.scan.entry}, std::pair{"--flats", o.scan.flats},
                                        std::pair{"--darks", o.scan.darks}, std::pair{"--angles", o.scan.angles}})
        if (!value.empty()) run.scan_options.emplace_back(option, value);
    if (o.dzAuto) {
        run.dz_found = true;
        run.drift_image = o.outputDir + "/drift.tif";
    }
    return run;
}

// Everything measured on the scan before the trials; the series is read whole first, so
// that a damaged series ends the run without touching what STG/ already holds.
struct Measurements {
    double Dz = 0;
    bool driftUnsure = false;
    RowBand band;
    std::vector<float> driftImage;
    MirrorViews mirror;
    AxisLine viewsLine;
    std::vector<Image> sinograms;
    std::vector<SinogramFaults> faults;
    int sideBySide = 1;     // engines the layers' trials run on at the same time (see layersSideBySide)
    bool prepared = false;  // engine n < sideBySide holds layer n's sinogram as it stands, readied
};

// The drift from the drift image of a band of rows. A series that shows no vertical
// detail, or is too short to show a drift, has none to measure: the sinograms are built
// without one, and the summary says so. A drift the detector cannot hold was not measured
// either: the user gave none to blame. A drift the image does not determine is used all
// the same, with a warning.
void measureDrift(const Options& o, Scan& scan, RunDescription& run, Measurements& m, Progress& progress)
{
    m.Dz = o.Dz;
    if (!o.dzAuto) return;
    progress.show("reading the drift band of every view");
    m.band = DriftBand(scan.height, o.layers.front(), o.layers.back());
    m.driftImage = ReadDriftImage(scan, m.band);
    progress.show("measuring the drift");
    const DriftEstimate measured = MeasureDrift(m.driftImage, scan.views, m.band.count, DriftImageNoise(scan, m.band));
    m.Dz = measured.Dz;
    if (m.band.count < 3) run.dz_not_measured = "the series has too few rows to show it";
    else if (std::isnan(m.Dz)) run.dz_not_measured = "the series shows no vertical detail";
    else if (!(std::ceil(std::fabs(m.Dz)) < static_cast<double>(scan.height)))
        run.dz_not_measured = "the drift image gives more than the detector's height";
    if (!run.dz_not_measured.empty()) m.Dz = 0;
    else run.dz_error = measured.error;
    m.driftUnsure = run.dz_not_measured.empty() && !DriftDetermined(measured);
}

void readSinograms(const Options& o, Scan& scan, Measurements& m, Progress& progress)
{
    progress.show(o.layers.size() == 1 ? "reading the sinogram" : "reading the sinograms");
    m.sinograms.clear();
    std::vector<float* const*> rows;
    for (size_t n = 0; n < o.layers.size(); ++n) rows.push_back(m.sinograms.emplace_back(scan.width, scan.views).rows.data());
    ReadSinograms(scan, o.layers, m.Dz, rows);
}

AxisLine measureAxis(const MirrorViews& mirror, double Dz)
{
    const AxisLine start = StartFromViews(mirror);
    return start.ok ? MeasureAxisLine(mirror, Dz, start) : AxisLine{};
}

// work(n) for each layer n, each on a thread of its own: the layers' sinograms are apart.
template <class Work>
void eachLayer(size_t layers, const Work& work)
{
    std::vector<std::thread> others;
    for (size_t n = 1; n < layers; ++n) others.push_back(StartThread(work, n));
    if (layers > 0) work(0);
    for (std::thread& t : others) JoinThread(t);
}

// What the open beams' own noise gives the mean of a sinogram's two edge blocks, over the
// rows the layer's drift line reads.
double edgeBeamNoise(const Scan& scan, int layer, double Dz)
{
    const auto reach = static_cast<int32_t>(std::ceil(std::fabs(Dz))) + 1;
    const int32_t first = std::clamp(layer - reach, 0, scan.height - 1), last = std::clamp(layer + reach, 0, scan.height - 1);
    const int32_t rows = last - first + 1;
    return OpenBeamBlockNoise(scan.OpenBeams(first, rows), rows, scan.width, 2 * BackgroundEdge(scan.width));
}

// The air beside the sample should read 0 after the flat field; where it does not, as
// with one open-beam image and a decaying source, its offset goes view by view.
void removeBackgrounds(const Options& o, const Scan& scan, RunDescription& run, Measurements& m)
{
    run.backgrounds.assign(m.sinograms.size(), Background{});
    eachLayer(m.sinograms.size(), [&](size_t n) {
        float* const* rows = m.sinograms[n].rows.data();
        run.backgrounds[n] = MeasureBackground(rows, scan.views, scan.width, edgeBeamNoise(scan, o.layers[n], m.Dz));
        RemoveBackground(rows, scan.views, scan.width, run.backgrounds[n]);
    });
}

// The sinograms' own faults: dead columns, noise, a sample cut off by the detector edges.
// Dead columns are filled in on the views later (see checkViews).
void examineSinograms(const Scan& scan, Measurements& m)
{
    m.faults.assign(m.sinograms.size(), SinogramFaults{});
    eachLayer(m.sinograms.size(), [&](size_t n) {
        m.faults[n] = ExamineSinogram(m.sinograms[n].rows.data(), scan.views, scan.width);
    });
}

// How many layers' trials run at the same time, each on an engine of its own. A trial of
// 2048 columns gains little from more than four threads for each of the engine's two
// workers, so one engine leaves most of fifteen cores idle: three side by side made three
// layers' trials in 1.5 to 1.7 times the time of one layer's, one after another in 3.
// At most one engine per two cores, and only as many as a quarter of the memory holds:
// each takes a slice per worker and three copies of the sinogram.
int layersSideBySide(size_t layers, int32_t width, int32_t views)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int64_t n = std::min<int64_t>({static_cast<int64_t>(layers), kEngines, std::max(1, cores / 2)});
    const double engineBytes = 4.0 * width * (2.0 * width + 3.0 * views);
    const long pages = sysconf(_SC_PHYS_PAGES), pageBytes = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageBytes > 0)
        n = std::min<int64_t>(n, std::max<int64_t>(1, static_cast<int64_t>(0.25 * pages * pageBytes / engineBytes)));
    return static_cast<int>(std::max<int64_t>(1, n));
}

// Readies engine n with layer n's sinogram, for each engine the layers run on, each on a
// thread of its own while the caller goes on measuring.
std::vector<std::thread> prepareEngines(const Scan& scan, Measurements& m)
{
    std::vector<std::thread> preparing;
    for (int n = 0; n < m.sideBySide; ++n)
        preparing.push_back(
            StartThread(PrepareSearch, m.sinograms[static_cast<size_t>(n)].rows.data(), scan.views, scan.width, n));
    m.prepared = true;
    return preparing;
}

// The sinograms, and the axis on a few whole views (the first ones and their mirrors half
// a turn later), measured while the sinograms are read, which waits mostly on the files,
// and while each engine the layers run on is readied with its first layer's sinogram.
// Where the pairs' drift is to build the sinograms instead of the drift image's (see
// ChooseDrift), they are read again.
void readLayers(const Options& o, Scan& scan, RunDescription& run, Measurements& m, Progress& progress)
{
    progress.show("reading the views half a turn apart");
    m.mirror = ReadMirrorViews(scan, kTiltPairs);
    std::thread measuring = StartThread([&, drift = m.Dz] { m.viewsLine = measureAxis(m.mirror, drift); });
    readSinograms(o, scan, m, progress);
    removeBackgrounds(o, scan, run, m);
    m.sideBySide = layersSideBySide(o.layers.size(), scan.width, scan.views);
    std::vector<std::thread> preparing = prepareEngines(scan, m);
    examineSinograms(scan, m);
    progress.show("measuring the axis on the views half a turn apart");
    JoinThread(measuring);
    const double imageError = std::isfinite(run.dz_error) ? run.dz_error : INFINITY;
    const DriftChoice choice = ChooseDrift(m.viewsLine, m.Dz, imageError, scan.width);
    if (o.dzAuto && choice != DriftChoice::image) {
        run.image_Dz = m.Dz;
        run.image_gave_none = std::exchange(run.dz_not_measured, {});
        m.Dz = RoundedDrift(m.viewsLine.Dz);
        run.dz_disputed = choice == DriftChoice::disputed;
        m.driftUnsure = run.dz_disputed;
        checkDrift(m.Dz, scan.height);
        run.dz_from_views = true;
        for (std::thread& t : preparing) JoinThread(t);
        m.prepared = false;
        readSinograms(o, scan, m, progress);
        removeBackgrounds(o, scan, run, m);
        examineSinograms(scan, m);
    }
    for (std::thread& t : preparing) JoinThread(t);
}

// Each view's background offset where some layer's was removed: the mean over those layers.
std::vector<double> viewBackground(const std::vector<Background>& backgrounds, int32_t views)
{
    std::vector<double> offset;
    int layers = 0;
    for (const Background& b : backgrounds) {
        if (!b.removed || b.offset.size() != static_cast<size_t>(views)) continue;
        offset.resize(b.offset.size(), 0.0);
        for (size_t v = 0; v < offset.size(); ++v) offset[v] += b.offset[v];
        ++layers;
    }
    for (double& x : offset) x /= layers;
    return offset;
}

// Dead columns, which the sinograms show, are filled in on the views, the background the
// layers removed is taken off them too, and the axis is measured again (see BridgeColumns
// and LowerBackground); where the first pairs scatter about their line, as
// at low counts, more are read while the series is open, for the line to be measured
// again on all of them should the trials leave a layer unsure.
void checkViews(Scan& scan, const RunDescription& run, Measurements& m, Progress& progress)
{
    std::vector<int32_t> deadColumns;
    for (const SinogramFaults& f : m.faults) deadColumns.insert(deadColumns.end(), f.dead_columns.begin(), f.dead_columns.end());
    const std::vector<double> offset = viewBackground(run.backgrounds, scan.views);
    if (!deadColumns.empty() || !offset.empty()) {
        progress.show(offset.empty() ? "measuring the axis on the views half a turn apart, dead columns left out"
                                     : "measuring the axis on the views half a turn apart, their background removed");
        BridgeColumns(m.mirror, deadColumns);
        LowerBackground(m.mirror, offset);
        m.viewsLine = measureAxis(m.mirror, m.Dz);
    }
    if (m.viewsLine.ok && !(m.viewsLine.column_uncertainty <= kMostViewsColumnSpread)) {
        progress.show("reading more views half a turn apart");
        ReadMoreMirrorPairs(scan, m.mirror, MostMirrorPairs(scan.width, scan.views));
        BridgeColumns(m.mirror, deadColumns);
    }
    // Views no further measurement will use go before the trials.
    if (m.mirror.early.size() <= static_cast<size_t>(kTiltPairs)) m.mirror = MirrorViews{};
}

Measurements measureScan(const Options& o, Scan& scan, RunDescription& run, Progress& progress)
{
    Measurements m;
    measureDrift(o, scan, run, m, progress);
    readLayers(o, scan, run, m, progress);
    checkViews(scan, run, m, progress);
    scan.Close();
    return m;
}

// The drift image, a row of the views' means per row of the band.
void storeDriftImage(const RunDescription& run, const Measurements& m, int32_t views, StoreQueue& queue)
{
    if (run.dz_found) queue.Store(run.drift_image, views, m.band.count, m.driftImage.data());
}

// One layer's trials, their files and what its pictures need.
struct TriedLayer {
    LayerResult result;
    PictureKeeper pictures;
    std::string prefix;  // the layer's sinogram name without ".tif"
};

// Where the trials of a layer start other than at its estimate. The centre moves little
// from layer to layer: a layer after one whose trials measured a centre starts its fine
// trials at that centre moved along the axis the views measured, or where they measured
// none, by the difference of the two layers' estimates from the sinograms alone, which err
// alike in neighbouring layers. A layer with no such one before it starts at the views'
// axis at its row, where the views measure one.
double predictedCentre(const std::vector<TriedLayer>& earlier, const AxisLine& line, int layer, double estimate,
                       const Estimate& views)
{
    for (auto e = earlier.rbegin(); e != earlier.rend(); ++e) {
        const LayerResult& r = e->result;
        if (Measured(r.trials))
            return r.trials.value + (SoundLine(line) ? line.per_row * (layer - r.layer) : estimate - r.estimate);
    }
    return Measured(views) ? views.value : NAN;
}

// The layer's files as corvane names them, handed to the storing threads as the search
// hands over each final slice, so that none waits in memory longer than its storing: the
// sinogram first, then each slice under the name every run gives it; a centre in both runs
// is the same slice, stored once when both name it alike. The pictures keep what they need
// of each.
class LayerStore {
public:
    LayerStore(const Options& o, int64_t layerCount, int32_t width, int layer, const Image& sinogram, int32_t views,
               StoreQueue& queue, Progress& progress)
        : o_(o), layerCount_(layerCount), width_(width), layer_(layer), sinogram_(sinogram), views_(views),
          queue_(queue), progress_(progress),
          sinogramName_(SinogramName(MakeTrialNames(o.outputDir, layerCount, width, 1), layer))
    {
    }
    void operator()(const LayerResult& found, size_t k, ImageBlock slice)
    {
        // The sinogram only once the search is over: a search that fails (memory refused)
        // leaves what STG/ holds as it was.
        if (k == 0) {
            progress_.show("storing the trials of layer " + std::to_string(layer_));
            queue_.Store(sinogramName_, width_, views_, sinogram_.block.data());
        }
        const double rc = found.final_trials[k].centre;
        std::vector<std::string> names;
        for (const TrialRun& run : found.runs)
            for (int i = 0; i < run.count; ++i) {
                if (run.RC_base + i * run.step != rc) continue;
                const TrialNames trialNames =
                    MakeTrialNames(o_.outputDir, layerCount_, width_, TrialDecimals(run.RC_base, run.step, run.count));
                std::string name = SliceName(trialNames, layer_, rc);
                if (stored_.insert(name).second) names.push_back(std::move(name));
            }
        const auto shared = std::make_shared<const ImageBlock>(std::move(slice));
        kept.Keep(rc, width_, shared, names.empty() ? std::string() : names.front());
        for (std::string& name : names) queue_.Store(std::move(name), width_, width_, shared);
    }
    std::string prefix() const { return sinogramName_.substr(0, sinogramName_.size() - 4); }
    PictureKeeper kept;

private:
    const Options& o_;
    int64_t layerCount_;
    int32_t width_;
    int layer_;
    const Image& sinogram_;
    int32_t views_;
    StoreQueue& queue_;
    Progress& progress_;
    std::string sinogramName_;
    std::set<std::string> stored_;
};

// What the layers' searches share: the run's settings and where their files go.
struct LayerTrials {
    const Options& o;
    const Measurements& m;
    int32_t width, views;
    int64_t layerCount;  // corvane's layer count for this drift, which sets the digits of the layer in names
    StoreQueue& queue;
    Progress& progress;
};

// The trials of layer n on engine `engine`, its files stored as its search ends. Where
// nothing predicts the centre, trials of the sinogram binned four ways, each a small part
// of an exact one, place the exact ones; on a narrower detector they cost more than the
// exact trials they spare.
TriedLayer tryLayer(const LayerTrials& t, size_t n, SearchSettings settings, const std::vector<TriedLayer>& earlier)
{
    const Options& o = t.o;
    const Measurements& m = t.m;
    const int layer = o.layers[n];
    const Image& sino = m.sinograms[n];
    const SinogramCentre first = FirstEstimateWithError(sino.rows.data(), t.views, t.width);
    const double estimate = first.centre;
    const Estimate onViews = ViewsEstimate(m.viewsLine, layer, m.Dz, SampleCutOff(m.faults[n]));
    settings.predicted = o.firstGiven ? NAN : predictedCentre(earlier, m.viewsLine, layer, estimate, onViews);
    CoarseCentre coarse;
    // The binned trials take the layer's engine for their own sinogram.
    const bool binned = !o.firstGiven && std::isnan(settings.predicted) && CoarseBin(t.width) == kLeastCoarseBin;
    if (binned) {
        t.progress.show("layer " + std::to_string(layer) + ": binned trials");
        coarse = FindCoarseCentre(sino.rows.data(), t.views, t.width, estimate, o.Dr, settings.t0, o.measure, m.faults[n],
                                  settings.engine);
        if (coarse.ok) settings.predicted = coarse.centre;
    }
    settings.prepared = settings.prepared && !binned;
    // Where the views measure the axis at this row, a doubtful curve needs no more trials.
    settings.widen = !Measured(onViews);
    settings.faults = m.faults[n];
    LayerStore store(o, t.layerCount, t.width, layer, sino, t.views, t.queue, t.progress);
    const std::string label = "layer " + std::to_string(layer) + ": trial ";
    const auto shown = [&](int done) { t.progress.show(label + std::to_string(done)); };
    LayerResult r = SearchCentre(sino.rows.data(), t.views, t.width, o.firstGiven ? o.first : estimate, estimate,
                                 settings, shown, std::ref(store));
    r.layer = layer;
    r.Dz = m.Dz;
    r.coarse_trials_made = coarse.trials;
    r.sinogram = SinogramEstimate(estimate, first.error);
    const std::string focusPath = store.prefix() + "_focus.tsv";
    if (!WriteFocusTable(focusPath, r)) fault(focusPath, "file not stored.");
    return {std::move(r), std::move(store.kept), store.prefix()};
}

// The trials of every layer. With one engine the layers take turns, each after the first
// starting where the one before predicts it; side by side, engine k takes layers k, k + S,
// k + 2S, ... (S engines), each starting where the views put it, or at its own estimate.
std::vector<TriedLayer> tryLayers(const Options& o, const RunDescription& run, const Measurements& m, const Scan& scan,
                                  StoreQueue& queue, Progress& progress)
{
    const LayerTrials t{o, m, scan.width, scan.views,
                        scan.height + static_cast<int64_t>(std::ceil(std::fabs(m.Dz))), queue, progress};
    SearchSettings settings;
    settings.Dr = o.Dr;
    settings.t0 = run.RA0 * std::numbers::pi / 180;
    settings.measure = o.measure;
    settings.spill_dir = o.outputDir;
    const size_t layers = o.layers.size(), engines = static_cast<size_t>(m.sideBySide);
    std::vector<TriedLayer> tried;
    if (engines <= 1) {
        for (size_t n = 0; n < layers; ++n) {
            settings.prepared = n == 0 && m.prepared;
            settings.keep_engine = n + 1 < layers;
            tried.push_back(tryLayer(t, n, settings, tried));
        }
        return tried;
    }
    std::vector<std::optional<TriedLayer>> found(layers);
    eachLayer(engines, [&](size_t k) {
        SearchSettings own = settings;
        own.engine = static_cast<int>(k);
        for (size_t n = k; n < layers; n += engines) {
            own.prepared = n == k && m.prepared;
            own.keep_engine = n + engines < layers;
            found[n] = tryLayer(t, n, own, {});
        }
    });
    for (std::optional<TriedLayer>& f : found) tried.push_back(std::move(*f));
    return tried;
}

// Every layer's centre and the tilt, decided from all the estimates. Where a layer is left
// unsure and more mirror pairs were read, the views' line is measured again on all of them,
// from the line of the first ones (three noisy pairs leave its column up to a quarter of a
// column astray), and the decision made again. Sure layers keep the first line and the time
// it saves.
TiltFit decide(std::vector<TriedLayer>& tried, Measurements& m, int32_t width, Progress& progress)
{
    std::vector<LayerResult> layers;
    for (const TriedLayer& t : tried) layers.push_back(t.result);
    const DriftDoubt drift{m.driftUnsure};
    TiltFit tilt = DecideAxis(layers, m.viewsLine, width, drift);
    const bool anyUnsure = std::any_of(layers.begin(), layers.end(), [](const LayerResult& l) { return !l.sure; });
    if (anyUnsure && m.mirror.early.size() > static_cast<size_t>(kTiltPairs)) {
        progress.show("measuring the axis again on more views half a turn apart");
        if (const AxisLine again = MeasureAxisLine(m.mirror, m.Dz, m.viewsLine); again.ok) {
            m.viewsLine = again;
            tilt = DecideAxis(layers, m.viewsLine, width, drift);
        }
    }
    m.mirror = MirrorViews{};
    for (size_t n = 0; n < tried.size(); ++n) tried[n].result = std::move(layers[n]);
    return tilt;
}

void drawPictures(const Options& o, std::vector<TriedLayer>& tried, const TiltFit& tilt, Progress& progress)
{
    progress.show("drawing the pictures");
    // Drawn one after another (on threads of their own, the pictures' text met races inside
    // the font library under ThreadSanitizer), each encoded and stored while the next is
    // drawn. A failure is told for the first picture in that order that met one.
    PictureStores stores;
    const auto picturesFailed = [&](const std::string& why) {
        const std::string earlier = stores.Finish();
        Error(((earlier.empty() ? why : earlier) + ", pictures not stored.").c_str());
    };
    std::vector<LayerResult> layers;
    for (TriedLayer& t : tried) {
        if (const std::string why = DrawLayerPictures(t.prefix, t.result, t.pictures.Finish(), o.measure, &stores);
            !why.empty())
            picturesFailed(why);
        layers.push_back(t.result);
    }
    if (tilt.ok)
        if (const std::string why = DrawTiltPicture(o.outputDir, layers, tilt, &stores); !why.empty()) picturesFailed(why);
    if (const std::string why = stores.Finish(); !why.empty()) picturesFailed(why);
    progress.clear();
}

// The warnings on standard error, then the summary or the tab-separated lines.
void printResults(const Options& o, const RunDescription& run, const Measurements& m, const std::vector<TriedLayer>& tried,
            const TiltFit& tilt)
{
    if (!run.dz_not_measured.empty())
        std::fprintf(stderr, "drift : not measured, %s; 0 is used (warning).\n", run.dz_not_measured.c_str());
    if (m.driftUnsure)
        std::fprintf(stderr, "drift : unsure, %s (warning).\n", DriftDoubtText(run));
    std::vector<LayerResult> layers;
    for (const TriedLayer& t : tried) {
        const LayerResult& r = t.result;
        if (!r.sure) std::fprintf(stderr, "layer %d : centre unsure, %s (warning).\n", r.layer, r.doubt.c_str());
        layers.push_back(r);
    }
    if (tilt.ok && !tilt.sure) std::fprintf(stderr, "tilt : unsure, %s (warning).\n", tilt.doubt.c_str());
    // --tilt on a series of one row has one layer to offer, and so no tilt.
    if (o.tilt && !tilt.ok) std::fputs("tilt : not measured, the series has one row (warning).\n", stderr);
    if (o.tsv) PrintTsv(stdout, layers, tilt);
    else PrintSummary(stdout, run, layers, tilt);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("output not written.");
}

}  // namespace

int main(int argc, char** argv)
{
    // Write failures are reported, never a silent death by signal, and an interrupt leaves
    // no temporary behind (see ProtectOutputs).
    ProtectOutputs();
    AllocationFailuresAreErrors();
    ReserveThreadStacks(kThreadStack);
    Options o = parseOptions(argc, argv);
    if (o.score) return scoreDirectory(o);

    const std::unique_ptr<Scan> scan = OpenScan(o.seriesDir, o.scan);
    checkRun(o, *scan);
    Progress progress;
    RunDescription run = describeRun(o, *scan);
    Measurements measured = measureScan(o, *scan, run, progress);
    StoreQueue stored;
    storeDriftImage(run, measured, scan->views, stored);
    std::vector<TriedLayer> tried = tryLayers(o, run, measured, *scan, stored, progress);
    const TiltFit tilt = decide(tried, measured, scan->width, progress);
    stored.Finish();
    drawPictures(o, tried, tilt, progress);
    printResults(o, run, measured, tried, tilt);
    return 0;
}
