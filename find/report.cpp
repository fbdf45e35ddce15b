#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

double LayerRow(int layer, double Dz)
{
    return layer - std::fabs(Dz) / 2;
}

TiltFit FitTilt(const std::vector<LayerResult>& layers)
{
    TiltFit t;
    const double n = static_cast<double>(layers.size());
    if (layers.size() < 2) return t;
    double sx = 0, sy = 0;
    for (const LayerResult& l : layers) {
        sx += LayerRow(l.layer, l.Dz);
        sy += l.centre;
    }
    const double mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (const LayerResult& l : layers) {
        const double dx = LayerRow(l.layer, l.Dz) - mx;
        sxx += dx * dx;
        sxy += dx * (l.centre - my);
    }
    if (!(sxx > 0)) return t;
    t.per_row = sxy / sxx;
    t.at_row_0 = my - t.per_row * mx;
    t.degrees = std::atan(t.per_row) * 180 / std::numbers::pi;
    t.ok = true;
    t.sure = std::all_of(layers.begin(), layers.end(), [](const LayerResult& l) { return l.sure; });
    return t;
}

void DoubtLeaningAxis(std::vector<LayerResult>& layers, TiltFit& tilt, int32_t width)
{
    if (!tilt.ok || !(std::fabs(tilt.per_row) * width / 2 > kMostLeanRows)) return;
    for (LayerResult& l : layers)
        if (l.sure) {
            l.sure = false;
            l.doubt = "the axis leans too far for one detector row to hold one slice";
        }
    tilt.sure = false;
}

std::string ExactNumber(double x)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, x);
    return std::string(text, result.ptr);
}

namespace {

// A word as a POSIX shell reads it back: unchanged when it holds only safe characters,
// otherwise in single quotes with each quote written as '\''.
std::string shellWord(const std::string& w)
{
    bool safe = !w.empty();
    for (const char c : w)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-./+=:,@%").find(c) != std::string_view::npos))
            safe = false;
    if (safe) return w;
    std::string q = "'";
    for (const char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string CorvaneCommand(const RunDescription& run, const LayerResult& l, const TrialRun& t)
{
    return "corvane " + shellWord(run.series_dir) + " " + ExactNumber(run.Dr) + " " + ExactNumber(t.RC_base) + " " +
           ExactNumber(t.step) + " " + std::to_string(t.count) + " " + ExactNumber(l.Dz) + " " +
           std::to_string(l.layer) + " " + ExactNumber(run.RA0) + " " + shellWord(run.output_dir);
}

void PrintSummary(std::FILE* out, const RunDescription& run, const std::vector<LayerResult>& layers,
                  const TiltFit& tilt)
{
    for (const LayerResult& l : layers) {
        if (l.sure)
            std::fprintf(out, "layer %d: centre %.3f +/- %.3f columns\n", l.layer, l.centre, l.uncertainty);
        else
            std::fprintf(out, "layer %d: centre %.3f, UNSURE: %s\n", l.layer, l.centre, l.doubt.c_str());
        if (run.dz_found)
            std::fprintf(out, "  drift          %.4f rows over the scan (from %s)\n", l.Dz, run.drift_image.c_str());
        else
            std::fprintf(out, "  drift          %.4f rows over the scan (as given)\n", l.Dz);
        if (l.first_estimate == l.estimate)
            std::fprintf(out, "  first estimate %.3f (from the sinogram alone)\n", l.first_estimate);
        else
            std::fprintf(out, "  first estimate %.3f (as given; %.3f from the sinogram alone)\n", l.first_estimate,
                         l.estimate);
        for (const TrialRun& t : l.runs)
            std::fprintf(out, "  trials         %s\n", CorvaneCommand(run, l, t).c_str());
    }
    if (tilt.ok)
        std::fprintf(out, "axis tilt %.4f degrees: centre = %.3f %c %.6f x row%s\n", tilt.degrees, tilt.at_row_0,
                     tilt.per_row < 0 ? '-' : '+', std::fabs(tilt.per_row),
                     tilt.sure ? "" : ", UNSURE: it rests on unsure centres");
}

void PrintTsv(std::FILE* out, const std::vector<LayerResult>& layers, const TiltFit& tilt)
{
    for (const LayerResult& l : layers) {
        if (l.sure)
            std::fprintf(out, "%d\t%.4f\t%.4f\t%.6f\t%.4f\n", l.layer, l.centre, l.uncertainty, l.Dz, l.first_estimate);
        else
            std::fprintf(out, "%d\t%.4f\tinf\t%.6f\t%.4f\n", l.layer, l.centre, l.Dz, l.first_estimate);
    }
    if (tilt.ok) std::fprintf(out, "tilt\t%.6f\t%.4f\t%.8f\n", tilt.degrees, tilt.at_row_0, tilt.per_row);
}

bool WriteFocusTable(const std::string& path, const LayerResult& layer)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "centre\tscore\n");
    for (const Trial& t : layer.final_trials) std::fprintf(f, "%.6f\t%.9g\n", t.centre, t.score);
    const bool failed = std::ferror(f) != 0;
    return std::fclose(f) == 0 && !failed;
}
