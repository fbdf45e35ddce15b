#include "trial_dir.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

namespace {

bool allDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A layer as corvane writes it: decimal digits that fit an int.
std::optional<int> readLayer(std::string_view s)
{
    int layer = 0;
    if (!allDigits(s)) return std::nullopt;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), layer);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return layer;
}

// x rounded to d decimals as the names write it, read back.
double rounded(double x, int d)
{
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", d, x);
    return std::strtod(text, nullptr);
}

}  // namespace

void RecoverCentres(std::vector<StoredSlice>& slices)
{
    const size_t n = slices.size();
    if (n < 2) return;
    // Least-squares line through (i, centre): the base and step to within the rounding.
    double si = 0, sc = 0, sii = 0, sic = 0;
    int most = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i), c = slices[i].centre;
        si += x, sc += c, sii += x * x, sic += x * c;
        most = std::max(most, slices[i].decimals);
    }
    const double dn = static_cast<double>(n);
    const double step = (dn * sic - si * sc) / (dn * sii - si * si);
    const double base = (sc - step * si) / dn;
    auto fits = [&](double b, double s) {
        if (!(s > 0)) return false;
        for (size_t i = 0; i < n; ++i)
            if (rounded(b + static_cast<double>(i) * s, slices[i].decimals) != slices[i].centre) return false;
        return true;
    };
    for (int k = most; k <= most + 4 && k <= 12; ++k) {
        const double unit = std::pow(10.0, -k);
        for (int js = -1; js <= 1; ++js)
            for (int jb = -2; jb <= 2; ++jb) {
                // Through text, so that the numbers are the very doubles a command line gives.
                const double s = rounded(rounded(step, k) + js * unit, k);
                const double b = rounded(rounded(base, k) + jb * unit, k);
                if (!fits(b, s)) continue;
                for (size_t i = 0; i < n; ++i) slices[i].centre = b + static_cast<double>(i) * s;
                return;
            }
    }
}

std::optional<TrialFileName> ParseTrialFileName(std::string_view name)
{
    constexpr std::string_view kSuffix = ".tif";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    TrialFileName parsed;
    const auto underscore = name.find('_');
    const std::string_view layerText = name.substr(0, underscore);
    const auto layer = readLayer(layerText);
    if (!layer) return std::nullopt;
    parsed.layer = *layer;
    parsed.layer_text = std::string(layerText);
    if (underscore == std::string_view::npos) return parsed;

    // The centre: digits, a point and at least one decimal, as "%0*.*f" writes a positive
    // number.
    const std::string_view centre = name.substr(underscore + 1);
    const auto point = centre.find('.');
    if (point == std::string_view::npos || !allDigits(centre.substr(0, point)) || !allDigits(centre.substr(point + 1)))
        return std::nullopt;
    const auto r = std::from_chars(centre.data(), centre.data() + centre.size(), parsed.centre);
    if (r.ec != std::errc() || r.ptr != centre.data() + centre.size()) return std::nullopt;
    parsed.slice = true;
    parsed.decimals = static_cast<int>(centre.size() - point - 1);
    return parsed;
}

std::string FindStoredLayer(const std::string& dir, std::optional<int> layer, StoredLayer& found)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return dir + " : directory not readable.";
    // Names in byte order, so that the outcome never depends on the order of the listing.
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return dir + " : directory not readable.";
        names.push_back(it->path().filename().string());
    }
    if (ec) return dir + " : directory not readable.";
    std::sort(names.begin(), names.end());

    std::map<int, StoredLayer> layers;
    std::map<int, std::vector<TrialFileName>> sinograms;
    for (const std::string& name : names) {
        const auto parsed = ParseTrialFileName(name);
        if (!parsed) continue;
        if (!parsed->slice) {
            sinograms[parsed->layer].push_back(*parsed);
            continue;
        }
        StoredLayer& l = layers[parsed->layer];
        if (l.slices.empty()) {
            l.layer = parsed->layer;
            l.layer_text = parsed->layer_text;
        }
        l.slices.push_back({parsed->centre, dir + "/" + name, parsed->decimals});
        l.decimals = std::max(l.decimals, parsed->decimals);
    }
    if (layers.empty()) return dir + " : no trial slices.";
    if (!layer) {
        if (layers.size() > 1) {
            std::string list;
            for (const auto& [number, files] : layers) list += (list.empty() ? "" : ", ") + std::to_string(number);
            return dir + " : trial slices of several layers (" + list + "); choose one with --layer.";
        }
        layer = layers.begin()->first;
    }
    const auto chosen = layers.find(*layer);
    if (chosen == layers.end()) return dir + " : no trial slices of layer " + std::to_string(*layer) + ".";
    StoredLayer& l = chosen->second;

    std::stable_sort(l.slices.begin(), l.slices.end(),
                     [](const StoredSlice& a, const StoredSlice& b) { return a.centre < b.centre; });
    for (size_t i = 1; i < l.slices.size(); ++i)
        if (l.slices[i].centre == l.slices[i - 1].centre)
            return l.slices[i].path + " : the same trial centre as " + l.slices[i - 1].path + ".";
    if (l.slices.size() < 3) return dir + " : fewer than three trial slices of layer " + std::to_string(*layer) + ".";
    RecoverCentres(l.slices);

    // The sinogram written with the slices' own padding, else any of the layer.
    if (const auto s = sinograms.find(*layer); s != sinograms.end()) {
        const auto same = std::find_if(s->second.begin(), s->second.end(),
                                       [&](const TrialFileName& n) { return n.layer_text == l.layer_text; });
        l.sinogram = dir + "/" + (same != s->second.end() ? same->layer_text : s->second.front().layer_text) + ".tif";
    }
    found = std::move(l);
    return {};
}
