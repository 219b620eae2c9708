// Launch record of the reflection accumulation, read by its OptiX programs
// (as the constant "params") and by its CUDA kernel (by value). Pointers are
// device addresses, null when absent. Ray arrays hold ray_count entries, cell
// arrays resolution0 * resolution1, wedge arrays max(wedge_capacity, 1).
#pragma once

#include "shared/multipath/triangle_record.h"
#include "platform/optix_abi.h"
#include "shared/optix/record_parts.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) AccumParams {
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
    const int32_t *face_offsets;
    uint32_t mesh_count;
    uint32_t triangle_count;
    const float *ray_o[3];
    const float *ray_d[3];
    /// Extent of each ray's first segment; null = 1e8.
    const float *ray_tmax;
    /// 0 = skip the ray; null = every ray active.
    const uint8_t *ray_active;
    uint32_t ray_count;
    uint32_t pad1;
    const float *tx_position[3];
    const float *tx_polarization[3];
    int32_t max_bounces;
    float wavelength;
    float k;
    float solid_angle_per_ray;
    float cell_area;
    uint32_t seed;
    int32_t rr_depth;
    float rr_prob;
    float stop_threshold;
    GridRecord grid;
    /// Here rather than beside the other wedge fields, so that
    /// `tri_records` fits the record's 616 bytes.
    int32_t wedge_sample_stride;
    /// Per global primitive; `mat.valid` null = no primitive reflects.
    MaterialRows mat;
    int32_t material_count;
    int32_t collect_wedges;
    int32_t collect_wedge_prefixes;
    int32_t wedge_capacity;
    /// One record per scene triangle (`triangle_count`), geometry and this
    /// launch's material; null = read the arrays above.
    const shared::multipath::TriangleRecord *tri_records;
    float *out_power;
    float *out_field[3][2]; // x, y, z; re, im
    uint32_t *out_reflection_count;
    /// Event counter; null disables event recording.
    uint32_t *out_wedge_count;
    int32_t *out_wedge_ray_index;
    float *out_wedge_hit[3];
    float *out_wedge_normal[3];
    int32_t *out_wedge_prim_id;
    float *out_wedge_dir[3];
    float *out_wedge_source[3];
    float *out_wedge_src_power;
    float *out_wedge_initial_dir[3];
    int32_t *out_wedge_bounce_depth;
};

static_assert(sizeof(AccumParams) == 616, "AccumParams is a 616-byte launch record");
static_assert(alignof(AccumParams) == 8, "AccumParams is 8-byte aligned");
static_assert(offsetof(AccumParams, traversable_dynamic) == 8, "");
static_assert(offsetof(AccumParams, trace_dynamic) == 16, "");
static_assert(offsetof(AccumParams, tri) == 24, "");
static_assert(offsetof(AccumParams, face_offsets) == 120, "");
static_assert(offsetof(AccumParams, mesh_count) == 128, "");
static_assert(offsetof(AccumParams, triangle_count) == 132, "");
static_assert(offsetof(AccumParams, ray_o) == 136, "");
static_assert(offsetof(AccumParams, ray_d) == 160, "");
static_assert(offsetof(AccumParams, ray_tmax) == 184, "");
static_assert(offsetof(AccumParams, ray_active) == 192, "");
static_assert(offsetof(AccumParams, ray_count) == 200, "");
static_assert(offsetof(AccumParams, tx_position) == 208, "");
static_assert(offsetof(AccumParams, tx_polarization) == 232, "");
static_assert(offsetof(AccumParams, max_bounces) == 256, "");
static_assert(offsetof(AccumParams, wavelength) == 260, "");
static_assert(offsetof(AccumParams, k) == 264, "");
static_assert(offsetof(AccumParams, solid_angle_per_ray) == 268, "");
static_assert(offsetof(AccumParams, cell_area) == 272, "");
static_assert(offsetof(AccumParams, seed) == 276, "");
static_assert(offsetof(AccumParams, rr_depth) == 280, "");
static_assert(offsetof(AccumParams, rr_prob) == 284, "");
static_assert(offsetof(AccumParams, stop_threshold) == 288, "");
static_assert(offsetof(AccumParams, grid) == 292, "");
static_assert(offsetof(AccumParams, wedge_sample_stride) == 324, "");
static_assert(offsetof(AccumParams, mat) == 328, "");
static_assert(offsetof(AccumParams, material_count) == 368, "");
static_assert(offsetof(AccumParams, collect_wedges) == 372, "");
static_assert(offsetof(AccumParams, collect_wedge_prefixes) == 376, "");
static_assert(offsetof(AccumParams, wedge_capacity) == 380, "");
static_assert(offsetof(AccumParams, tri_records) == 384, "");
static_assert(offsetof(AccumParams, out_power) == 392, "");
static_assert(offsetof(AccumParams, out_field) == 400, "");
static_assert(offsetof(AccumParams, out_reflection_count) == 448, "");
static_assert(offsetof(AccumParams, out_wedge_count) == 456, "");
static_assert(offsetof(AccumParams, out_wedge_ray_index) == 464, "");
static_assert(offsetof(AccumParams, out_wedge_hit) == 472, "");
static_assert(offsetof(AccumParams, out_wedge_normal) == 496, "");
static_assert(offsetof(AccumParams, out_wedge_prim_id) == 520, "");
static_assert(offsetof(AccumParams, out_wedge_dir) == 528, "");
static_assert(offsetof(AccumParams, out_wedge_source) == 552, "");
static_assert(offsetof(AccumParams, out_wedge_src_power) == 576, "");
static_assert(offsetof(AccumParams, out_wedge_initial_dir) == 584, "");
static_assert(offsetof(AccumParams, out_wedge_bounce_depth) == 608, "");

} // namespace zarn::shared::optix
