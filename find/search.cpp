#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <tuple>
#include <utility>

#include "cbp_thread_int.h"
#include "error.h"
#include "sinogram_checks.h"

namespace {

constexpr double kFineStep = 0.25;

// The trials of one layer: slices by centre, reconstructed once each.
class TrialCache {
public:
    TrialCache(int32_t width, const SearchSettings& s, const std::function<void(int)>& progress)
        : n_(width), settings_(s), progress_(progress)
    {
    }

    const ImageBlock& slice(double rc)
    {
        auto it = slices_.find(rc);
        if (it != slices_.end()) return it->second;
        float** rows = CBP(settings_.Dr, -rc, settings_.t0);
        // Filled row by row without zeroing first: a slice is large, and touching its
        // memory twice costs as much as a good part of a trial.
        ImageBlock image;
        image.reserve(static_cast<size_t>(n_) * n_);
        for (int32_t y = 0; y < n_; ++y) image.insert(image.end(), rows[y], rows[y] + n_);
        ++made_;
        if (progress_) progress_(made_);
        return slices_.emplace(rc, std::move(image)).first->second;
    }

    // The score of rc's slice in w. A layer's windows differ in their radius and in the
    // rings they leave out alone, and the coarse and fine sets share trials scored alike,
    // so each is computed once.
    double score(double rc, const FocusWindow& w)
    {
        const ScoreKey key{rc, w.radius, w.left_out};
        if (const auto it = scores_.find(key); it != scores_.end()) return it->second;
        return scores_[key] = measure(rc, w);
    }

    // Trials reconstructed so far, including any dropped.
    int size() const { return made_; }

    // Hands over the slice of rc, which the cache no longer holds. Moved out of the map's
    // node: slice() hands out a const view, and moving from that would copy the slice.
    ImageBlock take(double rc)
    {
        slice(rc);
        return std::move(slices_.extract(rc).mapped());
    }

    // Lets go of the slices of centres outside lo .. hi.
    void keepOnly(double lo, double hi)
    {
        std::erase_if(slices_, [&](const auto& entry) { return entry.first < lo || entry.first > hi; });
        std::erase_if(scores_, [&](const auto& entry) {
            const double rc = std::get<0>(entry.first);
            return rc < lo || rc > hi;
        });
    }

private:
    double measure(double rc, const FocusWindow& w)
    {
        const float* s = slice(rc).data();
        return settings_.measure == FocusMeasure::Entropy ? FocusEntropy(s, w) : FocusTotalVariation(s, w);
    }

    int32_t n_;
    const SearchSettings& settings_;
    const std::function<void(int)>& progress_;
    std::map<double, ImageBlock> slices_;
    using ScoreKey = std::tuple<double, double, std::vector<std::pair<double, double>>>;  // centre, radius, rings
    std::map<ScoreKey, double> scores_;
    int made_ = 0;
};

double quarter(double x) { return std::round(x / kFineStep) * kFineStep; }

}  // namespace

