#pragma once

// corvane-find's pictures as PNG files: the contact sheet of a layer's trials, its focus
// curve, and the axis tilt over the layers. Each Draw function stores one file and returns
// an empty text when it is complete on disk, else why it is not; a file of the same name
// that was there before survives a failed store untouched. Given PictureStores, it hands
// the drawn picture over instead, and the stores tell how the storing went.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Threads that encode and store pictures while the caller draws the next: encoding takes
// most of the time of a contact sheet. Finish waits for every picture handed over and
// returns the first failure in the order they were handed over, or an empty text; a Draw
// function given the stores returns only the faults of its drawing. The destructor waits
// as Finish does. Where the pictures are encoded by cairo (no libpng), each is stored at
// once, as without the stores.
class PictureStores {
public:
    PictureStores();
    ~PictureStores();
    PictureStores(const PictureStores&) = delete;
    PictureStores& operator=(const PictureStores&) = delete;

    std::string Finish();

    // A drawn picture, width x height RGB bytes row after row, to store at path.
    void Store(std::string path, int width, int height, std::vector<unsigned char> rgb);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A trial slice reduced for the contact sheet by means over square blocks, so that a slice
// of any size becomes at most kThumbnailSide pixels on its longer side.
struct Thumbnail {
    double centre = 0;          // the trial centre it was reconstructed with
    int width = 0;              // pixels per row
    int height = 0;             // rows
    std::vector<float> pixels;  // row by row; a block with no finite sample is NaN
};

inline constexpr int kThumbnailSide = 192;

// The thumbnail of a width x height slice held as rows (float rows as the engine hands
// them out, double rows as the TIFF reader does).
Thumbnail MakeThumbnail(double centre, int width, int height, const float* const* rows);
Thumbnail MakeThumbnail(double centre, int width, int height, const double* const* rows);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The most slice pixels a crop shows on a side; a crop of that side is drawn at 2x, so that
// it fills a cell as a thumbnail does.
inline constexpr int kCropSide = kThumbnailSide / 2;

// Where the trials of a layer differ most, learnt from the slices as they pass one at a
// time: each is reduced to two numbers per block of pixels, the mean (where its edges sit)
// and the root mean square step between neighbouring pixels (how sharp they are), and the
// map keeps their sums and sums of squares over the trials, so that it holds a few numbers
// per block whatever the number of trials. Blocks are 8 pixels on a side, more for slices
// wider than 2048 pixels, so that the map stays at most 256 blocks on a side.
class DifferenceMap {
public:
    // One trial reduced to its numbers per block, which is most of the work of adding it:
    // trials may be reduced side by side, then added in their order.
    struct Reduced {
        int width = 0, height = 0;
        std::vector<double> numbers;
    };
    static Reduced Reduce(int width, int height, const float* const* rows);

    // Adds one trial; a slice of another size than the first is not taken.
    void Add(int width, int height, const float* const* rows);
    void Add(int width, int height, const double* const* rows);
    void Add(const Reduced& trial);
    int trials() const { return trials_; }
    int block() const { return block_; }

