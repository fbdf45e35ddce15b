/*
 * Turns the layers' measured centres into a straight axis line and reports layers and tilt as
 * text. FitTilt must come first: it sets ok and the layers' own slope, which AdoptViewsSlope needs
 * before it may put the views' slope in place. TakeViewsLine acts on the flags AdoptViewsSlope
 * leaves, and TakeViewsAxes then handles layers whose trials_centre is still NaN. That field is
 * the shared mark of a centre moved onto the views' line, and PrintSummary reads it too. The
 * printing functions change none of the results.
 */
#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "drift_measure.h"
#include "output_file.h"

namespace {

// How far short of the tilt the slope through single-row centres may fall: 65 to 97 % of
// the truth was found over five tilted scans.
constexpr double kLayersShrink = 0.4;

}  // namespace

// The sign of Dz does not matter: layer 100 gives row 98.5 for a drift of 3 and of -3.
double LayerRow(int layer, double Dz)
{
    return layer - std::fabs(Dz) / 2;
}

namespace {

// A layer's uncertainty, or half a column where its centre has none to give.
double LayerError(const LayerResult& l)
{
    // NaN, infinite, zero and negative uncertainties all become 0.5, so the weights 1 / error² in
    // AdoptViewsSlope do not divide by zero.
    return std::isfinite(l.uncertainty) && l.uncertainty > 0 ? l.uncertainty : 0.5;
}

// The slope's standard error, and the tilt's in degrees through the derivative of atan.
void setSlopeUncertainty(TiltFit& t, double perRow)
{
    // t.per_row must already hold the slope this error belongs to, since the derivative 1 / (1 +
    // slope²) is taken there. At slope 0 an error of 0.001 becomes about 0.057 degrees.
    t.per_row_uncertainty = perRow;
    t.degrees_uncertainty = perRow / (1 + t.per_row * t.per_row) * 180 / std::numbers::pi;
}

}  // namespace

// The comparison is strict, so a default TiltFit, 0 against 0, shows no tilt.
bool TiltShown(const TiltFit& tilt)
{
    return std::fabs(tilt.degrees) > tilt.degrees_uncertainty;
}

// Rows 10 and 20 with centres 100 and 101 give means 15 and 100.5, sxx 50 and sxy 5, hence a slope
// of 0.1 and a centre of 99 at row 0. The centres enter the slope unweighted; their uncertainties
// count only towards its error.
TiltFit FitTilt(const std::vector<LayerResult>& layers)
{
    TiltFit t;
    const double n = static_cast<double>(layers.size());
    // Leaves ok false, which the later steps check, and returns before the means would divide by a
    // count of zero.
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
    // sxx is zero when all layers share one row, where no slope exists. The negated test also
    // turns away NaN.
    if (!(sxx > 0)) return t;
    t.per_row = sxy / sxx;
    t.at_row_0 = my - t.per_row * mx;
    t.degrees = std::atan(t.per_row) * 180 / std::numbers::pi;
    t.ok = true;
    double spread = 0;
    // Each centre moves the slope by dx / sxx times its own error, and these independent parts add
    // in squares. Two layers 5 rows either side of the mean, each with error 0.5, give sqrt(12.5)
    // / 50, about 0.07 columns per row.
    for (const LayerResult& l : layers) {
        const double dx = LayerRow(l.layer, l.Dz) - mx;
        spread += dx * dx * LayerError(l) * LayerError(l);
    }
    setSlopeUncertainty(t, std::sqrt(spread) / sxx);
    // Kept apart because AdoptViewsSlope overwrites per_row but still compares against this slope,
    // and PrintSummary prints it.
    t.layers_per_row = t.per_row;
    t.sure = std::all_of(layers.begin(), layers.end(), [](const LayerResult& l) { return l.sure; });
    if (!t.sure) t.doubt = "it rests on unsure centres";
    return t;
}

