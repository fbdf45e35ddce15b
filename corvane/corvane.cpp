// corvane: rotation-centre trial reconstruction from a HiPic projection series.

#include "args.h"
#include "cbp_thread_int.h"
#include "error.h"
#include "memory.h"
#include "rhp.h"
#include "sif_f_fast.h"
#include "sinogram.h"
#include "trial_names.h"
#include "trial_pipeline.h"
#include "unfinished_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <vector>

namespace {

// The command line, read and checked against the series, with the values derived from it.
struct RunSettings {
    const char* series_dir = nullptr;  // HiPic/
    double Dr = 0;                     // detector interval
    double RC_base = 0;                // first trial rotation centre, in columns
    double step = 0;                   // distance between trial centres, in columns
    int count = 0;                     // number of trial centres
    int decimals = 1;                  // decimals of the centre in slice names
    bool has_Dz = false;
    double Dz = 0;                     // vertical drift over the scan, in rows; 0 when absent
    int layer = 0;                     // slice position, 0 .. layer_count - 1
    double RA0 = 0;                    // angle of the first view, degrees
    const char* output_dir = nullptr;  // STG/
    int layer_count = 0;               // height + ceil(|Dz|)
    double t0 = 0;                     // RA0 in radians
};

// Reads the numeric arguments and checks them against the open series, in the order that
// decides which of several faults is reported. The tests are written so that a value that
// is not a number fails them too, rather than slipping through every comparison.
RunSettings ParseAndCheck(int argc, char** argv, const HiPicSeries& series)
{
    RunSettings a;
    a.series_dir = argv[1];
    a.has_Dz = argc == 10;
    if (series.view_count < 2) Error("too few views.");

    a.Dr = ReadRealArgument(argv[2]);
    if (!(a.Dr >= 1e-9)) Error("bad horizontal interval of detectors on HiPic image.");

    a.RC_base = ReadRealArgument(argv[3]);
    if (!(a.RC_base > 0)) Error("bad range of rotation center.");
    a.step = ReadRealArgument(argv[4]);
    if (!(a.step > 0)) Error("bad range of rotation center.");
    a.count = ReadIntArgument(argv[5]);
    if (a.count <= 0) Error("bad range of rotation center.");
    // Every trial centre must lie strictly between column 0 and the last column.
    const double lastCentre = a.RC_base + static_cast<double>(a.count - 1) * a.step;
    if (!(lastCentre < static_cast<double>(series.width) - 1)) Error("bad range of rotation center.");
    // A step too small to move the centre would store one trial over another.
    a.decimals = TrialDecimals(a.RC_base, a.step, a.count);
    if (a.decimals == 0) Error("bad range of rotation center.");

    a.layer_count = series.height;
    if (a.has_Dz) {
        a.Dz = ReadRealArgument(argv[6]);
        // Compared as a real first: a huge or undefined drift must not reach the integer.
        const double extra = std::ceil(std::fabs(a.Dz));
        if (!(extra < static_cast<double>(series.height))) Error("too large vertical displacement.");
        a.layer_count = series.height + static_cast<int>(extra);
    }

    a.layer = ReadIntArgument(argv[argc - 3]);
    if (a.layer < 0 || a.layer >= a.layer_count) Error("bad slice position.");

    a.RA0 = ReadRealArgument(argv[argc - 2]);
    a.t0 = a.RA0 * std::numbers::pi / 180;
    a.output_dir = argv[argc - 1];
    return a;
}

// Refuses, before any view is read, a run whose sinogram or slices could not be stored:
// the format keeps every offset below 4 GiB, which a slice of 32768 columns reaches. The
// message names the file that would have failed, as the writer itself would.
void CheckImagesFit(const TrialNames& names, const RunSettings& a, int32_t width, int32_t views)
{
    if (!FloatTiffFits(width, views, SIF_F_desc)) Error((SinogramName(names, a.layer) + " : file not stored.").c_str());
    if (!FloatTiffFits(width, width, SIF_F_desc))
        Error((SliceName(names, a.layer, a.RC_base) + " : file not stored.").c_str());
}

// A row table of main's own: one block of samples and the pointers to its rows.
struct RowTable {
    PagePtr<float> block;
    std::unique_ptr<float*[]> rows;
};

// The store buffer holds each slice in turn while it is written: width rows of width
// samples. (The sinogram is stored from the engine's own table.) Its pages are the engine's
// kind, so the first slice copy does not fault on every 4 KiB.
RowTable makeStoreBuffer(int32_t width, int32_t rowCount)
{
    RowTable t;
    t.rows.reset(new (std::nothrow) float*[static_cast<size_t>(rowCount)]);
    if (!t.rows) Error("memory allocation error.");
    t.block = PageArray<float>(CheckedMul(width, rowCount));
    if (!t.block) Error("memory allocation error.");
    for (int32_t k = 0; k < rowCount; ++k) t.rows[k] = t.block.get() + static_cast<size_t>(k) * width;
    return t;
}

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

}  // namespace

int main(int argc, char** argv)
{
    // A closed pipe or a file-size limit turns into a failed write that the run reports: a
    // slice file that cannot be written whole is "file not stored.", lines that cannot be
    // written are "output not written." once every slice is stored. An interrupt removes
    // the slice being stored.
    ProtectOutputs();
    if (argc != 9 && argc != 10) Error("usage : corvane HiPic/ Dr RC_base step count {Dz} layer RA0 STG/");

    HiPicSeries series;
    InitReadHiPic(argv[1], series);
    const RunSettings a = ParseAndCheck(argc, argv, series);

    const int32_t width = series.width;
    const int32_t views = series.view_count;
    const TrialNames names = MakeTrialNames(a.output_dir, a.layer_count, width, a.decimals);
    CheckImagesFit(names, a, width, views);
    float** P = InitCBP(width, views);
    if (P == nullptr) Error("memory allocation error.");
    const RowTable store = makeStoreBuffer(width, width);
    // The engine filters the views already read on another core while later ones are read.
    AssembleSinogramRows(series, a.layer, a.Dz, P, CBPViewsReady);
    TermReadHiPic(series);

    StoreJob sinogram;
    sinogram.width = width;
    sinogram.height = views;
    // The sinogram is stored straight from the engine's table, which nothing writes any more.
    sinogram.rows = P;
    sinogram.name = SinogramName(names, a.layer);
    sinogram.label = std::to_string(a.layer);
    const auto centre = [&](int i) { return a.RC_base + i * a.step; };
    MakeAndStoreTrials(
        sinogram, a.count, [&](int i) { return CBP(a.Dr, -centre(i), a.t0); },
        [&](int i, StoreJob& job) {
            job.name = SliceName(names, a.layer, centre(i));
            job.label = SliceLabel(a.layer, centre(i));
        },
        store.rows.get(), Store);
    TermCBP();

    // A line that could not be written is a failed run, not a silent success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("output not written.");
    return 0;
}
