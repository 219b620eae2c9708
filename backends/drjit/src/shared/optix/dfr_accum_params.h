// Launch record of the diffraction accumulations (first order, chained and
// coherent): the OptiX "params" of their module, and on the CUDA path the
// constant g_dfr_accum_params. Identical bytes on both targets: every field
// sits at a fixed offset, pointers are 64-bit device addresses (null when
// absent), and the filling entry zeroes the whole record first, so padding
// and the reserved slots are always zero.
#pragma once

#include "platform/optix_abi.h"
#include "shared/optix/record_parts.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zarn::shared::optix {

/// Coherent UTD-state block of the diffraction accumulation: one element per
/// state; vectors as [x, y, z], complex values as [re, im], 2x2 operators as
/// [m00, m01, m10, m11]. The reserved slots are never written or read.
struct UtdStates {
    /// The wedge: edge line, face-0 and face-n normals, n, the edge segment.
    const float *edge_pos[3], *edge_dir[3], *n0[3], *n_face_n[3];
    const float *wedge_n, *edge_line_min, *edge_line_max;
    const float *source_pos[3];
    /// The incident field at the edge and its reflections off the faces.
    const float *incident_field[2], *incident_normal_derivative[2], *r_face0[2], *r_face_n[2];
    const float *incident_vector[3][2], *incident_normal_derivative_vector[3][2];
    const float *incident_jones_u[2], *incident_jones_v[2];
    const float *incident_derivative_jones_u[2], *incident_derivative_jones_v[2];
    const float *incident_basis_u[3], *incident_basis_v[3], *incident_basis_k[3];
    /// Per face: its reflection operator, or the material it is built from.
    const float *face0_operator[4][2], *face1_operator[4][2];
    const float *face0_eta_r, *face0_mu_r, *face0_sigma, *face0_gain, *face0_use_fresnel;
    unsigned char reserved0[8];
    const float *face1_eta_r, *face1_mu_r, *face1_sigma, *face1_gain, *face1_use_fresnel;
    unsigned char reserved1[8];
    const float *select_stationary_point;
    /// The triangles the source leg passes through besides those it names,
    /// ignore_count per state (the exclusions the states were built with);
    /// null with ignore_count 0: none.
    const int32_t *ignore_prim_ids;
    /// 84 for UTD states; 0 in the records-and-material route.
    uint32_t state_layout;
    int32_t ignore_count;
    const int32_t *owner_code, *adjacent_face0, *adjacent_face1;
};

static_assert(sizeof(UtdStates) == 712 && alignof(UtdStates) == 8, "UtdStates: bytes 272 to 984 of DfrAccumParams");
static_assert(offsetof(UtdStates, edge_dir) == 24 && offsetof(UtdStates, n0) == 48 &&
                  offsetof(UtdStates, n_face_n) == 72 && offsetof(UtdStates, wedge_n) == 96 &&
                  offsetof(UtdStates, edge_line_min) == 104 && offsetof(UtdStates, edge_line_max) == 112,
              "UtdStates: the wedge");
static_assert(offsetof(UtdStates, source_pos) == 120, "UtdStates: the source");
static_assert(offsetof(UtdStates, incident_field) == 144 && offsetof(UtdStates, incident_normal_derivative) == 160 &&
                  offsetof(UtdStates, r_face0) == 176 && offsetof(UtdStates, r_face_n) == 192 &&
                  offsetof(UtdStates, incident_vector) == 208 &&
                  offsetof(UtdStates, incident_normal_derivative_vector) == 256 &&
                  offsetof(UtdStates, incident_jones_u) == 304 && offsetof(UtdStates, incident_jones_v) == 320 &&
                  offsetof(UtdStates, incident_derivative_jones_u) == 336 &&
                  offsetof(UtdStates, incident_derivative_jones_v) == 352 &&
                  offsetof(UtdStates, incident_basis_u) == 368 && offsetof(UtdStates, incident_basis_v) == 392 &&
                  offsetof(UtdStates, incident_basis_k) == 416,
              "UtdStates: the incident field");