// Expects the same layers that FitTilt was given: tilt.ok then guarantees two distinct rows, so
// sxx below is above zero.
void AdoptViewsSlope(TiltFit& tilt, const std::vector<LayerResult>& layers, const AxisLine& views)
{
    if (!tilt.ok || !views.ok) return;
    // Stored before the soundness test so that PrintSummary can still give the slope error of a
    // line that was turned down.
    tilt.views = views;
    if (!SoundLine(views)) return;
    const auto error = LayerError;
    // The layers' slope and its standard error from their centres' uncertainties.
    double sx = 0;
    for (const LayerResult& l : layers) sx += LayerRow(l.layer, l.Dz);
    const double mx = sx / static_cast<double>(layers.size());
    double sxx = 0, spread = 0;
    for (const LayerResult& l : layers) {
        const double dx = LayerRow(l.layer, l.Dz) - mx;
        sxx += dx * dx;
        spread += dx * dx * error(l) * error(l);
    }
    const double layersError = std::sqrt(spread) / sxx;

    // The centre at row 0 through the layers' centres at the views' slope, each centre
    // weighted by its uncertainty.
    double sw = 0, sc = 0;
    // Each layer proposes a centre at row 0 by sliding down the views' slope, and the weighted
    // mean is taken. Errors of 0.1 and 0.5 weigh 100 and 4, so the better centre dominates.
    for (const LayerResult& l : layers) {
        const double w = 1 / (error(l) * error(l));
        sw += w;
        sc += w * (l.centre - views.per_row * LayerRow(l.layer, l.Dz));
    }
    tilt.from_views = true;
    tilt.per_row = views.per_row;
    // Has to follow the new per_row, from which the error in degrees is derived.
    setSlopeUncertainty(tilt, views.per_row_uncertainty);
    tilt.at_row_0 = sc / sw;
    tilt.degrees = std::atan(tilt.per_row) * 180 / std::numbers::pi;

    // A layer's centre is the axis at the height of each feature of its row, averaged, so
    // the layers' slope falls short of the tilt by up to kLayersShrink of it.
    const double allowed = 3 * std::hypot(views.per_row_uncertainty, layersError) + kLayersShrink * std::fabs(views.per_row);
    // With a views' slope of 0.01 and errors of 0.0003 and 0.0004, allowed is 3 * 0.0005 + 0.004 =
    // 0.0055: a layers' slope of 0.006 agrees, one of 0.004 does not. Agreement does not make the
    // tilt sure if FitTilt found unsure centres.
    if (std::fabs(views.per_row - tilt.layers_per_row) > allowed) {
        tilt.sure = false;
        tilt.doubt = "the views half a turn apart and the layers' centres disagree on it";
    } else {
        tilt.views_agree = true;
    }
}

// Checks every sure layer in a first pass and moves centres only in a second, so a refusal leaves
// no layer half changed.
void TakeViewsLine(std::vector<LayerResult>& layers, TiltFit& tilt)
{
    if (!tilt.from_views || !tilt.views_agree) return;
    const AxisLine& v = tilt.views;
    const auto onLine = [&](const LayerResult& l) { return ViewsColumn(v, l.layer, l.Dz); };
    for (const LayerResult& l : layers) {
        const double u = std::isfinite(l.uncertainty) ? l.uncertainty : 0.0;
        // An uncertainty of 0.02 widens the limit from 0.25 to 0.31 columns. Written as a negated
        // <= so that a NaN distance counts as off the line. Unsure layers have no say here.
        if (l.sure && !(std::fabs(l.centre - onLine(l)) <= kMostViewsOffset + 3 * u)) {
            tilt.sure = false;
            tilt.views_agree = false;
            tilt.doubt = "the views half a turn apart and the layers' centres disagree on it";
            return;
        }
    }
    // per_row is already the views' slope from AdoptViewsSlope, so replacing the centre at row 0
    // completes their line.
    tilt.at_row_0 = v.at_row_0;
    tilt.views_line = true;
    for (LayerResult& l : layers) {
        // The old centre must be saved before it is overwritten; a value here also tells
        // TakeViewsAxes to pass the layer by.
        l.trials_centre = l.centre;
        l.centre = onLine(l);
    }
}

