// Launch record of the surfel trace module (OptiX "params"), shared by the
// host operations and the device programs. Mode 0 (trace) keeps the nearest
// accepted surfel per ray; mode 1 (composite) collects the K nearest accepted
// surfels per ray and composites them front to back. Pointers are addresses
// of evaluated Dr.Jit arrays, null for an absent array. The default member
// values are the record's defaults on both sides: every operation starts from
// a default record and overwrites what it uses.
#pragma once

#include "platform/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) SurfelTraceParams {
    /// The surfel GAS; 0 makes every ray inactive.
    OptixTraversableHandle handle = 0;
    const float *origin_x = nullptr, *origin_y = nullptr, *origin_z = nullptr;
    /// Not normalised.
    const float *direction_x = nullptr, *direction_y = nullptr, *direction_z = nullptr;
    /// Optional per-ray end of the ray interval.
    const float *tmax = nullptr;
    /// Optional per-ray mask; 0 = inactive.
    const uint8_t *active = nullptr;
    /// Also the launch width.
    uint32_t ray_count = 0;
    uint32_t reserved0 = 0;
    /// Per proxy triangle: the owning surfel id.
    const int32_t *triangle_surfel = nullptr;
    int32_t triangle_count = 0;
    int32_t surfel_count = 0;
    const float *center_x = nullptr, *center_y = nullptr, *center_z = nullptr;
    const float *tangent_u_x = nullptr, *tangent_u_y = nullptr, *tangent_u_z = nullptr;
    const float *tangent_v_x = nullptr, *tangent_v_y = nullptr, *tangent_v_z = nullptr;
    const float *opacity = nullptr;
    /// Optional per-surfel value stored with each candidate (1.0 when null).
    const float *value = nullptr;
    /// Optional appearance values composited into the channels.
    const float *values = nullptr;
    int32_t channel_count = 1;
    /// 1 = SH; anything else: per-surfel channel rows.
    int32_t color_model = 0;
    int32_t sh_degree = 0;
    int32_t render_sh_degree = 0;
    /// C, the channels composited per ray.
    int32_t render_channel_count = 1;
    uint32_t render_normal = 0;
    float background_rgb[3] = { 0.f, 0.f, 0.f };
    float alpha_min = 1.f / 255.f;
    float alpha_cap = 0.99f;
    float t_min = 0.001f;
    /// Ray end where `tmax` is null, not positive or not finite.
    float default_tmax = 1e8f;
    /// Copied from the options; read by no program.
    int32_t max_candidate_hits = 8;
    uint32_t face_forward = 1;
    /// Copied from the options; read by no program.
    uint32_t collect_candidate_stats = 0;
    uint32_t continue_after_full_buffer = 0;
    float transmittance_min = 0.03f;
    int32_t max_trace_segments = 1;
    uint32_t reserved1 = 0;
    // Mode 0 outputs.
    int32_t *best_triangle = nullptr;
    float *best_t = nullptr;
    uint8_t *hit = nullptr;
    /// K, candidate slots per ray (ray-major: slot j of ray i at K·i + j).
    int32_t candidate_capacity = 8;
    uint32_t reserved2 = 0;
    // Mode 1 buffers and outputs.
    int32_t *candidate_id = nullptr;
    float *candidate_t = nullptr;
    float *candidate_alpha = nullptr;
    float *candidate_value = nullptr;
    float *intensity = nullptr;
    /// C per ray at C·i + c.
    float *channels = nullptr;
    float *normal_x = nullptr, *normal_y = nullptr, *normal_z = nullptr;
    float *alpha = nullptr;
    float *transmittance = nullptr;
    float *depth = nullptr;
    int32_t *candidate_count = nullptr;
    uint8_t *candidate_buffer_full = nullptr;
};

static_assert(sizeof(SurfelTraceParams) == 416, "SurfelTraceParams is a 416-byte launch record");
static_assert(alignof(SurfelTraceParams) == 8, "SurfelTraceParams is 8-byte aligned");
static_assert(offsetof(SurfelTraceParams, ray_count) == 72, "");
static_assert(offsetof(SurfelTraceParams, triangle_surfel) == 80, "");
static_assert(offsetof(SurfelTraceParams, center_x) == 96, "");
static_assert(offsetof(SurfelTraceParams, opacity) == 168, "");
static_assert(offsetof(SurfelTraceParams, channel_count) == 192, "");
static_assert(offsetof(SurfelTraceParams, background_rgb) == 216, "");
static_assert(offsetof(SurfelTraceParams, alpha_min) == 228, "");
static_assert(offsetof(SurfelTraceParams, max_trace_segments) == 264, "");
static_assert(offsetof(SurfelTraceParams, best_triangle) == 272, "");
static_assert(offsetof(SurfelTraceParams, hit) == 288, "");
static_assert(offsetof(SurfelTraceParams, candidate_capacity) == 296, "");
static_assert(offsetof(SurfelTraceParams, candidate_id) == 304, "");
static_assert(offsetof(SurfelTraceParams, channels) == 344, "");
static_assert(offsetof(SurfelTraceParams, alpha) == 376, "");
static_assert(offsetof(SurfelTraceParams, candidate_count) == 400, "");
static_assert(offsetof(SurfelTraceParams, candidate_buffer_full) == 408, "");

} // namespace zarn::shared::optix
