#include "trial_dir.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "trial_names.h"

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
    const int length = std::snprintf(nullptr, 0, "%.*f", d, x);
    if (length < 0) return std::numeric_limits<double>::quiet_NaN();
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", d, x);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

void RecoverCentres(std::vector<StoredSlice>& slices)
{
    const size_t n = slices.size();
    if (n < 2) return;
    // The step of the finest run lies within the rounding of the smallest gap between
    // neighbouring names, and the first centre within the rounding of its name.
    int most = 0;
    double gap = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        most = std::max(most, slices[i].decimals);
        if (i > 0) gap = std::min(gap, slices[i].centre - slices[i - 1].centre);
    }
    const double rounding = std::pow(10.0, -most);
    // Every name on the grid base + k * step, at rising k; the number of neighbours one
    // step apart, or -1 when the grid does not fit.
    std::vector<double> points(n);
    std::vector<double> half(n);
    for (size_t i = 0; i < n; ++i) half[i] = std::pow(10.0, -slices[i].decimals) / 2 * (1 + 1e-9);
    auto neighbours = [&](double base, double step) {
        if (!(step > 0) || !(std::abs(step - gap) < rounding)) return -1;
        double previous = 0;
        int adjacent = 0;
        for (size_t i = 0; i < n; ++i) {
            const double k = std::round((slices[i].centre - base) / step);
            if (i > 0 && k <= previous) return -1;
            if (i > 0 && k == previous + 1) ++adjacent;
            previous = k;
            points[i] = base + k * step;
            // Near enough first, which rules out most grids cheaply; then exactly as the
            // names are written.
            if (!(std::abs(points[i] - slices[i].centre) <= half[i])) return -1;
        }
        for (size_t i = 0; i < n; ++i)
            if (rounded(points[i], slices[i].decimals) != slices[i].centre) return -1;
        return adjacent;
    };
    // Several grids may fit the same names (a quarter-column run named with one decimal
    // also lies on a grid of 0.2 with holes). corvane's runs are unbroken, so the grid on
    // which most names are neighbours wins; among equals the fewest decimals, then the step
    // nearest the gap and the base nearest the first name.
    int best = -1;
    std::vector<double> chosen;
    for (int k = most; k <= most + 2 && best < static_cast<int>(n) - 1; ++k) {
        const double unit = std::pow(10.0, -k);
        const int reach = static_cast<int>(std::lround(std::pow(10.0, k - most)));
        // Through text, so that the numbers are the very doubles a command line gives;
        // nearest first.
        std::vector<double> steps, bases;
        for (int j = 0; j <= reach; ++j)
            for (const int sign : {1, -1})
                if (j > 0 || sign > 0) steps.push_back(rounded(rounded(gap, k) + sign * j * unit, k));
        for (int j = 0; j <= (reach + 1) / 2; ++j)
            for (const int sign : {1, -1})
                if (j > 0 || sign > 0) bases.push_back(rounded(rounded(slices[0].centre, k) + sign * j * unit, k));
        for (const double step : steps)
            for (const double base : bases) {
                const int adjacent = neighbours(base, step);
                if (adjacent > best) {
                    best = adjacent;
                    chosen = points;
                }
            }
    }
    // A grid with more holes than neighbours is a guess, not a run: names stay as written.
    if (best < 0 || 2 * best < static_cast<int>(n) - 1) return;
    for (size_t i = 0; i < n; ++i) slices[i].centre = chosen[i];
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
    parsed.centre_digits = static_cast<int>(point);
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

    std::map<int, std::vector<std::pair<TrialFileName, std::string>>> layers;
    std::map<int, std::vector<TrialFileName>> sinograms;
    for (const std::string& name : names) {
        const auto parsed = ParseTrialFileName(name);
        if (!parsed) continue;
        if (parsed->slice) layers[parsed->layer].emplace_back(*parsed, name);
        else sinograms[parsed->layer].push_back(*parsed);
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

    // The padding most slices share, the narrower among equals.
    std::map<std::pair<size_t, int>, int> paddings;
    for (const auto& [parsed, name] : chosen->second) ++paddings[{parsed.layer_text.size(), parsed.centre_digits}];
    auto padding = paddings.begin();
    for (auto p = paddings.begin(); p != paddings.end(); ++p)
        if (p->second > padding->second) padding = p;
    StoredLayer l;
    l.dir = dir;
    l.layer = *layer;
    for (const auto& [parsed, name] : chosen->second) {
        if (std::pair(parsed.layer_text.size(), parsed.centre_digits) != padding->first) {
            l.left_out.push_back(name);
            continue;
        }
        l.layer_text = parsed.layer_text;
        l.slices.push_back({parsed.centre, dir + "/" + name, parsed.decimals, parsed.centre_digits});
        l.decimals = std::max(l.decimals, parsed.decimals);
    }
    std::stable_sort(l.slices.begin(), l.slices.end(),
                     [](const StoredSlice& a, const StoredSlice& b) { return a.centre < b.centre; });

    // The sinogram written with the slices' own padding, else any of the layer.
    if (const auto s = sinograms.find(*layer); s != sinograms.end()) {
        const auto same = std::find_if(s->second.begin(), s->second.end(),
                                       [&](const TrialFileName& n) { return n.layer_text == l.layer_text; });
        l.sinogram = dir + "/" + (same != s->second.end() ? same->layer_text : s->second.front().layer_text) + ".tif";
    }
    found = std::move(l);
    return {};
}

std::string KeepSlicesOfWidth(StoredLayer& l, int width)
{
    // corvane pads a centre to the digits of the last column, and names only centres
    // strictly between column 0 and that column.
    const int digits = MakeTrialNames({}, 1, width, 1).centre_width - 2;
    std::vector<StoredSlice> kept;
    for (StoredSlice& s : l.slices) {
        if (s.centre_digits == digits && s.centre > 0 && s.centre < width - 1.0) {
            kept.push_back(std::move(s));
            continue;
        }
        l.left_out.push_back(s.path.substr(l.dir.size() + 1));
    }
    std::sort(l.left_out.begin(), l.left_out.end());
    l.slices = std::move(kept);
    l.decimals = 0;
    for (const StoredSlice& s : l.slices) l.decimals = std::max(l.decimals, s.decimals);

    for (size_t i = 1; i < l.slices.size(); ++i)
        if (l.slices[i].centre == l.slices[i - 1].centre)
            return l.slices[i].path + " : the same trial centre as " + l.slices[i - 1].path + ".";
    if (l.slices.size() < 3) return l.dir + " : fewer than three trial slices of layer " + std::to_string(l.layer) + ".";
    RecoverCentres(l.slices);
    return {};
}
