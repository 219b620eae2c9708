// Device view of the scene's triangles: their three corners, each as three
// float arrays indexed by the scene-wide triangle index. Corners, not a
// corner and two edge vectors: two faces that share an edge must see it at
// the same two points, and p0 + (p1 - p0) in float32 is not p1 where the
// difference rounds.
#pragma once

namespace zarn {

struct TriBvhTrianglePtrs {
    const float *p0_x = nullptr;
    const float *p0_y = nullptr;
    const float *p0_z = nullptr;
    const float *p1_x = nullptr;
    const float *p1_y = nullptr;
    const float *p1_z = nullptr;
    const float *p2_x = nullptr;
    const float *p2_y = nullptr;
    const float *p2_z = nullptr;
};

} // namespace zarn
