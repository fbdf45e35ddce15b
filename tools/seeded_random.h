#pragma once

#include <cstdint>
#include <random>
#include <utility>

// Random numbers for the scan generators, written out with no distribution of the standard
// library, because those differ between implementations and the same seed must give the
// same bytes everywhere.

// A Mersenne Twister seeded from z after the SplitMix64 finaliser has mixed it, so that
// seeds that differ in a few bits give unrelated streams.
std::mt19937_64 MixedGenerator(uint64_t z);

// Uniform on [0, 1), from the top 53 bits of one draw.
double UniformDraw(std::mt19937_64& g);

// Two independent standard normal deviates, by the polar method.
std::pair<double, double> PolarNormals(std::mt19937_64& g);
