// corvane: rotation-centre trial reconstruction from a HiPic projection series.

#include "error.h"
#include "rhp.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 9 && argc != 10) Error("usage : corvane HiPic/ Dr RC_base step count {Dz} layer RA0 STG/");

    HiPicSeries series;
    InitReadHiPic(argv[1], series);
    const RunSettings settings = ParseAndCheck(argc, argv, series);
    (void)settings;

    TermReadHiPic(series);
    return 0;
}
