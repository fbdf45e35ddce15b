#pragma once

// The engine's inner parts, for tests and benchmarks only: the transform and the filter
// kernels, the worker, and views of the state of the latest CBP call. The program itself
// needs nothing here.

#include <cstdint>

#include "bp_kernel.h"
#include "cbp_thread_int.h"

// A complex value: two doubles, real part first.
struct CBPComplex {
    double re;
    double im;
};

// In-place radix-2 transform of n (a power of two >= 2) values with the half-turn table E
// built for n (E[k] = (cos(k pi/n), sin(k pi/n))); unscaled in both directions.
void FFT(int n, const CBPComplex* E, CBPComplex* data, bool inverse);

// Convolution kernels at integer offset n, in detector samples; the engine filters with Chesler.
double Ramachandran(int n);
double Shepp(int n);
double Chesler(int n);

// Worker k (0 .. K-1) of the current CBP call: filters what is left of its views,
// back-projects and scales them. Runs only inside CBP.
int CBP_thread(int k);

// The disk spans of the latest CBP call.
BPDisk CBPDisk();

// Forces the reference back-projection kernel (true) or the fast one (false, the default).
void CBPUsePlainKernel(bool plain);

// Filters with `lanes` views side by side, and quantises `lanes` samples at once: 1 is the
// plain one-view-at-a-time path, 4 needs AVX2 and 8 AVX-512. Returns false, changing nothing, when this CPU or build cannot; the
// default is the widest that can. Only between calls of the engine.
bool CBPSetFilterLanes(int lanes);
int CBPFilterLanes();

// Makes the next CBP call filter and quantise the sinogram again, as if it were the first
// (for benchmarks of the filtering on buffers that already exist).
void CBPFilterAgain();

// Makes engines that InitCBP sets up from now on keep a copy of each filtered view, which
// the engine itself quantises in place, for CBPFiltered (false, the default: no copy).
void CBPKeepFiltered(bool keep);

// After a CBP call: filtered view v as floats (N samples; null unless the engine keeps
// them); quantised filtered view v as the back-projection reads it (B[0] and B[N + 1] are
// the zero guards, B[j + 1] is sample j); and worker k's largest filtered magnitude.
const float* CBPFiltered(int v);
const int32_t* CBPProjection(int v);
double CBPWorkerMax(int k);
