// The axis line on the views half a turn apart of a real scan, as corvane-find measures it:
// from the start the first pair's means give, on the first three pairs, and again on all
// the pairs MostMirrorPairs allows, from the first line. Prints the seconds of each (least
// and median of the runs) and the lines to the bit, so that two builds can be compared. A
// one-shot program:
//   build/bench/axis_line_bench SCAN [--dz ROWS] [--runs N]
// Read the times of one run; the machine may be shared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "open_scan.h"
#include "tilt_estimate.h"

namespace {

struct Timing {
    double least = 0, median = 0;
};

// Runs f `runs` times; the least and the median of its seconds.
Timing timed(int runs, const std::function<void()>& f)
{
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2]};
}

void printLine(const char* what, const AxisLine& l, const Timing& t)
{
    std::printf("%-10s %8.4f s least %8.4f s median  ok %d  at_row_0 %a  per_row %a  +/- %a  Dz %a +/- %a  column +/- %a"
                "  rows %d (%d..%d)\n",
                what, t.least, t.median, l.ok ? 1 : 0, l.at_row_0, l.per_row, l.per_row_uncertainty, l.Dz,
                l.Dz_uncertainty, l.column_uncertainty, l.rows_used, l.first_row, l.last_row);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: axis_line_bench SCAN [--dz ROWS] [--runs N]\n");
        return 1;
    }
    double Dz = 0;
    int runs = 5;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--dz") Dz = std::atof(argv[i + 1]);
        else if (name == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::unique_ptr<Scan> scan = OpenScan(argv[1], ScanOptions{});
    MirrorViews views = ReadMirrorViews(*scan, kTiltPairs);
    std::printf("%s: %d x %d x %d, Dz %g, %d runs\n", argv[1], scan->width, scan->height, scan->views, Dz, runs);
    AxisLine first;
    const Timing t3 = timed(runs, [&] {
        const AxisLine start = StartFromViews(views);
        first = start.ok ? MeasureAxisLine(views, Dz, start) : AxisLine{};
    });
    printLine("3 pairs", first, t3);
    const int most = MostMirrorPairs(scan->width, scan->views);
    if (most > kTiltPairs && first.ok) {
        ReadMoreMirrorPairs(*scan, views, most);
        AxisLine again;
        const Timing tm = timed(runs, [&] { again = MeasureAxisLine(views, Dz, first); });
        printLine((std::to_string(most) + " pairs").c_str(), again, tm);
    }
    return 0;
}
