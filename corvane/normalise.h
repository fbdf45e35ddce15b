#pragma once

// Raw detector samples turned into transmission in place: (I - dark) / (I0 - dark), the
// open beam interpolated in time between the two open-beam images either side.

#include <cstdint>

// Turns count raw samples (low byte first, sample j at bytes 2j and 2j + 1 of out's own
// storage) into transmission values out[j]: with D = (1 - w) a[j] + w b[j] - dark[j] and
// N = I - dark[j], N / D where both exceed 0, else 0. The float of sample j covers bytes
// 4j .. 4j + 3, which hold raw samples 2j and 2j + 1, so the samples are taken from the
// last down: each raw sample is read before the float that covers it is stored.
void NormaliseBackward(const uint16_t* dark, const uint16_t* a, const uint16_t* b, double w, float* out,
                       uint64_t count);

// The same one sample at a time: the reference NormaliseBackward is tested against, bit for
// bit, and what it runs on processors without AVX2.
void NormaliseBackwardPlain(const uint16_t* dark, const uint16_t* a, const uint16_t* b, double w, float* out,
                            uint64_t count);
