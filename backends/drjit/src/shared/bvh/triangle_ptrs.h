// Device view of the scene's triangles: first corner and the two edge vectors
// (p1 - p0, p2 - p0), each as three float arrays indexed by the scene-wide
// triangle index.
#pragma once

namespace zarn {

struct TriBvhTrianglePtrs {
    const float *p0_x = nullptr;
    const float *p0_y = nullptr;
    const float *p0_z = nullptr;
    const float *e1_x = nullptr;
    const float *e1_y = nullptr;
    const float *e1_z = nullptr;
    const float *e2_x = nullptr;
    const float *e2_y = nullptr;
    const float *e2_z = nullptr;
};

} // namespace zarn
