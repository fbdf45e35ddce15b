#pragma once

// A scan held as a directory of TIFF images, one projection each, with open-beam (flat)
// and dark images found beside them by the patterns of their names.
//
// Names. Every regular file whose name ends in .tif or .tiff (any case) and does not start
// with '.' is an image of the stack. By default an image whose name holds "dark" (any case)
// is a dark; one whose name holds "flat", "white" or "open" is an open beam (flat); every
// other image is a projection. --flats and --darks give glob patterns (as the shell's,
// matched against the file name) that take the place of the default rule for their kind:
// the images they match are flats or darks, and an image the default rule would have taken
// for that kind but the pattern does not match is left out, never taken for a projection
// (a name both patterns match is a fault).
// Each kind is ordered by its names, runs of digits compared by their value, so that
// proj_2 comes before proj_10.
//
// Place in the acquisition. An image's number is the last run of digits in its name. Where
// every projection and flat is numbered and no flat shares a number with a projection (one
// counter running over all frames), the flats form groups, each a run of flats with no
// projection numbered between them, at the mean number of the group; a projection at its
// number takes the open beam interpolated between the groups either side of it (the nearest
// group beyond the first or the last). Otherwise (separate counters, or names without
// numbers) all flats are one group, whose mean serves every projection. The darks are
// averaged. Without flats the projections are taken as normalised already.
//
// Angles. A list of the projections' angles in degrees (numbers separated by white space or
// line ends, '#' starting a comment), one for each projection in order, chooses the views of
// one half turn; without one the projections are taken as equal steps over half a turn.
// Either way a last view that repeats the first mirrored is left out.

#include <memory>
#include <string>

#include "scan.h"

// Opens the stack in dir. flats and darks are name patterns that override the default ones
// (empty: the defaults); angles is a text file of the projections' angles in degrees (empty:
// equal steps over half a turn, which the summary then says). Ends the process with one line
// naming the file on any fault.
std::unique_ptr<Scan> OpenTiffStack(const std::string& dir, const std::string& flats, const std::string& darks,
                                    const std::string& angles);
