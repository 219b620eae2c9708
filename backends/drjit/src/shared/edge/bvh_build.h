// Device code of the edge LBVH build that the triangle BVH does not share:
// the per-edge boxes that feed the scene-bound reduction and the Morton codes.
#pragma once

#include "platform/hd.h"
#include "platform/runtime.h"
#include "shared/bvh/build.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::edge {

struct PrimitiveBoundsParams {
    const float *edge_start_x = nullptr;
    const float *edge_start_y = nullptr;
    const float *edge_start_z = nullptr;
    const float *edge_vector_x = nullptr;
    const float *edge_vector_y = nullptr;
    const float *edge_vector_z = nullptr;
    int64_t primitive_count = 0; // the kernel compares with the low 32 bits, as a signed int
    bvh::MutableAabbSoAView primitive_bounds;
    bvh::BvhBounds3 *reduction_bounds = nullptr;
    rt::Stream stream = nullptr;

    /// compute_primitive_bounds_kernel over primitive_count threads, blocks of
    /// 256, on `stream`; no launch for no edges.
    rt::Error launch_compute_primitive_bounds() const;
};

static_assert(sizeof(PrimitiveBoundsParams) == 128, "PrimitiveBoundsParams layout");
static_assert(offsetof(PrimitiveBoundsParams, primitive_count) == 48, "PrimitiveBoundsParams layout");
static_assert(offsetof(PrimitiveBoundsParams, primitive_bounds) == 56, "PrimitiveBoundsParams layout");
static_assert(offsetof(PrimitiveBoundsParams, reduction_bounds) == 112, "PrimitiveBoundsParams layout");
static_assert(offsetof(PrimitiveBoundsParams, stream) == 120, "PrimitiveBoundsParams layout");

ZARN_HD inline void compute_primitive_bounds_kernel(int i, const PrimitiveBoundsParams &p) {
    if (i >= (int) (int32_t) (uint32_t) p.primitive_count)
        return;
    const float sx = p.edge_start_x[i], sy = p.edge_start_y[i], sz = p.edge_start_z[i];
    const float ex = sx + p.edge_vector_x[i], ey = sy + p.edge_vector_y[i], ez = sz + p.edge_vector_z[i];
    const bvh::BvhBounds3 b{ fminf(sx, ex), fminf(sy, ey), fminf(sz, ez), fmaxf(sx, ex), fmaxf(sy, ey), fmaxf(sz, ez) };
    bvh::store_bounds(p.primitive_bounds, i, b);
    p.reduction_bounds[i] = b;
}

} // namespace zarn::shared::edge
