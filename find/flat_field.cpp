// Flat-field normalisation for the scans that carry their darks and flats as frames.

#include "flat_field.h"

#include <algorithm>

FlatField::FlatField(int32_t width, int32_t height)
    : width_(width), height_(height), darkSum_(static_cast<size_t>(width) * height, 0.0)
{
}

// Keeps a running sum in double and leaves the division by the frame count to Normalise and Rows,
// so darks may be added at any time before those are called.
void FlatField::AddDark(const float* frame)
{
    for (size_t j = 0; j < darkSum_.size(); ++j) darkSum_[j] += frame[j];
    ++darks_;
}

void FlatField::AddFlat(const float* frame, double place)
{
    // Finds the first group at or after the place. Inserting there keeps groups_ in ascending
    // order, which pairAt relies on: with groups at 0 and 100, a flat at 50 goes in before 100.
    // Places are compared exactly, so frames meant to be averaged must pass the identical value.
    auto g = std::find_if(groups_.begin(), groups_.end(), [&](const Group& x) { return x.place >= place; });
    if (g == groups_.end() || g->place != place) {
        Group fresh;
        fresh.place = place;
        fresh.sum.assign(static_cast<size_t>(width_) * height_, 0.0);
        g = groups_.insert(g, std::move(fresh));
    }
    for (size_t j = 0; j < g->sum.size(); ++j) g->sum[j] += frame[j];
    ++g->frames;
}

FlatField::Pair FlatField::pairAt(double place) const
{
    Pair p;
    if (groups_.empty()) return p;
    // Strictly later, so a projection exactly at a group's place takes that group in full.
    const auto later = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.place > place; });
    if (later == groups_.begin()) {
        p.a = p.b = 0;
    } else if (later == groups_.end()) {
        p.a = p.b = groups_.size() - 1;
    } else {
        p.b = static_cast<size_t>(later - groups_.begin());
        p.a = p.b - 1;
        // With groups at 0 and 100, place 25 gives 0.25. The divisor is positive, since the later
        // group lies beyond the place and the earlier one does not.
        p.w = (place - later[-1].place) / (later->place - later[-1].place);
    }
    return p;
}

void FlatField::Normalise(const float* raw, int32_t first, int32_t count, double place, float* out) const
{
    // The two groups either side of the projection, and the weight of the later one.
    const Pair p = pairAt(place);
    // pairAt gives index 0 even when there are no groups, so the index must not be used then.
    const Group* a = groups_.empty() ? nullptr : &groups_[p.a];
    const Group* b = groups_.empty() ? nullptr : &groups_[p.b];
    const double w = p.w;
    const size_t start = static_cast<size_t>(first) * width_;
    const size_t n = static_cast<size_t>(count) * width_;
    for (size_t j = 0; j < n; ++j) {
        const double dark = darks_ > 0 ? darkSum_[start + j] / darks_ : 0.0;
        // Without flats the open beam is set to 1 above the dark, so the output is the raw value
        // less the dark.
        const double open = a ? (1.0 - w) * (a->sum[start + j] / a->frames) + w * (b->sum[start + j] / b->frames) : 1.0 + dark;
        const double D = open - dark;
        const double N = static_cast<double>(raw[j]) - dark;
        // A NaN fails both comparisons and so also gives 0.
        out[j] = D > 0 && N > 0 ? static_cast<float>(N / D) : 0.0f;
    }
}

OpenBeamRows FlatField::Rows(int32_t first, int32_t count, const std::vector<double>& places) const
{
    OpenBeamRows rows;
    // Subtracting first from the height, rather than adding count to it, keeps the range test from
    // overflowing.
    if (groups_.size() < 2 || first < 0 || count < 1 || count > height_ - first) return rows;
    rows.runs = OpenBeamRuns(width_);
    const size_t start = static_cast<size_t>(first) * width_;
    for (const Group& g : groups_)
        rows.beams.push_back(OpenBeamRowLogs(width_, count, [&](size_t j) {
            const double dark = darks_ > 0 ? darkSum_[start + j] / darks_ : 0.0;
            return g.sum[start + j] / g.frames - dark;
        }));
    for (const double place : places) {
        const Pair p = pairAt(place);
        // Beyond the first or the last group one group serves: it is its own pair.
        rows.earlier.push_back(static_cast<int32_t>(p.a == p.b && p.a + 1 == groups_.size() ? p.a - 1 : p.a));
        // With three groups, a place past the last gives earlier 1 and weight 1, and one before
        // the first gives 0 and 0, so earlier + 1 is a valid group too.
        rows.weight.push_back(p.a == p.b ? (p.a == 0 ? 0.0 : 1.0) : p.w);
    }
    return rows;
}