    // The square, kCropSide pixels on a side or the largest square the disk holds when that is
    // smaller, lying wholly inside the disk of `radius` about the slice centre, whose blocks
    // hold the largest sum of the variances over the trials of their two numbers; blocks that
    // touch a left-out annulus (inner and outer radius, as FocusWindow::left_out, where the
    // rings of dead detector columns move with the centre) add nothing. Where no square
    // differs at all, or none fits in whole blocks, the square about the slice centre; none
    // (width 0) when the disk holds no pixel or no trial was added.
    Rect Pick(double radius, const std::vector<std::pair<double, double>>& leftOut = {}) const;

private:
    template <class T>
    void add(int width, int height, const T* const* rows);
    double variance(int bx, int by) const;
    int width_ = 0;
    int height_ = 0;
    int block_ = 0;
    int columns_ = 0;  // blocks per row of the map
    int rows_ = 0;     // rows of blocks
    int trials_ = 0;
    std::vector<double> first_;    // the first trial's two numbers per block, taken off the others
                                   // so that the sums of squares keep their digits
    std::vector<double> sum_;      // two per block: the mean's, then the step's
    std::vector<double> squares_;
};

// The scale at which a crop of the given side is drawn: the largest whole one that fits in a
// cell, at least 1.
int CropScale(int side);

// Where the contact sheet puts things: the picture's size and one square cell of
// kThumbnailSide pixels per trial, filled row by row. A thumbnail is drawn centred in its
// cell; the frame of the chosen trial covers the band from 2 to frame_margin pixels outside
// its cell. With crops, each trial's cell has a second one of the same size to its right,
// where its crop is drawn centred, and the frame goes round both.
struct SheetLayout {
    int width = 0;
    int height = 0;
    std::vector<Rect> cells;
    std::vector<Rect> crops;  // empty without crops
    int frame_margin = 0;
};
SheetLayout LayOutSheet(int trialCount, bool withCrops = false);

struct Rgb {
    uint8_t r, g, b;
};
// The colour that marks the chosen trial in every picture: its frame on the sheet, its line
// on the focus curve.
inline constexpr Rgb kChosenColour{214, 96, 0};
// The colour of the crops' region: its outline on the thumbnails, the scale under the crops.
inline constexpr Rgb kRegionColour{0, 120, 215};

// The most trials a contact sheet shows, nine columns of seven rows at most (seven of nine
// with crops: 2872 x 2150 pixels), so that the picture stays a few million pixels whatever
// the number of trials.
inline constexpr int kMostSheetTrials = 60;

// The trials a sheet of trialCount shows: `count` of them from `first`, all when they are
// kMostSheetTrials or fewer, else the chosen one (an index, or -1 for none) and those
// either side of it, in the middle as far as the ends allow.
struct SheetSpan {
    int first = 0;
    int count = 0;
};
SheetSpan SheetTrials(int trialCount, int chosen);

// Thumbnails in centre order, all on one grey scale between percentiles of their pooled
// samples, each labelled with its centre; the chosen one (an index, or -1) framed. Only
// those of SheetTrials are drawn (the others need no pixels), and where trials are left
// out the title says how many are shown.
//
// With crops (crops as many as trials and a region), beside each thumbnail its crop: the
// same region of every slice at full resolution, drawn CropScale times, nearest neighbour,
// all on one grey scale of their own between the same percentiles of the shown crops'
// pooled samples, so that trials a quarter column apart can be told apart by eye; the
// region is outlined on each thumbnail and the scale is written under each crop.
struct ContactSheet {
    std::vector<Thumbnail> trials;
    int chosen = -1;
    std::string title;
    std::vector<Thumbnail> crops;  // each trial's crop (pixels only for those shown), or none
    Rect crop_region;              // where the crops lie in the slices
    int slice_width = 0;           // the slices' size, to outline the region on the thumbnails
    int slice_height = 0;
};
bool HasCrops(const ContactSheet& sheet);
std::string DrawContactSheet(const std::string& path, const ContactSheet& sheet, PictureStores* stores = nullptr);

// The grey scale of a sheet: samples at or below low are black, at or above high white.
struct GreyLimits {
    double low;
    double high;
};
GreyLimits SheetGreyLimits(const std::vector<Thumbnail>& trials);

struct Point {
    double x;
    double y;
};

// Maps data to picture coordinates inside the plot area of a curve picture.
struct PlotScale {
    double x_min, x_max, y_min, y_max;  // the data range the axes show
    double left, top, right, bottom;    // the plot area in pixels
    double X(double x) const { return left + (x - x_min) / (x_max - x_min) * (right - left); }
    double Y(double y) const { return bottom - (y - y_min) / (y_max - y_min) * (bottom - top); }
};

// Scores of the trials against their centres, the curve fitted through them over
// [fit_from, fit_to] (none when fitted is empty), the chosen centre and the first estimate
// from the sinogram (not drawn when NaN), each named in a legend.
struct FocusCurve {
    std::vector<Point> scores;
    std::function<double(double)> fitted;
    double fit_from = 0;
    double fit_to = 0;
    double chosen = 0;
    std::string chosen_label = "chosen centre";
    double first_estimate = 0;
    std::string title;
    std::string x_label = "trial centre (column)";
    std::string y_label = "focus score";
};
PlotScale FocusScale(const FocusCurve& curve);
std::string DrawFocusCurve(const std::string& path, const FocusCurve& curve, PictureStores* stores = nullptr);

// The centre found in each layer (x the layer, y the centre) with its uncertainty (drawn
// as a bar of plus and minus that much; none when the list is shorter or a value is not a
// positive number), and the line centre = intercept + slope * layer fitted through them.
// The centre axis spans half a column at least, so that a straight axis looks straight.
struct TiltPlot {
    std::vector<Point> centres;
    std::vector<double> uncertainties;
    double intercept = 0;
    double slope = 0;
    std::string title;
    std::string line_label = "fitted line";
};
PlotScale TiltScale(const TiltPlot& plot);
std::string DrawTiltPlot(const std::string& path, const TiltPlot& plot, PictureStores* stores = nullptr);
