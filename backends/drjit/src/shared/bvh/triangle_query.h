// Batched ray queries over a collapsed triangle BVH on the device: closest hit,
// occlusion and the first blocking triangle, one thread per ray. Internal
// nodes hold two child indices; a leaf holds ~(first offset into the primitive
// list) and its primitive count. Rays whose traversal stack overflows are
// answered again by a brute-force pass (closest hit, occlusion) or make the
// call fail (first blocker).
#pragma once

#include "platform/runtime.h"
#include "shared/bvh/build.h"
#include "shared/bvh/triangle_ptrs.h"

#include <cstdint>

namespace zarn::shared::bvh {

/// Entries of the per-ray traversal stack of every software query. Deep enough
/// for any accepted tree (depth + 1 <= 64); the query entry points take a
/// lower capacity only from tests, to reach the overflow repair.
inline constexpr int kTraversalStackCapacity = 64;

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
    TriBvhTrianglePtrs triangles;
    int64_t triangle_count = 0;
    MutableAabbSoAView node_bounds; // count = node count
    const int32_t *left_child = nullptr;
    const int32_t *right_child = nullptr;
    const int32_t *primitive_list = nullptr;
    int64_t node_count = 0; // 0 makes every ray a miss
    int64_t bvh_triangle_count = 0;
    int64_t primitive_list_size = 0;
    TriangleRayPtrs rays;
    int64_t ray_count = 0;
};

// The stack group: entry of level L of ray i at stack[L * stack_stride + i].
#define ZARN_TRIANGLE_STACK_GROUP                                                                                      \
    int32_t *stack = nullptr;                                                                                          \
    int32_t *overflow_flags = nullptr;                                                                                 \
    int64_t stack_stride = 0;                                                                                          \
    int64_t stack_capacity = 0;                                                                                        \
    int64_t stack_size = 0;                                                                                            \
    int64_t stack_ray_count = 0;

struct TriangleClosestHitParams : TriangleQueryHead {
    const int32_t *shape_ids = nullptr;
    const int32_t *local_prim_ids = nullptr;
    int64_t prim_id_count = 0;
    float *hit_t = nullptr;
    float *hit_u = nullptr;
    float *hit_v = nullptr;
    int32_t *hit_shape_id = nullptr;
    int32_t *hit_local_prim_id = nullptr;
    int64_t hit_count = 0;
    ZARN_TRIANGLE_STACK_GROUP
    float tmin = 0.f;
    rt::Stream stream = nullptr;

    rt::Error launch_closest_hit() const;
    rt::Error launch_closest_hit_repair() const;
};

struct TriangleOccludedParams : TriangleQueryHead {
    int32_t *occluded = nullptr;
    ZARN_TRIANGLE_STACK_GROUP
    float tmin = 0.f;
    rt::Stream stream = nullptr;

    rt::Error launch_occluded() const;
    rt::Error launch_occluded_repair() const;
};

struct TriangleFirstBlockerParams : TriangleQueryHead {
    int32_t *first_blocker = nullptr;
    const int32_t *ignore_list = nullptr; // ray-major, ignore_count entries per ray
    int32_t ignore_count = 0;
    ZARN_TRIANGLE_STACK_GROUP
    float tmin = 0.f;
    rt::Stream stream = nullptr;

    rt::Error launch_first_blocker() const;
};

#undef ZARN_TRIANGLE_STACK_GROUP

/// Whether any of `count` device flags is set (a synchronous download on
/// `stream`); false for a null pointer or no flags.
bool download_overflow_flags(const int *flags, int count, rt::Stream stream);

// Host entry points. Inputs must be complete on the device; `stack` holds 64
// entries and `overflow_flags` one entry per ray. The calls return when the
// results are on the device. `stack_capacity` stays at its default except in
// tests.
void query_triangle_closest_hit_gpu(int ray_count, int triangle_count, int node_count, int primitive_list_size,
                                    float tmin, const TriBvhTrianglePtrs *triangles,
                                    const MutableAabbSoAView *node_bounds, const int *left_child,
                                    const int *right_child, const int *primitive_list, const TriangleRayPtrs *rays,
                                    const int *shape_ids, const int *local_prim_ids, float *hit_t, float *hit_u,
                                    float *hit_v, int *hit_shape_id, int *hit_local_prim_id, int *stack,
                                    int *overflow_flags, int stack_capacity = kTraversalStackCapacity);

void query_triangle_occluded_gpu(int ray_count, int triangle_count, int node_count, int primitive_list_size,
                                 float tmin, const TriBvhTrianglePtrs *triangles,
                                 const MutableAabbSoAView *node_bounds, const int *left_child, const int *right_child,
                                 const int *primitive_list, const TriangleRayPtrs *rays, int *occluded, int *stack,
                                 int *overflow_flags, int stack_capacity = kTraversalStackCapacity);

void query_triangle_first_blocker_gpu(int ray_count, int triangle_count, int node_count, int primitive_list_size,
                                      float tmin, const TriBvhTrianglePtrs *triangles,
                                      const MutableAabbSoAView *node_bounds, const int *left_child,
                                      const int *right_child, const int *primitive_list, const TriangleRayPtrs *rays,
                                      const int *ignore_list, int ignore_count, int *first_blocker, int *stack,
                                      int *overflow_flags, int stack_capacity = kTraversalStackCapacity);

} // namespace zarn::shared::bvh
