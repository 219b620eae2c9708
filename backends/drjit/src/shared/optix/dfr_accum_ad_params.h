// Launch records of the four AD kernels of the sampled diffraction
// accumulations: plain little-endian structures passed by value as each
// kernel's only parameter, identical on both targets. Pointers are device
// addresses of evaluated arrays, null when absent; a member of the `d` part
// is the tangent of the input of its name (read by the forward kernels), one
// of the `g` part its gradient (added to by the reverse kernels). The host zeroes a
// record with `zero_fill` and then writes the input block, plus the tangent
// block in the forward step or the gradient block in the reverse step.
#pragma once

#include "shared/optix/record_parts.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zarn::shared::optix {

/// Tangents (`T` = const float, read by the forward kernel) or gradients
/// (`T` = float, added to by the reverse kernel) of the first-order inputs.
template <typename T> struct DirectTangents {
    // Per the offsets asserted below, `edge` fills the first 64 bytes, which is eight pointers, so
    // `src` starts at offset 64.
    EdgeArrays<T> edge;
    // `src` and `wi` are x, y, z triples, and `tri_p0` and `tri_normal` are triples too. Eight
    // edge pointers, then 3 + 3 + 1 + 1 + 1, then 3 + 3, make the 23 pointers (184 bytes) that the
    // size assert requires.
    T *src[3], *wi[3], *src_power, *exterior_angle, *mat_gain;
    T *tri_p0[3], *tri_normal[3];
};

/// Tangents or gradients of the chained inputs (see DirectTangents).
template <typename T> struct ChainTangents {
    // Unlike DirectTangents there is no `wi` here. The count is 8 edge, 3 source, power and angle
    // (13), then 8 recursive edge (21), then angle, gain and two triples (29 pointers, 232 bytes).
    EdgeArrays<T> edge;
    T *src[3], *src_power, *exterior_angle;
    EdgeArrays<T> rec_edge;
    T *rec_exterior_angle, *mat_gain, *tri_p0[3], *tri_normal[3];
};

// Both instantiations must have the same size, so the `d` block (const float) and the `g` block
// (float) can be laid out and filled in the same way.
static_assert(sizeof(DirectTangents<const float>) == 184 && sizeof(DirectTangents<float>) == 184,
              "DirectTangents: 23 pointers");
// Any member added or reordered moves these offsets. The device code on both targets reads the
// same bytes, so the asserts and every copy of the declaration have to change together.
static_assert(offsetof(DirectTangents<float>, src) == 64 && offsetof(DirectTangents<float>, wi) == 88 &&
                  offsetof(DirectTangents<float>, src_power) == 112 &&
                  offsetof(DirectTangents<float>, exterior_angle) == 120 &&
                  offsetof(DirectTangents<float>, mat_gain) == 128 && offsetof(DirectTangents<float>, tri_p0) == 136 &&
                  offsetof(DirectTangents<const float>, tri_normal) == 160,
              "DirectTangents: edge, source, direction, power, angle, gain, triangle");
static_assert(sizeof(ChainTangents<const float>) == 232 && sizeof(ChainTangents<float>) == 232,
              "ChainTangents: 29 pointers");
static_assert(offsetof(ChainTangents<float>, src) == 64 && offsetof(ChainTangents<float>, src_power) == 88 &&
                  offsetof(ChainTangents<float>, exterior_angle) == 96 &&
                  offsetof(ChainTangents<float>, rec_edge) == 104 &&
                  offsetof(ChainTangents<float>, rec_exterior_angle) == 168 &&
                  offsetof(ChainTangents<float>, mat_gain) == 176 && offsetof(ChainTangents<float>, tri_p0) == 184 &&
                  offsetof(ChainTangents<const float>, tri_normal) == 208,
              "ChainTangents: initial edge and source, recursive edge, gain, triangle");

/// First-order accumulation (`dfr_direct_accum_jvp_kernel`, `dfr_direct_accum_vjp_kernel`).
struct alignas(8) DfrDirectAccumADParams {
    // The ten 4-byte scalars, with `grid` taking 36 bytes (offset 12 to 48), end exactly at offset
    // 72. The first pointer therefore needs no padding to reach its 8-byte alignment.
    int32_t sample_count;
    int32_t state_count;
    int32_t material_count;
    DfrGridParams grid;
    // These are the per-strategy counts. The record has no strategy mask, so a kernel can only
    // feed them to `dfr_sample_counts` with a mask it gets from somewhere else.
    int32_t direct_samples;
    int32_t keller_samples;
    int32_t suffix_samples;
    float wavelength;
    // Together with a lane's index, this seed keys every `dfr_draw_*` hash. That lets the AD
    // kernel regenerate the same draws as the accumulation it differentiates.
    uint32_t seed;
    int32_t triangle_count;
    const uint8_t *capture_valid;
    const int32_t *capture_state;
    const int32_t *capture_cell;
    const int32_t *capture_material;
    const float *capture_u;
    EdgeArrays<const float> edge;
    const float *src[3];
    const float *wi[3];
    const float *src_power;
    const float *exterior_angle;
    const int32_t *prim0;
    const int32_t *prim1;
    TriangleRows tri;
    const float *mat_gain;
    const uint8_t *mat_valid;
    // The tangent block read by the forward kernel. It takes 184 bytes, so `out_d_power` sits at
    // 368 + 184 = 552.
    DirectTangents<const float> d;
    // These output arrays are written only in the forward step. In the reverse step they stay null
    // after `zero_fill`.
    float *out_d_power;
    float *out_d_field_x_re;
    // These are inputs of the reverse step, read-only here. The `g` block below is where the
    // reverse kernel adds gradients.
    const float *g_power;
    const float *g_field_x_re;
    // This block is last. 584 + 184 = 768, which is exactly sizeof, so nothing may follow it
    // without changing the size assert.
    DirectTangents<float> g;
};

