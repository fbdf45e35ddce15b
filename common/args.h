#pragma once

// Numbers on the command line, read like the standard text-to-number conversions: leading
// white space and a sign are accepted, reading stops at the first character that does not
// fit, and text without a number reads as 0.

// An integer, held to the range of int so that a huge text cannot overflow.
int ReadIntArgument(const char* text);

// A real number.
double ReadRealArgument(const char* text);
