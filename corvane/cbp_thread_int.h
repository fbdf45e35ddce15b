#pragma once

#include <cstdint>

// Filtered back-projection of one slice from one sinogram, on CBP_THREADS workers (2 by
// default). Call InitCBP once, fill every element of the table it returns, then call CBP
// once per trial rotation centre and TermCBP at the end. The sinogram is filtered and
// quantised on the first CBP call after InitCBP only, so P must be fully written before
// that call and must not change afterwards.

// A complex value: two doubles, real part first.
struct CBPComplex {
    double re;
    double im;
};

// The rows of the reconstruction disk of the latest CBP call: rows v1..v2, row y spanning
// columns H0[y] .. H0[y] + dH[y] (no pixel when dH[y] < 0).
struct CBPDiskSpans {
    int v1;
    int v2;
    const int* H0;
    const int* dH;
};

// Prepares the engine for M views of N samples; returns the sinogram table P (M rows of N
// floats) or nullptr when memory runs out. Stops with "bad number of CBP_THREADS." when the
// worker count (CBP_THREADS, 2 when unset) is below 1 or above M.
float** InitCBP(int N, int M);

// Reconstructs the slice for detector interval dr, detector sample 0 at r0 from the axis and
// view 0 at angle t0 (radians); returns N rows of N floats, valid until the next CBP/TermCBP.
float** CBP(double dr, double r0, double t0);

// Releases every buffer of the engine; harmless when nothing is held.
void TermCBP();

// Worker k (0 .. K-1) of the current CBP call: filters, back-projects and scales its views.
int CBP_thread(int k);

// In-place radix-2 transform of n (a power of two >= 2) values with the half-turn table E
// built for n (E[k] = (cos(k pi/n), sin(k pi/n))); unscaled in both directions.
void FFT(int n, const CBPComplex* E, CBPComplex* data, bool inverse);

// Convolution kernels at integer offset n, in detector samples; the engine filters with Chesler.
double Ramachandran(int n);
double Shepp(int n);
double Chesler(int n);

// The disk spans of the latest CBP call.
CBPDiskSpans CBPDisk();

// Forces the reference back-projection kernel (true) or the fast one (false, the default).
void CBPUsePlainKernel(bool plain);

// The number of workers chosen by InitCBP.
int CBPWorkers();

// After a CBP call: quantised filtered view v as the back-projection reads it (B[0] and
// B[N + 1] are the zero guards, B[j + 1] is sample j), and worker k's largest filtered magnitude.
const int32_t* CBPProjection(int v);
double CBPWorkerMax(int k);
