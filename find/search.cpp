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
    const auto rescored = [&](double lo, double hi) {
        window.radius = FocusRadius(width, lo, hi);
        return window;
    };

    // Coarse: whole columns around the estimate; while the lowest score lies at an end of
    // the range, extend the range past that end.
    double lo = start, hi = start;
    for (int k = 1; k <= settings.coarseHalf; ++k) {
        if (valid(start - k)) lo = start - k;
        if (valid(start + k)) hi = start + k;
    }
    double best = start;
    bool bracketed = false;
    for (;;) {
        const FocusWindow w = rescored(lo, hi);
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
        // Two more columns at a time: one to see the score turn, one to confirm it.
        if (best == lo) lo = valid(lo - 2) ? lo - 2 : lo - 1;
        else hi = valid(hi + 2) ? hi + 2 : hi + 1;
    }
    if (!bracketed) {
        r.doubt = cache.size() >= settings.maxTrials ? "no sharpest centre found within the trials allowed"
                                                     : "the sharpest trial lies at the detector edge";
    }

    cache.keepOnly(best - 1, best + 1);

    // Fine: quarter columns around the coarse best, moved while the lowest score lies at
    // an end, the final window kept inside the detector.
    const int fineCount = 2 * settings.fineHalf + 1;
    const double fineSpan = (fineCount - 1) * kFineStep;
    double base = std::clamp(best - settings.fineHalf * kFineStep, lowest, std::max(lowest, highest - fineSpan));
    std::vector<double> centres, scores;
    for (int moves = 0;; ++moves) {
        const FocusWindow w = rescored(base, std::min(highest, base + fineSpan));
        centres.clear();
        scores.clear();
        for (int i = 0; i < fineCount; ++i) {
            const double rc = base + i * kFineStep;
            if (rc > highest) break;
            centres.push_back(rc);
            scores.push_back(cache.score(rc, w));
        }
        window = w;
        const auto least = std::min_element(scores.begin(), scores.end()) - scores.begin();
        const double shift = least == 0 ? -1.0 : least + 1 == static_cast<std::ptrdiff_t>(scores.size()) ? 1.0 : 0.0;
        if (shift == 0 || moves >= 4 || cache.size() >= settings.maxTrials) break;
        const double moved = std::clamp(base + shift, lowest, std::max(lowest, highest - fineSpan));
        if (moved == base) break;
        base = moved;
    }

    r.RC_base = centres.front();
    r.step = kFineStep;
    r.count = static_cast<int>(centres.size());
    for (size_t i = 0; i < centres.size(); ++i) {
        r.final_trials.push_back({centres[i], scores[i]});
        r.final_slices.push_back(cache.slice(centres[i]));
    }
    r.trials_made = cache.size();
    TermCBP();

    r.fit = FitPeak(centres, scores, 2);
    r.centre = r.fit.centre;
    r.uncertainty = r.fit.uncertainty;
    const auto least = std::min_element(scores.begin(), scores.end()) - scores.begin();
    if (r.doubt.empty() && (least == 0 || least + 1 == static_cast<std::ptrdiff_t>(scores.size()))) {
        const bool atEdge = (least == 0 && centres.front() == lowest) || (least > 0 && centres.back() >= highest);
        r.doubt = atEdge ? "the sharpest trial lies at the detector edge" : "the sharpest trial lies at an end of the final trials";
    }
    if (r.doubt.empty() && !r.fit.ok) r.doubt = "the focus scores do not form a peak";
    r.sure = r.doubt.empty();
    return r;
}
