#pragma once

// Bad samples of a detector row (dead columns, values that are not numbers) filled in
// from the good ones beside them, for the registrations that compare rows sample by sample.

#include <cstddef>
#include <cstdint>
#include <vector>

// Every run of samples of `row` marked in `bad` replaced by the straight line between the
// good samples either side (the nearest good one at an end of the row; zeros if none is
// good).
template <class Sample>
void BridgeRuns(Sample* row, const std::vector<char>& bad, int32_t width)
{
    for (int32_t u = 0; u < width;) {
        if (!bad[static_cast<size_t>(u)]) {
            ++u;
            continue;
        }
        int32_t end = u;
        while (end < width && bad[static_cast<size_t>(end)]) ++end;
        const bool hasLeft = u > 0, hasRight = end < width;
        const double left = hasLeft ? row[u - 1] : hasRight ? row[end] : 0;
        const double right = hasRight ? row[end] : left;
        for (int32_t k = u; k < end; ++k)
            row[k] = static_cast<Sample>(left + (right - left) * (k - u + 1) / static_cast<double>(end - u + 1));
        u = end;
    }
}
