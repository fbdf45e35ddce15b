// The disc sinogram of the tests: line integrals of discs, evaluated exactly.

#include "disc_sinogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

// Fills a views-by-width sinogram from closed-form chord lengths, one row per angle, and lets
// top() scan it for the largest sample. The row pointers refer into block, so they hold only while
// its storage stays put.
DiscSinogram::DiscSinogram(int32_t w, int32_t m, double rc, const std::vector<Disc>& discs,
                           const std::vector<Disc>& late, double t0, double noise, unsigned seed)
    : width(w), views(m), block(static_cast<size_t>(w) * m), rows(static_cast<size_t>(m))
{
    std::mt19937 gen(seed);
    // The distribution requires a positive deviation, so 1.0 stands in when noise is off; nothing
    // is drawn then.
    std::normal_distribution<double> deviate(0.0, noise > 0 ? noise : 1.0);
    for (int32_t v = 0; v < m; ++v) {
        rows[static_cast<size_t>(v)] = block.data() + static_cast<size_t>(v) * w;
        const double t = t0 + v * std::numbers::pi / m;
        for (int32_t u = 0; u < w; ++u) {
            double p = 0;
            for (int i = 0; i < 4; ++i) {
                // p = sum over discs of 2 mu sqrt(r^2 - e^2) / 4, e the point's distance
                // from the disc's projected centre.
                const double d = u - 0.375 + 0.25 * i - rc;
                auto add = [&](const Disc& c) {
                    const double e = d - (c.x * std::cos(t) - c.y * std::sin(t));
                    // The factor 0.5 is the chord's 2 over the four points: with r = 5 and e = 3
                    // each point adds 2 mu, together the full chord of 8 mu.
                    if (std::fabs(e) < c.r) p += 0.5 * c.mu * std::sqrt(c.r * c.r - e * e);
                };
                for (const Disc& c : discs) add(c);
                // Integer division: with 5 views, late discs start at view 2.
                if (v >= m / 2)
                    for (const Disc& c : late) add(c);
            }
            block[static_cast<size_t>(v) * w + u] = static_cast<float>(noise > 0 ? p + deviate(gen) : p);
        }
    }
}

// Needs at least one sample, as the maximum's iterator is dereferenced unconditionally.
float DiscSinogram::top() const
{
    return *std::max_element(block.begin(), block.end());
}
