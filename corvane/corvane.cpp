// corvane: rotation-centre trial reconstruction from a HiPic projection series.

#include "cbp_thread_int.h"
#include "error.h"
#include "rhp.h"
#include "sif_f_fast.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

// The command line, read and checked against the series, with the values derived from it.
struct RunSettings {
    const char* series_dir = nullptr;  // HiPic/
    double Dr = 0;                     // detector interval
    double RC_base = 0;                // first trial rotation centre, in columns
    double step = 0;                   // distance between trial centres, in columns
    int count = 0;                     // number of trial centres
    bool has_Dz = false;
    double Dz = 0;                     // vertical drift over the scan, in rows; 0 when absent
    int layer = 0;                     // slice position, 0 .. layer_count - 1
    double RA0 = 0;                    // angle of the first view, degrees
    const char* output_dir = nullptr;  // STG/
    int layer_count = 0;               // height + ceil(|Dz|)
    double t0 = 0;                     // RA0 in radians
};

// Integers read like the standard text-to-integer conversion (blanks, sign, digits up to
// the first other character, 0 without a number), but clamped to the int range instead of
// leaving an out-of-range text undefined.
int readInt(const char* text)
{
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double readReal(const char* text)
{
    return std::strtod(text, nullptr);
}

// Reads the numeric arguments and checks them against the open series, in the order that
// decides which of several faults is reported. The tests are written so that a value that
// is not a number fails them too, rather than slipping through every comparison.
RunSettings ParseAndCheck(int argc, char** argv, const HiPicSeries& series)
{
    RunSettings a;
    a.series_dir = argv[1];
    a.has_Dz = argc == 10;
    if (series.view_count < 2) Error("too few views.");

    a.Dr = readReal(argv[2]);
    if (!(a.Dr >= 1e-9)) Error("bad horizontal interval of detectors on HiPic image.");

    a.RC_base = readReal(argv[3]);
    if (!(a.RC_base > 0)) Error("bad range of rotation center.");
    a.step = readReal(argv[4]);
    if (!(a.step > 0)) Error("bad range of rotation center.");
    a.count = readInt(argv[5]);
    if (a.count <= 0) Error("bad range of rotation center.");
    // Every trial centre must lie strictly between column 0 and the last column.
    const double lastCentre = a.RC_base + static_cast<double>(a.count - 1) * a.step;
    if (!(lastCentre < static_cast<double>(series.width) - 1)) Error("bad range of rotation center.");

    a.layer_count = series.height;
    if (a.has_Dz) {
        a.Dz = readReal(argv[6]);
        // Compared as a real first: a huge or undefined drift must not reach the integer.
        const double extra = std::ceil(std::fabs(a.Dz));
        if (!(extra < static_cast<double>(series.height))) Error("too large vertical displacement.");
        a.layer_count = series.height + static_cast<int>(extra);
    }

    a.layer = readInt(argv[argc - 3]);
    if (a.layer < 0 || a.layer >= a.layer_count) Error("bad slice position.");

    a.RA0 = readReal(argv[argc - 2]);
    a.t0 = a.RA0 * kPi / 180;
    a.output_dir = argv[argc - 1];
    return a;
}

// A row table of main's own: one block of samples and the pointers to its rows.
struct RowTable {
    std::unique_ptr<float[]> block;
    std::unique_ptr<float*[]> rows;
};

// The store buffer holds the sinogram first and every slice after it, so it has
// max(view_count, width) rows of width samples.
RowTable makeStoreBuffer(int32_t width, int32_t rowCount)
{
    RowTable t;
    t.rows.reset(new (std::nothrow) float*[static_cast<size_t>(rowCount)]);
    if (!t.rows) Error("memory allocation error.");
    t.block.reset(new (std::nothrow) float[static_cast<size_t>(width) * static_cast<size_t>(rowCount)]);
    if (!t.block) Error("memory allocation error.");
    for (int32_t k = 0; k < rowCount; ++k) t.rows[k] = t.block.get() + static_cast<size_t>(k) * width;
    return t;
}

// Builds the -ln sinogram of the chosen layer along the drift line into the engine's table
// P and into the store buffer: view i reads detector row floor(base - i * slope), and a view
// whose row lies off the image contributes zeros without its file being opened.
void assembleSinogram(const RunSettings& a, HiPicSeries& series, float* const* P, float* const* store)
{
    const int32_t width = series.width;
    double base = a.layer + 0.5;
    if (a.Dz < 0) base += a.Dz;
    const double slope = a.Dz / series.view_count;
    for (int32_t i = 0; i < series.view_count; ++i) {
        const double row = std::floor(base - i * slope);
        float* p = P[i];
        float* out = store[i];
        if (row < 0 || row >= series.height) {
            std::fill(p, p + width, 0.0f);
            std::fill(out, out + width, 0.0f);
            continue;
        }
        const auto r = static_cast<int32_t>(row);
        // Only the selected row is read and normalised: the rest of the view is never used.
        ReadHiPicRow(series, i, r);
        const float* v = series.rows[r];
        for (int32_t k = 0; k < width; ++k) {
            // Transmission at or below zero (or not a number) carries no attenuation.
            const float x = v[k] > 0 ? static_cast<float>(-std::log(static_cast<double>(v[k]))) : 0.0f;
            p[k] = x;
            out[k] = x;
        }
    }
}

// The digits of the highest valid layer: the smallest d >= 1 with 10^d >= layer count.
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

// What the storing thread writes next. There is one job for the whole run; main changes it
// only between the end of one storing thread and the start of the next.
struct StoreJob {
    int32_t width = 0;
    int32_t height = 0;
    const float* const* rows = nullptr;
    std::string name;
    std::string label;
};

// The storing thread: writes the image, then its line, so a line appears only for a
// complete file.
void Store(const StoreJob* job)
{
    StoreImageFile_Float(job->name.c_str(), job->width, job->height, job->rows, SIF_F_desc);
    std::printf("%s\t%s\n", job->label.c_str(), SIF_F_desc);
    // A tool reading our output through a pipe sees each image as soon as it is stored,
    // not all of them at the end of a long run.
    std::fflush(stdout);
}

std::thread startStoring(const StoreJob& job)
{
    try {
        return std::thread(Store, &job);
    } catch (const std::system_error&) {
        Error("multi-threading initialization error.");
    }
}

void finishStoring(std::thread& storing)
{
    try {
        storing.join();
    } catch (const std::system_error&) {
        Error("multi-threading termination error.");
    }
}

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

// The file names are built by concatenation so that the directory text is used literally
// (a '%' in it stands for itself) and may be of any length.
std::string sinogramName(const std::string& dir, int layer, int digits)
{
    return dir + "/" + printed("%0*d", digits, layer) + ".tif";
}

std::string sliceName(const std::string& dir, int layer, int digits, double rc, int centreDigits)
{
    return dir + "/" + printed("%0*d_%0*.1f", digits, layer, centreDigits, rc) + ".tif";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 9 && argc != 10) Error("usage : corvane HiPic/ Dr RC_base step count {Dz} layer RA0 STG/");

    HiPicSeries series;
    InitReadHiPic(argv[1], series);
    const RunSettings a = ParseAndCheck(argc, argv, series);

    const int32_t width = series.width;
    const int32_t views = series.view_count;
    float** P = InitCBP(width, views);
    if (P == nullptr) Error("memory allocation error.");
    const RowTable store = makeStoreBuffer(width, std::max(views, width));
    assembleSinogram(a, series, P, store.rows.get());
    TermReadHiPic(series);

    const std::string dir = a.output_dir;
    const int digits = layerDigits(a.layer_count);
    StoreJob job;
    job.width = width;
    job.height = views;
    job.rows = store.rows.get();
    job.name = sinogramName(dir, a.layer, digits);
    job.label = std::to_string(a.layer);
    std::thread storing = startStoring(job);

    const int centreDigits = centreWidth(width);
    for (int i = 0; i < a.count; ++i) {
        const double rc = a.RC_base + i * a.step;
        float** slice = CBP(a.Dr, -rc, a.t0);  // overlaps the storing of the previous image
        finishStoring(storing);
        job.height = width;
        job.name = sliceName(dir, a.layer, digits, rc, centreDigits);
        job.label = printed("%d\t%f", a.layer, rc);
        for (int32_t y = 0; y < width; ++y) std::copy(slice[y], slice[y] + width, store.rows[y]);
        storing = startStoring(job);
    }
    finishStoring(storing);
    TermCBP();

    // A line that could not be written is a failed run, not a silent success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("output not written.");
    return 0;
}
