#pragma once

// Filtered back-projection of one slice from one sinogram, on CBP_THREADS workers (2 by
// default). Call InitCBP once, fill every element of the table it returns, then call CBP
// once per trial rotation centre and TermCBP at the end. The sinogram is filtered once per
// engine (in the background as its views arrive, or on the first CBP call), so P must not
// change once its views are handed over or the first CBP call has begun.

// Prepares the engine for M views of N samples; returns the sinogram table P (M rows of N
// floats) or nullptr when memory runs out. An engine of the same shape (and worker count)
// keeps its buffers, P included, for the next sinogram; fill every element of P again. Stops with "bad number of CBP_THREADS." when the
// worker count (CBP_THREADS, 2 when unset) is below 1 or above M.
float** InitCBP(int N, int M);

// Views 0 .. count - 1 of P are final: the engine may filter them on a thread of its own
// while the caller fills the rest (meanwhile it may also have the system make the pages of
// the rows that follow, which changes none of their bytes). Optional, counts never
// decrease; the result of CBP is the same whether and however often this is called.
void CBPViewsReady(int count);

// Every view of P is final: filters the views not filtered yet and has the system make the
// pages the first CBP call would fault on, now, on the caller's thread, so that the first
// call costs what every later one does. Optional, like CBPViewsReady, and changes no result.
void CBPPrepare();

// The number of workers chosen by InitCBP (CBP_THREADS, 2 when unset).
int CBPWorkers();

// Each worker back-projects its views on `bands` threads (1 by default), each over its own
// rows of the disk. The slice is the same bit for bit whatever the bands, since every
// cell adds the same integer increments: a caller with cores to spare beyond the workers
// (CBP_THREADS) gets its slices sooner, and still those of that many workers.
void CBPSetRowBands(int bands);

// Reconstructs the slice for detector interval dr, detector sample 0 at r0 from the axis and
// view 0 at angle t0 (radians); returns N rows of N floats, valid until the next CBP/TermCBP.
float** CBP(double dr, double r0, double t0);

// Releases every buffer of the engine; harmless when nothing is held.
void TermCBP();