static_assert(offsetof(UtdStates, face0_operator) == 440 && offsetof(UtdStates, face1_operator) == 504 &&
                  offsetof(UtdStates, face0_eta_r) == 568 && offsetof(UtdStates, face0_mu_r) == 576 &&
                  offsetof(UtdStates, face0_sigma) == 584 && offsetof(UtdStates, face0_gain) == 592 &&
                  offsetof(UtdStates, face0_use_fresnel) == 600 && offsetof(UtdStates, face1_eta_r) == 616 &&
                  offsetof(UtdStates, face1_mu_r) == 624 && offsetof(UtdStates, face1_sigma) == 632 &&
                  offsetof(UtdStates, face1_gain) == 640 && offsetof(UtdStates, face1_use_fresnel) == 648,
              "UtdStates: the faces");
static_assert(offsetof(UtdStates, select_stationary_point) == 664 && offsetof(UtdStates, ignore_prim_ids) == 672 &&
                  offsetof(UtdStates, state_layout) == 680 && offsetof(UtdStates, ignore_count) == 684 &&
                  offsetof(UtdStates, owner_code) == 688 && offsetof(UtdStates, adjacent_face0) == 696 &&
                  offsetof(UtdStates, adjacent_face1) == 704 && 704 + sizeof(const int32_t *) == sizeof(UtdStates),
              "UtdStates: search flag, layout, owners, and nothing after them");

struct alignas(8) DfrAccumParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene when it exists and is ready, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// 1: the launch sees two scenes (OptiX split mode); 0 on the CUDA backend.
    uint32_t split;
    /// Launch width.
    uint32_t total_samples;
    /// Per state: 1 when the state may contribute.
    const uint8_t *active;
    /// Number of (initial) states.
    int32_t state_count;
    unsigned char pad36[4];
    /// Per state (the rest of this block too).
    WedgeStates states;
    /// Source point.
    const float *src[3];
    const float *src_power;
    const float *wi[3];
    const float *d0[3];
    const int32_t *prefix_depth;
    UtdStates utd;
    /// Chained accumulation: number of recursive states.
    int32_t rec_state_count;
    unsigned char pad988[4];
    /// Per recursive state (the rest of this block too); its n0 and n1 are
    /// six pointer slots, never written or read.
    const uint8_t *rec_active;
    WedgeStates rec;
    /// Receiver grid (DfrGrid).
    DfrGridParams grid;
    unsigned char pad1180[4];
    /// Scene-wide triangles (suffix samples only, else null).
    TriangleRows tri;
    /// Per mesh: global id of its first triangle.
    const int32_t *mesh_face_offsets;
    /// Always written.
    int32_t mesh_count;
    /// Always written.
    int32_t triangle_count;
    /// The faces a hop from or to each state's edge passes through, two per
    /// state (those it names, else triangles holding its edge on a side, -1
    /// for none), then two per recursive state; null: the states' prim0 and
    /// prim1.
    const int32_t *pass_faces;
    /// The coherent routes: the faces a hop from or to a point of a state's
    /// edge passes through too where the edge continues in other segments
    /// (two per state, where its chain's ranges of face ids start and their
    /// count, each range its first id and count, the ids sorted by global
    /// id; dfr_chain_passes); null: none.
    const int32_t *chain_faces;
    /// Per triangle material (DfrMaterialData).
    DfrMaterialRows mat;
    /// Width of the material arrays.
    int32_t material_count;
    float wavelength;
    float k;
    uint32_t seed;
    /// DfrOptions.samples, unchanged.
    int32_t samples;
    int32_t max_order;
    /// Effective strategy counts.
    int32_t direct_samples;
    int32_t keller_samples;
    int32_t suffix_samples;
    uint32_t strategy_mask;
    /// Carried, read by no program.
    int32_t sample_sequence;
    int32_t receiver_model;
    /// Coherent flag (both routes write it, the records-and-material route reads it).
    uint32_t select_diffraction_point;
    /// Coherent flag.
    uint32_t prefilter_visibility;
    uint32_t collect_edge_use;
    uint32_t collect_debug_counts;
    /// Coherent scalars (UTD-state route only).
    float omega;
    float tx_pol[3];
    /// Per cell outputs: power, field [x, y, z][re, im].
    float *out_power;
    float *out_field[3][2];
    /// Single counters (out_direct_count: per cell in the coherent accumulation).
    int32_t *out_direct_count;
    int32_t *out_keller_count;
    int32_t *out_suffix_count;
    int32_t *out_vis_rejects;
    int32_t *out_edge_vis_rejects;
    int32_t *out_utd_rejects;
    int32_t *out_edge_uses;
    /// Coherent per-cell field sums, [x, y, z][re, im].
    float *out_direct_field[3][2];
    float *out_multi_field[3][2];
    int32_t *out_multi_count;
    int32_t *out_visibility_reject_count;
    int32_t *out_utd_reject_count;
    /// Per sample: staged first-order launches only, else null.
    uint8_t *source_visible;
    /// Capture block of the AD operations (null without a capture).
    uint8_t *capture_valid;
    int32_t *capture_state;
    int32_t *capture_cell;
    int32_t *capture_material;
    float *capture_u;
};

