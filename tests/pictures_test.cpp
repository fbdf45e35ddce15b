// The pictures, decoded with libpng: the sheet's size, each thumbnail's grey where the layout
// puts it, the frame around the chosen trial only, the trials a sheet of very many shows,
// the region of the crops where constructed trials differ, the crops read back from float
// TIFFs that libtiff writes and drawn pixel for pixel, the marks of the curve pictures where
// their scales put them, each layer's dot on the tilt picture, thumbnails against block
// means in double precision, and stores that fail leaving an earlier picture whole.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <sys/resource.h>
#include <tiffio.h>
#include <vector>

#include "focus.h"
#include "layer_pictures.h"
#include "pictures.h"
#include "png_decode.h"
#include "process.h"

namespace {

// A decoded picture, its pixels read as the pictures' own colours.
struct Decoded {
    int width = 0;
    int height = 0;
    DecodedPng png;
    Rgb at(int x, int y) const
    {
        const auto p = png.at(x, y);
        return {p.r, p.g, p.b};
    }
};

Decoded Decode(const std::string& path)
{
    Decoded d{0, 0, DecodePng(path)};
    EXPECT_EQ(d.png.error, "") << path;
    d.width = d.png.width;
    d.height = d.png.height;
    return d;
}

bool Same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
constexpr Rgb kWhite{255, 255, 255};

std::string Show(Rgb c)
{
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// A slice of side n as rows of floats.
struct Slice {
    int n;
    std::vector<float> data;
    std::vector<const float*> rows;
    Slice(int n_, float value) : n(n_), data(static_cast<size_t>(n_) * static_cast<size_t>(n_), value)
    {
        for (int y = 0; y < n; ++y) rows.push_back(data.data() + static_cast<size_t>(y) * static_cast<size_t>(n));
    }
    float& at(int x, int y) { return data[static_cast<size_t>(y) * static_cast<size_t>(n) + static_cast<size_t>(x)]; }
};

// Every pixel of the band from d0 to d1 pixels outside the cell, on all four sides.
template <class F>
void ForEachBandPixel(const Rect& cell, int d0, int d1, F f)
{
    for (int d = d0; d <= d1; ++d)
        for (int x = cell.x - d; x < cell.x + cell.width + d; ++x) {
            f(x, cell.y - d);
            f(x, cell.y + cell.height - 1 + d);
        }
    for (int d = d0; d <= d1; ++d)
        for (int y = cell.y - d; y < cell.y + cell.height + d; ++y) {
            f(cell.x - d, y);
            f(cell.x + cell.width - 1 + d, y);
        }
}

// Trials of constant, rising values: trial i of count is 10 + 7i, so that the sheet's grey
// scale runs from the first (black) to the last (white) and thumbnail i shows
// 255 i / (count - 1). A hot pixel in one trial must not move that scale.
struct SheetCase {
    const char* name;
    int count;
    int side;
    int chosen;
    bool hotPixel;
};

TEST(ContactSheet, ThumbnailsSitInTheirCellsOnOneGreyScaleAndOnlyTheChosenOneIsFramed)
{
    const SheetCase cases[] = {
        {"seven trials reduced", 7, 300, 4, false},
        {"thirteen trials with a hot pixel", 13, 500, 12, true},
        {"one small trial enlarged", 1, 40, 0, false},
        {"two trials none chosen", 2, 64, -1, true},
    };
    TempDir dir;
    for (const SheetCase& c : cases) {
        SCOPED_TRACE(c.name);
        ContactSheet sheet;
        sheet.chosen = c.chosen;
        sheet.title = "layer 32   centre 134.27 +/- 0.03   drift 3";
        for (int i = 0; i < c.count; ++i) {
            Slice s(c.side, static_cast<float>(10 + 7 * i));
            if (c.hotPixel && i == c.count / 2) s.at(c.side / 3, c.side / 3) = 1e9f;
            sheet.trials.push_back(MakeThumbnail(130 + 0.5 * i, c.side, c.side, s.rows.data()));
        }
        const std::string path = dir / "sheet.png";
        ASSERT_EQ(DrawContactSheet(path, sheet), "");
        const Decoded png = Decode(path);
        const SheetLayout layout = LayOutSheet(c.count);
        ASSERT_EQ(png.width, layout.width);
        ASSERT_EQ(png.height, layout.height);
        ASSERT_EQ(static_cast<int>(layout.cells.size()), c.count);

        for (int i = 0; i < c.count; ++i) {
            SCOPED_TRACE("trial " + std::to_string(i));
            const Rect& cell = layout.cells[static_cast<size_t>(i)];
            EXPECT_EQ(cell.width, kThumbnailSide);
            // One cell apart from every other one.
            for (int j = 0; j < i; ++j) {
                const Rect& o = layout.cells[static_cast<size_t>(j)];
                EXPECT_TRUE(cell.x >= o.x + o.width + 2 * layout.frame_margin ||
                            cell.y >= o.y + o.height + 2 * layout.frame_margin);
            }
            const int expected = c.count == 1 ? 0 : static_cast<int>(std::lround(255.0 * i / (c.count - 1)));
            // A single trial has no spread: one grey, that of the middle of the scale.
            const int grey = c.count == 1 ? 128 : expected;
            // The whole cell, corners included, shows the thumbnail's grey (a hot pixel
            // stays a bright dot on its own thumbnail, at a third of the way in).
            for (int y : {cell.y, cell.y + cell.height / 2, cell.y + cell.height - 1})
                for (int x : {cell.x, cell.x + cell.width / 2, cell.x + cell.width - 1}) {
                    const Rgb p = png.at(x, y);
                    EXPECT_NEAR(p.r, grey, 1) << x << "," << y;
                    EXPECT_TRUE(p.r == p.g && p.g == p.b) << Show(p);
                }
            // The frame: everywhere in its band around the chosen cell, nowhere around the
            // others, and a one-pixel clear gap next to the thumbnail.
            const bool chosen = i == c.chosen;
            int framed = 0, clear = 0, total = 0;
            ForEachBandPixel(cell, 2, layout.frame_margin, [&](int x, int y) {
                ++total;
                framed += Same(png.at(x, y), kChosenColour);
                clear += Same(png.at(x, y), kWhite);
            });
            EXPECT_EQ(framed, chosen ? total : 0);
            EXPECT_EQ(clear, chosen ? 0 : total);
            int gap = 0, gapTotal = 0;
            ForEachBandPixel(cell, 1, 1, [&](int x, int y) {
                ++gapTotal;
                gap += Same(png.at(x, y), kChosenColour) ? 0 : 1;
            });
            EXPECT_EQ(gap, gapTotal);
        }
    }
}

TEST(ContactSheet, ShowsAtMostTheMostTrialsAroundTheChosenOne)
{
    struct SpanCase {
        int count;
        int chosen;
        SheetSpan expected;
    };
    const int most = kMostSheetTrials;
    const SpanCase spans[] = {
        {0, -1, {0, 0}},
        {7, 3, {0, 7}},
        {most, most - 1, {0, most}},
        {most + 1, 0, {0, most}},
        {most + 1, most, {1, most}},
        {1000, 500, {500 - most / 2, most}},
        {1000, 10, {0, most}},
        {1000, 990, {1000 - most, most}},
        {1000, -1, {500 - most / 2, most}},  // none chosen: the middle ones
    };
    for (const SpanCase& c : spans) {
        const SheetSpan span = SheetTrials(c.count, c.chosen);
        EXPECT_EQ(span.first, c.expected.first) << c.count << " " << c.chosen;
        EXPECT_EQ(span.count, c.expected.count) << c.count << " " << c.chosen;
    }

    // Drawn: the picture of kMostSheetTrials cells, the shown trials on their own grey
    // scale, the chosen one framed in its place among them; the others need no pixels, so
    // that twenty thousand trials cost no more than the sixty.
    struct Case {
        const char* name;
        int count;
        int chosen;
    };
    const Case cases[] = {{"ten more than the most", most + 10, most + 7}, {"twenty thousand", 20000, 12345}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SheetSpan span = SheetTrials(c.count, c.chosen);
        ContactSheet sheet;
        sheet.chosen = c.chosen;
        sheet.title = "layer 32   centre 134.27 UNSURE   drift -";
        for (int i = 0; i < c.count; ++i) {
            Thumbnail t;
            t.centre = 100 + 0.001 * i;
            if (i >= span.first && i < span.first + span.count) {
                const Slice s(16, static_cast<float>(10 + 7 * i));
                t = MakeThumbnail(t.centre, 16, 16, s.rows.data());
            }
            sheet.trials.push_back(std::move(t));
        }
        const std::string path = dir / "sheet.png";
        ASSERT_EQ(DrawContactSheet(path, sheet), "");
        const Decoded png = Decode(path);
        const SheetLayout layout = LayOutSheet(most);
        ASSERT_EQ(png.width, layout.width);
        ASSERT_EQ(png.height, layout.height);
        for (int k = 0; k < most; ++k) {
            const Rect& cell = layout.cells[static_cast<size_t>(k)];
            const Rgb p = png.at(cell.x + cell.width / 2, cell.y + cell.height / 2);
            EXPECT_NEAR(p.r, std::lround(255.0 * k / (most - 1)), 1) << k;
            EXPECT_EQ(Same(png.at(cell.x + cell.width / 2, cell.y - 1 - layout.frame_margin / 2), kChosenColour),
                      span.first + k == c.chosen)
                << k;
        }
    }
}

TEST(ContactSheet, GreyLimitsArePercentilesSoAFewWildSamplesDoNotSetThem)
{
    // 10000 samples 0..9999 in one thumbnail, plus a few huge and NaN ones.
    Thumbnail t;
    t.width = 100;
    t.height = 101;
    for (int i = 0; i < 10000; ++i) t.pixels.push_back(static_cast<float>(i));
    for (int i = 0; i < 50; ++i) t.pixels.push_back(i % 2 ? 1e30f : std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < 50; ++i) t.pixels.push_back(-1e30f);
    const GreyLimits limits = SheetGreyLimits({t});
    // 1 % and 99 % of 10075 finite samples, 50 of them far below and 25 far above.
    EXPECT_NEAR(limits.low, 0.01 * 10074 - 50, 1.0);
    EXPECT_NEAR(limits.high, 0.99 * 10074 - 50, 1.0);
    EXPECT_EQ(SheetGreyLimits({}).low, 0);
}

// Block means computed independently in double, the trailing partial blocks of a side that
// is not a multiple of the factor included; non-finite samples are left out of a mean.
TEST(Thumbnail, IsTheMeanOfEachBlockOfTheSlice)
{
    struct Case {
        int width, height, factor;
    };
    for (const Case c : {Case{500, 500, 3}, Case{192, 100, 1}, Case{385, 200, 3}, Case{2048, 7, 11}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::mt19937 gen(c.width);
        std::uniform_real_distribution<double> value(-2, 5);
        std::vector<std::vector<double>> image(static_cast<size_t>(c.height), std::vector<double>(static_cast<size_t>(c.width)));
        std::vector<const double*> rows;
        for (auto& r : image) {
            for (auto& v : r) v = value(gen);
            rows.push_back(r.data());
        }
        image[0][0] = std::numeric_limits<double>::quiet_NaN();
        image[0][1] = std::numeric_limits<double>::infinity();
        const Thumbnail t = MakeThumbnail(7.25, c.width, c.height, rows.data());
        EXPECT_EQ(t.centre, 7.25);
        ASSERT_EQ(t.width, (c.width + c.factor - 1) / c.factor);
        ASSERT_EQ(t.height, (c.height + c.factor - 1) / c.factor);
        for (int ty = 0; ty < t.height; ++ty)
            for (int tx = 0; tx < t.width; ++tx) {
                double sum = 0;
                int n = 0;
                for (int y = ty * c.factor; y < std::min(c.height, (ty + 1) * c.factor); ++y)
                    for (int x = tx * c.factor; x < std::min(c.width, (tx + 1) * c.factor); ++x)
                        if (std::isfinite(image[static_cast<size_t>(y)][static_cast<size_t>(x)])) {
                            sum += image[static_cast<size_t>(y)][static_cast<size_t>(x)];
                            ++n;
                        }
                const float got = t.pixels[static_cast<size_t>(ty * t.width + tx)];
                if (n == 0)
                    EXPECT_TRUE(std::isnan(got));
                else
                    ASSERT_NEAR(got, sum / n, 1e-6 * 5) << tx << "," << ty;  // float rounding of a mean below 5
            }
    }
}

// The same background in every trial, with edges everywhere, so that only what the trials
// do differently can set them apart.
void Background(Slice& s)
{
    for (int y = 0; y < s.n; ++y)
        for (int x = 0; x < s.n; ++x) s.at(x, y) = static_cast<float>(((x / 5 + y / 3) % 4) * 2.0 + std::sin(x * 0.3));
}

// Adds value over the square of side `side` from (x, y).
void Patch(Slice& s, const Rect& r, float value)
{
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) s.at(x, y) += value;
}

// A checkerboard of amplitude a over r: it changes no block mean, only how sharp the block is.
void Checker(Slice& s, const Rect& r, float a)
{
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) s.at(x, y) += (x + y) % 2 ? a : -a;
}

bool Inside(const Rect& inner, const Rect& outer)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Every pixel of r within radius of the centre of a slice of side n.
bool InDisk(const Rect& r, int n, double radius)
{
    const double c = (n - 1) / 2.0;
    for (int x : {r.x, r.x + r.width - 1})
        for (int y : {r.y, r.y + r.height - 1})
            if (std::hypot(x - c, y - c) > radius + 1e-9) return false;
    return true;
}

// Trials that differ only where the case puts its differences: the picked square holds the
// one that differs most inside the disk and clear of left-out rings, and lies inside the
// disk, whatever lies outside it; trials that do not differ give the square about the
// centre. Rows of doubles give the same square as rows of floats.
TEST(DifferenceMap, PicksTheSquareWhereTheTrialsDifferMost)
{
    struct Difference {
        Rect where;
        float step;     // added per trial
        bool checker;   // a checkerboard of that amplitude per trial instead
    };
    struct Case {
        const char* name;
        std::vector<Difference> differences;
        std::vector<std::pair<double, double>> leftOut;
        Rect expected;  // inside the picked square
    };
    const int n = 200;
    const double radius = 90;
    const Rect centred{52, 52, kCropSide, kCropSide};
    const Case cases[] = {
        {"one patch whose value changes", {{{130, 60, 6, 6}, 3, false}}, {}, {130, 60, 6, 6}},
        {"a larger change outside the disk", {{{2, 2, 10, 10}, 50, false}, {{60, 120, 6, 6}, 1, false}}, {}, {60, 120, 6, 6}},
        {"only the sharpness changes, beside a slight change of value",
         {{{48, 112, 8, 8}, 1, true}, {{140, 50, 6, 6}, 0.05f, false}}, {}, {48, 112, 8, 8}},
        {"a larger change on a left-out ring", {{{100, 25, 6, 6}, 20, false}, {{120, 130, 6, 6}, 1, false}}, {{70, 76}},
         {120, 130, 6, 6}},
        {"no difference", {}, {}, centred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DifferenceMap floats, doubles;
        for (int t = 0; t < 5; ++t) {
            Slice s(n, 0);
            Background(s);
            for (const Difference& d : c.differences)
                d.checker ? Checker(s, d.where, d.step * t) : Patch(s, d.where, d.step * t);
            floats.Add(n, n, s.rows.data());
            std::vector<std::vector<double>> wide(static_cast<size_t>(n));
            std::vector<const double*> rows;
            for (int y = 0; y < n; ++y) {
                wide[static_cast<size_t>(y)].assign(s.rows[static_cast<size_t>(y)], s.rows[static_cast<size_t>(y)] + n);
                rows.push_back(wide[static_cast<size_t>(y)].data());
            }
            doubles.Add(n, n, rows.data());
        }
        const Rect r = floats.Pick(radius, c.leftOut);
        EXPECT_EQ(r.width, kCropSide);
        EXPECT_EQ(r.height, kCropSide);
        EXPECT_TRUE(Inside(c.expected, r)) << r.x << "," << r.y;
        EXPECT_TRUE(c.differences.empty() || InDisk(r, n, radius)) << r.x << "," << r.y;
        if (c.differences.empty()) {
            EXPECT_EQ(r.x, centred.x);
            EXPECT_EQ(r.y, centred.y);
        }
        const Rect d = doubles.Pick(radius, c.leftOut);
        EXPECT_EQ(d.x, r.x);
        EXPECT_EQ(d.y, r.y);
    }
}

// A disk too small for kCropSide gives the largest square it holds, drawn larger; a disk of
// nothing, or a map of no trial, gives none.
TEST(DifferenceMap, ASmallDiskGivesASmallerSquareDrawnLarger)
{
    DifferenceMap map;
    EXPECT_EQ(map.Pick(30).width, 0);
    Slice s(40, 1);
    map.Add(40, 40, s.rows.data());
    const Rect r = map.Pick(18);
    EXPECT_EQ(r.width, 26);  // a diagonal of 25 pixels fits 36 pixels across
    EXPECT_TRUE(InDisk(r, 40, 18));
    EXPECT_EQ(CropScale(r.width), 7);
    EXPECT_EQ(CropScale(kCropSide), 2);
    EXPECT_EQ(map.Pick(-1).width, 0);
}

// With crops, the sheet's size as the README gives it: tiles of 392 pixels, the fewest
// columns with 3 * 2 * columns^2 >= 4 * trials, rows of 218 pixels.
TEST(ContactSheet, WithCropsIsAsLargeAsDocumented)
{
    struct Case {
        int trials, width, height;
    };
    for (const Case c : {Case{1, 424, 278}, Case{5, 832, 746}, Case{11, 1240, 980}, Case{kMostSheetTrials, 2872, 2150}}) {
        const SheetLayout layout = LayOutSheet(c.trials, true);
        EXPECT_EQ(layout.width, c.width) << c.trials;
        EXPECT_EQ(layout.height, c.height) << c.trials;
    }
}

// The slice as corvane stores it: float samples, one strip, written here by libtiff.
void WriteFloatSlice(const std::string& path, const Slice& s)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(s.n));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(s.n));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(s.n));
    std::vector<float> data = s.data;
    EXPECT_GE(TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size() * sizeof(float))), 0);
    TIFFClose(tif);
}

