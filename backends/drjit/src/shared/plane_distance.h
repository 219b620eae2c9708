// The exact distance along a ray to a triangle's plane, shared by the
// software walk (which re-solves the distance of every hit it accepts) and
// the reflection kernels (which solve again the distance of every hit their
// segment queries find, so that both trace backends agree).
#pragma once

#include "platform/hd.h"

#include <cmath>

namespace zarn::shared {

/// Distance from o along d to the plane through p0 spanned by e1 and e2, or
/// NaN where d runs along it. In double the corner differences are exact and
/// the plane's offset keeps its digits at any distance from the origin, so
/// the float result is d's own rounding of the true distance.
ZARN_HD inline float exact_plane_distance(const double p0[3], const double e1[3], const double e2[3],
                                          const float o[3], const float d[3]) {
    const double nx = e1[1] * e2[2] - e1[2] * e2[1];
    const double ny = e1[2] * e2[0] - e1[0] * e2[2];
    const double nz = e1[0] * e2[1] - e1[1] * e2[0];
    const double den = nx * (double) d[0] + ny * (double) d[1] + nz * (double) d[2];
    if (den == 0.0)
        return NAN;
    const double num = nx * (p0[0] - (double) o[0]) + ny * (p0[1] - (double) o[1]) + nz * (p0[2] - (double) o[2]);
    return (float) (num / den);
}

} // namespace zarn::shared
