// corvane-find's decision: the rule that joins the estimates of each layer's centre, and
// the axis line through the layers (see decide.h for the rule itself).

#include "decide.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "drift_measure.h"

namespace {

// Rows the detector's edge moves with a lean, from the middle, beyond which the drift
// image's row means go astray by more than their own error shows: a noisy scan leaning
// 1.6 degrees (edges moving 11 rows) had them a tenth of a row and five errors off, where
// a false lean that moved the edges a fifth of a row (dead columns draw the pairs' line
// askew) left them right.
constexpr double kMisleadingLeanRows = 1;

// How far short of the tilt the slope through single-row centres may fall: 65 to 97 % of
// the truth was found over five tilted scans.
constexpr double kLayersShrink = 0.4;

// The estimators in the order they are named, and how a set of them is given.
enum Source { kTrials, kViews, kSinogram, kSources };
constexpr std::array<const char*, kSources> kNames = {"the sharpest trial", "the axis on the views half a turn apart",
                                                      "the estimate from the sinogram alone"};

bool agree(const Estimate& a, const Estimate& b)
{
    return std::fabs(a.value - b.value) <= kAgreeingSigmas * std::hypot(a.error, b.error);
}

// The largest set (bit s for source s) of measured estimates that all agree, of sets as
// large the one whose weighted mean has the smaller error; 0 where none is measured.
unsigned agreeingSet(const std::array<const Estimate*, kSources>& e, bool viewsHoldTogether)
{
    unsigned best = 0;
    double bestWeight = 0;
    for (unsigned set = 1; set < (1u << kSources); ++set) {
        bool ok = true;
        double weight = 0;
        for (int s = 0; s < kSources && ok; ++s) {
            if (!(set & (1u << s))) continue;
            ok = Measured(*e[s]);
            for (int t = s + 1; t < kSources && ok; ++t)
                if (set & (1u << t)) ok = Measured(*e[t]) && agree(*e[s], *e[t]);
            weight += ok ? 1 / (e[s]->error * e[s]->error) : 0;
        }
        if (!ok) continue;
        // Where nothing agrees, a false mirror image can draw the views' line columns off
        // the axis with a small error of its own: alone, it stands only where it holds
        // together.
        if (set == (1u << kViews) && !viewsHoldTogether) weight = 0;
        const int size = std::popcount(set), bestSize = std::popcount(best);
        if (size > bestSize || (size == bestSize && weight > bestWeight)) best = set, bestWeight = weight;
    }
    return best;
}

std::string number(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", x);
    return text;
}

// What the chosen set gives, for the end of a doubt.
std::string given(unsigned set)
{
    std::vector<const char*> names;
    for (int s = 0; s < kSources; ++s)
        if (set & (1u << s)) names.push_back(kNames[s]);
    if (names.empty()) return ", so the column the trials lie about is given";
    if (names.size() == 1) return std::string(", so ") + names[0] + " is given";
    std::string text = ", so ";
    for (size_t k = 0; k < names.size(); ++k) text += std::string(k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    return text + " give it";
}

// Why the chosen set leaves the centre unsure, or "" where it does not.
std::string setDoubt(const std::array<const Estimate*, kSources>& e, unsigned set, bool leaning)
{
    const bool trials = set & (1u << kTrials), mirror = set & ((1u << kViews) | (1u << kSinogram));
    if (!trials && !Measured(*e[kTrials])) return e[kTrials]->absent + given(set);
    if (!trials) {
        // The trials measured, but disagree with the mirror measurements chosen over them.
        const int other = (set & (1u << kViews)) ? kViews : kSinogram;
        return std::string("the sharpest trial (") + number(e[kTrials]->value) + ") and " + kNames[other] + " (" +
               number(e[other]->value) + ") disagree beyond their uncertainties" + given(set);
    }
    if (!mirror) {
        for (const int s : {kViews, kSinogram})
            if (Measured(*e[s]))
                return std::string("the sharpest trial and ") + kNames[s] + " (" + number(e[s]->value) +
                       ") disagree beyond their uncertainties";
        return "nothing but the trials measures it";
    }
    if (e[kTrials]->error > kMostUncertain)
        return leaning ? "the axis leans too far for one detector row to hold one slice"
                       : "the sinogram's faults leave the trials uncertain by more than a quarter of a column";
    return "";
}

}  // namespace

Estimate TrialsEstimate(const PeakFit& fit, const PeakFit& other, double sharpest, double step,
                        const SinogramFaults& faults)
{
    if (!fit.ok) return NotMeasured("the focus scores do not form a peak");
    // A curve this flat or ragged has no centre worth taking, even where it dips: its fit
    // is loose, or its vertex strays from the sharpest trial by more than a step.
    if (fit.uncertainty > kMostUncertain || std::fabs(fit.centre - sharpest) > step)
        return NotMeasured("the focus scores do not form a clear peak");
    double floor = kTrialsStray;
    if (!faults.dead_columns.empty()) floor = std::max(floor, kTrialsDeadStray);
    if (faults.noise > kMostNoise) floor = std::max(floor, kTrialsNoisyStray);
    if (SampleCutOff(faults)) floor = std::max(floor, kTrialsCutOffStray);
    Estimate e;
    e.value = fit.centre;
    e.error = std::hypot(CentreUncertainty(fit, other), floor);
    return e;
}

Estimate SinogramEstimate(double estimate, double spread)
{
    if (!std::isfinite(estimate)) return NotMeasured("the sinogram shows no detail to estimate the centre by");
    return Estimate{estimate, std::isfinite(spread) ? std::max(kSinogramError, spread) : kSinogramError, {}};
}

DriftChoice ChooseDrift(const AxisLine& views, double imageDz, double imageError, int32_t width)
{
    if (!SoundLine(views)) return DriftChoice::image;
    const double gap = std::fabs(views.Dz - imageDz);
    // The pairs' mean drift has the standard error of one pair's over the root of their count.
    const double viewsError = views.Dz_uncertainty / std::sqrt(static_cast<double>(kTiltPairs));
    const double apart = std::isfinite(imageError) ? kAgreeingSigmas * std::hypot(viewsError, imageError) : 0;
    const double lean = std::fabs(views.per_row);
    const bool shown = lean > kAgreeingSigmas * views.per_row_uncertainty;
    const double edgeMove = lean * 0.5 * width;  // rows the detector's edge moves from the middle
    const bool agreeing = views.Dz_uncertainty <= kMostViewsDriftSpread;
    // The image's error does not hold what a lean does to its row means: where the edge
    // moves rows, agreeing pairs that part from it beyond their joint errors are taken even
    // within kMostDriftDisagreement.
    const bool parted = gap > kMostDriftDisagreement || (edgeMove > kMisleadingLeanRows && gap > apart);
    if (shown && edgeMove > kMostDriftDisagreement && agreeing && parted) return DriftChoice::views;
    if (!(gap > kMostDriftDisagreement)) return DriftChoice::image;
    return viewsError < imageError && gap > apart ? DriftChoice::disputed : DriftChoice::image;
}

double LayerRow(int layer, double Dz)
{
    return layer - std::fabs(Dz) / 2;
}

double ViewsColumn(const AxisLine& line, int layer, double Dz)
{
    return line.at_row_0 + line.per_row * LayerRow(layer, Dz);
}

bool ViewsHoldTogether(const AxisLine& line, double Dz)
{
    return line.ok && line.Dz_uncertainty <= kMostViewsDriftSpread && std::fabs(line.Dz - Dz) <= kMostDriftDisagreement;
}

Estimate ViewsEstimate(const AxisLine& line, int layer, double Dz, bool cutOff)
{
    if (!line.ok) return NotMeasured("the views half a turn apart gave no axis line");
    const double fromMiddle = LayerRow(layer, Dz) - 0.5 * (line.first_row + line.last_row);
    Estimate e;
    e.value = ViewsColumn(line, layer, Dz);
    const double floor = cutOff ? kViewsCutOffStray : kViewsStray;
    e.error = std::sqrt(line.column_uncertainty * line.column_uncertainty +
                        std::pow(line.per_row_uncertainty * fromMiddle, 2) + floor * floor);
    if (!std::isfinite(e.error)) return NotMeasured("the views half a turn apart are too few to give an error");
    return e;
}

void DecideCentre(LayerResult& l, DriftDoubt drift, double leanRows)
{
    // The single-row estimates as the decision weighs them: with the lean's share.
    Estimate trials = l.trials, sinogram = l.sinogram;
    for (Estimate* own : {&trials, &sinogram})
        if (Measured(*own)) own->error = std::hypot(own->error, kLeanStray * leanRows * leanRows);
    const std::array<const Estimate*, kSources> e = {&trials, &l.views, &sinogram};
    const unsigned set = agreeingSet(e, l.views_hold_together);
    if (set == 0) {
        // Nothing measured: the column the final trials lie about stands, for the eye.
        l.uncertainty = INFINITY;
        l.sure = false;
        l.doubt = l.trials.absent + given(set);
        return;
    }
    double weights = 0, sum = 0;
    for (int s = 0; s < kSources; ++s)
        if (set & (1u << s)) {
            const double w = 1 / (e[s]->error * e[s]->error);
            weights += w;
            sum += w * e[s]->value;
        }
    l.centre = sum / weights;
    l.uncertainty = 1 / std::sqrt(weights);
    l.doubt = setDoubt(e, set, l.trials.error <= kMostUncertain);
    if (l.doubt.empty() && drift.undetermined) l.doubt = "it rests on a drift the scan does not determine";
    l.sure = l.doubt.empty();
}

namespace {

// A layer's uncertainty, or half a column where its centre has none to give.
double layerError(double uncertainty)
{
    return std::isfinite(uncertainty) && uncertainty > 0 ? uncertainty : 0.5;
}

// The slope's standard error, and the tilt's in degrees through the derivative of atan.
void setSlopeUncertainty(TiltFit& t, double perRow)
{
    t.per_row_uncertainty = perRow;
    t.degrees_uncertainty = perRow / (1 + t.per_row * t.per_row) * 180 / std::numbers::pi;
}

// The weighted least-squares slope through (row, value) with its standard error from the
// values' errors; NaN where the rows do not differ.
struct Slope {
    double per_row = NAN, error = NAN, mean_row = 0;
};
Slope slopeThrough(const std::vector<double>& rows, const std::vector<double>& values, const std::vector<double>& errors)
{
    Slope s;
    const double n = static_cast<double>(rows.size());
    double sx = 0, sy = 0;
    for (size_t i = 0; i < rows.size(); ++i) sx += rows[i], sy += values[i];
    s.mean_row = sx / n;
    const double my = sy / n;
    double sxx = 0, sxy = 0, spread = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const double dx = rows[i] - s.mean_row;
        sxx += dx * dx;
        sxy += dx * (values[i] - my);
        spread += dx * dx * errors[i] * errors[i];
    }
    if (!(sxx > 0)) return s;
    s.per_row = sxy / sxx;
    s.error = std::sqrt(spread) / sxx;
    return s;
}

// The centre at row 0 through the layers' centres at the slope, each weighted by its error.
double atRow0(const std::vector<LayerResult>& layers, double perRow)
{
    double sw = 0, sc = 0;
    for (const LayerResult& l : layers) {
        const double w = 1 / std::pow(layerError(l.uncertainty), 2);
        sw += w;
        sc += w * (l.centre - perRow * LayerRow(l.layer, l.Dz));
    }
    return sc / sw;
}

// The slope through the layers' own trials (their decided centres where the trials measured
// nothing), which the views' slope is checked against, their errors with the lean's share.
Slope trialsSlope(const std::vector<LayerResult>& layers, double leanRows)
{
    std::vector<double> rows, values, errors;
    for (const LayerResult& l : layers) {
        rows.push_back(LayerRow(l.layer, l.Dz));
        values.push_back(Measured(l.trials) ? l.trials.value : l.centre);
        errors.push_back(std::hypot(layerError(Measured(l.trials) ? l.trials.error : l.uncertainty),
                                    kLeanStray * leanRows * leanRows));
    }
    return slopeThrough(rows, values, errors);
}

// Takes the views' slope where it is a SoundLine, unsure where the layers' own slope
// disagrees with it beyond their errors and the shrinking single-row centres show.
void adoptViewsSlope(TiltFit& tilt, const std::vector<LayerResult>& layers, const AxisLine& views, double leanRows)
{
    tilt.views = views;
    if (!SoundLine(views)) return;
    const Slope own = trialsSlope(layers, leanRows);
    tilt.layers_per_row = own.per_row;
    tilt.from_views = true;
    tilt.per_row = views.per_row;
    setSlopeUncertainty(tilt, std::hypot(views.per_row_uncertainty, kViewsSlopeStray));
    tilt.at_row_0 = atRow0(layers, tilt.per_row);
    tilt.degrees = std::atan(tilt.per_row) * 180 / std::numbers::pi;
    // A layer's centre is the axis at the height of each feature of its row, averaged, so
    // the layers' slope falls short of the tilt by up to kLayersShrink of it.
    const double allowed = kAgreeingSigmas * std::hypot(views.per_row_uncertainty, own.error) +
                           kLayersShrink * std::fabs(views.per_row);
    if (std::fabs(views.per_row - own.per_row) > allowed) {
        tilt.sure = false;
        tilt.doubt = "the views half a turn apart and the layers' centres disagree on it";
    } else {
        // The slope is the views' own measurement, which no layer's doubt touches.
        tilt.sure = true;
        tilt.doubt.clear();
    }
}

// Marks every layer unsure when the fitted axis leans further than kMostLeanRows rows of
// height over half the width of the detector, even at two standard errors less slope; the
// tilt too, unless it was measured on the mirror views, which do not rest on one row.
void doubtLeaningAxis(std::vector<LayerResult>& layers, TiltFit& tilt, int32_t width)
{
    // The least lean the slope's uncertainty allows (at two of its standard errors): a slope
    // from two neighbouring rows may be uncertain by degrees, and says nothing of a lean.
    const double lean = std::fabs(tilt.per_row) - 2 * tilt.per_row_uncertainty;
    if (!tilt.ok || !(lean * width / 2 > kMostLeanRows)) return;
    const char* const doubt = "the axis leans too far for one detector row to hold one slice";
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

}  // namespace

bool TiltShown(const TiltFit& tilt)
{
    return std::fabs(tilt.degrees) > tilt.degrees_uncertainty;
}

TiltFit FitTilt(const std::vector<LayerResult>& layers)
{
    TiltFit t;
    if (layers.size() < 2) return t;
    std::vector<double> rows, centres, errors;
    for (const LayerResult& l : layers) {
        rows.push_back(LayerRow(l.layer, l.Dz));
        centres.push_back(l.centre);
        errors.push_back(layerError(l.uncertainty));
    }
    const Slope s = slopeThrough(rows, centres, errors);
    if (!std::isfinite(s.per_row)) return t;
    t.ok = true;
    t.per_row = s.per_row;
    double mean = 0;
    for (const double c : centres) mean += c;
    t.at_row_0 = mean / static_cast<double>(centres.size()) - t.per_row * s.mean_row;
    t.degrees = std::atan(t.per_row) * 180 / std::numbers::pi;
    setSlopeUncertainty(t, s.error);
    t.layers_per_row = t.per_row;
    t.sure = std::all_of(layers.begin(), layers.end(), [](const LayerResult& l) { return l.sure; });
    if (!t.sure) t.doubt = "it rests on unsure centres";
    return t;
}

TiltFit DecideAxis(std::vector<LayerResult>& layers, const AxisLine& views, int32_t width, DriftDoubt drift)
{
    // The rows of height a detector row crosses from the axis to the edge, where the views
    // measure the lean; the single-row estimates stray by that much more.
    const double leanRows = SoundLine(views) ? std::fabs(views.per_row) * width / 2 : 0;
    bool onViews = true;
    for (LayerResult& l : layers) {
        l.views = ViewsEstimate(views, l.layer, l.Dz, SampleCutOff(l.faults));
        l.views_hold_together = ViewsHoldTogether(views, l.Dz);
        DecideCentre(l, drift, leanRows);
        onViews = onViews && Measured(l.views) && std::fabs(l.centre - l.views.value) <= l.views.error;
    }
    TiltFit tilt = FitTilt(layers);
    if (tilt.ok) {
        adoptViewsSlope(tilt, layers, views, leanRows);
        tilt.views_line = tilt.from_views && onViews;
        if (tilt.views_line) tilt.at_row_0 = views.at_row_0;
    }
    doubtLeaningAxis(layers, tilt, width);
    return tilt;
}