/// Chained accumulation of two or three edges (`dfr_chain_accum_jvp_kernel`, `dfr_chain_accum_vjp_kernel`); rec_ fields belong to the recursive states.
struct alignas(8) DfrChainAccumADParams {
    // Four scalars plus the 36-byte grid and seven more scalars end at offset 80. As in the
    // first-order record, the pointers start 8-byte aligned with no padding.
    int32_t sample_count;
    int32_t state_count;
    // This is the count of the recursive states. It is kept apart from `state_count` because
    // `dfr_draw_r1` and `dfr_draw_r2` reduce their hashes modulo the recursive count, not the
    // initial one.
    int32_t rec_state_count;
    int32_t material_count;
    DfrGridParams grid;
    int32_t direct_samples;
    int32_t keller_samples;
    int32_t suffix_samples;
    // The chain draws mix `max_order * kDfrPhi` into their keys. A record's `max_order` has to
    // match the launch it differentiates, or every chain Keller angle and suffix face draw
    // differs.
    int32_t max_order;
    float wavelength;
    uint32_t seed;
    int32_t triangle_count;
    const uint8_t *capture_valid;
    const int32_t *capture_cell;
    const int32_t *edge_index;
    EdgeArrays<const float> edge;
    const float *src[3];
    const float *src_power;
    const float *exterior_angle;
    const int32_t *prim0;
    const int32_t *prim1;
    const int32_t *rec_edge_index;
    // This is the same EdgeArrays layout (64 bytes) as `edge`, placed at 232 so that
    // `rec_exterior_angle` follows at 296.
    EdgeArrays<const float> rec_edge;
    const float *rec_exterior_angle;
    const int32_t *rec_prim0;
    const int32_t *rec_prim1;
    TriangleRows tri;
    const float *mat_gain;
    const uint8_t *mat_valid;
    // The chain tangent block is 232 bytes, so the outputs begin at 432 + 232 = 664.
    ChainTangents<const float> d;
    float *out_d_power;
    float *out_d_field_x_re;
    const float *g_power;
    const float *g_field_x_re;
    // 696 + 232 = 928, which equals the asserted size, so the gradient block closes the record.
    ChainTangents<float> g;
};

static_assert(sizeof(DfrDirectAccumADParams) == 768);
static_assert(alignof(DfrDirectAccumADParams) == 8);
// Standard layout and trivial copyability are what make byte-wise zeroing with `memset` and
// passing the record by value as a kernel parameter well defined.
static_assert(std::is_standard_layout_v<DfrDirectAccumADParams> && std::is_trivially_copyable_v<DfrDirectAccumADParams>);
static_assert(offsetof(DfrDirectAccumADParams, sample_count) == 0);
static_assert(offsetof(DfrDirectAccumADParams, state_count) == 4);
static_assert(offsetof(DfrDirectAccumADParams, material_count) == 8);
static_assert(offsetof(DfrDirectAccumADParams, grid) == 12);
static_assert(offsetof(DfrDirectAccumADParams, direct_samples) == 48);
static_assert(offsetof(DfrDirectAccumADParams, keller_samples) == 52);
static_assert(offsetof(DfrDirectAccumADParams, suffix_samples) == 56);
static_assert(offsetof(DfrDirectAccumADParams, wavelength) == 60);
static_assert(offsetof(DfrDirectAccumADParams, seed) == 64);
static_assert(offsetof(DfrDirectAccumADParams, triangle_count) == 68);
static_assert(offsetof(DfrDirectAccumADParams, capture_valid) == 72);
static_assert(offsetof(DfrDirectAccumADParams, capture_state) == 80);
static_assert(offsetof(DfrDirectAccumADParams, capture_cell) == 88);
static_assert(offsetof(DfrDirectAccumADParams, capture_material) == 96);
static_assert(offsetof(DfrDirectAccumADParams, capture_u) == 104);
static_assert(offsetof(DfrDirectAccumADParams, edge) == 112);
static_assert(offsetof(DfrDirectAccumADParams, src) == 176);
static_assert(offsetof(DfrDirectAccumADParams, wi) == 200);
static_assert(offsetof(DfrDirectAccumADParams, src_power) == 224);
static_assert(offsetof(DfrDirectAccumADParams, exterior_angle) == 232);
static_assert(offsetof(DfrDirectAccumADParams, prim0) == 240);
static_assert(offsetof(DfrDirectAccumADParams, prim1) == 248);
static_assert(offsetof(DfrDirectAccumADParams, tri) == 256);
static_assert(offsetof(DfrDirectAccumADParams, mat_gain) == 352);
static_assert(offsetof(DfrDirectAccumADParams, mat_valid) == 360);
static_assert(offsetof(DfrDirectAccumADParams, d) == 368);
static_assert(offsetof(DfrDirectAccumADParams, out_d_power) == 552);
static_assert(offsetof(DfrDirectAccumADParams, out_d_field_x_re) == 560);
static_assert(offsetof(DfrDirectAccumADParams, g_power) == 568);
static_assert(offsetof(DfrDirectAccumADParams, g_field_x_re) == 576);
static_assert(offsetof(DfrDirectAccumADParams, g) == 584);