// For a line over rows 0 to 200 with slope error 0.001, row 140 is 40 rows from the middle and may
// be off by 0.04, which passes; row 160 may be off by 0.06 and fails.
bool LinePlacesRow(const AxisLine& line, double row)
{
    const double middle = 0.5 * (line.first_row + line.last_row);
    return line.ok && line.per_row_uncertainty * std::fabs(row - middle) <= kMostViewsColumnError;
}

// Uses the same row as FitTilt, so the two lines are comparable: 1000 at row 0 and slope 0.01 put
// layer 100 with drift 4 at row 98, column 1000.98.
double ViewsColumn(const AxisLine& line, int layer, double Dz)
{
    return line.at_row_0 + line.per_row * LayerRow(layer, Dz);
}

// Unlike in LayerRow, the sign of Dz counts here: drifts of 3 and -3 differ by 6 rows.
bool ViewsHoldTogether(const AxisLine& line, double Dz)
{
    return SoundLine(line) && line.Dz_uncertainty <= kMostViewsDriftSpread &&
           std::fabs(line.Dz - Dz) <= kMostDriftDisagreement;
}

// A NaN estimate fails the last comparison, so such a layer can take the column only from a line
// that holds together by itself.
bool ViewsStandIn(const AxisLine& line, int layer, double Dz, double estimate)
{
    return LinePlacesRow(line, LayerRow(layer, Dz)) &&
           (ViewsHoldTogether(line, Dz) ||
            std::fabs(estimate - ViewsColumn(line, layer, Dz)) <= kMostViewsFromEstimate);
}

void TakeViewsAxis(LayerResult& l, const AxisLine& views)
{
    const double onLine = ViewsColumn(views, l.layer, l.Dz);
    const double u = std::isfinite(l.uncertainty) ? l.uncertainty : 0.0;
    const bool vouched = l.sure ? LinePlacesRow(views, LayerRow(l.layer, l.Dz)) &&
                                      std::fabs(l.centre - onLine) <= kMostViewsOffset + 3 * u
                                : ViewsStandIn(views, l.layer, l.Dz, l.estimate);
    // Returning here leaves trials_centre as it was, which TakeViewsAxes reads as a layer not on
    // the line.
    if (!vouched) return;
    l.trials_centre = l.centre;
    l.centre = onLine;
    // Only the ending of the doubt is swapped; the reason before it stays.
    for (const std::string_view given : {kEstimateGiven, kFirstGiven})
        if (l.doubt.ends_with(given)) l.doubt.replace(l.doubt.size() - given.size(), given.size(), kViewsGiven);
}

void TakeViewsAxes(std::vector<LayerResult>& layers, TiltFit& tilt, const AxisLine& views)
{
    // With several layers, one sure layer is enough to leave the decision to TakeViewsLine. A
    // single layer goes on even when it is sure.
    if (layers.size() > 1 && std::any_of(layers.begin(), layers.end(), [](const LayerResult& l) { return l.sure; }))
        return;
    bool every = true;
    for (LayerResult& l : layers) {
        // Skipping layers already moved keeps trials_centre from being overwritten with the line's
        // own column.
        if (std::isnan(l.trials_centre)) TakeViewsAxis(l, views);
        every = every && !std::isnan(l.trials_centre);
    }
    // If one layer stayed off the line, the tilt keeps the centre at row 0 fitted through the
    // layers.
    if (every && tilt.from_views) {
        tilt.at_row_0 = views.at_row_0;
        tilt.views_line = true;
    }
}

void DoubtLeaningAxis(std::vector<LayerResult>& layers, TiltFit& tilt, int32_t width)
{
    // The least lean the slope's uncertainty allows (at two of its standard errors): a slope
    // from two neighbouring rows may be uncertain by degrees, and says nothing of a lean.
    const double lean = std::fabs(tilt.per_row) - 2 * tilt.per_row_uncertainty;
    // Over half the width the slice rises by slope times width / 2: slope 0.003 with error 0.0005
    // leaves a lean of 0.002, which at width 2000 is 2 rows. A negative lean, or NaN, returns
    // without a doubt.
    if (!tilt.ok || !(lean * width / 2 > kMostLeanRows)) return;
    const char* const doubt = "the axis leans too far for one detector row to hold one slice";
    // Layers already unsure keep their own, earlier reason.
    for (LayerResult& l : layers)
        if (l.sure) {
            l.sure = false;
            l.doubt = doubt;
        }
    if (!tilt.from_views && tilt.sure) {
        tilt.sure = false;
        tilt.doubt = doubt;
    }
}

