/*
 * Turns a run's results into text: a summary for people, tab-separated lines for programs, a focus
 * table, and shell commands that repeat a layer's trials. PrintSummary goes layer by layer,
 * choosing the drift wording from the flags in RunDescription and ending each layer with the
 * commands, then adds the axis tilt. Commands take their numbers from ExactNumber, so they lose no
 * digits, while the summary and the tab-separated lines round theirs. Nothing is kept between
 * calls; apart from WriteFocusTable, which opens its own file, the printers write to a stream the
 * caller supplies.
 */
#include "report.h"

#include <charconv>
#include <cmath>
#include <numbers>

#include "drift_measure.h"
#include "output_file.h"

// to_chars without a precision picks the shortest digits that parse back to the same double,
// whatever the locale: 0.1 gives "0.1", not "0.1000". It writes no terminating zero, so the string
// is built from the end pointer it returns. The shortest form of a double needs about 24
// characters at most, so 64 leave room.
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
    // An empty word counts as unsafe, so it comes out as '' and still holds its place among the
    // positional arguments.
    bool safe = !w.empty();
    for (const char c : w)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-./+=:,@%").find(c) != std::string_view::npos))
            safe = false;
    if (safe) return w;
    std::string q = "'";
    // A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped quote
    // written and the quoting reopened: it's becomes 'it'\''s'.
    for (const char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string CorvaneCommand(const RunDescription& run, const LayerResult& l, const TrialRun& t)
{
    // The arguments are positional, so their order is the interface. One TrialRun supplies base,
    // step and count; a layer with several runs needs one command for each.
    return "corvane " + shellWord(run.series_dir) + " " + ExactNumber(run.Dr) + " " + ExactNumber(t.RC_base) + " " +
           ExactNumber(t.step) + " " + std::to_string(t.count) + " " + ExactNumber(l.Dz) + " " +
           std::to_string(l.layer) + " " + ExactNumber(run.RA0) + " " + shellWord(run.output_dir);
}

std::string RepeatCommand(const RunDescription& run, const LayerResult& l)
{
    std::string c = "corvane-find --first " + ExactNumber(l.first_estimate) + " --dz " + ExactNumber(l.Dz) + " --layer " +
                    std::to_string(l.layer);
    // Left out at 1, the value Dr has by default in RunDescription.
    if (run.Dr != 1) c += " --dr " + ExactNumber(run.Dr);
    c += " --ra0 " + ExactNumber(run.RA0);
    // Only the value is quoted; the option name goes in as it stands, so it must already be a
    // plain shell word.
    for (const auto& [option, value] : run.scan_options) c += " " + option + " " + shellWord(value);
    return c + " " + shellWord(run.series_dir) + " " + shellWord(run.output_dir);
}

namespace {

// The drift line of a drift measured on the drift image: with its standard error where one
// was measured, and unsure where that error leaves the drift undetermined.
void printImageDrift(FILE* out, const RunDescription& run, double Dz)
{
    // NaN means that no standard error was measured. It has to be caught here, since a comparison
    // with NaN is false and the doubt test below would pass over it.
    if (std::isnan(run.dz_error)) {
        std::fprintf(out, "  drift          %.4f rows over the scan (from %s)\n", Dz, run.drift_image.c_str());
        return;
    }
    std::fprintf(out, "  drift          %.4f +/- %.4f rows over the scan (from %s)", Dz, run.dz_error,
                 run.drift_image.c_str());
    if (run.dz_error > kMostDriftError) std::fprintf(out, ", UNSURE: %s", kDriftUndetermined);
    std::fputc('\n', out);
}

// The drift line where the mirror views gave the drift, with what the drift image gave.
void printViewsDrift(FILE* out, const RunDescription& run, double Dz)
{
    std::fprintf(out, "  drift          %.4f rows over the scan (from views half a turn apart; %s gave ", Dz,
                 run.drift_image.c_str());
    // Either branch closes the parenthesis opened in the line above, so a doubt is appended after
    // it.
    if (run.image_gave_none.empty()) std::fprintf(out, "%.4f)", run.image_Dz);
    else std::fprintf(out, "none: %s)", run.image_gave_none.c_str());
    if (run.dz_disputed) std::fprintf(out, ", UNSURE: %s", DriftDoubtText(run));
    std::fputc('\n', out);
}

}  // namespace

// Gives a reason even when nothing is in doubt, so callers must first establish that the drift is
// unsure. Without a dispute the only reason left is the size of the standard error.
const char* DriftDoubtText(const RunDescription& run)
{
    if (!run.dz_disputed) return kDriftUndetermined;
    return run.image_gave_none.empty() ? kDriftDisputed : kDriftViewsAlone;
}

namespace {

std::string estimateText(const char* name, const Estimate& e)
{
    if (!Measured(e)) return std::string(name) + " none (" + e.absent + ")";
    char text[96];
    std::snprintf(text, sizeof text, "%s %.3f +/- %.3f", name, e.value, e.error);
    return text;
}

}  // namespace

// Each field brings its own leading tab and no newline follows, so calls can be chained after a
// started line. An estimate that measured nothing still fills both columns, which keeps later ones
// in place.
void PrintEstimateTsv(std::FILE* out, const Estimate& e)
{
    if (Measured(e)) std::fprintf(out, "\t%.4f\t%.4f", e.value, e.error);
    else std::fputs("\tnan\tinf", out);
}

std::string EstimatesText(const LayerResult& l)
{
    return estimateText("trials", l.trials) + "; " + estimateText("views", l.views) + "; " +
           estimateText("sinogram", l.sinogram);
}

void PrintSummary(std::FILE* out, const RunDescription& run, const std::vector<LayerResult>& layers,
                  const TiltFit& tilt)
{
    if (!run.hipic) {
        std::fprintf(out, "scan: %s\n", run.scan_kind.c_str());
        for (const std::string& note : run.notes) std::fprintf(out, "  note           %s\n", note.c_str());
    }
    for (size_t n = 0; n < layers.size(); ++n) {
        const LayerResult& l = layers[n];
        // Backgrounds are matched to layers by index, and the list may be shorter or empty; a
        // layer without an entry gets a null pointer and no background line.
        const Background* background = n < run.backgrounds.size() ? &run.backgrounds[n] : nullptr;
        if (l.sure)
            std::fprintf(out, "layer %d: centre %.3f +/- %.3f columns\n", l.layer, l.centre, l.uncertainty);
        else
            std::fprintf(out, "layer %d: centre %.3f, UNSURE: %s\n", l.layer, l.centre, l.doubt.c_str());
        std::fprintf(out, "  estimates      %s\n", EstimatesText(l).c_str());
        // The order of these tests matters: a drift taken from the views is reported as such
        // whatever the other flags say, and a failed measurement must be caught before
        // printImageDrift would present its value as measured.
        if (run.dz_from_views)
            printViewsDrift(out, run, l.Dz);
        else if (run.dz_found && !run.dz_not_measured.empty())
            std::fprintf(out, "  drift          %.4f rows over the scan (not measured: %s)\n", l.Dz,
                         run.dz_not_measured.c_str());
        else if (run.dz_found)
            printImageDrift(out, run, l.Dz);
        else
            std::fprintf(out, "  drift          %.4f rows over the scan (as given)\n", l.Dz);
        // Here estimate is the sinogram's own and first_estimate the one the trials started from.
        // They differ when the user gave a value; equal values are reported as coming from the
        // sinogram.
        if (!std::isfinite(l.estimate) && !std::isfinite(l.first_estimate))
            std::fprintf(out, "  first estimate none (the sinogram shows no detail)\n");
        else if (!std::isfinite(l.estimate))
            std::fprintf(out, "  first estimate %.3f (as given; none from the sinogram, which shows no detail)\n",
                         l.first_estimate);
        else if (l.first_estimate == l.estimate)
            std::fprintf(out, "  first estimate %.3f (from the sinogram alone)\n", l.first_estimate);
        else
            std::fprintf(out, "  first estimate %s (as given; %.3f from the sinogram alone)\n",
                         ExactNumber(l.first_estimate).c_str(), l.estimate);
        std::fprintf(out, "  trials made    %d exact, %d coarse\n", l.trials_made, l.coarse_trials_made);
        // A background that was checked and left alone prints nothing.
        if (background && background->removed)
            std::fprintf(out, "  background     the air beside the sample read %.3f to %.3f after the flat field: "
                              "set to 0 view by view, so corvane's trials would differ\n",
                         background->lowest, background->highest);
        else if (background && !background->checked)
            std::fprintf(out, "  background     not checked: no columns at the detector edges are free of the sample in every view\n");
        // With the background removed, corvane would not make the same trials even from a HiPic
        // series, so the corvane-find command is printed instead.
        if (!run.hipic || (background && background->removed))
            std::fprintf(out, "  trials         %s\n", RepeatCommand(run, l).c_str());
        else
            for (const TrialRun& t : l.runs)
                std::fprintf(out, "  trials         %s\n", CorvaneCommand(run, l, t).c_str());
    }
    if (!tilt.ok) return;
    // The sign is printed apart from the magnitude, so a slope of -0.0012 reads "- 0.001200 x row"
    // rather than "+ -0.001200".
    std::fprintf(out, "axis tilt %.4f +/- %.4f degrees%s: centre = %.3f %c %.6f x row%s%s\n", tilt.degrees,
                 tilt.degrees_uncertainty, TiltShown(tilt) ? "" : ", no more than its uncertainty", tilt.at_row_0,
                 tilt.per_row < 0 ? '-' : '+', std::fabs(tilt.per_row), tilt.sure ? "" : ", UNSURE: ",
                 tilt.sure ? "" : tilt.doubt.c_str());
    // A slope in columns per row is the tangent of the tilt. For the small uncertainties tangent
    // and angle nearly coincide, so scaling suffices: 0.001 gives 0.0573 degrees.
    const double toDegrees = 180 / std::numbers::pi;
    if (tilt.from_views)
        std::fprintf(out, "  slope          +/- %.4f degrees from views half a turn apart, rows %d to %d (%d rows); "
                          "the layers' centres alone give %.4f degrees\n",
                     tilt.views.per_row_uncertainty * toDegrees, tilt.views.first_row, tilt.views.last_row,
                     tilt.views.rows_used, std::atan(tilt.layers_per_row) * toDegrees);
    else if (tilt.views.ok)
        std::fprintf(out, "  slope          from the layers' centres alone: the views half a turn apart gave +/- %.4f degrees\n",
                     tilt.views.per_row_uncertainty * toDegrees);
    else
        std::fprintf(out, "  slope          from the layers' centres alone: the views half a turn apart gave no line\n");
}

void PrintTsv(std::FILE* out, const std::vector<LayerResult>& layers, const TiltFit& tilt)
{
    for (const LayerResult& l : layers) {
        // An unsure layer has "inf" as its uncertainty, so both forms have the same number of
        // fields.
        if (l.sure)
            std::fprintf(out, "%d\t%.4f\t%.4f\t%.6f\t%.4f", l.layer, l.centre, l.uncertainty, l.Dz, l.first_estimate);
        else
            std::fprintf(out, "%d\t%.4f\tinf\t%.6f\t%.4f", l.layer, l.centre, l.Dz, l.first_estimate);
        PrintEstimateTsv(out, l.trials);
        PrintEstimateTsv(out, l.views);
        std::fputc('\n', out);
    }
    // Starts with the word "tilt" where layer lines have a number, which lets a reader tell them
    // apart.
    if (tilt.ok)
        std::fprintf(out, "tilt\t%.6f\t%.4f\t%.8f\t%.6f\n", tilt.degrees, tilt.at_row_0, tilt.per_row,
                     tilt.degrees_uncertainty);
}

bool WriteFocusTable(const std::string& path, const LayerResult& layer)
{
    // Rows go to the stream first; the result is that of Commit, so returning earlier would leave
    // the table uncommitted.
    OutputFile file(path);
    std::FILE* f = file.stream();
    if (!f) return false;
    std::fprintf(f, "centre\tscore\n");
    for (const Trial& t : layer.final_trials) std::fprintf(f, "%.6f\t%.9g\n", t.centre, t.score);
    return file.Commit();
}
