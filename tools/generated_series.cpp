// generated_series: the part of a synthetic scan that does not depend on the sample or the
// noise, written once for scangen and phantomgen so that their series are laid out, timed,
// normalised and described the same way.

#include "generated_series.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <numbers>

#include "hipic_write.h"
#include "sif_f_fast.h"

namespace {

// Reads and checks the options of a synthetic scan, fixes the order of its exposures, and writes
// its images, log, drift image and printed truth. Options go through ReadSeriesOption one at a
// time and then FinishSeriesOptions, whose default drift and limits depend on the final width and
// height. AcquisitionOrder gives each exposure the number and time that the image names, the log
// and DriftImage rely on. A DriftImage needs its dark image and open beams before AddView reads
// them. Bad options and failed series files end the program through FailGenerator.
constexpr double kDeg = std::numbers::pi / 180.0;

}  // namespace

// Spreads i0 open beams (kind 0) evenly among the views (kind 1), the first before view 0 and,
// with two or more, the last after the final view. Positions are k * views / (i0 - 1) rounded to
// nearest in integers: 10 views and 4 beams give 0, 3, 7 and 10.
std::vector<Acquisition> AcquisitionOrder(long views, long i0)
{
    std::vector<Acquisition> order;
    long j = 0;
    // A single beam goes first, which also avoids dividing by i0 - 1 = 0.
    auto beamPosition = [&](long k) { return i0 == 1 ? 0 : (k * views * 2 + (i0 - 1)) / (2 * (i0 - 1)); };
    // Runs one past the last view so that the closing beam, at position `views`, is placed too.
    for (long v = 0; v <= views; ++v) {
        while (j < i0 && beamPosition(j) == v) order.push_back({0, 0.0, 0, v}), ++j;
        if (v < views) order.push_back({0, 0.0, 1, v});
    }
    for (size_t a = 0; a < order.size(); ++a) {
        order[a].seq = static_cast<int>(a) + 1;
        order[a].time = static_cast<double>(a);  // one second per exposure
    }
    return order;
}

// Halves round up and the ends saturate instead of wrapping: 12.5 becomes 13, -3 becomes 0 and
// 70000 becomes 65535.
uint16_t ToCount(double v)
{
    return static_cast<uint16_t>(std::clamp(std::floor(v + 0.5), 0.0, 65535.0));
}

// The axis crosses o.centre at row height / 2 (integer division, so row 2 for a height of 4 or 5)
// and moves tan(tilt) columns per row from there.
double CentreAtRow(const SeriesOptions& o, double r)
{
    const double slope = std::tan(o.tilt * kDeg);
    return o.centre + (r - static_cast<double>(o.height / 2)) * slope;
}

// Least distance from the axis to column 0 or width - 1 over all rows. The axis is a straight
// line, so its first and last rows hold the extremes. Negative when the axis leaves the detector.
double RoomAroundAxis(const SeriesOptions& o)
{
    const double first = CentreAtRow(o, 0.0), last = CentreAtRow(o, static_cast<double>(o.height - 1));
    const double edge = static_cast<double>(o.width - 1);
    return std::min({first, last, edge - first, edge - last});
}

// Does not return; callers use their parsed values straight after the check because of this.
void FailGenerator(const char* program, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    std::exit(1);
}

long ParseInteger(const char* program, const std::string& name, const char* text, long lo, long hi)
{
    // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        FailGenerator(program, name + " needs an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                                   ", not '" + text + "'");
    return v;
}

double ParseReal(const char* program, const std::string& name, const char* text)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod accepts "inf" and "nan", hence the isfinite test; the end pointer rejects empty text
    // and trailing characters such as "1.5x".
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v))
        FailGenerator(program, name + " needs a finite number, not '" + text + "'");
    return v;
}

double ParseReal(const char* program, const std::string& name, const char* text, double lo, double hi)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) {
        char range[96];
        std::snprintf(range, sizeof range, " needs a number from %g to %g, not '", lo, hi);
        FailGenerator(program, name + range + text + "'");
    }
    return v;
}

// A name that isFlag accepts takes no value and is not passed to read, so isFlag itself has to
// note it. Any other name consumes the next argument as it stands, so a value may begin with a
// minus sign.
void ReadCommandLine(const char* program, int argc, char** argv, const char* usage,
                     const std::function<bool(const std::string&)>& isFlag,
                     const std::function<void(const std::string&, const char*)>& read)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (isFlag(name)) continue;
        if (i + 1 >= argc)
            FailGenerator(program, name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown argument '" + name + "'");
        read(name, argv[++i]);
    }
}

