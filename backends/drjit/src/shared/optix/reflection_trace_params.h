// Launch record of the reflection trace, read by its OptiX programs (as the
// constant "params") and by its CUDA kernel (by value). Pointers are device
// addresses; a null output pointer means the output is not requested.
// Row arrays hold ray_count * max_bounces entries (ray * max_bounces +
// bounce), ray arrays ray_count entries.
#pragma once

#include "shared/multipath/triangle_record.h"
#include "platform/optix_abi.h"
#include "shared/optix/record_parts.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) ReflectionTraceParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene in split mode, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// Non-zero: also trace `traversable_dynamic` (0 on the CUDA backend).
    uint32_t trace_dynamic;
    uint32_t pad0;
    /// Per scene triangle (global primitive id): first corner, both edge
    /// vectors and the face normal (any length).
    TriangleRows tri;
    /// The same rows packed per triangle (`triangle_count` records, geometry
    /// words only read); null = read the arrays above.
    const shared::multipath::TriangleRecord *tri_records;
    uint64_t reserved0[3];
    const int32_t *face_offsets;
    uint32_t mesh_count;
    uint32_t triangle_count;
    const float *ray_o[3];
    const float *ray_d[3];
    uint64_t reserved1[2];
    const float *ray_tmax;
    /// 0 = skip the ray; null = every ray active.
    const uint8_t *ray_active;
    uint32_t ray_count;
    int32_t max_bounces;
    int32_t export_mode; // informational: the pointers decide what is written
    int32_t return_trailing;
    /// Least distance of the trailing segment's hit; 0 = that of the bounces.
    float trailing_tmin;
    uint32_t pad1;
    uint64_t reserved3;
    int32_t *out_bounce_count;
    int32_t *out_shape_ids;
    int32_t *out_local_prim_ids;
    int32_t *out_global_prim_ids;
    float *out_t;
    float *out_bary_u;
    float *out_bary_v;
    uint64_t reserved4;
    float *out_hit[3];
    uint64_t reserved5;
    float *out_normal[3];
    uint64_t reserved6;
    float *out_image_source[3];
    uint64_t reserved7;
    float *out_trailing_t;
    int32_t *out_trailing_prim;
    float *out_trailing_dir[3];
    float *out_trailing_origin[3];
};

static_assert(sizeof(ReflectionTraceParams) == 504, "ReflectionTraceParams is a 504-byte launch record");
static_assert(alignof(ReflectionTraceParams) == 8, "ReflectionTraceParams is 8-byte aligned");
static_assert(offsetof(ReflectionTraceParams, traversable_dynamic) == 8, "");
static_assert(offsetof(ReflectionTraceParams, trace_dynamic) == 16, "");
static_assert(offsetof(ReflectionTraceParams, tri) == 24, "");
static_assert(offsetof(ReflectionTraceParams, tri_records) == 120, "");
static_assert(offsetof(ReflectionTraceParams, face_offsets) == 152, "");
static_assert(offsetof(ReflectionTraceParams, mesh_count) == 160, "");
static_assert(offsetof(ReflectionTraceParams, triangle_count) == 164, "");
static_assert(offsetof(ReflectionTraceParams, ray_o) == 168, "");
static_assert(offsetof(ReflectionTraceParams, ray_d) == 192, "");
static_assert(offsetof(ReflectionTraceParams, ray_tmax) == 232, "");
static_assert(offsetof(ReflectionTraceParams, ray_active) == 240, "");
static_assert(offsetof(ReflectionTraceParams, ray_count) == 248, "");
static_assert(offsetof(ReflectionTraceParams, max_bounces) == 252, "");
static_assert(offsetof(ReflectionTraceParams, export_mode) == 256, "");
static_assert(offsetof(ReflectionTraceParams, return_trailing) == 260, "");
static_assert(offsetof(ReflectionTraceParams, trailing_tmin) == 264, "");
static_assert(offsetof(ReflectionTraceParams, out_bounce_count) == 280, "");
static_assert(offsetof(ReflectionTraceParams, out_t) == 312, "");
static_assert(offsetof(ReflectionTraceParams, out_bary_v) == 328, "");
static_assert(offsetof(ReflectionTraceParams, out_hit) == 344, "");
static_assert(offsetof(ReflectionTraceParams, out_normal) == 376, "");
static_assert(offsetof(ReflectionTraceParams, out_image_source) == 408, "");
static_assert(offsetof(ReflectionTraceParams, out_trailing_t) == 440, "");
static_assert(offsetof(ReflectionTraceParams, out_trailing_prim) == 448, "");
static_assert(offsetof(ReflectionTraceParams, out_trailing_dir) == 456, "");
static_assert(offsetof(ReflectionTraceParams, out_trailing_origin) + 2 * sizeof(float *) == 496,
              "out_trailing_origin z sits at byte 496");

} // namespace zarn::shared::optix
