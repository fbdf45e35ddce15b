#include "score.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "error.h"
#include "first_estimate.h"
#include "focus.h"
#include "rif_f.h"
#include "decide.h"
#include "report.h"
#include "sinogram_checks.h"
#include "trial_names.h"

namespace {

// corvane-find's own final step: finer trials than this are not worth suggesting.
constexpr double kFineStep = 0.5;
// Trials of a suggested finer run on each side of the peak, as corvane-find runs them.
constexpr int kFineHalf = 2;
// Columns either side of the lowest score that the peak is fitted through.
constexpr double kFitReach = 3.0;

[[noreturn]] void fail(const std::string& message)
{
    Error(message.c_str());
}

// An image read with bralith's reader, released when it goes.
class StoredImage {
public:
    explicit StoredImage(const std::string& path) : path_(path)
    {
        if (ReadImageFile_Float(path.c_str(), &width_, &height_, &rows_, nullptr) != 0) {
            release();
            fail(path + " : not a float image.");
        }
    }
    ~StoredImage() { release(); }
    StoredImage(const StoredImage&) = delete;
    StoredImage& operator=(const StoredImage&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    const double* const* rows() const { return rows_; }

    // Row after row as floats, the samples corvane stored.
    std::vector<float> floats() const
    {
        std::vector<float> v;
        v.reserve(static_cast<size_t>(width_) * static_cast<size_t>(height_));
        for (int y = 0; y < height_; ++y) v.insert(v.end(), rows_[y], rows_[y] + width_);
        return v;
    }

private:
    void release()
    {
        for (int y = 0; rows_ != nullptr && y < height_; ++y) std::free(rows_[y]);
        std::free(rows_);
        rows_ = nullptr;
    }
    std::string path_;
    int width_ = 0;
    int height_ = 0;
    double** rows_ = nullptr;
};

// A slice as corvane stores it: square, and the size of the first one read.
void checkSlice(const StoredImage& image, const std::string& path, int& width, const std::string& firstPath)
{
    if (image.width() != image.height()) fail(path + " : not a square slice.");
    if (width == 0) width = image.width();
    if (image.width() != width)
        fail(path + " : a slice of " + std::to_string(image.width()) + " x " + std::to_string(image.width()) +
             ", unlike the " + std::to_string(width) + " x " + std::to_string(width) + " of " + firstPath + ".");
}

// The number of fewest decimals within a billionth of `resolution` of x, x itself when none
// is: a centre computed as RC_base + i * step carries the rounding of the sum
// (66.00000000000001), which nobody typed, and a step of 1e-13 keeps all its digits.
double tidy(double x, double resolution)
{
    if (!(std::abs(x) < 1e15)) return x;
    for (int d = 0; d <= 17; ++d) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", d, x);
        const double y = std::strtod(text, nullptr);
        if (std::abs(y - x) <= 1e-9 * resolution) return y == 0 ? 0.0 : y;
    }
    return x;
}

// A range corvane runs over slices of this width: every centre strictly between column 0
// and column width - 1, and each a different number, so that no trial is stored over
// another.
bool acceptedRange(double base, double step, int count, int width)
{
    return base > 0 && step > 0 && count > 0 && base + (count - 1) * step < width - 1 &&
           TrialDecimals(base, step, count) != 0;
}

// The slice that the contact sheet frames: as DrawLayerPictures chooses it, the first of
// those nearest the centre.
int sheetChoice(const std::vector<Thumbnail>& thumbnails, double centre)
{
    int chosen = 0;
    for (size_t i = 1; i < thumbnails.size(); ++i)
        if (std::abs(thumbnails[i].centre - centre) < std::abs(thumbnails[static_cast<size_t>(chosen)].centre - centre))
            chosen = static_cast<int>(i);
    return chosen;
}

// Where the sheet shows only some of the trials (SheetTrials), the thumbnails of those,
// read again now that the centre is known, and the map of where they differ: the others
// keep only their centre, so that the thumbnails of thousands of slices are never held at
// once.
void thumbnailsAroundCentre(const StoredLayer& files, ScoredLayer& scored)
{
    std::vector<Thumbnail>& thumbnails = scored.pictures.thumbnails;
    const int count = static_cast<int>(thumbnails.size());
    if (count <= kMostSheetTrials) return;
    const SheetSpan span = SheetTrials(count, sheetChoice(thumbnails, scored.result.centre));
    for (int i = span.first; i < span.first + span.count; ++i) {
        const auto k = static_cast<size_t>(i);
        const StoredImage image(files.slices[k].path);
        thumbnails[k] = MakeThumbnail(thumbnails[k].centre, scored.width, scored.width, image.rows());
        scored.pictures.differences.Add(scored.width, scored.width, image.rows());
    }
    scored.sheet_left_out = count - span.count;
}

}  // namespace

