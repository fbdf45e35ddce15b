// bralith: estimates the vertical drift of a scan from an image whose columns are its
// views, by trying every integer drift and keeping the one whose rows agree best.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "args.h"
#include "drift_scan.h"
#include "error.h"
#include "memory.h"
#include "output_file.h"
#include "rif_f.h"
#include "unfinished_files.h"

int main(int argc, char** argv)
{
    // A closed pipe or a file-size limit becomes a write failure reported with its message;
    // an interrupt removes the curve being written.
    ProtectOutputs();
    if (argc < 2 || argc > 5) Error("usage : bralith TA.tif {y1 y2} {SVC.txt}");

    int w = 0;
    int h = 0;
    double** rows = nullptr;
    if (ReadImageFile_Float(argv[1], &w, &h, &rows, nullptr) != 0) std::fputs("integer TIFF (warning).\n", stderr);
    if (w < 2) Error("too few views.");

    int y1 = 0;
    int n = h;
    if (argc >= 4) {
        y1 = ReadIntArgument(argv[2]);
        if (y1 < 0) Error("bad slice range.");
        const long long y2 = ReadIntArgument(argv[3]);
        if (y2 + 1 > h) Error("bad slice range.");
        if (y2 + 1 - y1 <= 0) Error("bad slice range.");
        n = static_cast<int>(y2 + 1 - y1);
    }

    // The curve is written beside its path under a temporary name and takes the name only
    // when whole, so that a full disk, a file-size limit or an interrupt leaves the file
    // that was there before, never part of the new one.
    std::FILE* curve = nullptr;
    std::optional<OutputFile> curveFile;
    if (argc == 3 || argc == 5) {
        const char* name = argv[argc - 1];
        if (name[0] == '-') {
            curve = stdout;
        } else {
            // Only a regular file can hold the curve; opening a FIFO or a device for
            // writing could also wait forever for a reader. A directory is left to the
            // open, which cannot create a file there.
            std::error_code ec;
            const std::filesystem::file_status st = std::filesystem::status(name, ec);
            if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
                !std::filesystem::is_directory(st))
                Error("file not written.");
            curveFile.emplace(name);
            curve = curveFile->stream();
            if (!curve) Error("file not open.");
        }
    }

    // One value per shift 1 − n .. n − 1, computed in parallel, then compared and
    // written in shift order so that the outcome never depends on the threads.
    const std::size_t shifts = 2 * static_cast<std::size_t>(n) - 1;
    MallocPtr<double> values(static_cast<double*>(std::malloc(shifts * sizeof(double))));
    if (!values) Error("memory allocation error.");
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    DriftScan(rows, w, y1, n, values.get(), threads);

    int best = 1 - n;
    double bestValue = values.get()[0];
    for (std::size_t k = 0; k < shifts; ++k) {
        const int s = static_cast<int>(1 - n + static_cast<long long>(k));
        const double v = values.get()[k];
        if (k > 0 && v < bestValue) {
            best = s;
            bestValue = v;
        }
        if (curve) std::fprintf(curve, "%d\t%lf\n", s, v);
    }
    if (curveFile && !curveFile->Commit()) Error("file not written.");
    std::printf("%d\t%le\n", best, bestValue);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("output not written.");

    for (int r = h; r-- > 0;) std::free(rows[r]);
    std::free(rows);
    return 0;
}
