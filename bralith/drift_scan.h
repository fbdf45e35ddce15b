#pragma once

// The drift scan: for each candidate drift s of the rows y1 .. y1 + n − 1 of an image of
// w views (rows[r][j] is detector row r in view j), the root of the mean variance across
// views after sampling every view along the line from row r (view 0) to row r − s
// (view w − 1). Sums, the slope and the row index are carried in long double.

// Shifts scanned together in one pass over the rows when the caller names no group size.
inline constexpr int kDriftGroup = 12;
// The largest group size DriftScan accepts.
inline constexpr int kDriftMaxGroup = 16;

// The value of shift s (|s| < n, w >= 2): the plain reference computation, one sample
// index evaluated per row and view. A quotient that rounding makes negative gives 0.
double DriftValuePlain(const double* const* rows, int w, int y1, int n, int s);

// The same value, bit for bit, with the row index of each view taken from a per-shift
// table wherever that cannot differ from the per-sample evaluation.
double DriftValue(const double* const* rows, int w, int y1, int n, int s);

// Writes the value of shift 1 − n + k to v[k] for k = 0 .. 2n − 2, bit for bit the value
// of DriftValuePlain. Consecutive shifts are taken `group` at a time (1 .. kDriftMaxGroup;
// 1 runs DriftValue shift by shift) in one pass over the rows, and the groups are spread
// over up to `threads` threads (the calling thread included; 1 keeps it on the calling
// thread). The values depend neither on the group size nor on the thread count. A thread
// that cannot be started leaves its groups to the calling thread.
void DriftScan(const double* const* rows, int w, int y1, int n, double* v, int threads, int group = kDriftGroup);
