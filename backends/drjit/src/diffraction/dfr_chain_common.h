// Double-precision vector helpers and the float32 rounding the chain pass
// (joining, chain faces, chain windows) judges every distance against.
#pragma once

#include "platform/target.h"
#include "platform/cuda_utils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace zarn::dfr_host::chain {

using V = std::array<double, 3>;

inline V sub(const V &a, const V &b) { return { a[0] - b[0], a[1] - b[1], a[2] - b[2] }; }
inline V add(const V &a, const V &b) { return { a[0] + b[0], a[1] + b[1], a[2] + b[2] }; }
inline V mul(const V &a, double s) { return { a[0] * s, a[1] * s, a[2] * s }; }
inline double dot(const V &a, const V &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline V cross(const V &a, const V &b) {
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
inline double norm(const V &a) { return std::sqrt(dot(a, a)); }
inline double inf(const V &a) { return std::max({ std::fabs(a[0]), std::fabs(a[1]), std::fabs(a[2]) }); }
inline bool finite(const V &a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }
/// a across the unit vector w, normalised; zero when a is along w.
inline V across(const V &a, const V &w) {
    const V r = sub(a, mul(w, dot(a, w)));
    const double l = norm(r);
    return l > 0.0 ? mul(r, 1.0 / l) : V{ 0.0, 0.0, 0.0 };
}

/// The single-precision step relative to a magnitude: a coordinate x is
/// rounded by at most half of kStep |x|.
constexpr double kStep = 1.1920928955078125e-07;
/// The largest angle between face normals of segments that join: the planes
/// of a mesh's faces are known to their corners' rounding over the faces'
/// width, which can be a sliver's; above this the faces are others.
constexpr double kFaceCap = 0.05;
/// How far along the edge, over its width, a face may reach past its
/// segment's ends and still turn about the edge only as rounding turns it.
/// A face holds its segment, whose rounded ends tilt it along the edge by
/// a, and a corner of its own reaching l times its width past either end:
/// about the corner the plane turns about the edge by l a (a strip meshed
/// aslant, 2 cm segments 100 km out: 5 degrees), where the faces of an edge
/// in one piece turn by the rounding over their width.
constexpr double kFaceLean = 2.0;

/// How far face normals m and k of one edge may turn apart about its unit
/// direction w as the rounding of their segments turns faces reaching past
/// them: kFaceLean times how much more one tilts along the edge than the
/// other, as far as that rounding (`tilt`, of the two together) tilts them.
inline double lean_turn(const V &m, const V &k, const V &w, double tilt) {
    return kFaceLean * std::min(std::fabs(dot(sub(m, k), w)), tilt);
}

/// Half the float32 step at x: how far rounding x to single precision
/// moved it at most.
inline double half_step(double x) {
    const double a = std::fabs(x);
    if (!(a >= 0x1p-126))
        return 0x1p-150;
    int E = 0;
    std::frexp(a, &E);
    return std::ldexp(1.0, E - 25);
}

/// How far the float32 rounding of x moves it across a plane of unit normal f.
inline double step_across(const V &f, const V &x) {
    return std::fabs(f[0]) * half_step(x[0]) + std::fabs(f[1]) * half_step(x[1]) + std::fabs(f[2]) * half_step(x[2]);
}

inline std::vector<float> host(const Float &x) { return download_uint32_array(x); }

} // namespace zarn::dfr_host::chain
