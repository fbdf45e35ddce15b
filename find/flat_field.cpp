// Flat-field normalisation for the scans that carry their darks and flats as frames.

#include "flat_field.h"

#include <algorithm>

FlatField::FlatField(int32_t width, int32_t height)
    : width_(width), height_(height), darkSum_(static_cast<size_t>(width) * height, 0.0)
{
}

// Only the sum and count are kept; Normalise divides on each call, so frames may still be added
// between calls.
void FlatField::AddDark(const float* frame)
{
    for (size_t j = 0; j < darkSum_.size(); ++j) darkSum_[j] += frame[j];
    ++darks_;
}

void FlatField::AddFlat(const float* frame, double place)
{
    // Inserting before the first group not earlier keeps groups_ in ascending place, which the
    // search in Normalise relies on. Places are compared exactly, so the slightest difference
    // opens another group.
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

void FlatField::Normalise(const float* raw, int32_t first, int32_t count, double place, float* out) const
{
    // The two groups either side of the projection, and the weight of the later one.
    const Group* a = nullptr;
    const Group* b = nullptr;
    double w = 0;
    if (!groups_.empty()) {
        const auto later = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.place > place; });
        if (later == groups_.begin()) {
            a = b = &groups_.front();
        } else if (later == groups_.end()) {
            a = b = &groups_.back();
        } else {
            a = &*(later - 1);
            b = &*later;
            // Distinct ascending places keep the divisor above 0. With groups at 0 and 10, place 4
            // gives w = 0.4: 0.6 of a plus 0.4 of b.
            w = (place - a->place) / (b->place - a->place);
        }
    }
    // Only the full-frame sums are offset by start; raw and out begin at row first.
    const size_t start = static_cast<size_t>(first) * width_;
    const size_t n = static_cast<size_t>(count) * width_;
    for (size_t j = 0; j < n; ++j) {
        const double dark = darks_ > 0 ? darkSum_[start + j] / darks_ : 0.0;
        // Without flats D comes to 1, leaving raw minus dark.
        const double open = a ? (1.0 - w) * (a->sum[start + j] / a->frames) + w * (b->sum[start + j] / b->frames) : 1.0 + dark;
        const double D = open - dark;
        const double N = static_cast<double>(raw[j]) - dark;
        // A NaN fails both comparisons and gives 0.
        out[j] = D > 0 && N > 0 ? static_cast<float>(N / D) : 0.0f;
    }
}
