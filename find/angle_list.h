#pragma once

// The angles of a TIFF stack's projections as a user lists them in a text file.

#include <string>
#include <string_view>
#include <vector>

// Reads angles in degrees from text: numbers separated by white space (one a line, or
// several), '#' starting a comment that runs to the end of its line. Returns the fault (a
// sentence naming the line), or "" with degrees holding the angles in the order listed.
std::string ParseAngles(std::string_view text, std::vector<double>& degrees);
