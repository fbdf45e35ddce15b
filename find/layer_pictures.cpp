#include "layer_pictures.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>

#include "focus.h"
#include "threads.h"
#include "tiff_image.h"

namespace {

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string number(const char* format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// What the result says in one line: the centre with its uncertainty (or the doubt), then
// the drift.
std::string summaryLine(const LayerResult& r)
{
    std::string line = "layer " + std::to_string(r.layer) + "   centre " + number("%.3f", r.centre);
    line += r.sure ? " \u00b1 " + number("%.3f", r.uncertainty) : " UNSURE";
    line += "   drift " + (std::isfinite(r.Dz) ? number("%.2f", r.Dz) + " rows" : std::string("-"));
    return line;
}

// "path : why" for a fault of the reader, whose sentences end where the caller's words go on.
std::string cropFault(const std::string& path, std::string why)
{
    if (!why.empty() && why.back() == '.') why.pop_back();
    return path + " : " + why;
}

// The crops of the trials the sheet shows, where every one of them has its file: the region
// where they differ most inside the disk all of them reconstruct in full.
std::string addCrops(ContactSheet& sheet, const SlicesForPictures& kept, const std::vector<std::pair<double, double>>& leftOut)
{
    const int n = static_cast<int>(sheet.trials.size());
    // An empty text here is no fault: the sheet is left without crops, and HasCrops then makes it
    // draw thumbnails alone.
    if (n == 0 || kept.paths.size() != sheet.trials.size() || kept.width < 1) return {};
    const SheetSpan span = SheetTrials(n, sheet.chosen);
    // One shown trial without a file drops the crops of all; trials outside the span do not
    // matter.
    for (int i = span.first; i < span.first + span.count; ++i)
        if (kept.paths[static_cast<size_t>(i)].empty()) return {};
    // The centres ascend, so the first and last shown are the extremes.
    const double radius = FocusRadius(kept.width, sheet.trials[static_cast<size_t>(span.first)].centre,
                                      sheet.trials[static_cast<size_t>(span.first + span.count - 1)].centre);
    const Rect region = kept.differences.Pick(radius, leftOut);
    if (region.width < 1) return {};
    // Sized for all trials, not just the shown ones, because HasCrops compares the two counts and
    // the sheet indexes both alike. Crops outside the span stay empty.
    std::vector<Thumbnail> crops(sheet.trials.size());
    for (int i = span.first; i < span.first + span.count; ++i) {
        const auto k = static_cast<size_t>(i);
        if (std::string why = ReadCrop(kept.paths[k], region, crops[k]); !why.empty()) return why;
        crops[k].centre = sheet.trials[k].centre;
    }
    sheet.crops = std::move(crops);
    sheet.crop_region = region;
    sheet.slice_width = sheet.slice_height = kept.width;
    return {};
}

}  // namespace

namespace {

// Slices being reduced for the pictures hold at most this many bytes: the five final slices
// of a 2048-column layer at once. One that alone holds more (256 MB at 8192 columns) is
// reduced on the caller's thread.
constexpr size_t kMostReducingBytes = size_t{128} << 20;

// What the pictures take of one slice: the work of KeepForPictures but the adding up.
struct Reduction {
    Thumbnail thumbnail;
    DifferenceMap::Reduced reduced;
    std::string path;
    int width = 0;
    size_t bytes = 0;
    std::thread worker;
};

void reduceSlice(Reduction& r, double centre, const float* slice)
{
    std::vector<const float*> rows(static_cast<size_t>(r.width));
    for (int y = 0; y < r.width; ++y) rows[static_cast<size_t>(y)] = slice + static_cast<size_t>(y) * r.width;
    r.thumbnail = MakeThumbnail(centre, r.width, r.width, rows.data());
    r.reduced = DifferenceMap::Reduce(r.width, r.width, rows.data());
}

void takeInto(SlicesForPictures& kept, Reduction& r)
{
    kept.thumbnails.push_back(std::move(r.thumbnail));
    kept.differences.Add(r.reduced);
    kept.paths.push_back(std::move(r.path));
    kept.width = r.width;
}

}  // namespace

void KeepForPictures(SlicesForPictures& kept, double centre, int width, const float* slice, const std::string& path)
{
    Reduction r;
    r.width = width;
    r.path = path;
    reduceSlice(r, centre, slice);
    takeInto(kept, r);
}

struct PictureKeeper::State {
    SlicesForPictures kept;
    std::deque<std::unique_ptr<Reduction>> reducing;  // in the order the slices came
    size_t bytes = 0;

