// Fuzz target of the file-name reader of --score: any bytes as directory entries, one a
// line; each read as a name of corvane's, and the slices among them read back as one run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "trial_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<StoredSlice> slices;
    while (!rest.empty() && slices.size() < 64) {
        const auto end = rest.find('\n');
        const auto parsed = ParseTrialFileName(rest.substr(0, end));
        if (parsed && parsed->slice) {
            if (!(parsed->centre >= 0) || parsed->layer < 0) std::abort();
            if (slices.empty() || parsed->centre > slices.back().centre) slices.push_back({parsed->centre, "", parsed->decimals});
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const std::vector<StoredSlice> named = slices;
    RecoverCentres(slices);
    // Whatever is read back still rounds to every name and keeps the order.
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (std::abs(slices[i].centre - named[i].centre) > std::pow(10.0, -named[i].decimals) / 2 * 1.000001) std::abort();
        if (i > 0 && !(slices[i].centre > slices[i - 1].centre)) std::abort();
    }
    return 0;
}