LayerResult SearchCentre(const float* const* sinogram, int32_t views, int32_t width, double first, double estimate,
                         const SearchSettings& settings, const std::function<void(int)>& progress)
{
    LayerResult r;
    r.first_estimate = first;
    r.estimate = estimate;

    float** P = InitCBP(width, views);
    if (P == nullptr) Error("memory allocation error.");
    for (int32_t i = 0; i < views; ++i) std::copy(sinogram[i], sinogram[i] + width, P[i]);

    // Trial centres stay an eighth of the width inside the detector: closer to the edge the
    // disk that every view covers is too small for its sharpness to mean anything, and
    // the search would rather report the edge than a centre judged on a few pixels.
    const double margin = std::max(2.0, width / 8.0);
    const double lowest = std::ceil(margin / kFineStep) * kFineStep;
    const double highest = std::floor((width - 1 - margin) / kFineStep) * kFineStep;
    const auto valid = [&](double rc) { return rc >= lowest && rc <= highest; };

    TrialCache cache(width, settings, progress);
    double start = std::clamp(quarter(std::isfinite(first) ? first : (width - 1) * 0.5), lowest, highest);
    // The prediction picks whole columns away from the first estimate, not a phase of its
    // own: the scores ripple with a period of a column, and the fitted vertex moves a little
    // with the phase of the trials, which is thus the same whether a layer is predicted or
    // not. It is used only where its whole set of trials lies inside the detector.
    const double predicted = start + std::round(settings.predicted - start);
    const bool seeded = std::isfinite(predicted) && valid(predicted - 2) && valid(predicted + 2);
    if (seeded) start = predicted;

    // The histogram range is taken once, from the slice at the first estimate, so that
    // every score of the layer counts values in the same bins. A noisy sinogram's slices
    // are scored smoothed, and the rings of its dead columns are left out.
    const SinogramFaults faults = ExamineSinogram(sinogram, views, width);
    FocusWindow window = MakeFocusWindow(cache.slice(start).data(), width, FocusRadius(width, start, start),
                                         FocusSmoothing(faults));
    const auto windowFor = [&](double lo, double hi) {
        window.radius = FocusRadius(width, lo, hi);
        LeaveOutRings(window, faults.dead_columns, lo, hi);
        return window;
    };

    // Coarse: whole columns, two either side of the estimate; while the lowest score lies
    // at an end of the range, slide the range to centre on it. The range keeps its width,
    // so that its disk (and so its scores) does not shrink as it travels.
    const auto rangeAround = [&](double c) {
        double a = c, b = c;
        for (int k = 1; k <= 2; ++k) {
            if (valid(c - k)) a = c - k;
            if (valid(c + k)) b = c + k;
        }
        return std::pair{a, b};
    };
    // The fine set around c: quarter columns one column either side and whole columns two
    // either side, all inside the detector.
    const auto fineRuns = [&](double c) {
        const double fineLo = std::max(lowest, c - 1), fineHi = std::min(highest, c + 1);
        const auto [a, b] = rangeAround(c);
        return std::vector<TrialRun>{{fineLo, kFineStep, static_cast<int>(std::lround((fineHi - fineLo) / kFineStep)) + 1},
                                     {a, 1.0, static_cast<int>(std::lround(b - a)) + 1}};
    };
    // Scores every trial of r.runs with w, each once, into centres (ascending) and scores;
    // returns the centre of the lowest score.
    std::vector<double> centres, scores;
    const auto scoreRuns = [&](const FocusWindow& w) {
        std::map<double, double> scored;
        for (const TrialRun& run : r.runs)
            for (int i = 0; i < run.count; ++i) {
                const double rc = run.RC_base + i * run.step;
                if (!scored.contains(rc)) scored[rc] = cache.score(rc, w);
            }
        centres.clear();
        scores.clear();
        for (const auto& [rc, s] : scored) {
            centres.push_back(rc);
            scores.push_back(s);
        }
        return centres[static_cast<size_t>(std::min_element(scores.begin(), scores.end()) - scores.begin())];
    };

    // Seeded: the fine set around the prediction first, scored with its disk. Where its
    // lowest score lies within a column of the prediction, the coarse stage has nothing to
    // find and the fine stage goes on from the prediction; further out, the coarse search
    // takes over from there.
    double from = start;
    bool skipCoarse = false;
    if (seeded) {
        r.runs = fineRuns(predicted);
        from = scoreRuns(windowFor(predicted - 2, predicted + 2));
        skipCoarse = std::fabs(from - predicted) <= 1;
        if (skipCoarse) from = predicted;
        r.runs.clear();
    }

    auto [lo, hi] = rangeAround(from);
    double best = from;
    while (!skipCoarse) {
        const FocusWindow w = windowFor(lo, hi);
        double bestScore = INFINITY;
        for (double rc = lo; rc <= hi; rc += 1) {
            const double s = cache.score(rc, w);
            if (s < bestScore) bestScore = s, best = rc;
        }
        if (best > lo && best < hi) break;
        if (!valid(best == lo ? lo - 1 : hi + 1)) {
            r.doubt = "the sharpest trial lies at the detector edge";
            break;
        }
        if (cache.size() >= settings.maxTrials) {
            r.doubt = "no sharpest centre found within the trials allowed";
            break;
        }
        std::tie(lo, hi) = rangeAround(best);
        // The slices left behind can no longer be final trials.
        cache.keepOnly(lo, hi);
    }
    for (double rc = lo; rc <= hi; rc += 1) r.coarse_trials.push_back({rc, cache.score(rc, windowFor(lo, hi))});

    // Fine: quarter columns one column either side of the coarse best, and the
    // whole-column trials two columns either side, all inside the detector. Scored with
    // the disk of this set, the lowest may lie a column or more from the coarse best: then
    // the set moves a column that way.
    for (int moves = 0;; ++moves) {
        r.runs = fineRuns(best);
        std::tie(lo, hi) = rangeAround(best);
        r.window = windowFor(lo, hi);
        const double lowestAt = scoreRuns(r.window);
        const double move = lowestAt <= best - 1 ? -1.0 : lowestAt >= best + 1 ? 1.0 : 0.0;
        if (move == 0 || !valid(best + move) || moves >= 4 || cache.size() >= settings.maxTrials) break;
        best += move;
        cache.keepOnly(best - 2, best + 2);
    }
    cache.keepOnly(centres.front(), centres.back());
    for (size_t i = 0; i < centres.size(); ++i) {
        r.final_trials.push_back({centres[i], scores[i]});
        r.final_slices.push_back(cache.take(centres[i]));
    }
    r.trials_made = cache.size();
    TermCBP();

    r.fit = FitPeak(centres, scores);
    r.centre = r.fit.centre;
    // The other focus measure scored on the same slices and fitted alike: artefacts that
    // bend one measure's curve (rings, cut-off views, a drifting sample) seldom bend the
    // other's the same way, so where the two vertices part the neat peak is not the centre.
    std::vector<double> other;
    for (const ImageBlock& slice : r.final_slices)
        other.push_back(settings.measure == FocusMeasure::Entropy ? FocusTotalVariation(slice.data(), r.window)
                                                                 : FocusEntropy(slice.data(), r.window));
    const PeakFit otherFit = FitPeak(centres, other);
    r.uncertainty = CentreUncertainty(r.fit, otherFit);
    const auto least = std::min_element(scores.begin(), scores.end()) - scores.begin();
    const bool atEnd = least == 0 || least + 1 == static_cast<std::ptrdiff_t>(scores.size());
    if (r.doubt.empty() && atEnd) {
        const bool atEdge = (least == 0 && centres.front() <= lowest) || (least > 0 && centres.back() >= highest);
        r.doubt = atEdge ? "the sharpest trial lies at the detector edge"
                         : "the sharpest trial lies at an end of the final trials";
    }
    if (r.doubt.empty() && !r.fit.ok) r.doubt = "the focus scores do not form a peak";
    // A curve this flat or ragged has no centre worth calling sure, even where it dips: its
    // fit is loose, or its vertex strays from the sharpest trial by more than two steps.
    if (r.doubt.empty() && (r.fit.uncertainty > kMostUncertain || std::fabs(r.centre - centres[static_cast<size_t>(least)]) > 2 * kFineStep))
        r.doubt = "the focus scores do not form a clear peak";
    if (r.doubt.empty() && std::fabs(r.centre - estimate) > std::max(kFarFromEstimate, width / 100.0))
        r.doubt = "the sharpest trial lies far from the estimate from the sinogram alone";
    if (r.doubt.empty()) r.doubt = SinogramDoubt(faults);
    if (r.doubt.empty()) r.doubt = PeakDoubt(r.fit, otherFit);
    r.sure = r.doubt.empty();
    return r;
}
