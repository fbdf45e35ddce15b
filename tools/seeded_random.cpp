// seeded_random: the few random draws both scan generators build their noise from, so that
// a seed means the same stream in either.

#include "seeded_random.h"

#include <cmath>

std::mt19937_64 MixedGenerator(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return std::mt19937_64(z ^ (z >> 31));
}

double UniformDraw(std::mt19937_64& g)
{
    return static_cast<double>(g() >> 11) * 0x1p-53;
}

std::pair<double, double> PolarNormals(std::mt19937_64& g)
{
    double u, v, s;
    do {
        u = 2.0 * UniformDraw(g) - 1.0;
        v = 2.0 * UniformDraw(g) - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    return {u * f, v * f};
}