std::string CorvaneRefuses(const ScoreRun& run, const StoredLayer& files)
{
    if (run.Dr && !(*run.Dr >= 1e-9)) return "bad horizontal interval of detectors on HiPic image.";
    // corvane pads layers to the digits of its layer count, which is the height at least,
    // and refuses a drift of the height or more.
    const double mostRows = std::pow(10.0, static_cast<double>(files.layer_text.size()));
    if (run.Dz && !(std::ceil(std::abs(*run.Dz)) < mostRows)) return "too large vertical displacement.";
    return {};
}

namespace {

// The stored sinogram, where there is one: its estimate of the centre (NaN without) and its
// faults, which the trials are scored and judged with as corvane-find does.
SinogramFaults readStoredSinogram(const StoredLayer& files, int width, LayerResult& r)
{
    SinogramFaults faults;
    if (files.sinogram.empty()) return faults;
    StoredImage sinogram(files.sinogram);
    if (sinogram.width() != width)
        fail(files.sinogram + " : a sinogram of " + std::to_string(sinogram.width()) + " columns, unlike the " +
             std::to_string(width) + " of the slices.");
    r.sinogram = SinogramEstimate(NAN);
    if (sinogram.height() < 2) return faults;
    const std::vector<float> samples = sinogram.floats();
    std::vector<const float*> rows;
    for (int y = 0; y < sinogram.height(); ++y) rows.push_back(samples.data() + static_cast<size_t>(y) * width);
    const SinogramCentre first = FirstEstimateWithError(rows.data(), sinogram.height(), width);
    r.first_estimate = first.centre;
    r.sinogram = SinogramEstimate(first.centre, first.error);
    return ExamineSinogram(rows.data(), sinogram.height(), width);
}

// As corvane-find does, the histogram range comes from the disk of the trial at the first
// estimate (here the nearest stored one, or the middle one without a sinogram), and the
// scored disk is the one every trial centre reconstructs in full; the slices of a noisy
// sinogram are smoothed and the rings of its dead columns left out alike.
FocusWindow storedWindow(const StoredLayer& files, int width, double firstEstimate, const SinogramFaults& faults)
{
    const double lowest = files.slices.front().centre, highest = files.slices.back().centre;
    const double reference = std::isfinite(firstEstimate) ? firstEstimate : (lowest + highest) / 2;
    const auto nearest = std::min_element(files.slices.begin(), files.slices.end(), [&](const auto& a, const auto& b) {
        return std::abs(a.centre - reference) < std::abs(b.centre - reference);
    });
    StoredImage image(nearest->path);
    checkSlice(image, nearest->path, width, files.slices.front().path);
    FocusWindow window = MakeFocusWindow(image.floats().data(), width, FocusRadius(width, nearest->centre, nearest->centre),
                                         FocusSmoothing(faults));
    window.radius = FocusRadius(width, lowest, highest);
    LeaveOutRings(window, faults.dead_columns, lowest, highest);
    return window;
}

// Every stored slice scored with both focus measures (the other one for the same check of
// agreement as corvane-find's), and its thumbnail and place in the map of differences.
void scoreSlices(const StoredLayer& files, const ScoreRun& run, ScoredLayer& scored, std::vector<double>& otherScores)
{
    LayerResult& r = scored.result;
    const int n = scored.width;
    const bool everyThumbnail = files.slices.size() <= static_cast<size_t>(kMostSheetTrials);
    for (const StoredSlice& s : files.slices) {
        StoredImage image(s.path);
        checkSlice(image, s.path, scored.width, files.slices.front().path);
        const std::vector<float> samples = image.floats();
        const bool entropy = run.measure == FocusMeasure::Entropy;
        r.final_trials.push_back({s.centre, entropy ? FocusEntropy(samples.data(), r.window)
                                                    : FocusTotalVariation(samples.data(), r.window)});
        otherScores.push_back(entropy ? FocusTotalVariation(samples.data(), r.window) : FocusEntropy(samples.data(), r.window));
        Thumbnail placeholder;
        placeholder.centre = s.centre;
        scored.pictures.thumbnails.push_back(everyThumbnail ? MakeThumbnail(s.centre, n, n, image.rows()) : placeholder);
        if (everyThumbnail) scored.pictures.differences.Add(n, n, image.rows());
        scored.pictures.paths.push_back(s.path);
    }
}

// What the stored trials measure, and the decision from them and the sinogram. corvane-find
// fits every trial it stores: half columns one column either side of the sharpest, so none
// lies more than two columns from the lowest score. A reach of three columns here fits
// exactly those in its own directories, and keeps a wide coarse range of corvane's from
// bending the parabola.
void judgeStored(const StoredLayer& files, ScoredLayer& scored, const std::vector<double>& otherScores,
                 const SinogramFaults& faults)
{
    LayerResult& r = scored.result;
    std::vector<double> centres, scores;
    for (const Trial& t : r.final_trials) centres.push_back(t.centre), scores.push_back(t.score);
    r.fit = FitPeak(centres, scores, kFitReach);
    r.centre = r.fit.centre;
    const PeakFit otherFit = FitPeak(centres, otherScores, kFitReach);
    const auto least = std::min_element(scores.begin(), scores.end()) - scores.begin();
    if (least == 0 || least + 1 == static_cast<ptrdiff_t>(scores.size())) {
        const double beyond = least == 0 ? centres.front() - scored.step : centres.back() + scored.step;
        r.trials = NotMeasured(beyond <= 0 || beyond >= scored.width - 1 ? "the sharpest trial lies at the detector edge"
                               : least == 0 ? "the sharpest trial is the lowest centre tried"
                                            : "the sharpest trial is the highest centre tried");
    } else {
        // With this directory's step where it is coarser than corvane-find's own.
        r.trials = TrialsEstimate(r.fit, otherFit, centres[static_cast<size_t>(least)],
                                  std::max(kFineStep, scored.step), faults);
    }
    r.views = NotMeasured("the views are not read from stored trials");
    if (files.sinogram.empty()) r.sinogram = NotMeasured("no sinogram is stored beside the trials");
    DecideCentre(r);
}

}  // namespace

