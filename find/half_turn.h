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

// How much better the last view of a half turn mirrors its first view than the view before
// it does: the ratio of their least mean squared mismatch with the first view mirrored,
// about any axis. Listed angles can lie: a scan over 0 .. 180 inclusive listed as 180 / n
// steps has a last view that is the first mirrored, and its ratio lies far below 1.
double MirrorRatio(const ProjectionProfile& profile, int32_t first, int32_t last);

// Where the last view mirrors the first far better than its neighbour does (MirrorRatio
// below kRepeatRatio), it repeats the first and is left out, with a note; otherwise turn is
// unchanged. A scan with too few views left gets the fault. The mismatch grows with the
// square of the angle by which a view falls short of the mirror, so where the angles are
// right the ratio is a quarter (one step short against two) or, with noise, more; a view
// that repeats the first mirrored leaves only the noise.
inline constexpr double kRepeatRatio = 0.1;
void DropRepeatedLastView(HalfTurn& turn, const ProjectionProfile& profile, int32_t minViews);
