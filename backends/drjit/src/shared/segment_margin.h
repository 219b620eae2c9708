// How far a segment test stays clear of the segment's end points, written once
// for every test of a segment against the scene (segment visibility on all its
// paths, the hops of the multipath programs and kernels).
//
// An end point usually lies on a surface (an edge, a reflection point), and
// the face carrying it must not block. Where the ray crosses that face is only
// known to a few units in the last place of the coordinates: the ray origin,
// the triangle corners translated to it and the hit distance are all rounded
// at the coordinates' magnitude. A fixed margin of 1e-5 is below a float's
// spacing from about 128 m on (and 1e-4 from about 1 km on), so there the face
// of the end point blocks at random. The margin therefore grows with the
// largest coordinate of the two end points, and never falls below the fixed
// margin the test had at small coordinates.
#pragma once

#include "platform/hd.h"

#include <cmath>

namespace zarn::shared {

/// Margin per unit of coordinate magnitude: 2^-19, that is 16 to 32 units in
/// the last place of a float of that magnitude. The rounding of the origin,
/// the translated corners and the hit distance is a few units; the rest is
/// room for a ray that meets the face at a slant, whose crossing moves along
/// the ray by that rounding over the sine of the angle. Still out of reach:
/// rays within a few degrees of the face plane, and end points much nearer
/// the origin than the corners of their face, where the rounding of the
/// corners themselves decides.
inline constexpr float kSegmentMarginScale = 0x1p-19f;

/// The float operations the margin needs; array code passes its own.
struct SegmentMarginScalarOps {
    static ZARN_HD ZARN_INLINE float abs(float x) { return fabsf(x); }
#if defined(__CUDA_ARCH__)
    static ZARN_HD ZARN_INLINE float max(float x, float y) { return fmaxf(x, y); }
#else
    // fmaxf written out (NaN and signed zeros alike): x86 has no instruction
    // for it, and a library call per operand showed in segment tests.
    static ZARN_HD ZARN_INLINE float max(float x, float y) { return (x >= y || y != y) ? x : y; }
#endif
};

/// max(`floor`, kSegmentMarginScale x the largest |component| of a and b).
template <typename F, typename Ops = SegmentMarginScalarOps>
ZARN_HD ZARN_INLINE F segment_margin(float floor, const F &ax, const F &ay, const F &az, const F &bx, const F &by,
                                     const F &bz) {
    const F m = Ops::max(Ops::max(Ops::max(Ops::abs(ax), Ops::abs(ay)), Ops::max(Ops::abs(az), Ops::abs(bx))),
                         Ops::max(Ops::abs(by), Ops::abs(bz)));
    return Ops::max(m * kSegmentMarginScale, F(floor));
}

} // namespace zarn::shared
