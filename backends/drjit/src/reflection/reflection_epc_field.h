// The EPC field kernel's launch record and its host entry point. The record
// is passed by value; pointers are device addresses of evaluated Dr.Jit
// arrays, per-path arrays hold n_rays entries and per-slot arrays
// n_rays * max_bounces (entry path * max_bounces + slot).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn {

struct alignas(8) ReflEpcFieldParams {
    int32_t n_rays;
    int32_t max_bounces;
    /// Path search results: valid bytes (null: every path invalid), bounce
    /// counts (null: 0) and path lengths.
    const uint8_t *valid;
    const int32_t *bounce_count;
    const float *path_length;
    /// Start point of each path (transmitter or ray origin).
    const float *start[3];
    /// Receiver (element 0 for every path when its width is 1).
    const float *receiver[3];
    int32_t receiver_width;
    int32_t pad0;
    /// Per slot: reflection point, reported plane normal, resolved and group
    /// ids (the ids only when their output is asked for).
    const float *hit_point[3];
    const float *plane_normal[3];
    const int32_t *resolved_prim_ids;
    const int32_t *surface_group_ids;
    /// Per slot: surface normal and material.
    const float *slot_normal[3];
    const float *slot_eta_r;
    const float *slot_mu_r;
    const float *slot_sigma;
    const float *slot_gain;
    const float *tx_polarization[3];
    int32_t tx_polarization_width;
    float omega;
    float wavelength;
    int32_t pad1;
    /// Outputs (null: not written, except the required valid and field ones).
    uint8_t *out_valid;
    int32_t *out_bounce_count;
    float *out_path_length;
    float *out_field[6]; // x re, x im, y re, y im, z re, z im
    float *out_tx_pos[3];
    float *out_first_hit[3];
    float *out_last_hit[3];
    float *out_hit_points[3];
    float *out_normals[3];
    int32_t *out_resolved_prim_ids;
    int32_t *out_surface_group_ids;
};

static_assert(sizeof(ReflEpcFieldParams) == 456, "ReflEpcFieldParams is 456 bytes");
static_assert(offsetof(ReflEpcFieldParams, receiver_width) == 80, "receiver width at 80");
static_assert(offsetof(ReflEpcFieldParams, hit_point) == 88, "reflection points at 88");
static_assert(offsetof(ReflEpcFieldParams, slot_normal) == 152, "slot normals at 152");
static_assert(offsetof(ReflEpcFieldParams, tx_polarization_width) == 232, "polarization width at 232");
static_assert(offsetof(ReflEpcFieldParams, omega) == 236, "omega at 236");
static_assert(offsetof(ReflEpcFieldParams, wavelength) == 240, "wavelength at 240");
static_assert(offsetof(ReflEpcFieldParams, out_valid) == 248, "outputs from 248");
static_assert(offsetof(ReflEpcFieldParams, out_field) == 272, "field outputs at 272");
static_assert(offsetof(ReflEpcFieldParams, out_tx_pos) == 320, "endpoint outputs at 320");
static_assert(offsetof(ReflEpcFieldParams, out_resolved_prim_ids) == 440, "resolved ids at 440");
static_assert(offsetof(ReflEpcFieldParams, out_surface_group_ids) == 448, "group ids at 448");

/// Zeroes bytes 8-83, 88-243 and 248-455 of the record (the two padding
/// words are left alone).
void clear_refl_epc_field_params(ReflEpcFieldParams &params);

/// Starts the field kernel over `n_rays` paths (blocks of 128) after the
/// checks of the counts; nothing is launched for no path.
void reflection_epc_field_gpu(const ReflEpcFieldParams &params);

} // namespace zarn