// Returns false only for a name it does not know, leaving that to the caller; a bad value ends the
// program. A repeated option keeps its last value.
bool ReadSeriesOption(const char* program, SeriesOptions& o, const std::string& name, const char* value)
{
    if (name == "--out") {
        if (*value == '\0') FailGenerator(program, "--out needs a directory name");
        o.out = value;
    } else if (name == "--width") {
        o.width = ParseInteger(program, name, value, 16, 8192);
    } else if (name == "--height") {
        o.height = ParseInteger(program, name, value, 1, 8192);
    } else if (name == "--views") {
        o.views = ParseInteger(program, name, value, 2, 20000);
    } else if (name == "--seed") {
        o.seed = static_cast<unsigned long long>(ParseInteger(program, name, value, 0, 2147483647));
    } else if (name == "--i0") {
        o.i0 = ParseInteger(program, name, value, 1, 1000);
    } else if (name == "--dead") {
        o.dead = ParseInteger(program, name, value, 0, 64);
    } else {
        return false;
    }
    return true;
}

void FinishSeriesOptions(const char* program, SeriesOptions& o)
{
    // corvane needs ceil(|drift|) below the height.
    if (!o.driftGiven) o.drift = std::min(3.0, static_cast<double>(o.height - 1));
    // Picked from the middle three quarters, two apart at least, so each ring stands alone.
    if (o.dead > o.width / 8)
        FailGenerator(program, "--dead needs at most width/8 columns (" + std::to_string(o.width / 8) + ")");
    // Written as a negated comparison so that a NaN drift fails too. For a height of 4, a drift of
    // 3.0 passes and 3.2, whose ceiling is 4, does not.
    if (!(std::ceil(std::fabs(o.drift)) < static_cast<double>(o.height)))
        FailGenerator(program, "--drift must be smaller in size than the height (ceil(|drift|) < " +
                                   std::to_string(o.height) + ")");
}

// The generator is taken by value, so drawing here does not advance the caller's. Width 64 gives
// columns 8 to 55.
std::vector<long> PickDeadColumns(std::mt19937_64 g, long width, long count)
{
    std::vector<long> dead;
    const long lo = width / 8, span = width - 2 * lo;
    // Redraws until the column is at least two from every earlier one. Each pick rules out at most
    // three columns, so the limit of width / 8 in FinishSeriesOptions guarantees that a free one
    // remains and the loop can end.
    while (static_cast<long>(dead.size()) < count) {
        const long k = lo + static_cast<long>(g() % static_cast<uint64_t>(span));
        if (std::none_of(dead.begin(), dead.end(), [&](long d) { return std::labs(d - k) < 2; })) dead.push_back(k);
    }
    std::sort(dead.begin(), dead.end());
    return dead;
}

void CreateSeriesDirectory(const char* program, const std::string& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Judged by the result rather than by ec, so a directory that already exists is accepted.
    if (!std::filesystem::is_directory(dir)) FailGenerator(program, "cannot create the directory " + dir);
}

std::string HiPicImagePath(const std::string& dir, int seq)
{
    char name[32];
    // Four digits is a minimum: 7 gives q0007.img, and 12345 keeps all five digits.
    std::snprintf(name, sizeof name, "q%04d.img", seq);
    return dir + "/" + name;
}

void StoreHiPicImage(const char* program, const std::string& path, long width, long height,
                     const std::vector<uint16_t>& pixels)
{
    try {
        // The size is narrowed to 16 bits, which the 8192 limits in ReadSeriesOption keep
        // lossless.
        WriteHiPicImage(path, static_cast<uint16_t>(width), static_cast<uint16_t>(height), pixels);
    } catch (const std::exception&) {
        FailGenerator(program, "cannot write " + path);
    }
}

void StoreSeriesLog(const char* program, const std::string& dir, const std::vector<Acquisition>& order, long views)
{
    std::vector<HiPicLogLine> log;
    for (const Acquisition& a : order)
        log.push_back({a.seq, a.time, static_cast<double>(a.view) * 180.0 / static_cast<double>(views), a.kind});
    const std::string path = dir + "/output.log";
    try {
        WriteFileText(path, HiPicLogText(log));
    } catch (const std::exception&) {
        FailGenerator(program, "cannot write " + path);
    }
}

// One row per detector row and one column per view, zero until AddView fills that view's column.
DriftImage::DriftImage(long width, long height, long views)
    : W(width), H(height), M(views), image_(static_cast<size_t>(views * height), 0.0f)
{
}

void DriftImage::SetDark(std::vector<uint16_t> dark) { dark_ = std::move(dark); }

