#pragma once

// The bodies of the phantom generator's samples and their exact line integrals along the
// horizontal rays of a parallel-beam view. A body is the image of the unit ball (an
// ellipsoid) or of the unit cylinder x^2 + y^2 <= 1, |z| <= 1 (a finite elliptic cylinder)
// under p = centre + A q, so any orientation and any stretch is one matrix. Coordinates are
// in detector pixels: x, y across the slice from the rotation axis, z the height in rows.

#include <array>
#include <vector>

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;  // rows

enum class Shape { Ellipsoid, Cylinder };

struct Body {
    Shape shape = Shape::Ellipsoid;
    Vec3 centre{};
    Mat3 A{}, inverse{};
    double mu = 0;  // attenuation per pixel of path inside
    // mu is scaled by 1 + modulation sin(2 pi z / period + phase) at height z; a ray is
    // horizontal, so its height and this factor are the same all along it.
    double modulation = 0, period = 1, phase = 0;
};

// The body p = centre + rotation diag(semiAxes) q; for a cylinder semiAxes[2] is half its
// length, along the rotation's third column.
Body MakeBody(Shape shape, const Vec3& centre, const Mat3& rotation, const Vec3& semiAxes, double mu);

// The body p = centre + A q, for any invertible A.
Body MakeAffineBody(Shape shape, const Vec3& centre, const Mat3& A, double mu);

// Half the body's extent along the unit vector n (its shadow on n reaches this far either
// side of the centre's projection).
double HalfExtent(const Body& body, const Vec3& n);

// Length of the line point + tau direction (direction a unit vector) inside the body.
double Chord(const Body& body, const Vec3& point, const Vec3& direction);

// The rays of view angle t: the ray at detector coordinate d and height h passes through
// (d cos t, -d sin t, h) along (sin t, cos t, 0), so that d = x cos t - y sin t.
Vec3 RayPoint(double t, double d, double h);
Vec3 RayDirection(double t);

// The line integrals of a set of bodies along the rays of one view, with what each body
// needs for a ray worked out once per view and bodies whose shadow the ray misses skipped.
// It refers to the bodies, which must outlive it.
class ViewIntegrals {
public:
    ViewIntegrals(const std::vector<Body>& bodies, double t);
    ~ViewIntegrals();
    // The sum of mu (at height h) times the chord over every body.
    double operator()(double d, double h) const;

private:
    struct Ray;
    std::vector<Ray> rays_;
};
