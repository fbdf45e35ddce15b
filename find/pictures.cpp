#include "pictures.h"

#include <algorithm>
#include <cairo.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#ifdef PICTURES_LIBPNG
#include <png.h>
#endif

#include "output_file.h"
#include "threads.h"

namespace {

// ---------------------------------------------------------------------------------------
// Owners and storing

struct SurfaceRelease {
    void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
struct ContextRelease {
    void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
using Context = std::unique_ptr<cairo_t, ContextRelease>;

// A picture being drawn: an opaque RGB canvas and its drawing context.
struct Canvas {
    Surface surface;
    Context cr;
    Canvas(int width, int height)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), cr(cairo_create(surface.get()))
    {
    }
};

#ifndef PICTURES_LIBPNG
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length)
{
    auto* file = static_cast<std::FILE*>(closure);
    return std::fwrite(data, 1, length, file) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}
#endif

// "path : reason", the reason as the system gives it but in lower case, as our messages
// are.
std::string failure(const std::string& path, int error)
{
    std::string reason = std::strerror(error);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return path + " : " + reason;
}

// The opaque canvas's pixels as RGB bytes, row after row.
std::vector<unsigned char> canvasRgb(cairo_surface_t* surface)
{
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Each pixel of the canvas is a native 32-bit word, 0x00RRGGBB.
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        unsigned char* out = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
        for (int x = 0; x < width; ++x) {
            out[3 * x] = static_cast<unsigned char>(row[x] >> 16);
            out[3 * x + 1] = static_cast<unsigned char>(row[x] >> 8);
            out[3 * x + 2] = static_cast<unsigned char>(row[x]);
        }
    }
    return rgb;
}

#ifdef PICTURES_LIBPNG
// RGB bytes as a PNG into f, compressed for speed: at cairo's own setting the encoding took
// most of the time of drawing a layer's pictures, for files a quarter smaller. An empty
// text, else libpng's reason.
std::string encode(const std::vector<unsigned char>& rgb, int width, int height, std::FILE* f)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    image.flags = PNG_IMAGE_FLAG_FAST;
    const bool written = png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr) != 0;
    std::string why = written ? std::string() : std::string(image.message);
    png_image_free(&image);
    return why;
}
#else
// RGB bytes as a PNG into f by cairo's own encoder. An empty text, else cairo's reason.
std::string encode(const std::vector<unsigned char>& rgb, int width, int height, std::FILE* f)
{
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    if (data == nullptr) return cairo_status_to_string(cairo_surface_status(surface.get()));
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        const unsigned char* in = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
        for (int x = 0; x < width; ++x)
            row[x] = uint32_t{in[3 * x]} << 16 | uint32_t{in[3 * x + 1]} << 8 | uint32_t{in[3 * x + 2]};
    }
    cairo_surface_mark_dirty(surface.get());
    const cairo_status_t s = cairo_surface_write_to_png_stream(surface.get(), writeToFile, f);
    return s == CAIRO_STATUS_SUCCESS ? std::string() : cairo_status_to_string(s);
}
#endif

// The RGB bytes encoded into a fresh file beside path, which takes path's name only once it
// is complete and closed, so that a full disk or a vanished directory never leaves a
// truncated picture where an earlier good one stood.
std::string storeRgb(const std::string& path, int width, int height, const std::vector<unsigned char>& rgb)
{
    OutputFile file(path);
    if (file.stream() == nullptr) return failure(path, errno);
    errno = 0;
    if (std::string why = encode(rgb, width, height, file.stream()); !why.empty())
        return errno != 0 ? failure(path, errno) : path + " : " + why;
    if (!file.Commit()) return failure(path, errno);
    return {};
}

// Stores the canvas at path (see storeRgb), or hands it to `stores` where given.
std::string storePng(Canvas& canvas, const std::string& path, PictureStores* stores)
{
    if (cairo_status_t s = cairo_status(canvas.cr.get()); s != CAIRO_STATUS_SUCCESS)
        return path + " : " + cairo_status_to_string(s);
    cairo_surface_t* surface = canvas.surface.get();
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    std::vector<unsigned char> rgb = canvasRgb(surface);
    if (stores == nullptr) return storeRgb(path, width, height, rgb);
    stores->Store(path, width, height, std::move(rgb));
    return {};
}

// ---------------------------------------------------------------------------------------
// Drawing helpers

constexpr const char* kFont = "DejaVu Sans";