    void takeOldest()
    {
        Reduction& r = *reducing.front();
        JoinThread(r.worker);
        takeInto(kept, r);
        bytes -= r.bytes;
        reducing.pop_front();
    }
    ~State()
    {
        for (auto& r : reducing) JoinThread(r->worker);
    }
};

PictureKeeper::PictureKeeper() : state_(std::make_unique<State>()) {}
PictureKeeper::~PictureKeeper() = default;
PictureKeeper::PictureKeeper(PictureKeeper&&) noexcept = default;
PictureKeeper& PictureKeeper::operator=(PictureKeeper&&) noexcept = default;

void PictureKeeper::Keep(double centre, int width, std::shared_ptr<const ImageBlock> slice, std::string path)
{
    auto r = std::make_unique<Reduction>();
    r->width = width;
    r->path = std::move(path);
    r->bytes = slice->size() * sizeof(float);
    while (!state_->reducing.empty() && state_->bytes + r->bytes > kMostReducingBytes) state_->takeOldest();
    if (r->bytes > kMostReducingBytes) {
        // A slice larger than all that may wait is reduced here, before the caller makes the next.
        reduceSlice(*r, centre, slice->data());
        takeInto(state_->kept, *r);
        return;
    }
    state_->bytes += r->bytes;
    // The thread holds the slice until it is reduced.
    r->worker = StartThread([&reduction = *r, centre, slice = std::move(slice)] { reduceSlice(reduction, centre, slice->data()); });
    state_->reducing.push_back(std::move(r));
}

const SlicesForPictures& PictureKeeper::Finish()
{
    while (!state_->reducing.empty()) state_->takeOldest();
    return state_->kept;
}

std::string ReadCrop(const std::string& path, const Rect& region, Thumbnail& crop)
{
    TiffImage image;
    if (std::string why = image.Open(path); !why.empty()) return cropFault(path, why);
    if (region.x < 0 || region.y < 0 || region.x + region.width > image.width() ||
        region.y + region.height > image.height())
        return cropFault(path, "smaller than its trials' slices");
    // Holds the band at the image's full width; the columns are cut out below. In an image 2048
    // wide, a region at x = 100 has its row y = 2 starting at 2 * 2048 + 100 = 4196.
    std::vector<float> rows(static_cast<size_t>(region.height) * static_cast<size_t>(image.width()));
    if (std::string why = image.ReadRows(region.y, region.height, rows.data()); !why.empty()) return cropFault(path, why);
    crop.width = region.width;
    crop.height = region.height;
    // The rows are appended, so pixels from an earlier use of crop must go first.
    crop.pixels.clear();
    for (int y = 0; y < region.height; ++y) {
        const auto row = rows.begin() + static_cast<ptrdiff_t>(y) * image.width() + region.x;
        crop.pixels.insert(crop.pixels.end(), row, row + region.width);
    }
    return {};
}

namespace {

std::string drawSheet(const std::string& prefix, const LayerResult& r, const SlicesForPictures& kept,
                      PictureStores* stores)
{
    const std::vector<Thumbnail>& thumbnails = kept.thumbnails;
    ContactSheet sheet;
    sheet.trials = thumbnails;
    for (size_t i = 0; i < thumbnails.size(); ++i)
        if (sheet.chosen < 0 || std::abs(thumbnails[i].centre - r.centre) <
                                    std::abs(thumbnails[static_cast<size_t>(sheet.chosen)].centre - r.centre))
            sheet.chosen = static_cast<int>(i);
    sheet.title = summaryLine(r);
    if (std::string why = addCrops(sheet, kept, r.window.left_out); !why.empty()) return why;
    return DrawContactSheet(prefix + "_sheet.png", sheet, stores);
}

std::string drawFocus(const std::string& prefix, const LayerResult& r, FocusMeasure measure, PictureStores* stores)
{
    FocusCurve curve;
    for (const Trial& t : r.final_trials) curve.scores.push_back({t.centre, t.score});
    const PeakFit fit = r.fit;
    if (fit.count >= 3 && static_cast<size_t>(fit.first + fit.count) <= r.final_trials.size()) {
        curve.fitted = [fit](double x) {
            const double t = x - fit.x0;
            return fit.a * t * t + fit.b * t + fit.c;
        };
        curve.fit_from = r.final_trials[static_cast<size_t>(fit.first)].centre;
        curve.fit_to = r.final_trials[static_cast<size_t>(fit.first + fit.count - 1)].centre;
    }
    curve.chosen = r.centre;
    // Where other estimates moved the centre off the trials' own vertex, the line says so.
    if (!Measured(r.trials) || std::abs(r.centre - r.trials.value) >= 0.0005) curve.chosen_label = "centre, all estimates";
    curve.first_estimate = r.first_estimate;
    curve.title = summaryLine(r);
    curve.y_label = measure == FocusMeasure::Entropy ? "histogram entropy (lower is sharper)"
                                                     : "total variation (lower is sharper)";
    return DrawFocusCurve(prefix + "_focus.png", curve, stores);
}

}  // namespace

std::string DrawLayerPictures(const std::string& prefix, const LayerResult& r, const SlicesForPictures& kept,
                              FocusMeasure measure, PictureStores* stores)
{
    // One after the other: where the sheet cannot be stored (with stores, drawn), nothing
    // else is.
    if (std::string why = drawSheet(prefix, r, kept, stores); !why.empty()) return why;
    return drawFocus(prefix, r, measure, stores);
}

std::string DrawTiltPicture(const std::string& dir, const std::vector<LayerResult>& layers, const TiltFit& tilt,
                            PictureStores* stores)
{
    TiltPlot plot;
    for (const LayerResult& l : layers) {
        // Each layer's own measurement: its trials' vertex with their error, where they
        // measured one; else its centre, with its uncertainty where it is sure.
        const bool own = Measured(l.trials);
        plot.centres.push_back({LayerRow(l.layer, l.Dz), own ? l.trials.value : l.centre});
        plot.uncertainties.push_back(own ? l.trials.error : l.sure ? l.uncertainty : 0.0);
    }
    plot.intercept = tilt.at_row_0;
    plot.slope = tilt.per_row;
    if (tilt.views_line) plot.line_label = "axis from mirror views";
    // The title says what the line rests on.
    const std::string source = tilt.from_views ? " from mirror views, rows " + std::to_string(tilt.views.first_row) +
                                                     "\u2013" + std::to_string(tilt.views.last_row)
                                               : " from the layers alone";
    plot.title = "axis tilt " + number("%.4f", tilt.degrees) + " \u00b1 " + number("%.4f", tilt.degrees_uncertainty) +
                 "\u00b0" + source + ": centre = " +
                 number("%.3f", tilt.at_row_0) + (tilt.per_row < 0 ? " - " : " + ") +
                 number("%.6f", std::abs(tilt.per_row)) + " \u00d7 row";
    return DrawTiltPlot(dir + "/tilt.png", plot, stores);
}
