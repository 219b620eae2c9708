// Which triangles have no area: three corners on one line, to their
// rounding. Both triangle backends leave them out of every test (the
// software tree packs them so that no ray meets them, the OptiX stand-in
// hands them to Embree as invalid triangles, as OptiX meets no triangle
// without area),
// so that such a triangle blocks nothing and is hit by nothing on every
// route. It sits at the ground floor so that the stand-in can reach it.
//
// A triangle is judged on its corners in the coordinates its mesh was given
// in, before the mesh's transform: those are what an OptiX structure is
// built from (the stand-in judges them as it builds), so the scene judges
// them too, once per build and vertex update (scene/mesh_area.h), and the
// software tree and the face search read that answer. A transform that
// squashes a triangle or carries it far out then changes nothing on any
// route.
#pragma once

#include "platform/hd.h"

#include <cmath>

namespace zarn::platform {

/// A triangle whose height over its longest side is at most this, per unit
/// of its largest corner coordinate, has no area: 2^-22, four units of
/// 2^-24 of that coordinate. Rounding moves each component of a corner by
/// at most half its unit in the last place, at most one such unit, so three
/// points of one line, each rounded to float32, come out at most 2 sqrt(3)
/// (about 3.5) units tall; rounded points of random lines measured 3.0 at
/// most. Whether a ray passes above or below such a sliver is decided by
/// that rounding alone. A real triangle thinner than this is left out too
/// (a fan piece 0.25 mm tall over 10 km, 11 km out). The face search of the
/// diffraction routes takes the same bound.
inline constexpr double kNoAreaScale = 0x1p-22;

/// Whether the triangle p0, p1, p2 (as floats) has no area. In double, where
/// the sides are exact differences of the corners; a NaN corner answers
/// false (the triangle tests reject it on their own).
ZARN_HD inline bool triangle_without_area(const float p0[3], const float p1[3], const float p2[3]) {
    double s0[3], s1[3], s2[3], corners = 0.0;
    for (int a = 0; a < 3; ++a) {
        s0[a] = (double) p1[a] - (double) p0[a];
        s1[a] = (double) p2[a] - (double) p1[a];
        s2[a] = (double) p0[a] - (double) p2[a];
        corners = fmax(corners, fmax(fabs((double) p0[a]), fmax(fabs((double) p1[a]), fabs((double) p2[a]))));
    }
    const double nx = s0[1] * s2[2] - s0[2] * s2[1];
    const double ny = s0[2] * s2[0] - s0[0] * s2[2];
    const double nz = s0[0] * s2[1] - s0[1] * s2[0];
    const double longest = fmax(s0[0] * s0[0] + s0[1] * s0[1] + s0[2] * s0[2],
                                fmax(s1[0] * s1[0] + s1[1] * s1[1] + s1[2] * s1[2],
                                     s2[0] * s2[0] + s2[1] * s2[1] + s2[2] * s2[2]));
    const double bound = kNoAreaScale * corners;
    return nx * nx + ny * ny + nz * nz <= bound * bound * longest;
}

} // namespace zarn::platform