void setColour(cairo_t* cr, Rgb c)
{
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

constexpr Rgb kBackground{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kGridInk{225, 225, 225};
constexpr Rgb kScoreColour{31, 80, 160};
constexpr Rgb kFitColour{90, 150, 230};
constexpr Rgb kEstimateColour{40, 140, 60};
constexpr Rgb kEmptyCell{236, 236, 236};

void setFont(cairo_t* cr, double size, bool bold = false)
{
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

enum class Align { left, centre, right };

// Text with its baseline at y, placed by x as align says.
void drawText(cairo_t* cr, const std::string& text, double x, double y, Align align)
{
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    double start = x - ext.x_bearing;
    if (align == Align::centre) start = x - ext.x_bearing - ext.width / 2;
    if (align == Align::right) start = x - ext.x_bearing - ext.width;
    cairo_move_to(cr, start, y);
    cairo_show_text(cr, text.c_str());
}

// Text centred vertically on y: the middle of digits and lower-case letters sits at y.
void drawTextMiddle(cairo_t* cr, const std::string& text, double x, double y, Align align)
{
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    drawText(cr, text, x, y + font.ascent * 0.35, align);
}

std::string fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The fewest decimals (one at least, six at most) at which the labels show every centre as
// it is, or failing that at which they all read differently, so that the labels of a
// quarter step say 133.25 and those of a fine step do not repeat each other.
int labelDecimals(const std::vector<double>& centres)
{
    for (int d = 1; d < 6; ++d) {
        bool exact = true;
        for (double c : centres) exact = exact && std::abs(std::strtod(fixed(c, d).c_str(), nullptr) - c) < 1e-9;
        if (exact) return d;
    }
    for (int d = 1; d < 6; ++d) {
        std::vector<std::string> labels;
        for (double c : centres) labels.push_back(fixed(c, d));
        std::sort(labels.begin(), labels.end());
        if (std::adjacent_find(labels.begin(), labels.end()) == labels.end()) return d;
    }
    return 6;
}

// ---------------------------------------------------------------------------------------
// Thumbnails and the sheet

template <class T>
Thumbnail reduce(double centre, int width, int height, const T* const* rows)
{
    Thumbnail t;
    t.centre = centre;
    if (width < 1 || height < 1) return t;
    // The block side is the smallest factor that brings the longer side within the cell.
    const int longer = std::max(width, height);
    const int f = (longer + kThumbnailSide - 1) / kThumbnailSide;
    t.width = (width + f - 1) / f;
    t.height = (height + f - 1) / f;
    t.pixels.assign(static_cast<size_t>(t.width) * static_cast<size_t>(t.height), 0.0f);
    std::vector<double> sum(static_cast<size_t>(t.width));
    std::vector<int> taken(static_cast<size_t>(t.width));
    for (int ty = 0; ty < t.height; ++ty) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(taken.begin(), taken.end(), 0);
        // Block by block along the row, so that no pixel pays for a division; each sum
        // still adds its pixels in the same order.
        for (int y = ty * f; y < std::min(height, (ty + 1) * f); ++y)
            for (int tx = 0; tx < t.width; ++tx) {
                const auto i = static_cast<size_t>(tx);
                for (int x = tx * f; x < std::min(width, (tx + 1) * f); ++x) {
                    const double v = rows[y][x];
                    if (!std::isfinite(v)) continue;
                    sum[i] += v;
                    ++taken[i];
                }
            }
        for (int tx = 0; tx < t.width; ++tx) {
            const auto i = static_cast<size_t>(tx);
            t.pixels[static_cast<size_t>(ty) * static_cast<size_t>(t.width) + i] =
                taken[i] > 0 ? static_cast<float>(sum[i] / taken[i]) : std::numeric_limits<float>::quiet_NaN();
        }
    }
    return t;
}

// Below one cell: the centre's label; above the cells: the title.
constexpr int kMargin = 16;
constexpr int kTitleBand = 44;
constexpr int kLabelBand = 26;
constexpr int kGap = 16;
constexpr int kFrameWidth = 5;
constexpr int kCropGap = 8;  // between a thumbnail's cell and its crop's
constexpr int kFrameMargin = 1 + kFrameWidth;
constexpr double kLowPercentile = 0.01;
constexpr double kHighPercentile = 0.99;

// Columns of the sheet: the fewest that keep the grid about four cells wide for every three
// tall, the shape of a screen, where a trial takes `wide` cells side by side.
int sheetColumns(int trialCount, int wide)
{
    int columns = 1;
    while (3 * wide * columns * columns < 4 * trialCount) ++columns;
    return std::max(1, std::min(columns, trialCount));
}

// The thumbnail as a cairo image: each sample through the sheet's grey scale; a sample that
// is not a number is drawn black.
Surface greyImage(const Thumbnail& t, GreyLimits limits)
{
    Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, t.width, t.height));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return image;
    cairo_surface_flush(image.get());
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    const double span = limits.high - limits.low;
    for (int y = 0; y < t.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < t.width; ++x) {
            const double v = t.pixels[static_cast<size_t>(y) * static_cast<size_t>(t.width) + static_cast<size_t>(x)];
            double g = span > 0 ? (v - limits.low) / span : 0.5;
            if (!std::isfinite(v)) g = 0;
            const auto level = static_cast<uint32_t>(std::lround(std::clamp(g, 0.0, 1.0) * 255));
            row[x] = level << 16 | level << 8 | level;  // cairo's RGB24: 0x00RRGGBB in a native word
        }
    }
    cairo_surface_mark_dirty(image.get());
    return image;
}

// Blocks of the difference map: this side at least, and at most this many on a side.
constexpr int kLeastBlock = 8;
constexpr int kMostMapSide = 256;