// The keeper reduces slices on threads of their own and takes them in the order they came:
// what it keeps is what KeepForPictures keeps one slice after another, thumbnails,
// paths and the region where the trials differ alike, and the slices it was handed are
// its own to let go of.
TEST(LayerPictures, TheKeeperKeepsWhatKeepingOneAfterAnotherKeeps)
{
    const int n = 96;
    SlicesForPictures oneByOne;
    PictureKeeper keeper;
    std::vector<std::weak_ptr<const ImageBlock>> handed;
    for (int t = 0; t < 7; ++t) {
        Slice s(n, 0);
        Background(s);
        Patch(s, Rect{20 + 6 * t, 50, 8, 8}, 3.0f * t);
        const double centre = 40 + 0.5 * t;
        const std::string path = "slice" + std::to_string(t) + ".tif";
        KeepForPictures(oneByOne, centre, n, s.data.data(), path);
        auto block = std::make_shared<const ImageBlock>(s.data.begin(), s.data.end());
        handed.push_back(block);
        keeper.Keep(centre, n, std::move(block), path);
    }
    const SlicesForPictures& kept = keeper.Finish();
    ASSERT_EQ(kept.thumbnails.size(), oneByOne.thumbnails.size());
    for (size_t t = 0; t < kept.thumbnails.size(); ++t) {
        EXPECT_EQ(kept.thumbnails[t].centre, oneByOne.thumbnails[t].centre) << t;
        EXPECT_EQ(kept.thumbnails[t].pixels, oneByOne.thumbnails[t].pixels) << t;
    }
    EXPECT_EQ(kept.paths, oneByOne.paths);
    EXPECT_EQ(kept.width, n);
    EXPECT_EQ(kept.differences.trials(), 7);
    for (const double radius : {20.0, 40.0, 47.0}) {
        const Rect a = kept.differences.Pick(radius), b = oneByOne.differences.Pick(radius);
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height) << radius;
    }
    for (const auto& block : handed) EXPECT_TRUE(block.expired());
}

