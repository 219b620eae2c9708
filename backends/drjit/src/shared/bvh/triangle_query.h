// Batched ray queries over the software triangle BVH on the device: closest
// hit, occlusion and the first blocking triangle, one thread per ray, each
// walking the tree through traverse_triangles (shared/bvh/traversal.h) with
// a per-ray stack of its own. Rays whose stack overflows are answered again
// by a brute-force pass (closest hit, occlusion) or make the call fail
// (first blocker).
#pragma once

#include "platform/runtime.h"
#include "shared/bvh/triangle_layout.h"
#include "shared/bvh/traversal.h"

#include <cstdint>

namespace zarn::shared::bvh {

struct TriangleRayPtrs {
    const float *origin_x = nullptr;
    const float *origin_y = nullptr;
    const float *origin_z = nullptr;
    const float *direction_x = nullptr;
    const float *direction_y = nullptr;
    const float *direction_z = nullptr;
    const float *tmax = nullptr;
    const int32_t *active = nullptr; // null: every ray is active
};

/// Fields every query record begins with.
struct TriangleQueryHead {
    TriBvhView bvh;
    TriangleRayPtrs rays;
    int64_t ray_count = 0;
    int32_t *overflow_flags = nullptr; // one per ray; may be null
    int32_t stack_capacity = kTraversalStackCapacity;
    float tmin = 0.f;
    rt::Stream stream = nullptr;
};

struct TriangleClosestHitParams : TriangleQueryHead {
    float *hit_t = nullptr;
    float *hit_u = nullptr;
    float *hit_v = nullptr;
    int32_t *hit_shape_id = nullptr;
    int32_t *hit_local_prim_id = nullptr;

    rt::Error launch_closest_hit() const;
    rt::Error launch_closest_hit_repair() const;
};

struct TriangleOccludedParams : TriangleQueryHead {
    int32_t *occluded = nullptr;

    rt::Error launch_occluded() const;
    rt::Error launch_occluded_repair() const;
};

struct TriangleFirstBlockerParams : TriangleQueryHead {
    int32_t *first_blocker = nullptr;
    const int32_t *ignore_list = nullptr; // ray-major, ignore_count entries per ray
    int32_t ignore_count = 0;

    rt::Error launch_first_blocker() const;
};

/// Whether any of `count` device flags is set (a synchronous download on
/// `stream`); false for a null pointer or no flags.
bool download_overflow_flags(const int *flags, int count, rt::Stream stream);

// Host entry points. Inputs must be complete on the device; `overflow_flags`
// holds one entry per ray. The calls return when the results are on the
// device. `stack_capacity` stays at its default except in tests.
void query_triangle_closest_hit_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                    float *hit_t, float *hit_u,
                                    float *hit_v, int *hit_shape_id, int *hit_local_prim_id, int *overflow_flags,
                                    int stack_capacity = kTraversalStackCapacity);

void query_triangle_occluded_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                 int *occluded, int *overflow_flags, int stack_capacity = kTraversalStackCapacity);

void query_triangle_first_blocker_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                      const int *ignore_list, int ignore_count, int *first_blocker,
                                      int *overflow_flags, int stack_capacity = kTraversalStackCapacity);

} // namespace zarn::shared::bvh
