#include "trial_names.h"

#include <cstdarg>
#include <cstdio>

namespace {

// printf into a string of whatever length the text needs.
[[gnu::format(printf, 1, 2)]] std::string printed(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// The smallest d >= 1 with 10^d >= layer count: the digits of the highest layer.
int layerDigits(int64_t layerCount)
{
    int d = 1;
    for (int64_t p = 10; p < layerCount; p *= 10) ++d;
    return d;
}

// Room for the integer digits of any trial centre (all lie below width - 1), the point and
// one decimal.
int centreWidth(int64_t width)
{
    int e = 3;
    for (int64_t p = 10; p < width - 1; p *= 10) ++e;
    return e;
}

// Enough decimals to tell any two distinct doubles apart (a subnormal needs 1074).
constexpr int kMostDecimals = 1100;

}  // namespace

int TrialDecimals(double RC_base, double step, int count)
{
    // The centres rise with i, so their rounded forms do too: names are distinct exactly
    // when neighbours differ.
    for (int i = 1; i < count; ++i)
        if (RC_base + i * step == RC_base + (i - 1) * step) return 0;
    for (int d = 1; d < kMostDecimals; ++d) {
        bool distinct = true;
        std::string previous = printed("%.*f", d, RC_base);
        for (int i = 1; i < count && distinct; ++i) {
            std::string current = printed("%.*f", d, RC_base + i * step);
            distinct = current != previous;
            previous = std::move(current);
        }
        if (distinct) return d;
    }
    return kMostDecimals;
}

TrialNames MakeTrialNames(const std::string& dir, int64_t layerCount, int64_t width, int decimals)
{
    return {dir, layerDigits(layerCount), centreWidth(width) + decimals - 1, decimals};
}

// Built by concatenation so that the directory text is used literally (a '%' in it stands
// for itself) and may be of any length.
std::string SinogramName(const TrialNames& names, int layer)
{
    return names.dir + "/" + printed("%0*d", names.layer_digits, layer) + ".tif";
}

std::string SliceName(const TrialNames& names, int layer, double rc)
{
    return names.dir + "/" +
           printed("%0*d_%0*.*f", names.layer_digits, layer, names.centre_width, names.decimals, rc) + ".tif";
}

std::string SliceLabel(int layer, double rc)
{
    return printed("%d\t%f", layer, rc);
}
