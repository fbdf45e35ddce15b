#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "cbp_testing.h"

namespace {

// The half-turn table the transform expects for length n.
std::vector<CBPComplex> twiddles(int n)
{
    std::vector<CBPComplex> E(n);
    for (int k = 0; k < n; ++k) E[k] = {std::cos(k * std::numbers::pi / n), std::sin(k * std::numbers::pi / n)};
    return E;
}

std::vector<CBPComplex> randomSignal(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<CBPComplex> x(n);
    for (auto& c : x) c = {d(gen), d(gen)};
    return x;
}

// Direct O(n^2) transform in double with exp(sign 2 pi i f t / n); the angle is reduced
// modulo n in integers first so that it stays accurate for every f t.
std::vector<CBPComplex> directDFT(const std::vector<CBPComplex>& x, int sign)
{
    const int n = static_cast<int>(x.size());
    std::vector<CBPComplex> X(n);
    for (int f = 0; f < n; ++f) {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < n; ++t) {
            const double a = sign * 2.0 * std::numbers::pi * ((static_cast<long>(f) * t) % n) / n;
            re += x[t].re * std::cos(a) - x[t].im * std::sin(a);
            im += x[t].re * std::sin(a) + x[t].im * std::cos(a);
        }
        X[f] = {re, im};
    }
    return X;
}

double norm(const std::vector<CBPComplex>& x)
{
    double s = 0.0;
    for (const auto& c : x) s += c.re * c.re + c.im * c.im;
    return std::sqrt(s);
}

// Error of a radix-2 transform grows like log2(n) roundings on the signal's norm; 1e-15 per
// stage (about 4.5 ulp) bounds it with room and still catches a wrong twiddle or permutation,
// which give errors of the order of the norm itself.
double tolerance(int n, double signalNorm)
{
    return 1e-15 * std::log2(n) * signalNorm + 1e-300;
}

}  // namespace

TEST(FFT, MatchesDirectTransformInBothDirections)
{
    for (int n : {2, 4, 8, 16, 32, 128, 1024}) {
        for (bool inverse : {false, true}) {
            SCOPED_TRACE("n " + std::to_string(n) + (inverse ? " inverse" : " forward"));
            const auto E = twiddles(n);
            auto x = randomSignal(n, 17u + n);
            const auto expected = directDFT(x, inverse ? +1 : -1);
            FFT(n, E.data(), x.data(), inverse);
            const double tol = tolerance(n, norm(expected));
            for (int f = 0; f < n; ++f) {
                EXPECT_NEAR(x[f].re, expected[f].re, tol) << "bin " << f;
                EXPECT_NEAR(x[f].im, expected[f].im, tol) << "bin " << f;
            }
        }
    }
}

TEST(FFT, ForwardThenInverseGivesLengthTimesInput)
{
    for (int n : {2, 8, 64, 512, 4096}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const auto E = twiddles(n);
        const auto original = randomSignal(n, 5u * n);
        auto x = original;
        FFT(n, E.data(), x.data(), false);
        FFT(n, E.data(), x.data(), true);
        const double tol = 2 * n * tolerance(n, norm(original));
        for (int t = 0; t < n; ++t) {
            EXPECT_NEAR(x[t].re, n * original[t].re, tol) << "sample " << t;
            EXPECT_NEAR(x[t].im, n * original[t].im, tol) << "sample " << t;
        }
    }
}

// Two points: one butterfly with weight 1, exactly the sum and the difference.
TEST(FFT, TwoPointsGiveSumAndDifferenceExactly)
{
    const auto E = twiddles(2);
    for (bool inverse : {false, true}) {
        CBPComplex x[2] = {{0.75, -2.5}, {3.0, 0.125}};
        FFT(2, E.data(), x, inverse);
        EXPECT_EQ(x[0].re, 3.75);
        EXPECT_EQ(x[0].im, -2.375);
        EXPECT_EQ(x[1].re, -2.25);
        EXPECT_EQ(x[1].im, -2.625);
    }
}

namespace {

// The ramp kernel in its textbook form, for unit sample spacing.
double ramp(int n)
{
    if (n == 0) return 0.25;
    if (n % 2 == 0) return 0.0;
    return -1.0 / (std::numbers::pi * std::numbers::pi * double(n) * n);
}

}  // namespace

TEST(FilterKernels, ClosedFormsAtOffsets)
{
    const double pi2 = std::numbers::pi * std::numbers::pi;
    struct Case {
        int n;
        double ramachandran, shepp, chesler;
    };
    const Case cases[] = {
        {0, 0.25, 2 / pi2, 0.125 - 0.5 / pi2},
        {1, -1 / pi2, -2 / (3 * pi2), 0.0625 - 0.5 / pi2},
        {-1, -1 / pi2, -2 / (3 * pi2), 0.0625 - 0.5 / pi2},
        {2, 0.0, -2 / (15 * pi2), -5 / (2 * pi2 * 9)},
        {-2, 0.0, -2 / (15 * pi2), -5 / (2 * pi2 * 9)},
        {3, -1 / (9 * pi2), -2 / (35 * pi2), -1 / (18 * pi2)},
        {-7, -1 / (49 * pi2), -2 / (195 * pi2), -1 / (98 * pi2)},
        {100, 0.0, 2 / (pi2 * (1 - 40000.0)), -10001 / (2 * pi2 * 9999.0 * 9999.0)},
        {1001, -1 / (pi2 * 1002001.0), 2 / (pi2 * (1 - 4008004.0)), -1 / (2 * pi2 * 1002001.0)},
        {-46340, 0.0, 2 / (pi2 * (1 - 4.0 * 46340.0 * 46340.0)),
         -(46340.0 * 46340.0 + 1) / (2 * pi2 * std::pow(46340.0 * 46340.0 - 1, 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.n));
        // Relative: each value is a handful of roundings from its closed form.
        EXPECT_NEAR(Ramachandran(c.n), c.ramachandran, 1e-15 * std::fabs(c.ramachandran));
        EXPECT_NEAR(Shepp(c.n), c.shepp, 1e-15 * std::fabs(c.shepp));
        EXPECT_NEAR(Chesler(c.n), c.chesler, 1e-15 * std::fabs(c.chesler));
    }
}

// The engine's kernel is the ramp kernel smoothed by the taps 1/4, 1/2, 1/4; it is even
// and sums to a small positive number that shrinks as the padded length grows: the tails
// left out beyond +-L, about 1/(pi^2 L).
TEST(FilterKernels, CheslerIsSmoothedRampSymmetricAndNearlyBalanced)
{
    for (int n = -300; n <= 300; ++n) {
        const double smoothed = 0.25 * ramp(n - 1) + 0.5 * ramp(n) + 0.25 * ramp(n + 1);
        EXPECT_NEAR(Chesler(n), smoothed, 1e-16) << "offset " << n;
        EXPECT_EQ(Chesler(n), Chesler(-n)) << "offset " << n;
    }
    double previous = 1.0;
    for (int L : {16, 64, 256, 1024}) {
        double sum = 0.0;
        for (int n = -L; n < L; ++n) sum += Chesler(n);
        EXPECT_GT(sum, 0.0) << "L " << L;
        EXPECT_LT(sum, previous) << "L " << L;
        EXPECT_NEAR(sum * L, 1 / (std::numbers::pi * std::numbers::pi), 0.005) << "L " << L;
        previous = sum;
    }
}
