// The axis line on the views half a turn apart of a real scan, as corvane-find measures it:
// from the start the first pair's means give, on the first three pairs, and again on all
// the pairs MostMirrorPairs allows, from the first line; each the fast way and the plain.
// Prints the seconds of each (least and median of the runs) and the lines to the bit, so
// that two builds can be compared, and whether the two ways gave the same lines. A one-shot
// program:
//   build/bench/axis_line_bench SCAN [--dz ROWS] [--runs N]
// Read the times of one run; the machine may be shared.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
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
    std::printf("%-16s %8.4f s least %8.4f s median  ok %d  at_row_0 %a  per_row %a  +/- %a  Dz %a +/- %a  column +/- %a"
                "  rows %d (%d..%d)\n",
                what, t.least, t.median, l.ok ? 1 : 0, l.at_row_0, l.per_row, l.per_row_uncertainty, l.Dz,
                l.Dz_uncertainty, l.column_uncertainty, l.rows_used, l.first_row, l.last_row);
}

bool sameBits(double a, double b)
{
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool sameLine(const AxisLine& a, const AxisLine& b)
{
    return a.ok == b.ok && sameBits(a.at_row_0, b.at_row_0) && sameBits(a.per_row, b.per_row) &&
           sameBits(a.per_row_uncertainty, b.per_row_uncertainty) && a.rows_used == b.rows_used &&
           a.first_row == b.first_row && a.last_row == b.last_row && sameBits(a.Dz, b.Dz) &&
           sameBits(a.Dz_uncertainty, b.Dz_uncertainty) && sameBits(a.column_uncertainty, b.column_uncertainty);
}

// The line from `start` (or the views' own start) both ways, timed, printed and compared.
AxisLine bothWays(const char* what, const MirrorViews& views, double Dz, const AxisLine* start, int runs)
{
    AxisLine fast, plain;
    const auto measure = [&](AxisLine (*way)(const MirrorViews&, double, const AxisLine&, double)) {
        const AxisLine from = start ? *start : StartFromViews(views);
        return from.ok ? way(views, Dz, from, 12) : AxisLine{};
    };
    const Timing tf = timed(runs, [&] { fast = measure(MeasureAxisLine); });
    const Timing tp = timed(runs, [&] { plain = measure(MeasureAxisLinePlain); });
    printLine((std::string(what) + " fast").c_str(), fast, tf);
    printLine((std::string(what) + " plain").c_str(), plain, tp);
    std::printf("%s: plain / fast %.2f (medians), lines %s\n", what, tp.median / tf.median,
                sameLine(fast, plain) ? "the same to the bit" : "DIFFER");
    return fast;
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
    const AxisLine first = bothWays("3 pairs", views, Dz, nullptr, runs);
    const int most = MostMirrorPairs(scan->width, scan->views);
    if (most > kTiltPairs && first.ok) {
        ReadMoreMirrorPairs(*scan, views, most);
        bothWays((std::to_string(most) + " pairs").c_str(), views, Dz, &first, runs);
    }
    return 0;
}