static_assert(sizeof(DfrAccumParams) == 1712, "DfrAccumParams is a 1712-byte launch record");
static_assert(alignof(DfrAccumParams) == 8, "DfrAccumParams is 8-byte aligned");
static_assert(std::is_standard_layout_v<DfrAccumParams> && std::is_trivially_copyable_v<DfrAccumParams>,
              "DfrAccumParams is copied as bytes");
static_assert(offsetof(DfrAccumParams, traversable) == 0, "DfrAccumParams::traversable");
static_assert(offsetof(DfrAccumParams, traversable_dynamic) == 8, "DfrAccumParams::traversable_dynamic");
static_assert(offsetof(DfrAccumParams, split) == 16, "DfrAccumParams::split");
static_assert(offsetof(DfrAccumParams, total_samples) == 20, "DfrAccumParams::total_samples");
static_assert(offsetof(DfrAccumParams, active) == 24, "DfrAccumParams::active");
static_assert(offsetof(DfrAccumParams, state_count) == 32, "DfrAccumParams::state_count");
static_assert(offsetof(DfrAccumParams, states) == 40, "DfrAccumParams::states");
static_assert(offsetof(DfrAccumParams, src) == 184, "DfrAccumParams::src");
static_assert(offsetof(DfrAccumParams, src_power) == 208, "DfrAccumParams::src_power");
static_assert(offsetof(DfrAccumParams, wi) == 216, "DfrAccumParams::wi");
static_assert(offsetof(DfrAccumParams, d0) == 240, "DfrAccumParams::d0");
static_assert(offsetof(DfrAccumParams, prefix_depth) == 264, "DfrAccumParams::prefix_depth");
static_assert(offsetof(DfrAccumParams, utd) == 272, "DfrAccumParams::utd");
static_assert(offsetof(DfrAccumParams, rec_state_count) == 984, "DfrAccumParams::rec_state_count");
static_assert(offsetof(DfrAccumParams, rec_active) == 992, "DfrAccumParams::rec_active");
static_assert(offsetof(DfrAccumParams, rec) == 1000, "DfrAccumParams::rec");
static_assert(offsetof(DfrAccumParams, grid) == 1144, "DfrAccumParams::grid");
static_assert(offsetof(DfrAccumParams, tri) == 1184, "DfrAccumParams::tri");
static_assert(offsetof(DfrAccumParams, mesh_face_offsets) == 1280, "DfrAccumParams::mesh_face_offsets");
static_assert(offsetof(DfrAccumParams, mesh_count) == 1288, "DfrAccumParams::mesh_count");
static_assert(offsetof(DfrAccumParams, triangle_count) == 1292, "DfrAccumParams::triangle_count");
static_assert(offsetof(DfrAccumParams, pass_faces) == 1296, "DfrAccumParams::pass_faces");
static_assert(offsetof(DfrAccumParams, chain_faces) == 1304, "DfrAccumParams::chain_faces");
static_assert(offsetof(DfrAccumParams, mat) == 1312, "DfrAccumParams::mat");
static_assert(offsetof(DfrAccumParams, material_count) == 1352, "DfrAccumParams::material_count");
static_assert(offsetof(DfrAccumParams, wavelength) == 1356, "DfrAccumParams::wavelength");
static_assert(offsetof(DfrAccumParams, k) == 1360, "DfrAccumParams::k");
static_assert(offsetof(DfrAccumParams, seed) == 1364, "DfrAccumParams::seed");
static_assert(offsetof(DfrAccumParams, samples) == 1368, "DfrAccumParams::samples");
static_assert(offsetof(DfrAccumParams, max_order) == 1372, "DfrAccumParams::max_order");
static_assert(offsetof(DfrAccumParams, direct_samples) == 1376, "DfrAccumParams::direct_samples");
static_assert(offsetof(DfrAccumParams, keller_samples) == 1380, "DfrAccumParams::keller_samples");
static_assert(offsetof(DfrAccumParams, suffix_samples) == 1384, "DfrAccumParams::suffix_samples");
static_assert(offsetof(DfrAccumParams, strategy_mask) == 1388, "DfrAccumParams::strategy_mask");
static_assert(offsetof(DfrAccumParams, sample_sequence) == 1392, "DfrAccumParams::sample_sequence");
static_assert(offsetof(DfrAccumParams, receiver_model) == 1396, "DfrAccumParams::receiver_model");
static_assert(offsetof(DfrAccumParams, select_diffraction_point) == 1400, "DfrAccumParams::select_diffraction_point");
static_assert(offsetof(DfrAccumParams, prefilter_visibility) == 1404, "DfrAccumParams::prefilter_visibility");
static_assert(offsetof(DfrAccumParams, collect_edge_use) == 1408, "DfrAccumParams::collect_edge_use");
static_assert(offsetof(DfrAccumParams, collect_debug_counts) == 1412, "DfrAccumParams::collect_debug_counts");
static_assert(offsetof(DfrAccumParams, omega) == 1416, "DfrAccumParams::omega");
static_assert(offsetof(DfrAccumParams, tx_pol) == 1420, "DfrAccumParams::tx_pol");
static_assert(offsetof(DfrAccumParams, out_power) == 1432, "DfrAccumParams::out_power");
static_assert(offsetof(DfrAccumParams, out_field) == 1440, "DfrAccumParams::out_field");
static_assert(offsetof(DfrAccumParams, out_direct_count) == 1488, "DfrAccumParams::out_direct_count");
static_assert(offsetof(DfrAccumParams, out_keller_count) == 1496, "DfrAccumParams::out_keller_count");
static_assert(offsetof(DfrAccumParams, out_suffix_count) == 1504, "DfrAccumParams::out_suffix_count");
static_assert(offsetof(DfrAccumParams, out_vis_rejects) == 1512, "DfrAccumParams::out_vis_rejects");
static_assert(offsetof(DfrAccumParams, out_edge_vis_rejects) == 1520, "DfrAccumParams::out_edge_vis_rejects");
static_assert(offsetof(DfrAccumParams, out_utd_rejects) == 1528, "DfrAccumParams::out_utd_rejects");
static_assert(offsetof(DfrAccumParams, out_edge_uses) == 1536, "DfrAccumParams::out_edge_uses");
static_assert(offsetof(DfrAccumParams, out_direct_field) == 1544, "DfrAccumParams::out_direct_field");
static_assert(offsetof(DfrAccumParams, out_multi_field) == 1592, "DfrAccumParams::out_multi_field");
static_assert(offsetof(DfrAccumParams, out_multi_count) == 1640, "DfrAccumParams::out_multi_count");
static_assert(offsetof(DfrAccumParams, out_visibility_reject_count) == 1648, "DfrAccumParams::out_visibility_reject_count");
static_assert(offsetof(DfrAccumParams, out_utd_reject_count) == 1656, "DfrAccumParams::out_utd_reject_count");
static_assert(offsetof(DfrAccumParams, source_visible) == 1664, "DfrAccumParams::source_visible");
static_assert(offsetof(DfrAccumParams, capture_valid) == 1672, "DfrAccumParams::capture_valid");
static_assert(offsetof(DfrAccumParams, capture_state) == 1680, "DfrAccumParams::capture_state");
static_assert(offsetof(DfrAccumParams, capture_cell) == 1688, "DfrAccumParams::capture_cell");
static_assert(offsetof(DfrAccumParams, capture_material) == 1696, "DfrAccumParams::capture_material");
static_assert(offsetof(DfrAccumParams, capture_u) == 1704, "DfrAccumParams::capture_u");

/// Clears every byte (padding and reserved slots included) before a fill.
inline void zero_fill(DfrAccumParams &params) { std::memset(&params, 0, sizeof(params)); }

} // namespace zarn::shared::optix