// A layer's sheet from slices stored as float TIFFs: beside each thumbnail its crop, every
// slice pixel of the region a square of CropScale sheet pixels in the grey the crops' own
// scale gives the slice's own value; the region holds where the trials differ, is
// outlined on each thumbnail, and the crops of different trials differ. A slice file gone
// before the crops are read is named in the reason the sheet is not stored.
TEST(LayerPictures, CropsShowTheSlicesPixelForPixelOnTheThumbnailsScale)
{
    TempDir dir;
    const int n = 160;
    const int count = 3;
    const Rect differs{100, 40, 10, 10};
    SlicesForPictures kept;
    LayerResult r;
    r.layer = 32;
    r.Dz = 3;
    std::vector<Slice> slices;
    for (int t = 0; t < count; ++t) {
        Slice s(n, 0);
        Background(s);
        Patch(s, differs, 4.0f * t);
        const double centre = 78 + 0.25 * t;
        const std::string path = dir / ("32_" + std::to_string(t) + ".tif");
        WriteFloatSlice(path, s);
        KeepForPictures(kept, centre, n, s.data.data(), path);
        r.final_trials.push_back({centre, 1.0 + t});
        slices.push_back(std::move(s));
    }
    r.centre = 78.3;
    r.first_estimate = NAN;
    ASSERT_EQ(DrawLayerPictures(dir / "32", r, kept, FocusMeasure::Entropy), "");

    const Decoded png = Decode(dir / "32_sheet.png");
    const SheetLayout layout = LayOutSheet(count, true);
    ASSERT_EQ(png.width, layout.width);
    ASSERT_EQ(png.height, layout.height);
    ASSERT_EQ(layout.crops.size(), static_cast<size_t>(count));
    const Rect region = kept.differences.Pick(FocusRadius(n, 78, 78.5));
    ASSERT_EQ(region.width, kCropSide);
    EXPECT_TRUE(Inside(differs, region));
    const int scale = CropScale(region.width);
    // The crops' own grey scale, from all of their samples.
    std::vector<Thumbnail> crops;
    for (const Slice& s : slices) {
        Thumbnail crop;
        for (int y = region.y; y < region.y + region.height; ++y)
            for (int x = region.x; x < region.x + region.width; ++x) crop.pixels.push_back(s.data[static_cast<size_t>(y * n + x)]);
        crops.push_back(std::move(crop));
    }
    const GreyLimits limits = SheetGreyLimits(crops);
    const auto grey = [&](float v) {
        return static_cast<int>(std::lround(std::clamp((v - limits.low) / (limits.high - limits.low), 0.0, 1.0) * 255));
    };
    int mismatched = 0, differing = 0;
    for (int t = 0; t < count; ++t) {
        const Rect& cell = layout.crops[static_cast<size_t>(t)];
        const int ox = cell.x + (cell.width - region.width * scale) / 2, oy = cell.y + (cell.height - region.height * scale) / 2;
        for (int y = 0; y < region.height; ++y)
            for (int x = 0; x < region.width; ++x) {
                const int expected = grey(slices[static_cast<size_t>(t)].at(region.x + x, region.y + y));
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx) {
                        const Rgb p = png.at(ox + x * scale + dx, oy + y * scale + dy);
                        mismatched += p.r != expected || p.g != expected || p.b != expected;
                    }
                if (t > 0) differing += !Same(png.at(ox + x * scale, oy + y * scale),
                                              png.at(layout.crops[0].x + (ox - cell.x) + x * scale, oy - cell.y + layout.crops[0].y + y * scale));
            }
        // The outline just left of the region on the thumbnail, which fills its cell.
        const Rect& thumb = layout.cells[static_cast<size_t>(t)];
        const double sx = static_cast<double>(kThumbnailSide) / n;
        const Rgb edge = png.at(static_cast<int>(std::floor(thumb.x + region.x * sx)) - 1,
                                thumb.y + static_cast<int>((region.y + region.height / 2) * sx));
        EXPECT_TRUE(Same(edge, kRegionColour)) << Show(edge);
    }
    EXPECT_EQ(mismatched, 0);
    // Trials 1 and 2 differ from trial 0 over the whole patch.
    EXPECT_EQ(differing, 2 * differs.width * differs.height);

    std::filesystem::remove(kept.paths[1]);
    const std::string why = DrawLayerPictures(dir / "32", r, kept, FocusMeasure::Entropy);
    EXPECT_EQ(why, kept.paths[1] + " : file not open");
}