// The two numbers of every block of one slice, interleaved: the mean of its finite samples,
// and the root mean square of the steps to the right and downwards from them to finite
// neighbours inside the slice (0 where there are none).
template <class T>
std::vector<double> blockNumbers(int width, int height, int block, int columns, int rows, const T* const* image)
{
    const size_t blocks = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    std::vector<double> sum(blocks), steps(blocks), numbers(2 * blocks);
    std::vector<int> taken(blocks), stepsTaken(blocks);
    // Block by block along each row, so that no pixel pays for a division; each sum still
    // adds its pixels, and each pixel its right step before its downward one, in the same
    // order.
    for (int y = 0; y < height; ++y)
        for (int bx = 0; bx < columns; ++bx) {
            const size_t b = static_cast<size_t>(y / block) * static_cast<size_t>(columns) + static_cast<size_t>(bx);
            for (int x = bx * block; x < std::min(width, (bx + 1) * block); ++x) {
                const double v = image[y][x];
                if (!std::isfinite(v)) continue;
                sum[b] += v;
                ++taken[b];
                for (const double next : {x + 1 < width ? double(image[y][x + 1]) : NAN,
                                          y + 1 < height ? double(image[y + 1][x]) : NAN})
                    if (std::isfinite(next)) {
                        steps[b] += (next - v) * (next - v);
                        ++stepsTaken[b];
                    }
            }
        }
    for (size_t b = 0; b < blocks; ++b) {
        numbers[2 * b] = taken[b] > 0 ? sum[b] / taken[b] : 0.0;
        numbers[2 * b + 1] = stepsTaken[b] > 0 ? std::sqrt(steps[b] / stepsTaken[b]) : 0.0;
    }
    return numbers;
}

// The nearest and farthest distances from point (cx, cy) to the pixels of a rectangle.
std::pair<double, double> distancesTo(const Rect& r, double cx, double cy)
{
    const double x0 = r.x, x1 = r.x + r.width - 1, y0 = r.y, y1 = r.y + r.height - 1;
    const double nx = std::clamp(cx, x0, x1) - cx, ny = std::clamp(cy, y0, y1) - cy;
    const double fx = std::max(std::abs(x0 - cx), std::abs(x1 - cx)), fy = std::max(std::abs(y0 - cy), std::abs(y1 - cy));
    return {std::hypot(nx, ny), std::hypot(fx, fy)};
}

// The thumbnail centred in its cell over a light grey, which shows where it does not reach,
// so that a slice that is not square, or not there, still has a visible place; returns
// where the thumbnail lies.
Rect drawThumbnail(cairo_t* cr, const Thumbnail& t, const Rect& cell, GreyLimits limits)
{
    setColour(cr, kEmptyCell);
    cairo_rectangle(cr, cell.x, cell.y, cell.width, cell.height);
    cairo_fill(cr);
    if (t.width <= 0 || t.height <= 0) return {};
    Surface image = greyImage(t, limits);
    const double scale = static_cast<double>(kThumbnailSide) / std::max(t.width, t.height);
    const int w = static_cast<int>(std::lround(t.width * scale));
    const int h = static_cast<int>(std::lround(t.height * scale));
    const Rect placed{cell.x + (cell.width - w) / 2, cell.y + (cell.height - h) / 2, w, h};
    cairo_save(cr);
    cairo_translate(cr, placed.x, placed.y);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    cairo_scale(cr, static_cast<double>(w) / t.width, static_cast<double>(h) / t.height);
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), scale >= 2 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    return placed;
}