static_assert(sizeof(DfrChainAccumADParams) == 928);
static_assert(alignof(DfrChainAccumADParams) == 8);
static_assert(std::is_standard_layout_v<DfrChainAccumADParams> && std::is_trivially_copyable_v<DfrChainAccumADParams>);
static_assert(offsetof(DfrChainAccumADParams, sample_count) == 0);
static_assert(offsetof(DfrChainAccumADParams, state_count) == 4);
static_assert(offsetof(DfrChainAccumADParams, rec_state_count) == 8);
static_assert(offsetof(DfrChainAccumADParams, material_count) == 12);
static_assert(offsetof(DfrChainAccumADParams, grid) == 16);
static_assert(offsetof(DfrChainAccumADParams, direct_samples) == 52);
static_assert(offsetof(DfrChainAccumADParams, keller_samples) == 56);
static_assert(offsetof(DfrChainAccumADParams, suffix_samples) == 60);
static_assert(offsetof(DfrChainAccumADParams, max_order) == 64);
static_assert(offsetof(DfrChainAccumADParams, wavelength) == 68);
static_assert(offsetof(DfrChainAccumADParams, seed) == 72);
static_assert(offsetof(DfrChainAccumADParams, triangle_count) == 76);
static_assert(offsetof(DfrChainAccumADParams, capture_valid) == 80);
static_assert(offsetof(DfrChainAccumADParams, capture_cell) == 88);
static_assert(offsetof(DfrChainAccumADParams, edge_index) == 96);
static_assert(offsetof(DfrChainAccumADParams, edge) == 104);
static_assert(offsetof(DfrChainAccumADParams, src) == 168);
static_assert(offsetof(DfrChainAccumADParams, src_power) == 192);
static_assert(offsetof(DfrChainAccumADParams, exterior_angle) == 200);
static_assert(offsetof(DfrChainAccumADParams, prim0) == 208);
static_assert(offsetof(DfrChainAccumADParams, prim1) == 216);
static_assert(offsetof(DfrChainAccumADParams, rec_edge_index) == 224);
static_assert(offsetof(DfrChainAccumADParams, rec_edge) == 232);
static_assert(offsetof(DfrChainAccumADParams, rec_exterior_angle) == 296);
static_assert(offsetof(DfrChainAccumADParams, rec_prim0) == 304);
static_assert(offsetof(DfrChainAccumADParams, rec_prim1) == 312);
static_assert(offsetof(DfrChainAccumADParams, tri) == 320);
static_assert(offsetof(DfrChainAccumADParams, mat_gain) == 416);
static_assert(offsetof(DfrChainAccumADParams, mat_valid) == 424);
static_assert(offsetof(DfrChainAccumADParams, d) == 432);
static_assert(offsetof(DfrChainAccumADParams, out_d_power) == 664);
static_assert(offsetof(DfrChainAccumADParams, out_d_field_x_re) == 672);
static_assert(offsetof(DfrChainAccumADParams, g_power) == 680);
static_assert(offsetof(DfrChainAccumADParams, g_field_x_re) == 688);
static_assert(offsetof(DfrChainAccumADParams, g) == 696);

/// Every byte zero: counts 0, every pointer null (absent).
inline void zero_fill(DfrDirectAccumADParams &params) { std::memset(&params, 0, sizeof(params)); }
// The `d` and `g` blocks are cleared as well. A host that writes only the tangent block (forward)
// or only the gradient block (reverse) leaves every pointer of the other block null.
inline void zero_fill(DfrChainAccumADParams &params) { std::memset(&params, 0, sizeof(params)); }

} // namespace zarn::shared::optix
