// Exact line integrals through the phantom generator's bodies. A ray is mapped into the
// body's own frame, where the body is the unit ball or the unit cylinder, and the chord is
// the part of the ray parameter on which the quadratic |q|^2 <= 1 (ball), or
// qx^2 + qy^2 <= 1 and |qz| <= 1 (cylinder), holds. The map is affine and the direction is
// a unit vector in the world, so the length of that part of the parameter is the chord.

#include "phantom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

Vec3 times(const Mat3& m, const Vec3& v)
{
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// The inverse by cofactors; the bodies' matrices are well conditioned (semi-axes of a
// pixel or more), so nothing finer is needed.
Mat3 inverseOf(const Mat3& m)
{
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            c[j][i] = m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1];
        }
    const double det = m[0][0] * c[0][0] + m[0][1] * c[1][0] + m[0][2] * c[2][0];
    for (Vec3& row : c)
        for (double& v : row) v /= det;
    return c;
}

// The parameter interval on which q0 + tau q1 lies inside the unit ball or cylinder, as
// [lo, hi]; empty when hi <= lo.
void unitInterval(Shape shape, const Vec3& q0, const Vec3& q1, double& lo, double& hi)
{
    lo = kInfinity, hi = -kInfinity;
    if (shape == Shape::Ellipsoid) {
        // |q0 + tau q1|^2 = 1: a tau^2 + 2 b tau + c = 0
        const double a = q1[0] * q1[0] + q1[1] * q1[1] + q1[2] * q1[2];
        const double b = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2];
        const double c = q0[0] * q0[0] + q0[1] * q0[1] + q0[2] * q0[2] - 1.0;
        const double disc = b * b - a * c;
        if (disc <= 0.0) return;
        const double root = std::sqrt(disc);
        lo = (-b - root) / a, hi = (-b + root) / a;
        return;
    }
    // The side wall, as for the ball in x and y alone; a ray along the axis is inside it
    // everywhere or nowhere.
    const double a = q1[0] * q1[0] + q1[1] * q1[1];
    const double b = q0[0] * q1[0] + q0[1] * q1[1];
    const double c = q0[0] * q0[0] + q0[1] * q0[1] - 1.0;
    if (a == 0.0) {
        if (c > 0.0) return;
        lo = -kInfinity, hi = kInfinity;
    } else {
        const double disc = b * b - a * c;
        if (disc <= 0.0) return;
        const double root = std::sqrt(disc);
        lo = (-b - root) / a, hi = (-b + root) / a;
    }
    // The end planes |qz| <= 1; a ray parallel to them is between them everywhere or nowhere.
    if (q1[2] == 0.0) {
        if (std::fabs(q0[2]) > 1.0) lo = kInfinity, hi = -kInfinity;
        return;
    }
    const double s1 = (-1.0 - q0[2]) / q1[2], s2 = (1.0 - q0[2]) / q1[2];
    lo = std::max(lo, std::min(s1, s2));
    hi = std::min(hi, std::max(s1, s2));
}

double intervalLength(Shape shape, const Vec3& q0, const Vec3& q1)
{
    double lo = 0, hi = 0;
    unitInterval(shape, q0, q1, lo, hi);
    return hi > lo ? hi - lo : 0.0;
}

double attenuationAt(const Body& b, double h)
{
    if (b.modulation == 0.0) return b.mu;
    return b.mu * (1.0 + b.modulation * std::sin(2.0 * std::numbers::pi * h / b.period + b.phase));
}

}  // namespace

// The support of the unit ball or cylinder in the direction w = A^T n.
double HalfExtent(const Body& b, const Vec3& n)
{
    const Vec3 w = {b.A[0][0] * n[0] + b.A[1][0] * n[1] + b.A[2][0] * n[2],
                    b.A[0][1] * n[0] + b.A[1][1] * n[1] + b.A[2][1] * n[2],
                    b.A[0][2] * n[0] + b.A[1][2] * n[1] + b.A[2][2] * n[2]};
    if (b.shape == Shape::Ellipsoid) return std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    return std::sqrt(w[0] * w[0] + w[1] * w[1]) + std::fabs(w[2]);
}

Body MakeAffineBody(Shape shape, const Vec3& centre, const Mat3& A, double mu)
{
    Body b;
    b.shape = shape;
    b.centre = centre;
    b.A = A;
    b.inverse = inverseOf(A);
    b.mu = mu;
    return b;
}

Body MakeBody(Shape shape, const Vec3& centre, const Mat3& rotation, const Vec3& semiAxes, double mu)
{
    Mat3 A{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) A[i][j] = rotation[i][j] * semiAxes[j];
    return MakeAffineBody(shape, centre, A, mu);
}

double Chord(const Body& body, const Vec3& point, const Vec3& direction)
{
    const Vec3 q0 = times(body.inverse, {point[0] - body.centre[0], point[1] - body.centre[1], point[2] - body.centre[2]});
    return intervalLength(body.shape, q0, times(body.inverse, direction));
}

Vec3 RayPoint(double t, double d, double h) { return {d * std::cos(t), -d * std::sin(t), h}; }
Vec3 RayDirection(double t) { return {std::sin(t), std::cos(t), 0.0}; }

// For one body in one view: q0 = g0 + d gd + h gh is where the ray (d, h) starts in the
// body's frame and q1 its direction there; the ray misses the body unless d and h lie
// inside the body's shadow, centreD +- halfD and centreH +- halfH.
struct ViewIntegrals::Ray {
    const Body* body;
    Vec3 g0, gd, gh, q1;
    double centreD, halfD, centreH, halfH;
};

ViewIntegrals::ViewIntegrals(const std::vector<Body>& bodies, double t)
{
    const Vec3 n = {std::cos(t), -std::sin(t), 0.0}, up = {0.0, 0.0, 1.0};
    for (const Body& b : bodies) {
        Ray r;
        r.body = &b;
        r.g0 = times(b.inverse, {-b.centre[0], -b.centre[1], -b.centre[2]});
        r.gd = times(b.inverse, n);
        r.gh = times(b.inverse, up);
        r.q1 = times(b.inverse, RayDirection(t));
        r.centreD = b.centre[0] * n[0] + b.centre[1] * n[1];
        r.halfD = HalfExtent(b, n);
        r.centreH = b.centre[2];
        r.halfH = HalfExtent(b, up);
        rays_.push_back(r);
    }
}

ViewIntegrals::~ViewIntegrals() = default;

double ViewIntegrals::operator()(double d, double h) const
{
    double p = 0.0;
    for (const Ray& r : rays_) {
        if (std::fabs(d - r.centreD) >= r.halfD || std::fabs(h - r.centreH) >= r.halfH) continue;
        // q0 = g0 + d gd + h gh
        const Vec3 q0 = {r.g0[0] + d * r.gd[0] + h * r.gh[0], r.g0[1] + d * r.gd[1] + h * r.gh[1],
                         r.g0[2] + d * r.gd[2] + h * r.gh[2]};
        const double chord = intervalLength(r.body->shape, q0, r.q1);
        if (chord > 0.0) p += attenuationAt(*r.body, h) * chord;
    }
    return p;
}
