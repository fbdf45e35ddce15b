// The decision: the one rule that joins a layer's estimates, the views' axis as an
// estimate, and the tilt through the layers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "decide.h"
#include "drift_measure.h"
#include "report.h"

namespace {

Estimate est(double value, double error)
{
    return Estimate{value, error, {}};
}

// The inverse-variance weighted mean and its standard error, computed apart from the rule.
std::pair<double, double> weightedMean(const std::vector<Estimate>& e)
{
    long double sw = 0, s = 0;
    for (const Estimate& x : e) {
        sw += 1.0L / (static_cast<long double>(x.error) * x.error);
        s += x.value / (static_cast<long double>(x.error) * x.error);
    }
    return {static_cast<double>(s / sw), static_cast<double>(1 / std::sqrt(sw))};
}

TEST(Decide, OneRuleJoinsTheEstimates)
{
    const Estimate none = NotMeasured("the focus scores do not form a peak");
    const Estimate noViews = NotMeasured("the views half a turn apart gave no axis line");
    struct Case {
        const char* name;
        Estimate trials, views, sinogram;
        std::vector<Estimate> joined;  // the set the centre is the mean of
        bool sure;
        std::string doubt;
        bool undetermined = false;
        bool viewsHoldTogether = true;
    };
    const Estimate t = est(100.02, 0.05), v = est(100.00, 0.02), e = est(100.1, 0.15);
    const Case cases[] = {
        {"all three agree", t, v, e, {t, v, e}, true, ""},
        {"trials and views, the sinogram far off", t, v, est(101, 0.15), {t, v}, true, ""},
        {"trials and sinogram, no views", t, noViews, e, {t, e}, true, ""},
        {"the trials off the two mirrors", est(100.5, 0.05), v, e, {v, e}, false,
         "the sharpest trial (100.500) and the axis on the views half a turn apart (100.000) disagree beyond their "
         "uncertainties, so the axis on the views half a turn apart and the estimate from the sinogram alone give it"},
        {"no trials", none, v, e, {v, e}, false,
         "the focus scores do not form a peak, so the axis on the views half a turn apart and the estimate from the "
         "sinogram alone give it"},
        {"no trials, the mirrors apart", none, v, est(101, 0.15), {v}, false,
         "the focus scores do not form a peak, so the axis on the views half a turn apart is given"},
        {"no trials, the mirrors apart, the views not holding together", none, v, est(101, 0.15), {est(101, 0.15)},
         false, "the focus scores do not form a peak, so the estimate from the sinogram alone is given", false, false},
        {"the sinogram alone", none, noViews, e, {e}, false,
         "the focus scores do not form a peak, so the estimate from the sinogram alone is given"},
        {"trials alone", t, noViews, NotMeasured("the sinogram shows no detail to estimate the centre by"), {t}, false,
         "nothing but the trials measures it"},
        {"trials against the sinogram alone", t, noViews, est(103, 0.15), {t}, false,
         "the sharpest trial and the estimate from the sinogram alone (103.000) disagree beyond their uncertainties"},
        {"loose trials", est(100.0, 0.4), noViews, est(100.0, 0.2), {est(100.0, 0.4), est(100.0, 0.2)}, false,
         "the sinogram's faults leave the trials uncertain by more than a quarter of a column"},
        {"loose", est(100.0, 0.24), noViews, est(100.0, 0.5), {est(100.0, 0.24), est(100.0, 0.5)}, true, ""},
        {"an undetermined drift", t, v, e, {t, v, e}, false, "it rests on a drift the scan does not determine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerResult l;
        l.trials = c.trials, l.views = c.views, l.sinogram = c.sinogram;
        l.views_hold_together = c.viewsHoldTogether;
        DecideCentre(l, DriftDoubt{c.undetermined});
        const auto [centre, error] = weightedMean(c.joined);
        EXPECT_NEAR(l.centre, centre, 1e-12);
        EXPECT_NEAR(l.uncertainty, error, 1e-12);
        EXPECT_EQ(l.sure, c.sure);
        EXPECT_EQ(l.doubt, c.doubt);
    }
}

// Agreement is at kAgreeingSigmas standard errors of the difference, no more.
TEST(Decide, AgreementEndsAtThreeSigmas)
{
    for (const double beyond : {-1e-9, 1e-9}) {
        LayerResult l;
        const double gap = kAgreeingSigmas * std::hypot(0.05, 0.02) + beyond;
        l.trials = est(100 + gap, 0.05);
        l.views = est(100, 0.02);
        l.sinogram = NotMeasured("none");
        DecideCentre(l);
        EXPECT_EQ(l.sure, beyond < 0) << beyond;
    }
}

TEST(Decide, NothingMeasuredKeepsTheTrialsColumn)
{
    LayerResult l;
    l.centre = 64;
    l.trials = NotMeasured("the sinogram shows no detail to estimate the centre by");
    l.views = NotMeasured("the views half a turn apart gave no axis line");
    l.sinogram = NotMeasured("the sinogram shows no detail to estimate the centre by");
    DecideCentre(l);
    EXPECT_EQ(l.centre, 64);
    EXPECT_FALSE(l.sure);
    EXPECT_TRUE(std::isinf(l.uncertainty));
    EXPECT_EQ(l.doubt, "the sinogram shows no detail to estimate the centre by, so the column the trials lie about is given");
}

TEST(Decide, TrialsEstimateCarriesTheFloorAndTheOtherMeasure)
{
    PeakFit fit, other;
    fit.ok = other.ok = true;
    fit.centre = 50.1, fit.uncertainty = 0.01;
    other.centre = 50.3;  // half the gap, 0.1, is the larger error
    SinogramFaults clean, dead, noisy, cut;
    dead.dead_columns = {7};
    noisy.noise = 2 * kMostNoise;
    cut.edge_fraction = 2 * kMostCutOff;
    const Estimate e = TrialsEstimate(fit, other, 50.0, 0.5, clean);
    EXPECT_DOUBLE_EQ(e.value, 50.1);
    EXPECT_NEAR(e.error, std::hypot(0.1, kTrialsStray), 1e-12);
    EXPECT_NEAR(TrialsEstimate(fit, other, 50.0, 0.5, dead).error, std::hypot(0.1, kTrialsDeadStray), 1e-12);
    EXPECT_NEAR(TrialsEstimate(fit, other, 50.0, 0.5, noisy).error, std::hypot(0.1, kTrialsNoisyStray), 1e-12);
    cut.dead_columns = {7};  // the worst fault sets the floor
    EXPECT_NEAR(TrialsEstimate(fit, other, 50.0, 0.5, cut).error, std::hypot(0.1, kTrialsCutOffStray), 1e-12);
    EXPECT_EQ(TrialsEstimate(fit, other, 50.7, 0.5, clean).absent, "the focus scores do not form a clear peak");
    fit.uncertainty = kMostUncertain + 0.01;
    EXPECT_EQ(TrialsEstimate(fit, other, 50.0, 0.5, clean).absent, "the focus scores do not form a clear peak");
    fit.ok = false;
    EXPECT_EQ(TrialsEstimate(fit, other, 50.0, 0.5, clean).absent, "the focus scores do not form a peak");
}

// The views' axis at a layer's row: the pairs' scatter, the slope's error over the distance
// from the rows it rests on and the floor, in quadrature; none from too few pairs.
TEST(Decide, ViewsEstimateAtARow)
{
    AxisLine line;
    line.ok = true;
    line.at_row_0 = 200, line.per_row = 0.01, line.per_row_uncertainty = 0.001;
    line.first_row = 0, line.last_row = 40;
    line.Dz = 2, line.Dz_uncertainty = 0.01;
    line.column_uncertainty = 0.03;
    const Estimate e = ViewsEstimate(line, 61, 2);  // row 60, 40 rows from the middle
    EXPECT_DOUBLE_EQ(e.value, 200.6);
    EXPECT_NEAR(e.error, std::sqrt(0.03 * 0.03 + 0.04 * 0.04 + kViewsStray * kViewsStray), 1e-12);
    // Whether it holds together: its pairs agree on the drift, and that drift with the one
    // the sinograms were built with.
    EXPECT_TRUE(ViewsHoldTogether(line, 2));
    AxisLine apart = line;
    apart.Dz_uncertainty = 2 * kMostViewsDriftSpread;
    EXPECT_FALSE(ViewsHoldTogether(apart, 2));
    EXPECT_FALSE(ViewsHoldTogether(line, 2 + 2 * kMostDriftDisagreement));
    AxisLine twoPairs = line;
    twoPairs.column_uncertainty = INFINITY;
    EXPECT_FALSE(Measured(ViewsEstimate(twoPairs, 61, 2)));
    EXPECT_FALSE(Measured(ViewsEstimate(AxisLine{}, 61, 2)));
}

// The drift that builds the sinograms: the views' where a lean explains their disagreement
// with the image, the views' but unsure where they are only the more precise, else the
// image's. A 512-column detector: a lean of 0.001 column per row moves its edge a quarter
// of a row.
TEST(Decide, TheViewsDriftIsTakenWhereALeanExplainsItAndDisputedElse)
{
    struct Case {
        const char* name;
        double perRow, perRowError, viewsDz, viewsSpread, imageDz, imageError;
        DriftChoice choice;
    };
    const Case cases[] = {
        {"leaning, pairs agree", 0.01, 0.0005, 2.6, 0.02, 2.0, 0.01, DriftChoice::views},
        {"leaning, the image imprecise", 0.01, 0.0005, 2.6, 0.2, 2.0, 0.5, DriftChoice::image},
        {"leaning, pairs apart but more precise", 0.01, 0.0005, 2.6, 0.2, 2.0, 0.15, DriftChoice::disputed},
        {"upright, pairs agree", 0.0, 0.0005, 2.6, 0.02, 2.0, 0.05, DriftChoice::disputed},
        {"upright, the image the more precise", 0.0, 0.0005, 2.6, 0.02, 2.0, 0.01, DriftChoice::image},
        {"upright, both within their errors", 0.0, 0.0005, 2.6, 0.02, 2.0, 0.3, DriftChoice::image},
        {"a lean not shown beyond its error", 0.001, 0.0005, 2.6, 0.02, 2.0, 0.05, DriftChoice::disputed},
        {"a lean too small to mislead the image", 0.0002, 0.00001, 2.6, 0.02, 2.0, 0.05, DriftChoice::disputed},
        {"within a tenth of a row and their errors", 0.01, 0.0005, 2.02, 0.02, 2.0, 0.001, DriftChoice::image},
        {"leaning far, within a tenth of a row but beyond their errors", 0.01, 0.0005, 2.09, 0.02, 2.0, 0.02,
         DriftChoice::views},
        {"leaning a little, within a tenth of a row but beyond their errors", 0.002, 0.0002, 2.09, 0.02, 2.0, 0.02,
         DriftChoice::image},
        {"upright, within a tenth of a row but beyond their errors", 0.0, 0.0005, 2.09, 0.02, 2.0, 0.02,
         DriftChoice::image},
        {"the image without an error", 0.0, 0.0005, 2.6, 0.02, 2.0, INFINITY, DriftChoice::disputed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AxisLine line;
        line.ok = true;
        line.per_row = c.perRow, line.per_row_uncertainty = c.perRowError;
        line.Dz = c.viewsDz, line.Dz_uncertainty = c.viewsSpread;
        EXPECT_EQ(ChooseDrift(line, c.imageDz, c.imageError, 512), c.choice);
    }
    // A line that is no measurement gives no drift.
    AxisLine loose;
    loose.ok = true;
    loose.per_row_uncertainty = 2 * kMostViewsError;
    loose.Dz = 2.6;
    EXPECT_EQ(ChooseDrift(loose, 2.0, 0.01, 512), DriftChoice::image);
    EXPECT_EQ(ChooseDrift(AxisLine{}, 2.0, 0.01, 512), DriftChoice::image);
}

TEST(Decide, TiltIsTheLineThroughTheLayersAtTheirMiddleRows)
{
    std::vector<LayerResult> layers(3);
    const int rows[] = {16, 32, 48};
    for (int i = 0; i < 3; ++i) {
        layers[static_cast<size_t>(i)].layer = rows[i];
        layers[static_cast<size_t>(i)].Dz = -3;  // each layer's rows centre 1.5 above it
        layers[static_cast<size_t>(i)].centre = 100 + 0.01 * (rows[i] - 1.5);
    }
    for (LayerResult& l : layers) l.sure = true;
    const TiltFit t = FitTilt(layers);
    ASSERT_TRUE(t.ok);
    EXPECT_TRUE(t.sure);
    layers[2].sure = false;  // one doubtful centre leaves the whole line in doubt
    EXPECT_FALSE(FitTilt(layers).sure);
    layers[2].sure = true;
    EXPECT_NEAR(t.per_row, 0.01, 1e-12);
    EXPECT_NEAR(t.at_row_0, 100, 1e-10);
    EXPECT_NEAR(t.degrees, std::atan(0.01) * 180 / std::numbers::pi, 1e-10);
    EXPECT_FALSE(FitTilt({layers[0]}).ok);
    layers[1].layer = layers[0].layer;
    layers[1].centre = layers[0].centre;
    EXPECT_FALSE(FitTilt({layers[0], layers[1]}).ok);  // one row only
}

// Two adjacent rows whose centres carry +/- 0.023 and 0.013 columns hold the slope to
// +/- 0.026 column per row, about 1.5 degrees: a tilt of 0.15 degree from them is no tilt
// that the summary may state, and it says so.
TEST(Decide, TiltCarriesTheUncertaintyOfItsSlope)
{
    std::vector<LayerResult> layers(2);
    layers[0].layer = 0, layers[0].centre = 300.0, layers[0].uncertainty = 0.023, layers[0].sure = true;
    layers[1].layer = 1, layers[1].centre = 300.0027, layers[1].uncertainty = 0.013, layers[1].sure = true;
    const TiltFit t = FitTilt(layers);
    ASSERT_TRUE(t.ok);
    const double perRow = std::hypot(0.023, 0.013);
    EXPECT_NEAR(t.per_row_uncertainty, perRow, 1e-12);
    EXPECT_NEAR(t.degrees_uncertainty, perRow / (1 + t.per_row * t.per_row) * 180 / std::numbers::pi, 1e-12);
    EXPECT_NEAR(t.degrees_uncertainty, 1.51, 0.01);
    EXPECT_FALSE(TiltShown(t));

    char text[1024] = {};
    std::FILE* out = fmemopen(text, sizeof text - 1, "w");
    ASSERT_NE(out, nullptr);
    PrintSummary(out, RunDescription{}, layers, t);
    std::fclose(out);
    EXPECT_NE(std::string(text).find("\naxis tilt 0.1547 +/- 1.5137 degrees, no more than its uncertainty: centre = 300.000 + 0.002700 x row\n"),
              std::string::npos)
        << text;

    // Ten times the lean on the same rows is a tilt the uncertainty does not cover.
    layers[1].centre = 300.027;
    EXPECT_TRUE(TiltShown(FitTilt(layers)));
}

// Three layers whose trials lie on 100 + 0.008 row (a lean of 0.01 shrunk, as single-row
// centres shrink it), each +/- 0.05: the views' slope is taken where it is sound and agrees,
// the layers' line stays where the views gave nothing sound, and a views' slope far from the
// layers' leaves the tilt in doubt.
TEST(Decide, TiltTakesTheViewsSlopeWhereItIsSoundAndAgrees)
{
    struct Case {
        const char* name;
        double views_per_row, views_error;
        bool views_ok;
        bool from_views, sure;
    };
    const Case cases[] = {
        {"sound", 0.01, 0.0001, true, true, true},
        {"no line", 0.01, 0.0001, false, false, true},
        {"too uncertain", 0.01, 0.01, true, false, true},
        {"against the layers", -0.01, 0.0001, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LayerResult> layers(3);
        for (int i = 0; i < 3; ++i) {
            LayerResult& l = layers[static_cast<size_t>(i)];
            l.layer = 32 * (i + 1);
            l.trials = est(100 + 0.008 * l.layer, 0.05);
            l.sinogram = est(100 + 0.008 * l.layer, 0.15);
        }
        AxisLine views;
        views.ok = c.views_ok;
        views.per_row = c.views_per_row;
        views.per_row_uncertainty = c.views_error;
        // Too few pairs for a scatter: the line gives a slope but no estimate at a row.
        const TiltFit tilt = DecideAxis(layers, views, 512);
        EXPECT_EQ(tilt.from_views, c.from_views);
        EXPECT_EQ(tilt.sure, c.sure);
        EXPECT_NEAR(tilt.layers_per_row, 0.008, 1e-12);
        const double slope = c.from_views ? c.views_per_row : 0.008;
        EXPECT_NEAR(tilt.per_row, slope, 1e-12);
        EXPECT_NEAR(tilt.at_row_0, 100 + (0.008 - slope) * 64, 1e-9);  // through the layers' middle
        // The views' slope carries its measured floor as the tilt's error.
        if (c.from_views) {
            EXPECT_NEAR(tilt.per_row_uncertainty, std::hypot(c.views_error, kViewsSlopeStray), 1e-15);
        }
    }
}

// Where every layer's centre stands on the views' own line, the tilt is that line, its
// centre at row 0 too.
TEST(Decide, LayersOnTheViewsLineTakeItsCentreAtRow0)
{
    AxisLine views;
    views.ok = true;
    views.at_row_0 = 250, views.per_row = 0.01, views.per_row_uncertainty = 0.0001;
    views.first_row = 0, views.last_row = 96, views.column_uncertainty = 0.005;
    std::vector<LayerResult> layers(3);
    for (int i = 0; i < 3; ++i) {
        LayerResult& l = layers[static_cast<size_t>(i)];
        l.layer = 24 * (i + 1);
        l.trials = est(250 + 0.009 * l.layer + (i == 1 ? 0.03 : -0.02), 0.05);
        l.sinogram = est(250 + 0.01 * l.layer, 0.15);
    }
    const TiltFit tilt = DecideAxis(layers, views, 512);
    EXPECT_TRUE(tilt.views_line);
    EXPECT_TRUE(tilt.sure);
    EXPECT_DOUBLE_EQ(tilt.at_row_0, 250);
    for (const LayerResult& l : layers) {
        EXPECT_TRUE(l.sure) << l.layer << ": " << l.doubt;
        EXPECT_NEAR(l.centre, 250 + 0.01 * l.layer, 0.02) << l.layer;  // the views weigh most
    }
}

TEST(Decide, AnAxisLeaningTooFarLeavesNoLayerSure)
{
    // Over half the width a row crosses |per_row| * width / 2 rows of the sample's height;
    // the lean counts only as far as the centres' uncertainties establish it.
    struct Case {
        double per_row;
        int32_t width;
        bool sure;
        double error = 1e-6;  // each layer's trials
    };
    const Case cases[] = {
        {0.0, 2048, true},
        {0.0058, 1024, true},    // 2.97 rows
        {-0.0060, 1024, false},  // 3.07 rows, either way
        {2 * kMostLeanRows / 512 - 1e-6, 512, true},
        {2 * kMostLeanRows / 512 + 1e-6, 512, false},
        {-0.0060, 1024, true, 0.02},    // 0.0009 per row: 2.15 rows at two of them
    };
    for (const Case& c : cases) {
        std::vector<LayerResult> layers(3);
        for (int i = 0; i < 3; ++i) {
            LayerResult& l = layers[static_cast<size_t>(i)];
            l.layer = 32 * (i + 1);
            l.trials = est(300 + c.per_row * l.layer, c.error);
            l.sinogram = est(300 + c.per_row * l.layer, c.error);
            // An unsure layer keeps the doubt it had.
            if (i == 1) l.trials = NotMeasured("the focus scores do not form a peak");
        }
        const TiltFit tilt = DecideAxis(layers, AxisLine{}, c.width);
        ASSERT_TRUE(tilt.ok);
        EXPECT_EQ(tilt.sure, false) << "rests on an unsure layer";
        EXPECT_EQ(layers[0].sure, c.sure) << c.per_row << " " << c.width;
        EXPECT_EQ(layers[2].sure, c.sure) << c.per_row << " " << c.width;
        EXPECT_EQ(layers[1].doubt.rfind("the focus scores do not form a peak", 0), 0u) << layers[1].doubt;
        if (!c.sure) {
            EXPECT_EQ(layers[0].doubt, "the axis leans too far for one detector row to hold one slice");
        }
    }
}

}  // namespace