std::string ExactNumber(double x)
{
    // The shortest form of a double fits well within 64 characters. to_chars ignores the locale
    // and writes no terminating zero, hence the string built from a range.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, x);
    return std::string(text, result.ptr);
}

namespace {

// A word as a POSIX shell reads it back: unchanged when it holds only safe characters,
// otherwise in single quotes with each quote written as '\''.
std::string shellWord(const std::string& w)
{
    // An empty word starts out unsafe, so it is written as '' and does not vanish from the command
    // line.
    bool safe = !w.empty();
    for (const char c : w)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-./+=:,@%").find(c) != std::string_view::npos))
            safe = false;
    if (safe) return w;
    std::string q = "'";
    // A quote cannot be escaped inside single quotes, so they are closed, an escaped quote added
    // and they are opened again: it's becomes 'it'\''s'.
    for (const char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// The arguments are positional, so their order matters. Numbers go through ExactNumber so that the
// repeated run starts from the same doubles, not rounded ones.
std::string CorvaneCommand(const RunDescription& run, const LayerResult& l, const TrialRun& t)
{
    return "corvane " + shellWord(run.series_dir) + " " + ExactNumber(run.Dr) + " " + ExactNumber(t.RC_base) + " " +
           ExactNumber(t.step) + " " + std::to_string(t.count) + " " + ExactNumber(l.Dz) + " " +
           std::to_string(l.layer) + " " + ExactNumber(run.RA0) + " " + shellWord(run.output_dir);
}

std::string RepeatCommand(const RunDescription& run, const LayerResult& l)
{
    std::string c = "corvane-find --first " + ExactNumber(l.first_estimate) + " --dz " + ExactNumber(l.Dz) + " --layer " +
                    std::to_string(l.layer);
    // A Dr of 1 is the default in RunDescription and is left out.
    if (run.Dr != 1) c += " --dr " + ExactNumber(run.Dr);
    c += " --ra0 " + ExactNumber(run.RA0);
    // Option names are written as they stand; only their values are quoted.
    for (const auto& [option, value] : run.scan_options) c += " " + option + " " + shellWord(value);
    return c + " " + shellWord(run.series_dir) + " " + shellWord(run.output_dir);
}

namespace {

// The drift line of a drift measured on the drift image: with its standard error where one
// was measured, and unsure where that error leaves the drift undetermined.
void printImageDrift(FILE* out, const RunDescription& run, double Dz)
{
    // dz_error stays NaN unless an error was measured, so no +/- is shown.
    if (std::isnan(run.dz_error)) {
        std::fprintf(out, "  drift          %.4f rows over the scan (from %s)\n", Dz, run.drift_image.c_str());
        return;
    }
    std::fprintf(out, "  drift          %.4f +/- %.4f rows over the scan (from %s)", Dz, run.dz_error,
                 run.drift_image.c_str());
    if (run.dz_error > kMostDriftError) std::fprintf(out, ", UNSURE: %s", kDriftUndetermined);
    std::fputc('\n', out);
}

}  // namespace

void PrintSummary(std::FILE* out, const RunDescription& run, const std::vector<LayerResult>& layers,
                  const TiltFit& tilt)
{
    if (!run.hipic) {
        std::fprintf(out, "scan: %s\n", run.scan_kind.c_str());
        for (const std::string& note : run.notes) std::fprintf(out, "  note           %s\n", note.c_str());
    }
    for (size_t n = 0; n < layers.size(); ++n) {
        const LayerResult& l = layers[n];
        // The list of backgrounds may be shorter than the layers; a layer without an entry gets no
        // background line.
        const Background* background = n < run.backgrounds.size() ? &run.backgrounds[n] : nullptr;
        if (l.sure)
            std::fprintf(out, "layer %d: centre %.3f +/- %.3f columns\n", l.layer, l.centre, l.uncertainty);
        else
            std::fprintf(out, "layer %d: centre %.3f, UNSURE: %s\n", l.layer, l.centre, l.doubt.c_str());
        if (std::isfinite(l.trials_centre))
            std::fprintf(out, "  centre         the axis on views half a turn apart, at this layer's row (this layer alone gave %.3f)\n",
                         l.trials_centre);
        // The order decides: a drift taken from the views is reported as such even when dz_found
        // is set too, and a failed measurement comes before a measured one.
        if (run.dz_from_views)
            std::fprintf(out, "  drift          %.4f rows over the scan (from views half a turn apart; %s gave %.4f)\n",
                         l.Dz, run.drift_image.c_str(), run.image_Dz);
        else if (run.dz_found && !run.dz_not_measured.empty())
            std::fprintf(out, "  drift          %.4f rows over the scan (not measured: %s)\n", l.Dz,
                         run.dz_not_measured.c_str());
        else if (run.dz_found)
            printImageDrift(out, run, l.Dz);
        else
            std::fprintf(out, "  drift          %.4f rows over the scan (as given)\n", l.Dz);
        // Four cases: no estimate at all, only a given one, the sinogram's own used as it is
        // (recognised by exact equality), and a given one that differs from the sinogram's.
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
        if (background && background->removed)
            std::fprintf(out, "  background     the air beside the sample read %.3f to %.3f after the flat field: "
                              "set to 0 view by view, so corvane's trials would differ\n",
                         background->lowest, background->highest);
        else if (background && !background->checked)
            std::fprintf(out, "  background     not checked: no columns at the detector edges are free of the sample in every view\n");
        // A HiPic layer whose background was removed also gets the corvane-find command, since
        // corvane's trials would not match. Otherwise there is one corvane command per run.
        if (!run.hipic || (background && background->removed))
            std::fprintf(out, "  trials         %s\n", RepeatCommand(run, l).c_str());
        else
            for (const TrialRun& t : l.runs)
                std::fprintf(out, "  trials         %s\n", CorvaneCommand(run, l, t).c_str());
    }
    if (!tilt.ok) return;
    // The sign is printed apart from the size, so a slope of -0.002 reads "- 0.002000 x row".
    std::fprintf(out, "axis tilt %.4f +/- %.4f degrees%s: centre = %.3f %c %.6f x row%s%s\n", tilt.degrees,
                 tilt.degrees_uncertainty, TiltShown(tilt) ? "" : ", no more than its uncertainty", tilt.at_row_0,
                 tilt.per_row < 0 ? '-' : '+', std::fabs(tilt.per_row), tilt.sure ? "" : ", UNSURE: ",
                 tilt.sure ? "" : tilt.doubt.c_str());
    const double toDegrees = 180 / std::numbers::pi;
    // Three outcomes: the views' slope was adopted, their line existed but was not sound enough,
    // or they gave no line.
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
        // An unsure layer has inf in the uncertainty column, so both kinds of line have five
        // fields.
        if (l.sure)
            std::fprintf(out, "%d\t%.4f\t%.4f\t%.6f\t%.4f\n", l.layer, l.centre, l.uncertainty, l.Dz, l.first_estimate);
        else
            std::fprintf(out, "%d\t%.4f\tinf\t%.6f\t%.4f\n", l.layer, l.centre, l.Dz, l.first_estimate);
    }
    // The word tilt stands where other lines have a layer number, so a reader can tell this line
    // by its first field.
    if (tilt.ok)
        std::fprintf(out, "tilt\t%.6f\t%.4f\t%.8f\t%.6f\n", tilt.degrees, tilt.at_row_0, tilt.per_row,
                     tilt.degrees_uncertainty);
}

bool WriteFocusTable(const std::string& path, const LayerResult& layer)
{
    OutputFile file(path);
    std::FILE* f = file.stream();
    if (!f) return false;
    std::fprintf(f, "centre\tscore\n");
    for (const Trial& t : layer.final_trials) std::fprintf(f, "%.6f\t%.9g\n", t.centre, t.score);
    // Comes after the last row, and its result decides whether the table counts as written.
    return file.Commit();
}