// Whether a pixel is drawn in a colour close to c (anti-aliasing blends the edges).
bool Near(Rgb p, Rgb c, int tolerance = 40)
{
    return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance;
}

// Rows of column x (rounded) inside the plot area whose pixel is close to c.
int RowsInColour(const Decoded& png, const PlotScale& s, double x, Rgb c)
{
    int n = 0;
    for (int y = static_cast<int>(s.top) + 2; y < static_cast<int>(s.bottom) - 2; ++y)
        n += Near(png.at(static_cast<int>(std::floor(x)), y), c);
    return n;
}

bool Greenish(Rgb p) { return p.g > p.r + 40 && p.g > p.b + 40; }
bool Bluish(Rgb p) { return p.b > p.r + 60 && p.b > p.g + 30; }

TEST(FocusCurve, MarksStandWhereTheScalePutsThem)
{
    FocusCurve curve;
    const double peak = 130.3;
    for (int i = 0; i < 11; ++i) {
        const double x = 128 + 0.5 * i;
        curve.scores.push_back({x, 5 - 0.4 * (x - peak) * (x - peak) + (i % 3 - 1) * 0.05});
    }
    curve.fitted = [&](double x) { return 5 - 0.4 * (x - peak) * (x - peak); };
    curve.fit_from = 128;
    curve.fit_to = 133;
    curve.chosen = peak;
    curve.title = "layer 32: centre 130.30 +/- 0.02";
    TempDir dir;

    for (const double first : {126.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE("first estimate " + std::to_string(first));
        curve.first_estimate = first;
        const std::string path = dir / "focus.png";
        ASSERT_EQ(DrawFocusCurve(path, curve), "");
        const Decoded png = Decode(path);
        ASSERT_EQ(png.width, 960);
        ASSERT_EQ(png.height, 500);
        const PlotScale s = FocusScale(curve);
        // The axes show every trial and the first estimate, with room to spare.
        EXPECT_LT(s.x_min, std::isnan(first) ? 128 : first);
        EXPECT_GT(s.x_max, 133);
        EXPECT_LT(s.y_min, curve.scores.front().y);
        EXPECT_GT(s.y_max, 5);

        // The chosen centre: a line of its colour over most of the plot's height.
        EXPECT_GT(RowsInColour(png, s, s.X(peak), kChosenColour), (s.bottom - s.top) * 0.8);
        EXPECT_EQ(RowsInColour(png, s, s.X(peak) + 8, kChosenColour), 0);
        // The first estimate: a dashed green line, about half its column, or no green at all.
        int green = 0;
        for (int y = static_cast<int>(s.top) + 2; y < static_cast<int>(s.bottom) - 2; ++y)
            green += Greenish(png.at(static_cast<int>(std::floor(s.X(126.0))), y));
        if (std::isnan(first)) {
            int anywhere = 0;
            for (int y = 0; y < png.height; ++y)
                for (int x = 0; x < png.width; ++x) anywhere += Greenish(png.at(x, y));
            EXPECT_EQ(anywhere, 0);
        } else {
            EXPECT_GT(green, (s.bottom - s.top) * 0.4);
            EXPECT_LT(green, (s.bottom - s.top) * 0.8);
        }
        // Every score: a blue dot centred where it belongs.
        for (const Point& p : curve.scores) {
            if (std::abs(p.x - peak) < 0.2) continue;  // under the chosen line
            EXPECT_TRUE(Bluish(png.at(static_cast<int>(s.X(p.x)), static_cast<int>(s.Y(p.y)))))
                << p.x << " " << Show(png.at(static_cast<int>(s.X(p.x)), static_cast<int>(s.Y(p.y))));
        }
        // Outside the plot area, right of it, stands the legend; left of it nothing but
        // white, tick labels and the axis label.
        EXPECT_TRUE(Same(png.at(static_cast<int>(s.left) - 60, static_cast<int>(s.top) - 10), kWhite));
    }
}

TEST(TiltPlot, CentresAndTheFittedLineStandWhereTheScalePutsThem)
{
    TiltPlot plot;
    plot.intercept = 129.5;
    plot.slope = 0.01;
    for (double layer : {16.0, 32.0, 48.0}) plot.centres.push_back({layer, plot.intercept + plot.slope * layer + 0.05});
    plot.uncertainties = {0.1, 0.0};
    plot.title = "tilt 0.57 degrees";
    TempDir dir;
    const std::string path = dir / "tilt.png";
    ASSERT_EQ(DrawTiltPlot(path, plot), "");
    const Decoded png = Decode(path);
    ASSERT_EQ(png.width, 960);
    ASSERT_EQ(png.height, 500);
    const PlotScale s = TiltScale(plot);
    EXPECT_LT(s.x_min, 16);
    EXPECT_GT(s.x_max, 48);
    // Centres 0.32 column apart: the axis shows half a column, so the line does not look
    // steeper than it is.
    EXPECT_NEAR(s.y_max - s.y_min, 0.5 * 1.1, 1e-9);
    for (const Point& p : plot.centres) EXPECT_TRUE(Bluish(png.at(static_cast<int>(s.X(p.x)), static_cast<int>(s.Y(p.y)))));
    // Bars of the uncertainty where one is given: above the first centre, none above the
    // second.
    for (size_t i = 0; i < 2; ++i) {
        const Point& p = plot.centres[i];
        EXPECT_EQ(Bluish(png.at(static_cast<int>(s.X(p.x)), static_cast<int>(s.Y(p.y + 0.08)))), i == 0) << i;
    }
    // The line: at each of a few layers, its colour a little below the dots.
    for (double layer : {20.0, 30.0, 40.0}) {
        const int x = static_cast<int>(s.X(layer));
        const double y = s.Y(plot.intercept + plot.slope * layer);
        bool found = false;
        for (int dy = -2; dy <= 2; ++dy) found = found || Bluish(png.at(x, static_cast<int>(y) + dy));
        EXPECT_TRUE(found) << layer;
    }
}

// tilt.png from the layers' results: each layer's dot at its own trials' vertex, with their
// error as its bar, also where the decided centre lies on the views' line, against the row
// its drift line reads.
TEST(TiltPicture, EachLayerStandsAtItsOwnTrialsCentre)
{
    TiltFit tilt;
    tilt.ok = true;
    tilt.at_row_0 = 130.0;
    tilt.per_row = 0.02;
    tilt.from_views = true;
    tilt.views_line = true;
    const double own[] = {130.15, 130.95, 130.05};  // each layer's trials' centre
    const double error[] = {0.005, 0.0, 0.1};         // and their error
    std::vector<LayerResult> layers(3);
    TiltPlot expected;
    for (size_t i = 0; i < layers.size(); ++i) {
        LayerResult& l = layers[i];
        l.layer = 8 * static_cast<int>(i + 1);
        l.Dz = 3;
        // The middle layer's trials measured nothing, so its centre is its own; the
        // others' trials measured one, and the decision put them on the views' line.
        if (i == 1) {
            l.centre = own[i];
        } else {
            l.trials = Estimate{own[i], error[i], {}};
            l.centre = tilt.at_row_0 + tilt.per_row * LayerRow(l.layer, l.Dz);
        }
        expected.centres.push_back({l.layer - 1.5, own[i]});
        expected.uncertainties.push_back(error[i]);
    }
    expected.intercept = tilt.at_row_0;
    expected.slope = tilt.per_row;
    TempDir dir;
    ASSERT_EQ(DrawTiltPicture(dir.path(), layers, tilt), "");
    const Decoded png = Decode(dir / "tilt.png");
    const PlotScale s = TiltScale(expected);
    // The dots' own colour, the darker blue of the legend's dot, not the line's.
    const auto dot = [&](double x, double y) {
        const Rgb p = png.at(static_cast<int>(std::lround(s.X(x))), static_cast<int>(std::lround(s.Y(y))));
        return p.r < 60 && p.g < 110 && p.b > 130;
    };
    for (size_t i = 0; i < layers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(dot(expected.centres[i].x, own[i]));
        if (i != 1) {
            EXPECT_FALSE(dot(expected.centres[i].x, layers[i].centre));
        }
    }
    // The bar is the trials' own error, not the decided centre's: a thin stroke, tinted
    // blue on the pixels either side of its middle.
    const auto bar = [&](double x, double y) {
        bool tinted = false;
        for (int dx = -1; dx <= 1; ++dx) {
            const Rgb p = png.at(static_cast<int>(std::lround(s.X(x))) + dx, static_cast<int>(std::lround(s.Y(y))));
            tinted = tinted || (p.r < 200 && p.b > p.r + 30);
        }
        return tinted;
    };
    EXPECT_TRUE(bar(expected.centres[2].x, own[2] + 0.08));
    EXPECT_FALSE(bar(expected.centres[2].x, own[2] + 0.13));
}

// The file size limit of this process, lowered for a test and put back after it; writing
// past it fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One small picture of each kind, for the tests of storing them.
struct SmallPictures {
    ContactSheet sheet;
    FocusCurve curve;
    TiltPlot tilt{{{1, 10}, {2, 11}}, {0.1, 0.1}, 9, 1, "tilt", "fitted line"};
    SmallPictures()
    {
        const Slice s(64, 1.0f);
        sheet.trials = {MakeThumbnail(10, 64, 64, s.rows.data()), MakeThumbnail(11, 64, 64, s.rows.data())};
        sheet.chosen = 0;
        sheet.title = "t";
        curve.scores = {{10, 1}, {11, 2}};
        curve.chosen = 11;
        curve.first_estimate = 10.5;
    }
};

// A store that fails says why, leaves a picture stored before under the same name as it
// was, and leaves no partial file behind.
TEST(Pictures, AFailedStoreReportsWhyAndKeepsWhatWasStored)
{
    TempDir dir;
    const SmallPictures small;
    const ContactSheet& sheet = small.sheet;
    const FocusCurve& curve = small.curve;
    const TiltPlot& tilt = small.tilt;
    using Draw = std::function<std::string(const std::string&)>;
    const std::pair<const char*, Draw> pictures[] = {
        {"sheet", [&](const std::string& p) { return DrawContactSheet(p, sheet); }},
        {"focus", [&](const std::string& p) { return DrawFocusCurve(p, curve); }},
        {"tilt", [&](const std::string& p) { return DrawTiltPlot(p, tilt); }},
    };
    for (const auto& [name, draw] : pictures) {
        SCOPED_TRACE(name);
        const std::string path = dir / (std::string(name) + ".png");
        ASSERT_EQ(draw(path), "");
        const std::string stored = ReadFileBytes(path);
        ASSERT_GT(stored.size(), 1000u);
        {
            // The disk fills up after a few hundred bytes.
            FileSizeLimit limit(500);
            const std::string why = draw(path);
            EXPECT_NE(why.find(path), std::string::npos) << why;
            EXPECT_EQ(why, path + " : file too large");
        }
        EXPECT_EQ(ReadFileBytes(path), stored);

        // A directory that is not there, and a name taken by a directory.
        EXPECT_NE(draw(dir / "missing/x.png"), "");
        std::filesystem::create_directory(dir / "taken.png");
        EXPECT_NE(draw(dir / "taken.png"), "");
        std::filesystem::remove(dir / "taken.png");
    }
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"focus.png", "sheet.png", "tilt.png"}));
}