ScoredLayer ScoreStoredLayer(StoredLayer& files, const ScoreRun& run)
{
    ScoredLayer scored;
    LayerResult& r = scored.result;
    r.layer = files.layer;
    r.Dz = run.Dz ? *run.Dz : std::numeric_limits<double>::quiet_NaN();
    r.first_estimate = std::numeric_limits<double>::quiet_NaN();

    // The first slice fixes the size that every other slice and the sinogram must have, and
    // with it the names that corvane gives them.
    const std::string firstPath = files.slices.front().path;
    {
        StoredImage first(firstPath);
        checkSlice(first, firstPath, scored.width, firstPath);
    }
    if (const std::string why = KeepSlicesOfWidth(files, scored.width); !why.empty()) fail(why);
    const SinogramFaults faults = readStoredSinogram(files, scored.width, r);
    r.window = storedWindow(files, scored.width, r.first_estimate, faults);
    std::vector<double> otherScores;
    scoreSlices(files, run, scored, otherScores);
    // The smallest spacing: the step of the run, also when runs of several steps share the
    // directory.
    scored.step = std::numeric_limits<double>::infinity();
    for (size_t i = 1; i < r.final_trials.size(); ++i)
        scored.step = std::min(scored.step, r.final_trials[i].centre - r.final_trials[i - 1].centre);
    r.trials_made = static_cast<int>(r.final_trials.size());
    scored.pictures.width = scored.width;
    judgeStored(files, scored, otherScores, faults);
    thumbnailsAroundCentre(files, scored);
    return scored;
}

std::string LeftOutWarning(const StoredLayer& files, int width)
{
    const size_t count = files.left_out.size();
    if (count == 0) return {};
    constexpr size_t kNamed = 3;
    std::string names;
    for (size_t i = 0; i < count && i < kNamed; ++i) names += (i == 0 ? "" : ", ") + files.left_out[i];
    if (count > kNamed) names += " and " + std::to_string(count - kNamed) + " more";
    return files.dir + " : " + std::to_string(count) + (count == 1 ? " slice" : " slices") +
           " left out, not named as corvane names layer " + std::to_string(files.layer) + " in slices of " +
           std::to_string(width) + " columns: " + names + " (warning).";
}

