#include "search.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <tuple>
#include <utility>

#include "engines.h"
#include "decide.h"
#include "error.h"
#include "large_block.h"
#include "sinogram_checks.h"
#include "threads.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The trials' grid: every centre is a multiple of a quarter column. The fine set steps
// by half a column.
constexpr double kGrid = 0.25;
constexpr double kFineStep = 0.5;

// Where the slices of a layer wait while the search goes on: an unnamed file in the
// output directory, so that memory holds one slice at a time, as corvane's does. A wide
// detector's slices are hundreds of megabytes each and a layer keeps a dozen of them; in
// memory they took three to four times what corvane takes for the same trials. Rereading
// a slice from the system's file cache costs less than scoring it.
class SliceSpill {
public:
    // An unnamed file in dir; none (and every put refused) where dir is empty or the
    // system cannot make one there.
    SliceSpill(const std::string& dir, size_t sliceBytes) : bytes_(sliceBytes)
    {
        if (dir.empty()) return;
#ifdef O_TMPFILE
        fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
        if (fd_ < 0) {
            // Named for a moment only: unlinked at once, it leaves nothing behind.
            std::string name = dir + "/.corvane-find-XXXXXX";
            fd_ = mkstemp(name.data());
            if (fd_ >= 0) unlink(name.c_str());
        }
    }
    ~SliceSpill()
    {
        if (fd_ >= 0) close(fd_);
    }
    SliceSpill(const SliceSpill&) = delete;
    SliceSpill& operator=(const SliceSpill&) = delete;