// Pictures handed to stores come out byte for byte as those stored at once, and the stores
// tell the first failure in the order the pictures were handed over, whichever thread
// met it first.
TEST(Pictures, StoresOnThreadsKeepTheBytesAndTellTheFirstFailure)
{
    TempDir dir;
    const SmallPictures small;
    const auto drawAll = [&](const std::string& a, const std::string& b, const std::string& c, PictureStores* stores) {
        EXPECT_EQ(DrawContactSheet(a, small.sheet, stores), "");
        EXPECT_EQ(DrawFocusCurve(b, small.curve, stores), "");
        EXPECT_EQ(DrawTiltPlot(c, small.tilt, stores), "");
    };
    std::filesystem::create_directories(dir / "now");
    std::filesystem::create_directories(dir / "later");
    drawAll(dir / "now/s.png", dir / "now/f.png", dir / "now/t.png", nullptr);
    {
        PictureStores stores;
        drawAll(dir / "later/s.png", dir / "later/f.png", dir / "later/t.png", &stores);
        EXPECT_EQ(stores.Finish(), "");
    }
    for (const char* name : {"s.png", "f.png", "t.png"})
        EXPECT_EQ(ReadFileBytes(dir / "later/" + name), ReadFileBytes(dir / "now/" + name)) << name;

    std::filesystem::create_directory(dir / "taken.png");
    PictureStores stores;
    drawAll(dir / "missing/s.png", dir / "f.png", dir / "taken.png", &stores);
    const std::string why = stores.Finish();
    EXPECT_TRUE(why.starts_with(dir / "missing/s.png" + " : ")) << why;
    EXPECT_EQ(ReadFileBytes(dir / "f.png"), ReadFileBytes(dir / "now/f.png"));
    EXPECT_EQ(stores.Finish(), why);
}

}  // namespace