NextRange SuggestNextRange(const ScoredLayer& scored)
{
    const LayerResult& r = scored.result;
    const int n = scored.width;
    NextRange next;
    if (r.final_trials.empty()) return next;
    const double lowest = r.final_trials.front().centre, highest = r.final_trials.back().centre;
    const auto best = std::min_element(r.final_trials.begin(), r.final_trials.end(),
                                       [](const Trial& a, const Trial& b) { return a.score < b.score; });
    const bool atLow = best == r.final_trials.begin();
    const bool atHigh = best + 1 == r.final_trials.end();
    if (atLow || atHigh) {
        // The same step and count (five at least), past the end where the sharpest trial
        // lies, keeping that trial and its neighbour to see the scores turn; moved back
        // inside the detector if it would reach past it. When that leaves nothing new
        // beyond the sharpest trial, there is no range to suggest.
        next.step = tidy(scored.step, scored.step);
        next.count = std::max(static_cast<int>(r.final_trials.size()), 5);
        next.RC_base = atHigh ? best->centre - next.step : best->centre + next.step - (next.count - 1) * next.step;
        while (next.RC_base <= 0) next.RC_base += next.step;
        while (next.RC_base + (next.count - 1) * next.step >= n - 1) next.RC_base -= next.step;
        next.RC_base = tidy(next.RC_base, next.step);
        const double top = next.RC_base + (next.count - 1) * next.step;
        const bool extends = atLow ? next.RC_base < lowest : top > highest;
        if (!extends || !acceptedRange(next.RC_base, next.step, next.count, n)) return {};
        next.kind = NextRange::bracket;
        return next;
    }
    if (!r.fit.ok || !(scored.step > kFineStep * 1.0001)) return next;
    next.step = kFineStep;
    next.count = 2 * kFineHalf + 1;
    next.RC_base = std::round(r.centre * 4) / 4 - kFineHalf * kFineStep;  // about the nearest quarter column
    while (next.RC_base <= 0) next.RC_base += kFineStep;
    while (next.RC_base + (next.count - 1) * kFineStep >= n - 1) next.RC_base -= kFineStep;
    if (!acceptedRange(next.RC_base, next.step, next.count, n)) return {};
    next.kind = NextRange::finer;
    return next;
}

std::string SuggestedCommand(const ScoreRun& run, const ScoredLayer& scored, const NextRange& next)
{
    auto known = [](const std::optional<double>& v, const char* name) { return v ? ExactNumber(*v) : std::string(name); };
    std::string command = "corvane HiPic/ " + known(run.Dr, "Dr") + " " + ExactNumber(next.RC_base) + " " +
                          ExactNumber(next.step) + " " + std::to_string(next.count) + " " + known(run.Dz, "Dz") + " " +
                          std::to_string(scored.result.layer) + " " + known(run.RA0, "RA0") + " ";
    // The directory as a POSIX shell reads it back.
    bool safe = !run.dir.empty();
    for (const char c : run.dir)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string("_-./+=:,@%").find(c) != std::string::npos))
            safe = false;
    if (safe) return command + run.dir;
    std::string quoted = "'";
    for (const char c : run.dir) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return command + quoted + "'";
}

void PrintScoreSummary(std::FILE* out, const ScoreRun& run, const ScoredLayer& scored, const NextRange& next)
{
    const LayerResult& r = scored.result;
    if (r.sure)
        std::fprintf(out, "layer %d: centre %.3f +/- %.3f columns\n", r.layer, r.centre, r.uncertainty);
    else
        std::fprintf(out, "layer %d: centre %.3f, UNSURE: %s\n", r.layer, r.centre, r.doubt.c_str());
    std::fprintf(out, "  estimates      %s\n", EstimatesText(r).c_str());
    if (std::isfinite(r.Dz))
        std::fprintf(out, "  drift          %.4f rows over the scan (as given)\n", r.Dz);
    else
        std::fprintf(out, "  drift          - (not known from the slices)\n");
    if (std::isfinite(r.first_estimate))
        std::fprintf(out, "  first estimate %.3f (from the sinogram alone)\n", r.first_estimate);
    else
        std::fprintf(out, "  first estimate - (no sinogram in %s)\n", run.dir.c_str());
    std::fprintf(out, "  trials scored  %zu from %s to %s\n", r.final_trials.size(),
                 ExactNumber(tidy(r.final_trials.front().centre, scored.step)).c_str(),
                 ExactNumber(tidy(r.final_trials.back().centre, scored.step)).c_str());
    if (scored.sheet_left_out > 0)
        std::fprintf(out, "  contact sheet  the %zu trials around the chosen one; %d left out\n",
                     r.final_trials.size() - static_cast<size_t>(scored.sheet_left_out), scored.sheet_left_out);
    if (next.kind == NextRange::bracket)
        std::fprintf(out, "  to bracket the peak: %s\n", SuggestedCommand(run, scored, next).c_str());
    else if (next.kind == NextRange::finer)
        std::fprintf(out, "  for a finer step:    %s\n", SuggestedCommand(run, scored, next).c_str());
}

void PrintScoreTsv(std::FILE* out, const ScoredLayer& scored)
{
    const LayerResult& r = scored.result;
    std::fprintf(out, "%d\t%.4f\t", r.layer, r.centre);
    if (r.sure)
        std::fprintf(out, "%.4f\t", r.uncertainty);
    else
        std::fprintf(out, "inf\t");
    if (std::isfinite(r.Dz))
        std::fprintf(out, "%.6f\t", r.Dz);
    else
        std::fprintf(out, "-\t");
    if (std::isfinite(r.first_estimate))
        std::fprintf(out, "%.4f", r.first_estimate);
    else
        std::fprintf(out, "-");
    PrintEstimateTsv(out, r.trials);
    std::fputc('\n', out);
}