    // Writes a slice into a free place of the file; its place, or -1 where it could not be
    // written whole (a full disk), when the caller keeps it in memory instead.
    int64_t put(const float* slice)
    {
        if (fd_ < 0) return -1;
        const bool reused = !free_.empty();
        const int64_t place = reused ? free_.back() : next_;
        if (!transfer(place, const_cast<float*>(slice), true)) return -1;
        if (reused) free_.pop_back();
        else ++next_;
        return place;
    }
    // Reads the slice at `place` into slice; false where the file cannot be read.
    bool get(int64_t place, float* slice) { return transfer(place, slice, false); }
    // The place may hold another slice.
    void release(int64_t place) { free_.push_back(place); }

private:
    bool transfer(int64_t place, float* slice, bool writing)
    {
        auto* p = reinterpret_cast<char*>(slice);
        size_t done = 0;
        while (done < bytes_) {
            const off_t at = static_cast<off_t>(static_cast<uint64_t>(place) * bytes_ + done);
            const ssize_t n = writing ? pwrite(fd_, p + done, bytes_ - done, at) : pread(fd_, p + done, bytes_ - done, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    size_t bytes_;
    int64_t next_ = 0;            // the first place never used
    std::vector<int64_t> free_;   // places given back
};

// The block the next slice is made in, its pages made on a thread of its own while the
// engine reconstructs. The slices that wait in memory each take a new block, and on a
// virtual machine the first touches of a 2048-column slice cost about a third of its
// reconstruction; made in place, they lay on the search's path. Blocks the search lets go
// of are taken again first.
class SpareBlock {
public:
    // With ahead false no block is made ahead, and take gives only blocks let go of: a wide
    // detector's slice would add its size to what the search holds.
    SpareBlock(size_t floats, bool ahead) : floats_(floats), ahead_(ahead)
    {
        if (ahead_) make();
    }
    ~SpareBlock() { JoinThread(maker_); }
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;

    // A block of the slice's size, the next made meanwhile; empty where none is at hand.
    ImageBlock take()
    {
        ImageBlock b;
        if (!returned_.empty()) {
            b = std::move(returned_.back());
            returned_.pop_back();
            return b;
        }
        if (!ahead_) return b;
        JoinThread(maker_);
        b = std::move(block_);
        make();
        return b;
    }
    // A block no slice needs any more.
    void give(ImageBlock&& b) { returned_.push_back(std::move(b)); }

private:
    void make()
    {
        block_ = ImageBlock();
        maker_ = StartThread([this] { block_.assign(floats_, 0.0f); });
    }

    size_t floats_;
    bool ahead_;
    ImageBlock block_;
    std::thread maker_;
    std::vector<ImageBlock> returned_;
};

// Threads each of the engine's workers back-projects on, at most: from 4 on, a 2048-column
// trial took 0.03 s against 0.065 s on one, and more threads gained nothing measurable.
constexpr int kMostRowBands = 4;

// Slices wait in memory up to this many bytes in all, beyond them in the spill file: at
// 2048 columns writing a trial's 16 MB to the file and reading it back cost a fifth of the
// time of the trial itself, while a wide detector's slices (256 MB at 8192 columns) still
// wait one at a time, so that memory stays what corvane's is plus this.
constexpr size_t kMostHeldBytes = size_t{64} << 20;

// The trials of one layer: slices by centre, reconstructed once each. Each waits in memory
// while the slices there stay within kMostHeldBytes, else in the spill file, and the one in
// use is read back into a single slice in hand; where the file cannot take it, it stays in
// memory instead.
class TrialCache {
public:
    TrialCache(int32_t width, const SearchSettings& s, const std::function<void(int)>& progress)
        : n_(width), settings_(s), progress_(progress),
          spill_(s.spill_dir, static_cast<size_t>(width) * static_cast<size_t>(width) * sizeof(float)),
          spare_(static_cast<size_t>(width) * static_cast<size_t>(width), sliceBytes() <= kMostHeldBytes)
    {
    }

    ~TrialCache() { finishScoring(); }

    // rc's slice, valid until the next call.
    const float* slice(double rc)
    {
        if (handCentre_ == rc && !hand_.empty()) return hand_.data();
        const auto it = slices_.find(rc);
        if (it != slices_.end() && it->second.place >= 0) finishScoring();
        if (it == slices_.end()) {
            reconstruct(rc);
            ++made_;
            if (progress_) progress_(made_);
            Kept kept;
            if (heldBytes_ + sliceBytes() > kMostHeldBytes) kept.place = spill_.put(hand_.data());
            if (kept.place < 0) {
                kept.block = std::move(hand_);
                hand_ = ImageBlock();
                heldBytes_ += sliceBytes();
            }
            return slices_.emplace(rc, std::move(kept)).first->second.data(hand_);
        }
        if (it->second.place < 0) return it->second.block.data();
        // A slice the file cannot give back is made again: the engine makes it bit for bit.
        handCentre_ = rc;
        if (hand_.empty()) hand_ = spare_.take();
        if (hand_.empty() || !spill_.get(it->second.place, hand_.data())) reconstruct(rc);
        return hand_.data();
    }

    // The score of rc's slice in w. A layer's windows differ in their radius and in the
    // rings they leave out alone, and the coarse and fine sets share trials scored alike,
    // so each is computed once.
    double score(double rc, const FocusWindow& w)
    {
        finishScoring();
        const ScoreKey key{rc, w.radius, w.left_out};
        if (const auto it = scores_.find(key); it != scores_.end()) return it->second;
        return scores_[key] = measure(settings_.measure, rc, w);
    }

    // The other focus measure's score of rc's slice in w, computed once as well.
    double otherScore(double rc, const FocusWindow& w)
    {
        finishScoring();
        const ScoreKey key{rc, w.radius, w.left_out};
        if (const auto it = others_.find(key); it != others_.end()) return it->second;
        return others_[key] = measure(otherMeasure(), rc, w);
    }

    // Scores every centre of rcs in w, and with both the other measure's too, so that score
    // and otherScore find them: each slice is scored on a thread of its own while the
    // engine makes the next one, or the next is read back.
    void scoreAll(const std::vector<double>& rcs, const FocusWindow& w, bool both)
    {
        finishScoring();
        for (const double rc : rcs) {
            const ScoreKey key{rc, w.radius, w.left_out};
            const bool wanted = !scores_.contains(key), otherWanted = both && !others_.contains(key);
            if (!wanted && !otherWanted) continue;
            const float* s = slice(rc);
            auto& job = *scoring_.emplace_back(std::make_unique<Scoring>());
            job.key = key;
            job.thread = StartThread([&job, s, w, wanted, otherWanted, m = settings_.measure, o = otherMeasure()] {
                job.score = wanted ? measureSlice(m, s, w) : NAN;
                job.other = otherWanted ? measureSlice(o, s, w) : NAN;
            });
        }
        finishScoring();
    }

    // rc's slice as a block of the caller's own: the cache lets go of it.
    ImageBlock take(double rc)
    {
        finishScoring();
        slice(rc);
        const auto it = slices_.find(rc);
        ImageBlock b;
        if (it != slices_.end() && it->second.place < 0) {
            b = std::move(it->second.block);
            heldBytes_ -= sliceBytes();
        } else {
            // Read back into the hand, or made there.
            b = std::move(hand_);
            hand_ = ImageBlock();
            handCentre_ = NAN;
            if (it != slices_.end()) spill_.release(it->second.place);
        }
        if (it != slices_.end()) slices_.erase(it);
        return b;
    }

    // Trials reconstructed so far, including any dropped.
    int size() const { return made_; }

    // Lets go of the slices of centres outside lo .. hi.
    void keepOnly(double lo, double hi)
    {
        finishScoring();
        if (handCentre_ < lo || handCentre_ > hi) handCentre_ = NAN;
        for (auto it = slices_.begin(); it != slices_.end();) {
            if (it->first >= lo && it->first <= hi) {
                ++it;
                continue;
            }
            if (it->second.place >= 0) {
                spill_.release(it->second.place);
            } else {
                heldBytes_ -= sliceBytes();
                spare_.give(std::move(it->second.block));
            }
            it = slices_.erase(it);
        }
        for (auto* scores : {&scores_, &others_})
            std::erase_if(*scores, [&](const auto& entry) {
                const double rc = std::get<0>(entry.first);
                return rc < lo || rc > hi;
            });
    }

private:
    // Where a slice waits: its place in the spill file, or (-1) its block in memory.
    struct Kept {
        int64_t place = -1;
        ImageBlock block;
        const float* data(const ImageBlock& hand) const { return place >= 0 ? hand.data() : block.data(); }
    };

    // The engine's slice of rc into the slice in hand.
    void reconstruct(double rc)
    {
        float** rows = EngineNumber(settings_.engine).reconstruct(settings_.Dr, -rc, settings_.t0);
        // The slice scored meanwhile may be the one in hand.
        finishScoring();
        if (hand_.empty()) hand_ = spare_.take();
        if (hand_.empty()) {
            // Filled row by row without zeroing first: touching a wide slice's memory twice
            // costs as much as a good part of a trial.
            hand_.reserve(static_cast<size_t>(n_) * n_);
            for (int32_t y = 0; y < n_; ++y) hand_.insert(hand_.end(), rows[y], rows[y] + n_);
        } else {
            for (int32_t y = 0; y < n_; ++y) std::copy(rows[y], rows[y] + n_, hand_.data() + static_cast<size_t>(y) * n_);
        }
        handCentre_ = rc;
    }

    FocusMeasure otherMeasure() const
    {
        return settings_.measure == FocusMeasure::Entropy ? FocusMeasure::TotalVariation : FocusMeasure::Entropy;
    }
    static double measureSlice(FocusMeasure m, const float* s, const FocusWindow& w)
    {
        return m == FocusMeasure::Entropy ? FocusEntropy(s, w) : FocusTotalVariation(s, w);
    }
    double measure(FocusMeasure m, double rc, const FocusWindow& w) { return measureSlice(m, slice(rc), w); }

    // Waits for the slices being scored, and files their scores. Every change of the slice
    // in hand, and every block let go of, comes after it.
    void finishScoring()
    {
        for (const auto& job : scoring_) {
            JoinThread(job->thread);
            if (!std::isnan(job->score)) scores_[job->key] = job->score;
            if (!std::isnan(job->other)) others_[job->key] = job->other;
        }
        scoring_.clear();
    }

    size_t sliceBytes() const { return static_cast<size_t>(n_) * static_cast<size_t>(n_) * sizeof(float); }

    int32_t n_;
    size_t heldBytes_ = 0;  // of the slices waiting in memory
    const SearchSettings& settings_;
    const std::function<void(int)>& progress_;
    SliceSpill spill_;
    SpareBlock spare_;
    ImageBlock hand_;  // the slice in use
    double handCentre_ = NAN;
    std::map<double, Kept> slices_;
    using ScoreKey = std::tuple<double, double, std::vector<std::pair<double, double>>>;  // centre, radius, rings
    std::map<ScoreKey, double> scores_, others_;  // of the layer's measure, and of the other
    struct Scoring {
        std::thread thread;
        ScoreKey key;
        double score = NAN, other = NAN;  // NaN where not asked for
    };
    std::vector<std::unique_ptr<Scoring>> scoring_;  // slices scored while the engine makes the next
    int made_ = 0;
};

double quarter(double x) { return std::round(x / kGrid) * kGrid; }

// One layer's search, stage by stage: where the trials start, the coarse range of whole
// columns, then the fine set (or the wider one), and what they measure.
class CentreSearch {
public:
    CentreSearch(const float* const* sinogram, int32_t views, int32_t width, double first, double estimate,
                 const SearchSettings& settings, const std::function<void(int)>& progress)
        : width_(width), first_(first), estimate_(estimate), settings_(settings),
          // Trial centres stay an eighth of the width inside the detector: closer to the
          // edge the disk that every view covers is too small for its sharpness to mean
          // anything, and the search would rather report the edge than a centre judged on
          // a few pixels.
          lowest_(std::ceil(std::max(2.0, width / 8.0) / kGrid) * kGrid),
          highest_(std::floor((width - 1 - std::max(2.0, width / 8.0)) / kGrid) * kGrid),
          cache_(width, settings, progress),
          faults_(settings.faults ? *settings.faults : ExamineSinogram(sinogram, views, width))
    {
        r_.first_estimate = first;
        r_.estimate = estimate;
        r_.faults = faults_;
    }

    LayerResult run(const FinalSlice& finalSlice)
    {
        const double start = chooseStart();
        makeWindow(start);
        const double best = coarse(start);
        fine(best);
        cache_.keepOnly(centres_.front(), centres_.back());
        for (size_t i = 0; i < centres_.size(); ++i) r_.final_trials.push_back({centres_[i], scores_[i]});
        r_.trials_made = cache_.size();
        if (finalSlice)
            for (size_t k = 0; k < centres_.size(); ++k) finalSlice(r_, k, cache_.take(centres_[k]));
        return std::move(r_);
    }

private:
    bool valid(double rc) const { return rc >= lowest_ && rc <= highest_; }

    // Where the trials start: the first estimate, or where another layer predicts this
    // one's centre. The trials judge no centre nearer the edge than they go, and from there
    // their sharpness leads nowhere: a first estimate beyond them gives the trials nearest
    // it, for the eye, and no measurement. A prediction from another layer starts the fine
    // trials on its own quarter column: it comes from a centre already fitted, so it is
    // closer to this layer's centre than the estimate from the sinogram alone. It is used
    // only where the set of trials about it lies inside the detector. A sinogram that shows
    // no detail gives no estimate, and its trials differ in nothing a centre could be judged
    // by: they are the fine set about where they start, for the eye.
    double chooseStart()
    {
        double start = std::clamp(quarter(std::isfinite(first_) ? first_ : (width_ - 1) * 0.5), lowest_, highest_);
        if (std::isfinite(first_) && !valid(quarter(first_))) {
            firstStands_ = true;
            r_.trials.absent = first_ == estimate_ ? "the estimate lies nearer the detector edge than the trials go"
                                                   : "the first estimate given lies nearer the detector edge than the trials go";
        }
        predicted_ = quarter(settings_.predicted);
        predictedInside_ = std::isfinite(predicted_) && valid(predicted_ - 2) && valid(predicted_ + 2);
        seeded_ = !firstStands_ && predictedInside_;
        if (seeded_) start = predicted_;
        noEstimate_ = !std::isfinite(estimate_);
        if (noEstimate_) r_.trials.absent = "the sinogram shows no detail to estimate the centre by";
        return start;
    }

    // The fine set about c: half columns one column either side, inside the detector,
    // scored with the disk that all of them reconstruct (as --score scores a directory).
    TrialRun fineRun(double c) const
    {
        // Fewer steps on a side where the detector edge comes first, so that c stays one.
        const double below = std::floor(std::min(1.0, c - lowest_) / kFineStep);
        const double above = std::floor(std::min(1.0, highest_ - c) / kFineStep);
        return TrialRun{c - below * kFineStep, kFineStep, static_cast<int>(below + above) + 1};
    }

    // The whole columns two either side of c that lie inside the detector.
    std::pair<double, double> rangeAround(double c) const
    {
        double a = c, b = c;
        for (int k = 1; k <= 2; ++k) {
            if (valid(c - k)) a = c - k;
            if (valid(c + k)) b = c + k;
        }
        return {a, b};
    }

    // The histogram range is taken once, from the slice at the first estimate (where the
    // trials start at a prediction, the one of that set nearest the estimate, as --score
    // takes it from the stored trials), so that every score of the layer counts values in
    // the same bins. A noisy sinogram's slices are scored smoothed, and the rings of its
    // dead columns are left out.
    void makeWindow(double start)
    {
        double rangeFrom = start;
        if (predictedInside_ && std::isfinite(first_)) {
            // The lowest of equally near trials, as --score picks it.
            const TrialRun set = fineRun(predicted_);
            rangeFrom = set.RC_base;
            for (int i = 1; i < set.count; ++i)
                if (std::fabs(set.RC_base + i * set.step - first_) < std::fabs(rangeFrom - first_))
                    rangeFrom = set.RC_base + i * set.step;
        }
        window_ = MakeFocusWindow(cache_.slice(rangeFrom), width_, FocusRadius(width_, rangeFrom, rangeFrom),
                                  FocusSmoothing(faults_));
    }

    FocusWindow windowFor(double lo, double hi)
    {
        window_.radius = FocusRadius(width_, lo, hi);
        LeaveOutRings(window_, faults_.dead_columns, lo, hi);
        return window_;
    }

    FocusWindow fineWindow(double c)
    {
        const TrialRun run = fineRun(c);
        return windowFor(run.RC_base, run.RC_base + (run.count - 1) * run.step);
    }

    // Scores every trial of r_.runs with w, each once, into centres_ (ascending) and
    // scores_; returns the centre of the lowest score.
    double scoreRuns(const FocusWindow& w)
    {
        std::vector<double> centres;
        for (const TrialRun& run : r_.runs)
            for (int i = 0; i < run.count; ++i) centres.push_back(run.RC_base + i * run.step);
        // The other measure too, which judge asks for on the same slices and window.
        cache_.scoreAll(centres, w, true);
        std::map<double, double> scored;
        for (const double rc : centres)
            if (!scored.contains(rc)) scored[rc] = cache_.score(rc, w);
        centres_.clear();
        scores_.clear();
        for (const auto& [rc, s] : scored) {
            centres_.push_back(rc);
            scores_.push_back(s);
        }
        return centres_[static_cast<size_t>(std::min_element(scores_.begin(), scores_.end()) - scores_.begin())];
    }

    // Coarse: whole columns, two either side of the start; while the lowest score lies at
    // an end of the range, slide the range to centre on it. The range keeps its width, so
    // that its disk (and so its scores) does not shrink as it travels. Seeded, the fine set
    // about the prediction comes first: where its lowest score lies inside the set, the
    // coarse stage has nothing to find. Returns the column the fine trials lie about.
    double coarse(double start)
    {
        double best = start;
        bool skip = firstStands_ || noEstimate_;
        if (seeded_) {
            r_.runs = {fineRun(predicted_)};
            best = scoreRuns(fineWindow(predicted_));
            skip = std::fabs(best - predicted_) < 1;
        }
        if (!skip) best = slideRange(best);
        // Where the trials measure nothing from where they started, the final ones lie
        // about the first estimate, for the eye to judge.
        if (firstStands_) best = std::clamp(quarter(first_), lowest_, highest_);
        return best;
    }

    // The sharpness of trials leads to the centre only from a few columns around it. A
    // range that would go on moving away from both the estimate from the sinogram alone and
    // the first estimate given beyond kFarFromEstimate (or a hundredth of the width) stops:
    // on a sample wider than the field the scores may fall steadily for dozens of columns.
    double slideRange(double best)
    {
        const double farthest = std::max(kFarFromEstimate, width_ / 100.0) + 2;
        const auto fromAnchors = [&](double c) {
            return std::isfinite(first_) && std::isfinite(estimate_)
                       ? std::min(std::fabs(c - first_), std::fabs(c - estimate_))
                       : 0.0;
        };
        auto [lo, hi] = rangeAround(best);
        double around = best;  // the centre of the range
        for (;;) {
            const FocusWindow w = windowFor(lo, hi);
            std::vector<double> range;
            for (double rc = lo; rc <= hi; rc += 1) range.push_back(rc);
            cache_.scoreAll(range, w, false);
            double bestScore = INFINITY;
            for (double rc = lo; rc <= hi; rc += 1) {
                const double s = cache_.score(rc, w);
                if (s < bestScore) bestScore = s, best = rc;
            }
            if (best > lo && best < hi) break;
            if (!valid(best == lo ? lo - 1 : hi + 1)) {
                r_.trials.absent = "the sharpest trial lies at the detector edge";
                break;
            }
            if (fromAnchors(best) > farthest && fromAnchors(best) > fromAnchors(around)) {
                r_.trials.absent = first_ == estimate_ ? "no sharpest trial near the estimate from the sinogram alone"
                                                       : "no sharpest trial near the first estimate given";
                firstStands_ = true;
                break;
            }
            if (cache_.size() >= settings_.maxTrials) {
                r_.trials.absent = "no sharpest centre found within the trials allowed";
                break;
            }
            around = best;
            std::tie(lo, hi) = rangeAround(best);
            // The slices left behind can no longer be final trials.
            cache_.keepOnly(lo, hi);
        }
        const FocusWindow w = windowFor(lo, hi);
        for (double rc = lo; rc <= hi; rc += 1) r_.coarse_trials.push_back({rc, cache_.score(rc, w)});
        return best;
    }

    // Measures the final trials as scored into centres_ and scores_ with r_.window: the
    // parabola, and the other focus measure's on the same slices (artefacts that bend one
    // measure's curve, such as rings, cut-off views or a drifting sample, seldom bend the
    // other's the same way). Returns whether more trials would help.
    bool judge()
    {
        r_.fit = FitPeak(centres_, scores_);
        std::vector<double> other;
        for (const double rc : centres_)
            other.push_back(cache_.otherScore(rc, r_.window));
        const PeakFit otherFit = FitPeak(centres_, other);
        const auto least = std::min_element(scores_.begin(), scores_.end()) - scores_.begin();
        if (least == 0 || least + 1 == static_cast<std::ptrdiff_t>(scores_.size())) {
            const bool atEdge = (least == 0 && centres_.front() <= lowest_) || (least > 0 && centres_.back() >= highest_);
            r_.trials = NotMeasured(atEdge ? "the sharpest trial lies at the detector edge"
                                           : "the sharpest trial lies at an end of the final trials");
        } else {
            r_.trials = TrialsEstimate(r_.fit, otherFit, centres_[static_cast<size_t>(least)], kFineStep, faults_);
        }
        return !Measured(r_.trials) || SinogramFaulty(faults_) || !MeasuresAgree(r_.fit, otherFit);
    }

    // Fine: five half columns, one column either side of the best whole column. Where the
    // sharpest of them is the middle one, a parabola through the five is the centre: a fit
    // through points spread evenly about the sharpest trial is least pulled by the curve's
    // lopsidedness further out. Five trials judge a clean curve about its lowest point; a
    // noisy or faulty one needs more to average over, and its sharpest half column moves
    // with the noise. Where the sinogram shows a fault, or the sharpest of the five is not
    // the middle one, or they leave the centre in doubt, the trials widen (see widened).
    // What stood before the final trials (a start beyond them, no detail, a range that
    // found no peak) leaves them no measurement, whatever their curve; they lie about the
    // column given for the eye, or about the range's end.
    void fine(double best)
    {
        const std::string before = r_.trials.absent;
        const bool mayWiden = before.empty() && settings_.widen;
        bool widen = mayWiden && SinogramFaulty(faults_);
        if (!widen) {
            r_.runs = {fineRun(best)};
            r_.window = fineWindow(best);
            const double lowestAt = scoreRuns(r_.window);
            widen = mayWiden && lowestAt != best;
            if (!widen) widen = judge() && mayWiden;
        }
        if (widen) widened(best);
        if (!before.empty()) r_.trials = NotMeasured(before);
        r_.centre = Measured(r_.trials) ? r_.trials.value : firstStands_ || noEstimate_ ? best : r_.fit.centre;
    }

    // Quarter columns one column either side of c and whole columns two either side (the
    // five half columns among them), moved a column at a time while their lowest score lies
    // a column or more from the middle, and judged on all of them. The wider set is scored
    // and judged even where the trials allowed are spent: only its moves count against them.
    void widened(double c)
    {
        for (int moves = 0;; ++moves) {
            const double quarterLo = std::max(lowest_, c - 1), quarterHi = std::min(highest_, c + 1);
            const auto [wholeLo, wholeHi] = rangeAround(c);
            r_.runs = {{quarterLo, kGrid, static_cast<int>(std::lround((quarterHi - quarterLo) / kGrid)) + 1},
                       {wholeLo, 1.0, static_cast<int>(std::lround(wholeHi - wholeLo)) + 1}};
            r_.window = windowFor(wholeLo, wholeHi);
            const double lowestAt = scoreRuns(r_.window);
            const double move = lowestAt <= c - 1 ? -1.0 : lowestAt >= c + 1 ? 1.0 : 0.0;
            if (move == 0 || !valid(c + move) || moves >= 4 || cache_.size() >= settings_.maxTrials) break;
            c += move;
            cache_.keepOnly(c - 2, c + 2);
        }
        judge();
    }

    int32_t width_;
    double first_, estimate_;
    const SearchSettings& settings_;
    double lowest_, highest_;  // the trials' range of centres
    TrialCache cache_;
    SinogramFaults faults_;
    LayerResult r_;
    FocusWindow window_;  // the layer's histogram range, radius and rings as last set
    std::vector<double> centres_, scores_;  // the trials of r_.runs as last scored
    double predicted_ = NAN;
    bool predictedInside_ = false, seeded_ = false, firstStands_ = false, noEstimate_ = false;
};

}  // namespace

namespace {

void loadEngine(const float* const* sinogram, int32_t views, int32_t width, const Engine& engine)
{
    float** P = engine.init(width, views);
    if (P == nullptr) Error("memory allocation error.");
    // Each worker back-projects on as many threads as the cores allow beside the others,
    // up to kMostRowBands: the slices stay those of corvane's workers bit for bit. Engines
    // side by side each take as many: on 15 cores three of them made their trials sooner so
    // than with the cores shared out among them.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    engine.set_row_bands(std::clamp(cores / engine.workers(), 1, kMostRowBands));
    for (int32_t i = 0; i < views; ++i) std::copy(sinogram[i], sinogram[i] + width, P[i]);
}

}  // namespace

void PrepareSearch(const float* const* sinogram, int32_t views, int32_t width, int engine)
{
    const Engine& e = EngineNumber(engine);
    loadEngine(sinogram, views, width, e);
    e.prepare();
}

LayerResult SearchCentre(const float* const* sinogram, int32_t views, int32_t width, double first, double estimate,
                         const SearchSettings& settings, const std::function<void(int)>& progress,
                         const FinalSlice& finalSlice)
{
    const Engine& engine = EngineNumber(settings.engine);
    if (!settings.prepared) loadEngine(sinogram, views, width, engine);
    LayerResult r = CentreSearch(sinogram, views, width, first, estimate, settings, progress).run(finalSlice);
    if (!settings.keep_engine) engine.release();
    return r;
}
