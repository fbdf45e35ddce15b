#pragma once

// The open beams' own noise, measured on a scan's open beams (see OpenBeamRows): a view's
// open beam is interpolated between two, and their noise lies over the view as patterns
// that no scatter of the views shows, since they change only between open beams. The drift
// and the background of the sinograms take it into their errors.

#include <cstdint>
#include <vector>

#include "drift_measure.h"
#include "scan.h"

// Per row of the beams' band, the variance of one open beam's mean over the row, from the
// scatter of its runs of columns about the other beams' (a change of the beam that every
// run shares moves their mean and leaves their scatter alone); empty with fewer than two
// open beams or three runs, where nothing shows it, or where `beams` does not hold `rows`.
std::vector<double> OpenBeamRowVariance(const OpenBeamRows& beams, int32_t rows);

// The open beams' noise on a drift image of `views` views and the beams' `rows` rows (see
// BeamNoise): per row the deviation OpenBeamRowVariance gives, per view the weights of the
// two open beams it is interpolated between. Empty where the variance is, or where `beams`
// does not hold `views` views.
BeamNoise OpenBeamNoise(const OpenBeamRows& beams, int32_t views, int32_t rows);

// The standard error that one open beam's noise gives the mean of `columns` columns of a
// row of a detector `width` columns wide (the noise taken alike in every column, the
// median over the beams' rows); 0 where nothing shows it.
double OpenBeamBlockNoise(const OpenBeamRows& beams, int32_t rows, int32_t width, int32_t columns);
