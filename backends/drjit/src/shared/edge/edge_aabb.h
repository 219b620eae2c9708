// The padded boxes of the OptiX edge stages: one OptiX AABB (min x, y, z,
// max x, y, z) per edge, moved outward by the stage radius.
#pragma once

#include "platform/hd.h"
#include "platform/runtime.h"

#include <cstdint>
#include <math.h>

namespace zarn::shared::edge {

struct EdgeAabbParams {
    int32_t count = 0;
    const float *start_x = nullptr;
    const float *start_y = nullptr;
    const float *start_z = nullptr;
    const float *vector_x = nullptr;
    const float *vector_y = nullptr;
    const float *vector_z = nullptr;
    float radius = 0.f;
    float *output = nullptr; // 6 floats per edge
    rt::Stream stream = nullptr;

    /// compute_edge_aabbs_kernel over count threads in blocks of 256, recorded
    /// in the launch audit under "compute_edge_optix_aabbs_kernel".
    rt::Error launch_compute_edge_aabbs() const;
};

ZARN_HD inline void compute_edge_aabbs_kernel(int i, const EdgeAabbParams &p) {
    if (i >= p.count)
        return;
    const float sx = p.start_x[i], sy = p.start_y[i], sz = p.start_z[i];
    const float ex = sx + p.vector_x[i], ey = sy + p.vector_y[i], ez = sz + p.vector_z[i];
    const float pad = fmaxf(p.radius, 0.f);
    float *o = p.output + 6 * (int64_t) i;
    o[0] = fminf(sx, ex) - pad;
    o[1] = fminf(sy, ey) - pad;
    o[2] = fminf(sz, ez) - pad;
    o[3] = fmaxf(sx, ex) + pad;
    o[4] = fmaxf(sy, ey) + pad;
    o[5] = fmaxf(sz, ez) + pad;
}

} // namespace zarn::shared::edge
