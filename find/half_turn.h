#pragma once

// The views that make one half turn at equal steps, chosen from the angles a file lists and
// checked against the data: the trials reconstruct view i at i half turns / M, so a listed
// angle that is off, a view too many or a step that wanders moves the centre found.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// An angle may stray from the line of equal steps through all of them by at most this part
// of a step before the scan is refused.
inline constexpr double kMostAngleStray = 0.25;

// The fewest views a reader takes as a scan: corvane-find needs as many to pair the first
// views with their mirrors half a turn later.
inline constexpr int32_t kLeastViews = 8;

struct HalfTurn {
    int32_t first = 0;               // the listed projection taken as view 0
    int32_t count = 0;               // views taken, in listed order
    double first_angle = 0;          // degrees
    double step = 0;                 // degrees, negative where the angles fall
    std::vector<std::string> notes;  // what was left out, one sentence each
    std::string fault;               // why no half turn can be taken, else empty
    bool assumed = false;            // no angles were listed: equal steps are assumed
};

// From the listed angles of the projections in acquisition order (degrees), the views of
// the first half turn: all of them over 0 .. 180 less a step; all but the last over 0 .. 180
// inclusive, whose last view repeats the first mirrored; the first half over a full turn.
// Faults: fewer than minViews, an angle that is not finite, a step that wanders by more than
// kMostAngleStray, less than a half turn.
HalfTurn ChooseHalfTurn(const std::vector<double>& degrees, int32_t minViews);

// Equal steps over half a turn for a scan whose angles are not known.
HalfTurn AssumeHalfTurn(int32_t projections, int32_t minViews);

// A row profile of a projection as attenuation (-ln of the normalised samples, averaged over
// a band of rows), as the mirror check below reads it.
using ProjectionProfile = std::function<std::vector<double>(int32_t projection)>;

// The offset of the last view of a half turn from the first one's mirror, and how well
// each offset explains the data: the least mean squared mismatch m(k) of view last - k
// (k = 0 .. 3) with the first view mirrored about any axis grows with the angle d between
// them as N + c d^p, N the noise, p from 1 (sharp edges) to 2 (soft ones). Its steps m(k+1)
// - m(k) leave the noise out, and their ratios tell d = k (the last view is the mirror)
// from d = k + 1 (it falls a step short, as where the angles are right): the misfit is the
// least, over p, squared log error of the two ratios for each.
struct MirrorFit {
    double ratio = 1;       // m(0) / m(1)
    bool clear = false;     // the mismatch rises clearly above its noise from view to view
    double misfitAt = 0;    // of the last view at the mirror
    double misfitShort = 0; // of the last view a step short
};
MirrorFit FitMirror(const ProjectionProfile& profile, int32_t first, int32_t last);

// Listed angles can lie: a scan over 0 .. 180 inclusive listed as 180 / n steps has a last
// view that is the first mirrored. Where the last view's mismatch is a small part of the
// view before's, or the fit is clear, puts the last view at the mirror and fits it well, it
// repeats the first and is left out, with a note; otherwise turn is
// unchanged (as it is with fewer than 5 views, too few to fit). A scan with too few views
// left gets the fault.
void DropRepeatedLastView(HalfTurn& turn, const ProjectionProfile& profile, int32_t minViews);
