#pragma once

// The one shape every estimator of a centre hands its answer over in: a value with its
// standard error, or why it measured nothing.

#include <cmath>
#include <string>

struct Estimate {
    double value = NAN;
    double error = INFINITY;  // standard error, columns; infinite where nothing was measured
    std::string absent;       // then why not, for the warning
};

// Whether the estimate is a measurement (a finite value with a finite error).
inline bool Measured(const Estimate& e)
{
    return std::isfinite(e.value) && std::isfinite(e.error);
}

// No measurement, and why.
inline Estimate NotMeasured(std::string why)
{
    Estimate e;
    e.absent = std::move(why);
    return e;
}
