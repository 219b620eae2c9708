// Launch record of the EPC reflection paths, read by the OptiX programs of
// the reflection EPC module (as the constant "params") and by the software
// backend's kernel (by value). The host zero-fills the whole record first, so
// every gap and every field a query leaves alone is zero (null). Pointers are
// device addresses of evaluated arrays; item arrays hold item_count entries,
// (item, bounce) arrays item_count * max_bounces (entry item * B + bounce).
#pragma once

#include "platform/optix_abi.h"
#include "shared/optix/record_parts.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) ReflEpcParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene in split mode, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// Non-zero: also trace `traversable_dynamic` (0 on the CUDA backend).
    int32_t trace_dynamic;
    int32_t pad0;
    /// Per scene triangle (global primitive id): first corner, both edge
    /// vectors and the face normal (any length; read in traced mode only).
    TriangleRows tri;
    /// Global id of each mesh's first triangle (`mesh_count` entries).
    const int32_t *face_offsets;
    int32_t mesh_count;
    int32_t triangle_count;
    /// Expected primitive per (item, bounce); null when empty.
    const int32_t *expected_prim_ids;
    int32_t expected_prim_count;
    int32_t pad1;
    /// Surface group tables; null unless groups are provided. The counts are
    /// written in either case.
    const int32_t *surface_group_id;
    int32_t surface_group_id_count;
    int32_t pad2;
    const int32_t *surface_group_size;
    int32_t group_count;
    int32_t pad3;
    const int32_t *surface_group_members;
    int32_t surface_max_group_size;
    /// 1: the visibility rays ignore the path's own groups; 0: its triangles.
    int32_t visibility_mode;
    /// Group also ignored on the last segment: 1 entry or one per item.
    const int32_t *final_ignore_group_ids;
    int32_t final_ignore_count;
    int32_t pad4;
    /// Start of each path (ray origin or transmitter position).
    const float *source[3];
    /// Ray direction (any length) and extent; null for transmitters.
    const float *ray_d[3];
    const float *ray_tmax;
    /// Reflecting planes per (item, bounce); all six present: plane mode.
    const float *plane_point[3];
    const float *plane_normal[3];
    /// Receivers: 1 (shared by every item) or one per item.
    const float *receiver[3];
    int32_t receiver_count;
    int32_t pad5;
    /// One byte per item, 0 = inactive; null = every item active.
    const uint8_t *active;
    /// Compared unsigned against the launch index.
    uint32_t item_count;
    int32_t max_bounces;
    float plane_tolerance;
    int32_t pad6;
    uint8_t *out_valid;
    int32_t *out_bounce_count;
    float *out_path_length;
    float *out_points[3];
    int32_t *out_prim_ids;
    int32_t *out_resolved_prim_ids;
    int32_t *out_surface_group_ids;
    float *out_plane_normals[3];
    int32_t *out_first_blocked_segment;
    int32_t *out_first_blocked_prim;
    int32_t *out_first_blocked_group;
};

static_assert(sizeof(ReflEpcParams) == 496, "ReflEpcParams is a 496-byte launch record");
static_assert(alignof(ReflEpcParams) == 8, "ReflEpcParams is 8-byte aligned");
static_assert(offsetof(ReflEpcParams, traversable_dynamic) == 8, "");
static_assert(offsetof(ReflEpcParams, trace_dynamic) == 16, "");
static_assert(offsetof(ReflEpcParams, tri) == 24, "");
static_assert(offsetof(ReflEpcParams, face_offsets) == 120, "");
static_assert(offsetof(ReflEpcParams, mesh_count) == 128, "");
static_assert(offsetof(ReflEpcParams, triangle_count) == 132, "");
static_assert(offsetof(ReflEpcParams, expected_prim_ids) == 136, "");
static_assert(offsetof(ReflEpcParams, expected_prim_count) == 144, "");
static_assert(offsetof(ReflEpcParams, surface_group_id) == 152, "");
static_assert(offsetof(ReflEpcParams, surface_group_id_count) == 160, "");
static_assert(offsetof(ReflEpcParams, surface_group_size) == 168, "");
static_assert(offsetof(ReflEpcParams, group_count) == 176, "");
static_assert(offsetof(ReflEpcParams, surface_group_members) == 184, "");
static_assert(offsetof(ReflEpcParams, surface_max_group_size) == 192, "");
static_assert(offsetof(ReflEpcParams, visibility_mode) == 196, "");
static_assert(offsetof(ReflEpcParams, final_ignore_group_ids) == 200, "");
static_assert(offsetof(ReflEpcParams, final_ignore_count) == 208, "");
static_assert(offsetof(ReflEpcParams, source) == 216, "");
static_assert(offsetof(ReflEpcParams, ray_d) == 240, "");
static_assert(offsetof(ReflEpcParams, ray_tmax) == 264, "");
static_assert(offsetof(ReflEpcParams, plane_point) == 272, "");
static_assert(offsetof(ReflEpcParams, plane_normal) == 296, "");
static_assert(offsetof(ReflEpcParams, receiver) == 320, "");
static_assert(offsetof(ReflEpcParams, receiver_count) == 344, "");
static_assert(offsetof(ReflEpcParams, active) == 352, "");
static_assert(offsetof(ReflEpcParams, item_count) == 360, "");
static_assert(offsetof(ReflEpcParams, max_bounces) == 364, "");
static_assert(offsetof(ReflEpcParams, plane_tolerance) == 368, "");
static_assert(offsetof(ReflEpcParams, out_valid) == 376, "");
static_assert(offsetof(ReflEpcParams, out_bounce_count) == 384, "");
static_assert(offsetof(ReflEpcParams, out_path_length) == 392, "");
static_assert(offsetof(ReflEpcParams, out_points) == 400, "");
static_assert(offsetof(ReflEpcParams, out_prim_ids) == 424, "");
static_assert(offsetof(ReflEpcParams, out_resolved_prim_ids) == 432, "");
static_assert(offsetof(ReflEpcParams, out_surface_group_ids) == 440, "");
static_assert(offsetof(ReflEpcParams, out_plane_normals) == 448, "");
static_assert(offsetof(ReflEpcParams, out_first_blocked_segment) == 472, "");
static_assert(offsetof(ReflEpcParams, out_first_blocked_prim) == 480, "");
static_assert(offsetof(ReflEpcParams, out_first_blocked_group) == 488, "");

} // namespace zarn::shared::optix