// Beams must be added in ascending time, and before the views that are to use them, as AddView
// searches only those present.
void DriftImage::AddOpenBeam(double time, std::vector<uint16_t> beam)
{
    beams_.push_back(std::move(beam));
    beamTimes_.push_back(time);
}

// For each detector row, the mean over the row of -ln of the view normalised by the dark
// image and by the open beam interpolated (or extrapolated) in time between the pair of
// open-beam images corvane would choose, pixels where either difference is not positive
// counted as zero. Summed over the detector, the projections of a slice do not depend on
// the angle, so what changes from view to view is the drift.
void DriftImage::AddView(const Acquisition& a, const std::vector<uint16_t>& view)
{
    size_t k0 = 0, k1 = 0;
    double w = 0.0;
    if (beams_.size() > 1) {
        // Starts at the last pair and steps back to the latest one beginning no later than the
        // view. With beams at 0, 4 and 8, a view at time 5 takes the second and third with w =
        // 0.25. Before the first beam w is negative, after the last it exceeds 1; a lone beam is
        // used unchanged.
        k0 = beams_.size() - 2;
        while (k0 > 0 && !(a.time >= beamTimes_[k0])) --k0;
        k1 = k0 + 1;
        w = (a.time - beamTimes_[k0]) / (beamTimes_[k1] - beamTimes_[k0]);
    }
    for (long r = 0; r < H; ++r) {
        double sum = 0.0;
        for (long k = 0; k < W; ++k) {
            const size_t i = static_cast<size_t>(r * W + k);
            const double D = (1.0 - w) * beams_[k0][i] + w * beams_[k1][i] - dark_[i];
            const double N = static_cast<double>(view[i]) - dark_[i];
            if (D > 0 && N > 0) sum -= std::log(N / D);
        }
        // Divides by the full width, skipped pixels included. a.view must be below M: an open
        // beam's entry can carry view M, which would land in the next row.
        image_[static_cast<size_t>(r * M + a.view)] = static_cast<float>(sum / static_cast<double>(W));
    }
}

void DriftImage::Store(const std::string& path) const
{
    std::vector<const float*> rows(static_cast<size_t>(H));
    for (long r = 0; r < H; ++r) rows[static_cast<size_t>(r)] = image_.data() + r * M;
    StoreImageFile_Float(path.c_str(), static_cast<int32_t>(M), static_cast<int32_t>(H), rows.data(), SIF_F_desc);
}

void PrintSeriesTruth(const SeriesTruth& t)
{
    // The drift spans `views` steps, but first to last view is one step fewer: 3 rows over 180
    // views gives 2.983333.
    const double bralith = t.drift * static_cast<double>(t.views - 1) / static_cast<double>(t.views);
    std::printf("series\t%s\n", t.series.c_str());
    std::printf("drift_image\t%s\n", t.driftImage.c_str());
    std::printf("images\t%ld views, %ld open beam, %s\n", t.views, t.i0, t.otherFiles.c_str());
    std::printf("size\t%ld x %ld\n", t.width, t.height);
    std::printf("centre\t%f\n", t.centre);
    std::printf("corvane_dz\t%f\n", t.drift);
    std::printf("bralith_drift\t%f\n", bralith);
    std::printf("bralith_expected\t%.0f\n", std::floor(bralith + 0.5));
    // Trial centres a few columns either side of the truth, all strictly inside the row.
    const double base = std::max(1.0, std::floor(t.centre) - 3.0);
    // At most 13 centres, half a column apart; the 1e-9 keeps the last strictly below width - 1.
    // For width 16 and centre 12.6, base is 9 and count 12, ending at 14.5.
    const long count =
        static_cast<long>(std::min(13.0, std::floor((double(t.width - 1) - base) / 0.5 - 1e-9) + 1.0));
    std::printf("corvane_example\tcorvane %s/ 1 %.1f 0.5 %ld %f %ld 0 STG/\n", t.series.c_str(), base, count, t.drift,
                t.height / 2);
}

void PrintTiltTruth(double degrees, double centreAtRow0)
{
    // The last field is the slope CentreAtRow uses, in columns per row.
    std::printf("tilt\t%f\t%f\t%.9f\n", degrees, centreAtRow0, std::tan(degrees * kDeg));
}

void PrintDeadColumns(const std::vector<long>& dead)
{
    // Without dead columns the line is left out altogether.
    if (dead.empty()) return;
    std::printf("dead_columns\t");
    for (size_t i = 0; i < dead.size(); ++i) std::printf(i ? ",%ld" : "%ld", dead[i]);
    std::printf("\n");
}
