// Fuzz target of the file-name reader of --score: any bytes as directory entries, one a
// line; each read as a name of corvane's, and the slices among them read back as one run,
// then kept only where corvane would name them so for a width the first byte gives.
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
            if (!(parsed->centre >= 0) || parsed->layer < 0 || parsed->centre_digits < 1) std::abort();
            if (slices.empty() || parsed->centre > slices.back().centre)
                slices.push_back({parsed->centre, "d/" + std::string(rest.substr(0, end)), parsed->decimals,
                                  parsed->centre_digits});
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

    // Kept: only centres padded to the width's digits and strictly inside the detector;
    // every slice either kept or left out.
    const int width = size > 0 ? 16 + data[0] * 8 : 16;
    const int digits = width - 2 < 10 ? 1 : width - 2 < 100 ? 2 : width - 2 < 1000 ? 3 : 4;
    StoredLayer layer;
    layer.dir = "d";
    layer.slices = named;
    KeepSlicesOfWidth(layer, width);
    if (layer.slices.size() + layer.left_out.size() != named.size()) std::abort();
    for (const StoredSlice& s : layer.slices)
        if (s.centre_digits != digits || !(s.centre > -0.5 && s.centre < width - 0.5)) std::abort();
    return 0;
}
