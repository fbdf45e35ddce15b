#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>

#include "cbp_thread_int.h"
#include "error.h"

namespace {

constexpr double kFineStep = 0.25;

// The trials of one layer: slices by centre, reconstructed once each.
class TrialCache {
public:
    TrialCache(int32_t width, const SearchSettings& s, const std::function<void(int)>& progress)
        : n_(width), settings_(s), progress_(progress)
    {
    }

    const std::vector<float>& slice(double rc)
    {
        auto it = slices_.find(rc);
        if (it != slices_.end()) return it->second;
        float** rows = CBP(settings_.Dr, -rc, settings_.t0);
        std::vector<float> image(static_cast<size_t>(n_) * n_);
        for (int32_t y = 0; y < n_; ++y) std::copy(rows[y], rows[y] + n_, image.begin() + static_cast<std::ptrdiff_t>(y) * n_);
        ++made_;
        if (progress_) progress_(made_);
        return slices_.emplace(rc, std::move(image)).first->second;
    }

    double score(double rc, const FocusWindow& w)
    {
        const float* s = slice(rc).data();
        return settings_.measure == FocusMeasure::Entropy ? FocusEntropy(s, w) : FocusTotalVariation(s, w);
    }

    // Trials reconstructed so far, including any dropped.
    int size() const { return made_; }

    // Lets go of the slices of centres outside lo .. hi.
    void keepOnly(double lo, double hi)
    {
        std::erase_if(slices_, [&](const auto& entry) { return entry.first < lo || entry.first > hi; });
    }

private:
    int32_t n_;
    const SearchSettings& settings_;
    const std::function<void(int)>& progress_;
    std::map<double, std::vector<float>> slices_;
    int made_ = 0;
};

double quarter(double x) { return std::round(x / kFineStep) * kFineStep; }

}  // namespace

LayerResult SearchCentre(const float* const* sinogram, int32_t views, int32_t width, double first,
                         const SearchSettings& settings, const std::function<void(int)>& progress)
{
    LayerResult r;
    r.first_estimate = first;

    float** P = InitCBP(width, views);
    if (P == nullptr) Error("memory allocation error.");
    for (int32_t i = 0; i < views; ++i) std::copy(sinogram[i], sinogram[i] + width, P[i]);

    // Trial centres stay far enough inside the detector to leave a disk worth scoring,
    // and strictly inside it as corvane requires.
    const double margin = std::max(2.0, width / 32.0);
    const double lowest = std::ceil(margin / kFineStep) * kFineStep;
    const double highest = std::floor((width - 1 - margin) / kFineStep) * kFineStep;
    const auto valid = [&](double rc) { return rc >= lowest && rc <= highest; };

    TrialCache cache(width, settings, progress);
    const double start = std::clamp(quarter(std::isfinite(first) ? first : (width - 1) * 0.5), lowest, highest);

    // The histogram range is taken once, from the slice at the first estimate, so that
    // every score of the layer counts values in the same bins.
    FocusWindow window = MakeFocusWindow(cache.slice(start).data(), width, FocusRadius(width, start, start));
    const auto windowFor = [&](double lo, double hi) {
        window.radius = FocusRadius(width, lo, hi);
        return window;
    };

    // Coarse: whole columns, two either side of the estimate; while the lowest score lies
    // at an end of the range, extend the range two columns past that end.
    double lo = start, hi = start;
    for (int k = 1; k <= 2; ++k) {
        if (valid(start - k)) lo = start - k;
        if (valid(start + k)) hi = start + k;
    }
    double best = start;
    bool bracketed = false;
    for (;;) {
        const FocusWindow w = windowFor(lo, hi);
        double bestScore = INFINITY;
        r.coarse_trials.clear();
        for (double rc = lo; rc <= hi; rc += 1) {
            const double s = cache.score(rc, w);
            r.coarse_trials.push_back({rc, s});
            if (s < bestScore) bestScore = s, best = rc;
        }
        if (best > lo && best < hi) {
            bracketed = true;
            break;
        }
        const double next = best == lo ? lo - 1 : hi + 1;
        if (!valid(next) || cache.size() >= settings.maxTrials) break;
        if (best == lo) lo = valid(lo - 2) ? lo - 2 : lo - 1;
        else hi = valid(hi + 2) ? hi + 2 : hi + 1;
    }
    if (!bracketed)
        r.doubt = valid(best == lo ? lo - 1 : hi + 1) ? "no sharpest centre found within the trials allowed"
                                                      : "the sharpest trial lies at the detector edge";

    // Fine: quarter columns one column either side of the coarse best, inside the
    // detector, and the whole-column trials two columns either side.
    const double fineLo = std::max(lowest, best - 1), fineHi = std::min(highest, best + 1);
    const double wholeLo = std::max(lo, best - 2), wholeHi = std::min(hi, best + 2);
    cache.keepOnly(wholeLo, wholeHi);
    const FocusWindow w = windowFor(std::min(fineLo, wholeLo), std::max(fineHi, wholeHi));
    r.window = w;
    r.runs.push_back({fineLo, kFineStep, static_cast<int>(std::lround((fineHi - fineLo) / kFineStep)) + 1});
    r.runs.push_back({wholeLo, 1.0, static_cast<int>(std::lround(wholeHi - wholeLo)) + 1});
    std::map<double, double> scored;
    for (const TrialRun& run : r.runs)
        for (int i = 0; i < run.count; ++i) {
            const double rc = run.RC_base + i * run.step;
            if (!scored.contains(rc)) scored[rc] = cache.score(rc, w);
        }
    std::vector<double> centres, scores;
    for (const auto& [rc, s] : scored) {
        centres.push_back(rc);
        scores.push_back(s);
        r.final_trials.push_back({rc, s});
        r.final_slices.push_back(cache.slice(rc));
    }
    r.trials_made = cache.size();
    TermCBP();

    r.fit = FitPeak(centres, scores);
    r.centre = r.fit.centre;
    r.uncertainty = r.fit.uncertainty;
    const auto least = std::min_element(scores.begin(), scores.end()) - scores.begin();
    const bool atEnd = least == 0 || least + 1 == static_cast<std::ptrdiff_t>(scores.size());
    if (r.doubt.empty() && atEnd) {
        const bool atEdge = (least == 0 && centres.front() <= lowest) || (least > 0 && centres.back() >= highest);
        r.doubt = atEdge ? "the sharpest trial lies at the detector edge"
                         : "the sharpest trial lies at an end of the final trials";
    }
    if (r.doubt.empty() && !r.fit.ok) r.doubt = "the focus scores do not form a peak";
    r.sure = r.doubt.empty();
    return r;
}