// The crop at CropScale, each of its pixels a square of whole sheet pixels, centred in its
// cell over the same light grey.
void drawCrop(cairo_t* cr, const Thumbnail& crop, const Rect& cell, GreyLimits limits)
{
    setColour(cr, kEmptyCell);
    cairo_rectangle(cr, cell.x, cell.y, cell.width, cell.height);
    cairo_fill(cr);
    if (crop.width <= 0 || crop.height <= 0) return;
    Surface image = greyImage(crop, limits);
    const int scale = CropScale(std::max(crop.width, crop.height));
    cairo_save(cr);
    cairo_translate(cr, cell.x + (cell.width - crop.width * scale) / 2, cell.y + (cell.height - crop.height * scale) / 2);
    cairo_rectangle(cr, 0, 0, crop.width * scale, crop.height * scale);
    cairo_clip(cr);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The crops' region on a thumbnail placed as `placed`: a line just outside it, so that the
// pixels inside stay as they are.
void outlineRegion(cairo_t* cr, const ContactSheet& sheet, const Rect& placed)
{
    if (placed.width <= 0 || placed.height <= 0) return;
    const double sx = static_cast<double>(placed.width) / sheet.slice_width;
    const double sy = static_cast<double>(placed.height) / sheet.slice_height;
    const Rect& r = sheet.crop_region;
    cairo_save(cr);
    cairo_rectangle(cr, placed.x, placed.y, placed.width, placed.height);
    cairo_clip(cr);
    setColour(cr, kRegionColour);
    cairo_set_line_width(cr, 1.5);
    cairo_rectangle(cr, std::floor(placed.x + r.x * sx) - 0.75, std::floor(placed.y + r.y * sy) - 0.75,
                    std::ceil(r.width * sx) + 1.5, std::ceil(r.height * sy) + 1.5);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// ---------------------------------------------------------------------------------------
// Curve pictures

constexpr int kPlotWidth = 960;
constexpr int kPlotHeight = 500;
constexpr double kPlotLeft = 90;
constexpr double kPlotTop = 50;
constexpr double kPlotRight = 690;  // the legend stands to the right, clear of the data
constexpr double kPlotBottom = 430;
// Half a column: less than that between the layers' centres is no visible tilt.
constexpr double kTiltLeastSpan = 0.5;

// Ticks at 1, 2 or 5 times a power of ten, about eight over the span.
struct Ticks {
    double first;
    double step;
    int decimals;
};
Ticks niceTicks(double low, double high)
{
    const double raw = (high - low) / 8;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (double m : {2.0, 5.0, 10.0})
        if (raw > step) step = m * power;
    // Limited before it becomes an integer: a range that is not finite has no such step.
    const double fewest = -std::floor(std::log10(step) + 1e-9);
    const int decimals = fewest > 0 ? static_cast<int>(std::min(fewest, 17.0)) : 0;
    return {std::ceil(low / step - 1e-9) * step, step, decimals};
}

// Widens [low, high] by a twentieth of its span on both sides; a span of nothing becomes
// one unit, or a tenth of the value, around it.
void padRange(double& low, double& high)
{
    if (!(high > low)) {
        const double half = low != 0 ? std::abs(low) * 0.05 : 0.5;
        low -= half;
        high += half;
        return;
    }
    const double pad = (high - low) / 20;
    low -= pad;
    high += pad;
}

PlotScale scaleOver(double xLow, double xHigh, double yLow, double yHigh)
{
    padRange(xLow, xHigh);
    padRange(yLow, yHigh);
    return {xLow, xHigh, yLow, yHigh, kPlotLeft, kPlotTop, kPlotRight, kPlotBottom};
}

// The frame of the plot area, grid lines and labelled ticks, and the axis labels.
void drawAxes(cairo_t* cr, const PlotScale& s, const std::string& xLabel, const std::string& yLabel)
{
    setFont(cr, 13);
    cairo_set_line_width(cr, 1);
    const Ticks xt = niceTicks(s.x_min, s.x_max);
    for (double v = xt.first; v <= s.x_max + xt.step * 1e-6; v += xt.step) {
        const double x = std::round(s.X(v)) + 0.5;
        setColour(cr, kGridInk);
        cairo_move_to(cr, x, s.top);
        cairo_line_to(cr, x, s.bottom);
        cairo_stroke(cr);
        setColour(cr, kInk);
        cairo_move_to(cr, x, s.bottom);
        cairo_line_to(cr, x, s.bottom + 5);
        cairo_stroke(cr);
        drawText(cr, fixed(std::abs(v) < xt.step * 1e-6 ? 0.0 : v, xt.decimals), x, s.bottom + 21, Align::centre);
    }
    const Ticks yt = niceTicks(s.y_min, s.y_max);
    for (double v = yt.first; v <= s.y_max + yt.step * 1e-6; v += yt.step) {
        const double y = std::round(s.Y(v)) + 0.5;
        setColour(cr, kGridInk);
        cairo_move_to(cr, s.left, y);
        cairo_line_to(cr, s.right, y);
        cairo_stroke(cr);
        setColour(cr, kInk);
        cairo_move_to(cr, s.left - 5, y);
        cairo_line_to(cr, s.left, y);
        cairo_stroke(cr);
        drawTextMiddle(cr, fixed(std::abs(v) < yt.step * 1e-6 ? 0.0 : v, yt.decimals), s.left - 8, y, Align::right);
    }
    setColour(cr, kInk);
    cairo_rectangle(cr, s.left + 0.5, s.top + 0.5, s.right - s.left - 1, s.bottom - s.top - 1);
    cairo_stroke(cr);

    setFont(cr, 14);
    drawText(cr, xLabel, (s.left + s.right) / 2, s.bottom + 48, Align::centre);
    cairo_save(cr);
    cairo_translate(cr, 22, (s.top + s.bottom) / 2);
    cairo_rotate(cr, -std::numbers::pi / 2);
    drawText(cr, yLabel, 0, 0, Align::centre);
    cairo_restore(cr);
}

void drawTitle(cairo_t* cr, const std::string& title)
{
    setColour(cr, kInk);
    setFont(cr, 16, true);
    drawText(cr, title, kPlotWidth / 2.0, 30, Align::centre);
}

void drawDot(cairo_t* cr, double x, double y, Rgb colour)
{
    setColour(cr, colour);
    cairo_arc(cr, x, y, 4.5, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
}

// A function's graph over [from, to], clipped to the plot area.
void drawGraph(cairo_t* cr, const PlotScale& s, const std::function<double(double)>& f, double from, double to, Rgb colour)
{
    cairo_save(cr);
    cairo_rectangle(cr, s.left, s.top, s.right - s.left, s.bottom - s.top);
    cairo_clip(cr);
    setColour(cr, colour);
    cairo_set_line_width(cr, 2.5);
    constexpr int kSteps = 400;
    bool drawing = false;
    for (int i = 0; i <= kSteps; ++i) {
        const double x = from + (to - from) * i / kSteps;
        const double y = f(x);
        if (!std::isfinite(y)) {
            drawing = false;
            continue;
        }
        // Far outside values are pulled in so cairo's fixed-point coordinates cannot overflow.
        const double py = std::clamp(s.Y(y), s.top - 1e4, s.bottom + 1e4);
        if (drawing)
            cairo_line_to(cr, s.X(x), py);
        else
            cairo_move_to(cr, s.X(x), py);
        drawing = true;
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

void drawVertical(cairo_t* cr, const PlotScale& s, double x, Rgb colour, bool dashed)
{
    cairo_save(cr);
    setColour(cr, colour);
    cairo_set_line_width(cr, 2.5);
    if (dashed) {
        const double dashes[] = {8, 5};
        cairo_set_dash(cr, dashes, 2, 0);
    }
    cairo_move_to(cr, s.X(x), s.top + 1);
    cairo_line_to(cr, s.X(x), s.bottom - 1);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// One line of the legend: its mark, then its name.
enum class Mark { dot, line, dashed };
struct LegendEntry {
    Mark mark;
    Rgb colour;
    std::string name;
};

void drawLegend(cairo_t* cr, const std::vector<LegendEntry>& entries)
{
    const double x = kPlotRight + 20;
    double y = kPlotTop + 14;
    setFont(cr, 13);
    for (const LegendEntry& e : entries) {
        cairo_save(cr);
        setColour(cr, e.colour);
        cairo_set_line_width(cr, 2.5);
        if (e.mark == Mark::dot) {
            cairo_arc(cr, x + 14, y, 4.5, 0, 2 * std::numbers::pi);
            cairo_fill(cr);
        } else {
            if (e.mark == Mark::dashed) {
                const double dashes[] = {8, 5};
                cairo_set_dash(cr, dashes, 2, 0);
            }
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x + 28, y);
            cairo_stroke(cr);
        }
        cairo_restore(cr);
        setColour(cr, kInk);
        drawTextMiddle(cr, e.name, x + 38, y, Align::left);
        y += 26;
    }
}

void paintBackground(cairo_t* cr)
{
    setColour(cr, kBackground);
    cairo_paint(cr);
}

}  // namespace

Thumbnail MakeThumbnail(double centre, int width, int height, const float* const* rows)
{
    return reduce(centre, width, height, rows);
}

Thumbnail MakeThumbnail(double centre, int width, int height, const double* const* rows)
{
    return reduce(centre, width, height, rows);
}

namespace {

// The map's blocks for slices of width x height: kLeastBlock pixels on a side, more where
// the map would exceed kMostMapSide blocks on a side.
struct MapBlocks {
    int block, columns, rows;
};
MapBlocks mapBlocks(int width, int height)
{
    const int block = std::max(kLeastBlock, (std::max(width, height) + kMostMapSide - 1) / kMostMapSide);
    return {block, (width + block - 1) / block, (height + block - 1) / block};
}

template <class T>
DifferenceMap::Reduced reduceTrial(int width, int height, const T* const* rows)
{
    if (width < 1 || height < 1) return {};
    const MapBlocks b = mapBlocks(width, height);
    return {width, height, blockNumbers(width, height, b.block, b.columns, b.rows, rows)};
}

}  // namespace

DifferenceMap::Reduced DifferenceMap::Reduce(int width, int height, const float* const* rows)
{
    return reduceTrial(width, height, rows);
}

template <class T>
void DifferenceMap::add(int width, int height, const T* const* rows)
{
    if (trials_ > 0 && (width != width_ || height != height_)) return;
    Add(reduceTrial(width, height, rows));
}

void DifferenceMap::Add(const Reduced& trial)
{
    if (trial.width < 1 || trial.height < 1) return;
    if (trials_ == 0) {
        width_ = trial.width;
        height_ = trial.height;
        const MapBlocks b = mapBlocks(width_, height_);
        block_ = b.block;
        columns_ = b.columns;
        rows_ = b.rows;
        first_ = trial.numbers;
        sum_.assign(trial.numbers.size(), 0.0);
        squares_.assign(trial.numbers.size(), 0.0);
    } else if (trial.width != width_ || trial.height != height_) {
        return;
    }
    for (size_t i = 0; i < trial.numbers.size(); ++i) {
        const double d = trial.numbers[i] - first_[i];
        sum_[i] += d;
        squares_[i] += d * d;
    }
    ++trials_;
}

void DifferenceMap::Add(int width, int height, const float* const* rows)
{
    add(width, height, rows);
}

void DifferenceMap::Add(int width, int height, const double* const* rows)
{
    add(width, height, rows);
}

double DifferenceMap::variance(int bx, int by) const
{
    const size_t b = static_cast<size_t>(by) * static_cast<size_t>(columns_) + static_cast<size_t>(bx);
    double v = 0;
    for (size_t i = 2 * b; i < 2 * b + 2; ++i) {
        const double mean = sum_[i] / trials_;
        v += std::max(0.0, squares_[i] / trials_ - mean * mean);
    }
    return v;
}

Rect DifferenceMap::Pick(double radius, const std::vector<std::pair<double, double>>& leftOut) const
{
    if (trials_ == 0 || !(radius >= 0)) return {};
    // The largest square inside the disk has a diagonal of its diameter, counted in whole
    // pixels from the centre of the first to that of the last.
    const int side = std::min({kCropSide, static_cast<int>(std::floor(radius * std::numbers::sqrt2)) + 1, width_, height_});
    if (side < 1) return {};
    const double cx = (width_ - 1) / 2.0, cy = (height_ - 1) / 2.0;
    const auto place = [&](double mx, double my) {
        return Rect{std::clamp(static_cast<int>(std::lround(mx - side / 2.0)), 0, width_ - side),
                    std::clamp(static_cast<int>(std::lround(my - side / 2.0)), 0, height_ - side), side, side};
    };
    std::vector<double> blockVariance(static_cast<size_t>(columns_) * static_cast<size_t>(rows_));
    for (int by = 0; by < rows_; ++by)
        for (int bx = 0; bx < columns_; ++bx) {
            const auto [near, far] = distancesTo({bx * block_, by * block_, block_, block_}, cx, cy);
            bool ringed = false;
            for (const auto& [inner, outer] : leftOut) ringed = ringed || (near <= outer && far >= inner);
            blockVariance[static_cast<size_t>(by) * static_cast<size_t>(columns_) + static_cast<size_t>(bx)] =
                ringed ? 0.0 : variance(bx, by);
        }
    // Squares of whole blocks, about as wide as the crop, each placed about its blocks' middle.
    const int span = std::max(1, (side + block_ / 2) / block_);
    Rect best = place(cx, cy);
    double most = 0;
    for (int by = 0; by + span <= rows_; ++by)
        for (int bx = 0; bx + span <= columns_; ++bx) {
            const Rect r = place((bx + span / 2.0) * block_ - 0.5, (by + span / 2.0) * block_ - 0.5);
            if (distancesTo(r, cx, cy).second > radius) continue;
            double total = 0;
            for (int y = by; y < by + span; ++y)
                for (int x = bx; x < bx + span; ++x)
                    total += blockVariance[static_cast<size_t>(y) * static_cast<size_t>(columns_) + static_cast<size_t>(x)];
            if (total > most) {
                most = total;
                best = r;
            }
        }
    return best;
}

int CropScale(int side)
{
    return std::max(1, kThumbnailSide / std::max(side, 1));
}

bool HasCrops(const ContactSheet& sheet)
{
    return sheet.crop_region.width > 0 && sheet.crop_region.height > 0 && sheet.crops.size() == sheet.trials.size() &&
           sheet.slice_width > 0 && sheet.slice_height > 0;
}

SheetLayout LayOutSheet(int trialCount, bool withCrops)
{
    SheetLayout layout;
    const int n = std::max(trialCount, 0);
    const int tileWidth = withCrops ? 2 * kThumbnailSide + kCropGap : kThumbnailSide;
    const int columns = sheetColumns(n, withCrops ? 2 : 1);
    const int rowsOfCells = n == 0 ? 0 : (n + columns - 1) / columns;
    layout.frame_margin = kFrameMargin;
    layout.width = 2 * kMargin + columns * tileWidth + (columns - 1) * kGap;
    layout.height = kTitleBand + rowsOfCells * (kThumbnailSide + kLabelBand) + std::max(0, rowsOfCells - 1) * kGap + kMargin;
    for (int i = 0; i < n; ++i) {
        const int column = i % columns;
        const int row = i / columns;
        const Rect cell{kMargin + column * (tileWidth + kGap), kTitleBand + row * (kThumbnailSide + kLabelBand + kGap),
                        kThumbnailSide, kThumbnailSide};
        layout.cells.push_back(cell);
        if (withCrops) layout.crops.push_back({cell.x + kThumbnailSide + kCropGap, cell.y, kThumbnailSide, kThumbnailSide});
    }
    return layout;
}

GreyLimits SheetGreyLimits(const std::vector<Thumbnail>& trials)
{
    std::vector<float> pooled;
    for (const Thumbnail& t : trials)
        for (float v : t.pixels)
            if (std::isfinite(v)) pooled.push_back(v);
    if (pooled.empty()) return {0, 0};
    auto at = [&](double fraction) {
        const auto k = static_cast<size_t>(std::lround(fraction * static_cast<double>(pooled.size() - 1)));
        std::nth_element(pooled.begin(), pooled.begin() + static_cast<ptrdiff_t>(k), pooled.end());
        return static_cast<double>(pooled[k]);
    };
    const double low = at(kLowPercentile);
    return {low, at(kHighPercentile)};
}

SheetSpan SheetTrials(int trialCount, int chosen)
{
    const int n = std::max(trialCount, 0);
    if (n <= kMostSheetTrials) return {0, n};
    const int middle = chosen >= 0 && chosen < n ? chosen : n / 2;
    return {std::clamp(middle - kMostSheetTrials / 2, 0, n - kMostSheetTrials), kMostSheetTrials};
}

std::string DrawContactSheet(const std::string& path, const ContactSheet& sheet, PictureStores* stores)
{
    const int n = static_cast<int>(std::min<size_t>(sheet.trials.size(), std::numeric_limits<int>::max()));
    const SheetSpan span = SheetTrials(n, sheet.chosen);
    const std::vector<Thumbnail> shown(sheet.trials.begin() + span.first, sheet.trials.begin() + span.first + span.count);
    const bool crops = HasCrops(sheet);
    const SheetLayout layout = LayOutSheet(span.count, crops);
    Canvas canvas(layout.width, layout.height);
    cairo_t* cr = canvas.cr.get();
    paintBackground(cr);

    setColour(cr, kInk);
    setFont(cr, 16, true);
    const std::string note = span.count < n ? "   (" + std::to_string(span.count) + " of " + std::to_string(n) +
                                                  " trials, those around the chosen one)"
                                            : "";
    drawText(cr, sheet.title + note, layout.width / 2.0, 28, Align::centre);

    const GreyLimits limits = SheetGreyLimits(shown);
    // The crops have a grey scale of their own, shared by all of them: at full resolution a
    // small bright feature reaches far past the thumbnails' block means, and on their scale
    // would show as a flat white patch.
    const GreyLimits cropLimits =
        crops ? SheetGreyLimits({sheet.crops.begin() + span.first, sheet.crops.begin() + span.first + span.count}) : limits;
    std::vector<double> centres;
    for (const Thumbnail& t : shown) centres.push_back(t.centre);
    const int decimals = labelDecimals(centres);

    for (size_t i = 0; i < shown.size(); ++i) {
        const Thumbnail& t = shown[i];
        const Rect& cell = layout.cells[i];
        const bool chosen = static_cast<int>(i) + span.first == sheet.chosen;
        const Rect placed = drawThumbnail(cr, t, cell, limits);
        Rect tile = cell;
        if (crops) {
            const Rect& cropCell = layout.crops[i];
            outlineRegion(cr, sheet, placed);
            drawCrop(cr, sheet.crops[static_cast<size_t>(span.first) + i], cropCell, cropLimits);
            tile.width = cropCell.x + cropCell.width - cell.x;
        }
        if (chosen) {
            // A band outside the cell, one pixel clear of it so the thumbnail stays whole.
            setColour(cr, kChosenColour);
            const double inset = 1 + kFrameWidth / 2.0;
            cairo_set_line_width(cr, kFrameWidth);
            cairo_rectangle(cr, tile.x - inset, tile.y - inset, tile.width + 2 * inset, tile.height + 2 * inset);
            cairo_stroke(cr);
        }
        setColour(cr, chosen ? kChosenColour : kInk);
        setFont(cr, 14, chosen);
        drawText(cr, fixed(t.centre, decimals), cell.x + cell.width / 2.0, cell.y + cell.height + 19, Align::centre);
        if (crops) {
            const Rect& cropCell = layout.crops[i];
            setColour(cr, kRegionColour);
            setFont(cr, 13);
            drawText(cr, "outlined region \u00d7" + std::to_string(CropScale(sheet.crop_region.width)),
                     cropCell.x + cropCell.width / 2.0, cropCell.y + cropCell.height + 19, Align::centre);
        }
    }
    return storePng(canvas, path, stores);
}

PlotScale FocusScale(const FocusCurve& curve)
{
    double xLow = curve.chosen, xHigh = curve.chosen;
    double yLow = std::numeric_limits<double>::infinity(), yHigh = -yLow;
    auto takeY = [&](double y) {
        if (!std::isfinite(y)) return;
        yLow = std::min(yLow, y);
        yHigh = std::max(yHigh, y);
    };
    for (const Point& p : curve.scores) {
        xLow = std::min(xLow, p.x);
        xHigh = std::max(xHigh, p.x);
        takeY(p.y);
    }
    if (std::isfinite(curve.first_estimate)) {
        xLow = std::min(xLow, curve.first_estimate);
        xHigh = std::max(xHigh, curve.first_estimate);
    }
    // The fitted curve is allowed to set the vertical range only where there are scores, so
    // that a parabola running off beyond the trials does not flatten the points.
    if (curve.fitted) {
        const double from = std::max(curve.fit_from, xLow), to = std::min(curve.fit_to, xHigh);
        for (int i = 0; i <= 100 && from <= to; ++i) takeY(curve.fitted(from + (to - from) * i / 100));
    }
    if (!std::isfinite(yLow)) yLow = yHigh = 0;
    return scaleOver(xLow, xHigh, yLow, yHigh);
}

std::string DrawFocusCurve(const std::string& path, const FocusCurve& curve, PictureStores* stores)
{
    Canvas canvas(kPlotWidth, kPlotHeight);
    cairo_t* cr = canvas.cr.get();
    paintBackground(cr);
    const PlotScale s = FocusScale(curve);
    drawAxes(cr, s, curve.x_label, curve.y_label);
    drawTitle(cr, curve.title);

    std::vector<LegendEntry> legend{{Mark::dot, kScoreColour, "trial score"}};
    if (curve.fitted) {
        drawGraph(cr, s, curve.fitted, curve.fit_from, curve.fit_to, kFitColour);
        legend.push_back({Mark::line, kFitColour, "fitted curve"});
    }
    if (std::isfinite(curve.first_estimate)) {
        drawVertical(cr, s, curve.first_estimate, kEstimateColour, true);
        legend.push_back({Mark::dashed, kEstimateColour, "first estimate " + fixed(curve.first_estimate, 2)});
    }
    drawVertical(cr, s, curve.chosen, kChosenColour, false);
    legend.push_back({Mark::line, kChosenColour, curve.chosen_label + " " + fixed(curve.chosen, 2)});
    for (const Point& p : curve.scores)
        if (std::isfinite(p.y)) drawDot(cr, s.X(p.x), s.Y(p.y), kScoreColour);
    drawLegend(cr, legend);
    return storePng(canvas, path, stores);
}

PlotScale TiltScale(const TiltPlot& plot)
{
    double xLow = std::numeric_limits<double>::infinity(), xHigh = -xLow;
    double yLow = xLow, yHigh = -xLow;
    for (const Point& p : plot.centres) {
        xLow = std::min(xLow, p.x);
        xHigh = std::max(xHigh, p.x);
        yLow = std::min(yLow, p.y);
        yHigh = std::max(yHigh, p.y);
    }
    if (!std::isfinite(xLow)) xLow = xHigh = yLow = yHigh = 0;
    // The line spans the same layers as the points, so its ends set the range too, and so
    // do the bars.
    for (double x : {xLow, xHigh}) {
        const double y = plot.intercept + plot.slope * x;
        if (std::isfinite(y)) {
            yLow = std::min(yLow, y);
            yHigh = std::max(yHigh, y);
        }
    }
    for (size_t i = 0; i < plot.centres.size() && i < plot.uncertainties.size(); ++i)
        if (plot.uncertainties[i] > 0 && std::isfinite(plot.uncertainties[i])) {
            yLow = std::min(yLow, plot.centres[i].y - plot.uncertainties[i]);
            yHigh = std::max(yHigh, plot.centres[i].y + plot.uncertainties[i]);
        }
    if (yHigh - yLow < kTiltLeastSpan) {
        const double middle = (yLow + yHigh) / 2;
        yLow = middle - kTiltLeastSpan / 2;
        yHigh = middle + kTiltLeastSpan / 2;
    }
    return scaleOver(xLow, xHigh, yLow, yHigh);
}

std::string DrawTiltPlot(const std::string& path, const TiltPlot& plot, PictureStores* stores)
{
    Canvas canvas(kPlotWidth, kPlotHeight);
    cairo_t* cr = canvas.cr.get();
    paintBackground(cr);
    const PlotScale s = TiltScale(plot);
    drawAxes(cr, s, "layer (detector row)", "rotation centre (column)");
    drawTitle(cr, plot.title);
    drawGraph(cr, s, [&](double x) { return plot.intercept + plot.slope * x; }, s.x_min, s.x_max, kFitColour);
    for (size_t i = 0; i < plot.centres.size(); ++i) {
        const Point& p = plot.centres[i];
        const double u = i < plot.uncertainties.size() ? plot.uncertainties[i] : 0;
        if (u > 0 && std::isfinite(u)) {
            setColour(cr, kScoreColour);
            cairo_set_line_width(cr, 1.5);
            const double x = s.X(p.x), top = s.Y(p.y + u), bottom = s.Y(p.y - u);
            cairo_move_to(cr, x, top);
            cairo_line_to(cr, x, bottom);
            cairo_move_to(cr, x - 5, top);
            cairo_line_to(cr, x + 5, top);
            cairo_move_to(cr, x - 5, bottom);
            cairo_line_to(cr, x + 5, bottom);
            cairo_stroke(cr);
        }
        drawDot(cr, s.X(p.x), s.Y(p.y), kScoreColour);
    }
    drawLegend(cr, {{Mark::dot, kScoreColour, "centre \u00b1 uncertainty"}, {Mark::line, kFitColour, plot.line_label}});
    return storePng(canvas, path, stores);
}

// ---------------------------------------------------------------------------------------
// Stores on threads of their own

struct PictureStores::State {
    std::vector<std::thread> threads;
    std::deque<std::string> failures;  // one per picture handed over, in order; each thread writes its own
};

PictureStores::PictureStores() : state_(std::make_unique<State>()) {}

PictureStores::~PictureStores()
{
    Finish();
}

void PictureStores::Store(std::string path, int width, int height, std::vector<unsigned char> rgb)
{
    std::string& failure = state_->failures.emplace_back();
    state_->threads.push_back(StartThread([&failure, path = std::move(path), width, height, rgb = std::move(rgb)] {
        failure = storeRgb(path, width, height, rgb);
    }));
}

std::string PictureStores::Finish()
{
    for (std::thread& t : state_->threads) JoinThread(t);
    state_->threads.clear();
    for (const std::string& why : state_->failures)
        if (!why.empty()) return why;
    return {};
}
