// Launch record of the diffraction accumulations (first order, chained and
// coherent): the OptiX "params" of their module, and on the CUDA path the
// constant g_dfr_accum_params. Identical bytes on both targets: every field
// sits at a fixed offset, pointers are 64-bit device addresses (null when
// absent), and the filling entry zeroes the whole record first, so padding
// and the reserved slots are always zero.
#pragma once

#include "platform/optix_abi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zarn::shared::optix {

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
    const int32_t *edge_index;
    const float *edge_pos_x;
    const float *edge_pos_y;
    const float *edge_pos_z;
    const float *edge_dir_x;
    const float *edge_dir_y;
    const float *edge_dir_z;
    const float *edge_t_min;
    const float *edge_t_max;
    /// Face-0 normal.
    const float *n0_x;
    const float *n0_y;
    const float *n0_z;
    /// Face-1 normal.
    const float *n1_x;
    const float *n1_y;
    const float *n1_z;
    /// Global triangle id of face 0.
    const int32_t *prim0;
    /// Global triangle id of face 1.
    const int32_t *prim1;
    /// Wedge exterior angle (radians).
    const float *exterior_angle;
    /// Source point.
    const float *src_x;
    const float *src_y;
    const float *src_z;
    const float *src_power;
    const float *wi_x;
    const float *wi_y;
    const float *wi_z;
    const float *d0_x;
    const float *d0_y;
    const float *d0_z;
    const int32_t *prefix_depth;
    /// Coherent UTD-state block: one element per state.
    const float *utd_edge_pos_x;
    const float *utd_edge_pos_y;
    const float *utd_edge_pos_z;
    const float *utd_edge_dir_x;
    const float *utd_edge_dir_y;
    const float *utd_edge_dir_z;
    const float *utd_n0_x;
    const float *utd_n0_y;
    const float *utd_n0_z;
    const float *utd_n_face_n_x;
    const float *utd_n_face_n_y;
    const float *utd_n_face_n_z;
    const float *utd_wedge_n;
    const float *utd_edge_line_min;
    const float *utd_edge_line_max;
    const float *utd_source_pos_x;
    const float *utd_source_pos_y;
    const float *utd_source_pos_z;
    const float *utd_incident_field_re;
    const float *utd_incident_field_im;
    const float *utd_incident_normal_derivative_re;
    const float *utd_incident_normal_derivative_im;
    const float *utd_r_face0_re;
    const float *utd_r_face0_im;
    const float *utd_r_face_n_re;
    const float *utd_r_face_n_im;
    const float *utd_incident_vector_x_re;
    const float *utd_incident_vector_x_im;
    const float *utd_incident_vector_y_re;
    const float *utd_incident_vector_y_im;
    const float *utd_incident_vector_z_re;
    const float *utd_incident_vector_z_im;
    const float *utd_incident_normal_derivative_vector_x_re;
    const float *utd_incident_normal_derivative_vector_x_im;
    const float *utd_incident_normal_derivative_vector_y_re;
    const float *utd_incident_normal_derivative_vector_y_im;
    const float *utd_incident_normal_derivative_vector_z_re;
    const float *utd_incident_normal_derivative_vector_z_im;
    const float *utd_incident_jones_u_re;
    const float *utd_incident_jones_u_im;
    const float *utd_incident_jones_v_re;
    const float *utd_incident_jones_v_im;
    const float *utd_incident_derivative_jones_u_re;
    const float *utd_incident_derivative_jones_u_im;
    const float *utd_incident_derivative_jones_v_re;
    const float *utd_incident_derivative_jones_v_im;
    const float *utd_incident_basis_u_x;
    const float *utd_incident_basis_u_y;
    const float *utd_incident_basis_u_z;
    const float *utd_incident_basis_v_x;
    const float *utd_incident_basis_v_y;
    const float *utd_incident_basis_v_z;
    const float *utd_incident_basis_k_x;
    const float *utd_incident_basis_k_y;
    const float *utd_incident_basis_k_z;
    const float *utd_face0_operator_m00_re;
    const float *utd_face0_operator_m00_im;
    const float *utd_face0_operator_m01_re;
    const float *utd_face0_operator_m01_im;
    const float *utd_face0_operator_m10_re;
    const float *utd_face0_operator_m10_im;
    const float *utd_face0_operator_m11_re;
    const float *utd_face0_operator_m11_im;
    const float *utd_face1_operator_m00_re;
    const float *utd_face1_operator_m00_im;
    const float *utd_face1_operator_m01_re;
    const float *utd_face1_operator_m01_im;
    const float *utd_face1_operator_m10_re;
    const float *utd_face1_operator_m10_im;
    const float *utd_face1_operator_m11_re;
    const float *utd_face1_operator_m11_im;
    const float *utd_face0_eta_r;
    const float *utd_face0_mu_r;
    const float *utd_face0_sigma;
    const float *utd_face0_gain;
    const float *utd_face0_use_fresnel;
    unsigned char reserved_coherent880[8];
    const float *utd_face1_eta_r;
    const float *utd_face1_mu_r;
    const float *utd_face1_sigma;
    const float *utd_face1_gain;
    const float *utd_face1_use_fresnel;
    unsigned char reserved_coherent928[8];
    const float *utd_select_stationary_point;
    unsigned char reserved_coherent944[8];
    /// 84 for UTD states; 0 in the records-and-material route.
    uint32_t utd_state_layout;
    unsigned char pad_coherent956[4];
    const int32_t *utd_owner_code;
    const int32_t *utd_adjacent_face0;
    const int32_t *utd_adjacent_face1;
    /// Chained accumulation: number of recursive states.
    int32_t rec_state_count;
    unsigned char pad988[4];
    /// Per recursive state (the rest of this block too).
    const uint8_t *rec_active;
    const int32_t *rec_edge_index;
    const float *rec_edge_pos_x;
    const float *rec_edge_pos_y;
    const float *rec_edge_pos_z;
    const float *rec_edge_dir_x;
    const float *rec_edge_dir_y;
    const float *rec_edge_dir_z;
    const float *rec_edge_t_min;
    const float *rec_edge_t_max;
    /// Six pointer slots, never written or read.
    unsigned char reserved1072[48];
    const int32_t *rec_prim0;
    const int32_t *rec_prim1;
    const float *rec_exterior_angle;
    /// Receiver grid (DfrGrid).
    int32_t grid_axis;
    float grid_position;
    float grid_coord0_min;
    float grid_coord0_max;
    float grid_coord1_min;
    float grid_coord1_max;
    int32_t grid_resolution0;
    int32_t grid_resolution1;
    float grid_cell_area;
    unsigned char pad1180[4];
    /// Scene-wide triangles (suffix samples only, else null): first corner.
    const float *tri_p0_x;
    const float *tri_p0_y;
    const float *tri_p0_z;
    /// p1 - p0.
    const float *tri_e1_x;
    const float *tri_e1_y;
    const float *tri_e1_z;
    /// p2 - p0.
    const float *tri_e2_x;
    const float *tri_e2_y;
    const float *tri_e2_z;
    /// Face normal.
    const float *tri_normal_x;
    const float *tri_normal_y;
    const float *tri_normal_z;
    /// Per mesh: global id of its first triangle.
    const int32_t *mesh_face_offsets;
    /// Always written.
    int32_t mesh_count;
    /// Always written.
    int32_t triangle_count;
    /// Written as 0, never read.
    unsigned char reserved1296[8];
    /// Written as 0, never read.
    unsigned char reserved1304[4];
    unsigned char pad1308[4];
    /// Per triangle material (DfrMaterialData).
    const float *mat_eta_r;
    const float *mat_sigma;
    const float *mat_mu_r;
    const float *mat_gain;
    const uint8_t *mat_valid;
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
    float tx_pol_x;
    float tx_pol_y;
    float tx_pol_z;
    /// Per cell outputs.
    float *out_power;
    float *out_field_x_re;
    float *out_field_x_im;
    float *out_field_y_re;
    float *out_field_y_im;
    float *out_field_z_re;
    float *out_field_z_im;
    /// Single counters (out_direct_count: per cell in the coherent accumulation).
    int32_t *out_direct_count;
    int32_t *out_keller_count;
    int32_t *out_suffix_count;
    int32_t *out_vis_rejects;
    int32_t *out_edge_vis_rejects;
    int32_t *out_utd_rejects;
    int32_t *out_edge_uses;
    /// Coherent per-cell field sums.
    float *out_direct_field_x_re;
    float *out_direct_field_x_im;
    float *out_direct_field_y_re;
    float *out_direct_field_y_im;
    float *out_direct_field_z_re;
    float *out_direct_field_z_im;
    float *out_multi_field_x_re;
    float *out_multi_field_x_im;
    float *out_multi_field_y_re;
    float *out_multi_field_y_im;
    float *out_multi_field_z_re;
    float *out_multi_field_z_im;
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
static_assert(offsetof(DfrAccumParams, edge_index) == 40, "DfrAccumParams::edge_index");
static_assert(offsetof(DfrAccumParams, edge_pos_x) == 48, "DfrAccumParams::edge_pos_x");
static_assert(offsetof(DfrAccumParams, edge_pos_y) == 56, "DfrAccumParams::edge_pos_y");
static_assert(offsetof(DfrAccumParams, edge_pos_z) == 64, "DfrAccumParams::edge_pos_z");
static_assert(offsetof(DfrAccumParams, edge_dir_x) == 72, "DfrAccumParams::edge_dir_x");
static_assert(offsetof(DfrAccumParams, edge_dir_y) == 80, "DfrAccumParams::edge_dir_y");
static_assert(offsetof(DfrAccumParams, edge_dir_z) == 88, "DfrAccumParams::edge_dir_z");
static_assert(offsetof(DfrAccumParams, edge_t_min) == 96, "DfrAccumParams::edge_t_min");
static_assert(offsetof(DfrAccumParams, edge_t_max) == 104, "DfrAccumParams::edge_t_max");
static_assert(offsetof(DfrAccumParams, n0_x) == 112, "DfrAccumParams::n0_x");
static_assert(offsetof(DfrAccumParams, n0_y) == 120, "DfrAccumParams::n0_y");
static_assert(offsetof(DfrAccumParams, n0_z) == 128, "DfrAccumParams::n0_z");
static_assert(offsetof(DfrAccumParams, n1_x) == 136, "DfrAccumParams::n1_x");
static_assert(offsetof(DfrAccumParams, n1_y) == 144, "DfrAccumParams::n1_y");
static_assert(offsetof(DfrAccumParams, n1_z) == 152, "DfrAccumParams::n1_z");
static_assert(offsetof(DfrAccumParams, prim0) == 160, "DfrAccumParams::prim0");
static_assert(offsetof(DfrAccumParams, prim1) == 168, "DfrAccumParams::prim1");
static_assert(offsetof(DfrAccumParams, exterior_angle) == 176, "DfrAccumParams::exterior_angle");
static_assert(offsetof(DfrAccumParams, src_x) == 184, "DfrAccumParams::src_x");
static_assert(offsetof(DfrAccumParams, src_y) == 192, "DfrAccumParams::src_y");
static_assert(offsetof(DfrAccumParams, src_z) == 200, "DfrAccumParams::src_z");
static_assert(offsetof(DfrAccumParams, src_power) == 208, "DfrAccumParams::src_power");
static_assert(offsetof(DfrAccumParams, wi_x) == 216, "DfrAccumParams::wi_x");
static_assert(offsetof(DfrAccumParams, wi_y) == 224, "DfrAccumParams::wi_y");
static_assert(offsetof(DfrAccumParams, wi_z) == 232, "DfrAccumParams::wi_z");
static_assert(offsetof(DfrAccumParams, d0_x) == 240, "DfrAccumParams::d0_x");
static_assert(offsetof(DfrAccumParams, d0_y) == 248, "DfrAccumParams::d0_y");
static_assert(offsetof(DfrAccumParams, d0_z) == 256, "DfrAccumParams::d0_z");
static_assert(offsetof(DfrAccumParams, prefix_depth) == 264, "DfrAccumParams::prefix_depth");
static_assert(offsetof(DfrAccumParams, utd_edge_pos_x) == 272, "DfrAccumParams::utd_edge_pos_x");
static_assert(offsetof(DfrAccumParams, utd_edge_pos_y) == 280, "DfrAccumParams::utd_edge_pos_y");
static_assert(offsetof(DfrAccumParams, utd_edge_pos_z) == 288, "DfrAccumParams::utd_edge_pos_z");
static_assert(offsetof(DfrAccumParams, utd_edge_dir_x) == 296, "DfrAccumParams::utd_edge_dir_x");
static_assert(offsetof(DfrAccumParams, utd_edge_dir_y) == 304, "DfrAccumParams::utd_edge_dir_y");
static_assert(offsetof(DfrAccumParams, utd_edge_dir_z) == 312, "DfrAccumParams::utd_edge_dir_z");
static_assert(offsetof(DfrAccumParams, utd_n0_x) == 320, "DfrAccumParams::utd_n0_x");
static_assert(offsetof(DfrAccumParams, utd_n0_y) == 328, "DfrAccumParams::utd_n0_y");
static_assert(offsetof(DfrAccumParams, utd_n0_z) == 336, "DfrAccumParams::utd_n0_z");
static_assert(offsetof(DfrAccumParams, utd_n_face_n_x) == 344, "DfrAccumParams::utd_n_face_n_x");
static_assert(offsetof(DfrAccumParams, utd_n_face_n_y) == 352, "DfrAccumParams::utd_n_face_n_y");
static_assert(offsetof(DfrAccumParams, utd_n_face_n_z) == 360, "DfrAccumParams::utd_n_face_n_z");
static_assert(offsetof(DfrAccumParams, utd_wedge_n) == 368, "DfrAccumParams::utd_wedge_n");
static_assert(offsetof(DfrAccumParams, utd_edge_line_min) == 376, "DfrAccumParams::utd_edge_line_min");
static_assert(offsetof(DfrAccumParams, utd_edge_line_max) == 384, "DfrAccumParams::utd_edge_line_max");
static_assert(offsetof(DfrAccumParams, utd_source_pos_x) == 392, "DfrAccumParams::utd_source_pos_x");
static_assert(offsetof(DfrAccumParams, utd_source_pos_y) == 400, "DfrAccumParams::utd_source_pos_y");
static_assert(offsetof(DfrAccumParams, utd_source_pos_z) == 408, "DfrAccumParams::utd_source_pos_z");
static_assert(offsetof(DfrAccumParams, utd_incident_field_re) == 416, "DfrAccumParams::utd_incident_field_re");
static_assert(offsetof(DfrAccumParams, utd_incident_field_im) == 424, "DfrAccumParams::utd_incident_field_im");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_re) == 432, "DfrAccumParams::utd_incident_normal_derivative_re");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_im) == 440, "DfrAccumParams::utd_incident_normal_derivative_im");
static_assert(offsetof(DfrAccumParams, utd_r_face0_re) == 448, "DfrAccumParams::utd_r_face0_re");
static_assert(offsetof(DfrAccumParams, utd_r_face0_im) == 456, "DfrAccumParams::utd_r_face0_im");
static_assert(offsetof(DfrAccumParams, utd_r_face_n_re) == 464, "DfrAccumParams::utd_r_face_n_re");
static_assert(offsetof(DfrAccumParams, utd_r_face_n_im) == 472, "DfrAccumParams::utd_r_face_n_im");
static_assert(offsetof(DfrAccumParams, utd_incident_vector_x_re) == 480, "DfrAccumParams::utd_incident_vector_x_re");
static_assert(offsetof(DfrAccumParams, utd_incident_vector_x_im) == 488, "DfrAccumParams::utd_incident_vector_x_im");
static_assert(offsetof(DfrAccumParams, utd_incident_vector_y_re) == 496, "DfrAccumParams::utd_incident_vector_y_re");
static_assert(offsetof(DfrAccumParams, utd_incident_vector_y_im) == 504, "DfrAccumParams::utd_incident_vector_y_im");
static_assert(offsetof(DfrAccumParams, utd_incident_vector_z_re) == 512, "DfrAccumParams::utd_incident_vector_z_re");
static_assert(offsetof(DfrAccumParams, utd_incident_vector_z_im) == 520, "DfrAccumParams::utd_incident_vector_z_im");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_vector_x_re) == 528, "DfrAccumParams::utd_incident_normal_derivative_vector_x_re");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_vector_x_im) == 536, "DfrAccumParams::utd_incident_normal_derivative_vector_x_im");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_vector_y_re) == 544, "DfrAccumParams::utd_incident_normal_derivative_vector_y_re");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_vector_y_im) == 552, "DfrAccumParams::utd_incident_normal_derivative_vector_y_im");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_vector_z_re) == 560, "DfrAccumParams::utd_incident_normal_derivative_vector_z_re");
static_assert(offsetof(DfrAccumParams, utd_incident_normal_derivative_vector_z_im) == 568, "DfrAccumParams::utd_incident_normal_derivative_vector_z_im");
static_assert(offsetof(DfrAccumParams, utd_incident_jones_u_re) == 576, "DfrAccumParams::utd_incident_jones_u_re");
static_assert(offsetof(DfrAccumParams, utd_incident_jones_u_im) == 584, "DfrAccumParams::utd_incident_jones_u_im");
static_assert(offsetof(DfrAccumParams, utd_incident_jones_v_re) == 592, "DfrAccumParams::utd_incident_jones_v_re");
static_assert(offsetof(DfrAccumParams, utd_incident_jones_v_im) == 600, "DfrAccumParams::utd_incident_jones_v_im");
static_assert(offsetof(DfrAccumParams, utd_incident_derivative_jones_u_re) == 608, "DfrAccumParams::utd_incident_derivative_jones_u_re");
static_assert(offsetof(DfrAccumParams, utd_incident_derivative_jones_u_im) == 616, "DfrAccumParams::utd_incident_derivative_jones_u_im");
static_assert(offsetof(DfrAccumParams, utd_incident_derivative_jones_v_re) == 624, "DfrAccumParams::utd_incident_derivative_jones_v_re");
static_assert(offsetof(DfrAccumParams, utd_incident_derivative_jones_v_im) == 632, "DfrAccumParams::utd_incident_derivative_jones_v_im");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_u_x) == 640, "DfrAccumParams::utd_incident_basis_u_x");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_u_y) == 648, "DfrAccumParams::utd_incident_basis_u_y");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_u_z) == 656, "DfrAccumParams::utd_incident_basis_u_z");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_v_x) == 664, "DfrAccumParams::utd_incident_basis_v_x");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_v_y) == 672, "DfrAccumParams::utd_incident_basis_v_y");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_v_z) == 680, "DfrAccumParams::utd_incident_basis_v_z");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_k_x) == 688, "DfrAccumParams::utd_incident_basis_k_x");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_k_y) == 696, "DfrAccumParams::utd_incident_basis_k_y");
static_assert(offsetof(DfrAccumParams, utd_incident_basis_k_z) == 704, "DfrAccumParams::utd_incident_basis_k_z");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m00_re) == 712, "DfrAccumParams::utd_face0_operator_m00_re");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m00_im) == 720, "DfrAccumParams::utd_face0_operator_m00_im");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m01_re) == 728, "DfrAccumParams::utd_face0_operator_m01_re");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m01_im) == 736, "DfrAccumParams::utd_face0_operator_m01_im");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m10_re) == 744, "DfrAccumParams::utd_face0_operator_m10_re");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m10_im) == 752, "DfrAccumParams::utd_face0_operator_m10_im");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m11_re) == 760, "DfrAccumParams::utd_face0_operator_m11_re");
static_assert(offsetof(DfrAccumParams, utd_face0_operator_m11_im) == 768, "DfrAccumParams::utd_face0_operator_m11_im");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m00_re) == 776, "DfrAccumParams::utd_face1_operator_m00_re");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m00_im) == 784, "DfrAccumParams::utd_face1_operator_m00_im");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m01_re) == 792, "DfrAccumParams::utd_face1_operator_m01_re");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m01_im) == 800, "DfrAccumParams::utd_face1_operator_m01_im");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m10_re) == 808, "DfrAccumParams::utd_face1_operator_m10_re");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m10_im) == 816, "DfrAccumParams::utd_face1_operator_m10_im");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m11_re) == 824, "DfrAccumParams::utd_face1_operator_m11_re");
static_assert(offsetof(DfrAccumParams, utd_face1_operator_m11_im) == 832, "DfrAccumParams::utd_face1_operator_m11_im");
static_assert(offsetof(DfrAccumParams, utd_face0_eta_r) == 840, "DfrAccumParams::utd_face0_eta_r");
static_assert(offsetof(DfrAccumParams, utd_face0_mu_r) == 848, "DfrAccumParams::utd_face0_mu_r");
static_assert(offsetof(DfrAccumParams, utd_face0_sigma) == 856, "DfrAccumParams::utd_face0_sigma");
static_assert(offsetof(DfrAccumParams, utd_face0_gain) == 864, "DfrAccumParams::utd_face0_gain");
static_assert(offsetof(DfrAccumParams, utd_face0_use_fresnel) == 872, "DfrAccumParams::utd_face0_use_fresnel");
static_assert(offsetof(DfrAccumParams, utd_face1_eta_r) == 888, "DfrAccumParams::utd_face1_eta_r");
static_assert(offsetof(DfrAccumParams, utd_face1_mu_r) == 896, "DfrAccumParams::utd_face1_mu_r");
static_assert(offsetof(DfrAccumParams, utd_face1_sigma) == 904, "DfrAccumParams::utd_face1_sigma");
static_assert(offsetof(DfrAccumParams, utd_face1_gain) == 912, "DfrAccumParams::utd_face1_gain");
static_assert(offsetof(DfrAccumParams, utd_face1_use_fresnel) == 920, "DfrAccumParams::utd_face1_use_fresnel");
static_assert(offsetof(DfrAccumParams, utd_select_stationary_point) == 936, "DfrAccumParams::utd_select_stationary_point");
static_assert(offsetof(DfrAccumParams, utd_state_layout) == 952, "DfrAccumParams::utd_state_layout");
static_assert(offsetof(DfrAccumParams, utd_owner_code) == 960, "DfrAccumParams::utd_owner_code");
static_assert(offsetof(DfrAccumParams, utd_adjacent_face0) == 968, "DfrAccumParams::utd_adjacent_face0");
static_assert(offsetof(DfrAccumParams, utd_adjacent_face1) == 976, "DfrAccumParams::utd_adjacent_face1");
static_assert(offsetof(DfrAccumParams, rec_state_count) == 984, "DfrAccumParams::rec_state_count");
static_assert(offsetof(DfrAccumParams, rec_active) == 992, "DfrAccumParams::rec_active");
static_assert(offsetof(DfrAccumParams, rec_edge_index) == 1000, "DfrAccumParams::rec_edge_index");
static_assert(offsetof(DfrAccumParams, rec_edge_pos_x) == 1008, "DfrAccumParams::rec_edge_pos_x");
static_assert(offsetof(DfrAccumParams, rec_edge_pos_y) == 1016, "DfrAccumParams::rec_edge_pos_y");
static_assert(offsetof(DfrAccumParams, rec_edge_pos_z) == 1024, "DfrAccumParams::rec_edge_pos_z");
static_assert(offsetof(DfrAccumParams, rec_edge_dir_x) == 1032, "DfrAccumParams::rec_edge_dir_x");
static_assert(offsetof(DfrAccumParams, rec_edge_dir_y) == 1040, "DfrAccumParams::rec_edge_dir_y");
static_assert(offsetof(DfrAccumParams, rec_edge_dir_z) == 1048, "DfrAccumParams::rec_edge_dir_z");
static_assert(offsetof(DfrAccumParams, rec_edge_t_min) == 1056, "DfrAccumParams::rec_edge_t_min");
static_assert(offsetof(DfrAccumParams, rec_edge_t_max) == 1064, "DfrAccumParams::rec_edge_t_max");
static_assert(offsetof(DfrAccumParams, rec_prim0) == 1120, "DfrAccumParams::rec_prim0");
static_assert(offsetof(DfrAccumParams, rec_prim1) == 1128, "DfrAccumParams::rec_prim1");
static_assert(offsetof(DfrAccumParams, rec_exterior_angle) == 1136, "DfrAccumParams::rec_exterior_angle");
static_assert(offsetof(DfrAccumParams, grid_axis) == 1144, "DfrAccumParams::grid_axis");
static_assert(offsetof(DfrAccumParams, grid_position) == 1148, "DfrAccumParams::grid_position");
static_assert(offsetof(DfrAccumParams, grid_coord0_min) == 1152, "DfrAccumParams::grid_coord0_min");
static_assert(offsetof(DfrAccumParams, grid_coord0_max) == 1156, "DfrAccumParams::grid_coord0_max");
static_assert(offsetof(DfrAccumParams, grid_coord1_min) == 1160, "DfrAccumParams::grid_coord1_min");
static_assert(offsetof(DfrAccumParams, grid_coord1_max) == 1164, "DfrAccumParams::grid_coord1_max");
static_assert(offsetof(DfrAccumParams, grid_resolution0) == 1168, "DfrAccumParams::grid_resolution0");
static_assert(offsetof(DfrAccumParams, grid_resolution1) == 1172, "DfrAccumParams::grid_resolution1");
static_assert(offsetof(DfrAccumParams, grid_cell_area) == 1176, "DfrAccumParams::grid_cell_area");
static_assert(offsetof(DfrAccumParams, tri_p0_x) == 1184, "DfrAccumParams::tri_p0_x");
static_assert(offsetof(DfrAccumParams, tri_p0_y) == 1192, "DfrAccumParams::tri_p0_y");
static_assert(offsetof(DfrAccumParams, tri_p0_z) == 1200, "DfrAccumParams::tri_p0_z");
static_assert(offsetof(DfrAccumParams, tri_e1_x) == 1208, "DfrAccumParams::tri_e1_x");
static_assert(offsetof(DfrAccumParams, tri_e1_y) == 1216, "DfrAccumParams::tri_e1_y");
static_assert(offsetof(DfrAccumParams, tri_e1_z) == 1224, "DfrAccumParams::tri_e1_z");
static_assert(offsetof(DfrAccumParams, tri_e2_x) == 1232, "DfrAccumParams::tri_e2_x");
static_assert(offsetof(DfrAccumParams, tri_e2_y) == 1240, "DfrAccumParams::tri_e2_y");
static_assert(offsetof(DfrAccumParams, tri_e2_z) == 1248, "DfrAccumParams::tri_e2_z");
static_assert(offsetof(DfrAccumParams, tri_normal_x) == 1256, "DfrAccumParams::tri_normal_x");
static_assert(offsetof(DfrAccumParams, tri_normal_y) == 1264, "DfrAccumParams::tri_normal_y");
static_assert(offsetof(DfrAccumParams, tri_normal_z) == 1272, "DfrAccumParams::tri_normal_z");
static_assert(offsetof(DfrAccumParams, mesh_face_offsets) == 1280, "DfrAccumParams::mesh_face_offsets");
static_assert(offsetof(DfrAccumParams, mesh_count) == 1288, "DfrAccumParams::mesh_count");
static_assert(offsetof(DfrAccumParams, triangle_count) == 1292, "DfrAccumParams::triangle_count");
static_assert(offsetof(DfrAccumParams, mat_eta_r) == 1312, "DfrAccumParams::mat_eta_r");
static_assert(offsetof(DfrAccumParams, mat_sigma) == 1320, "DfrAccumParams::mat_sigma");
static_assert(offsetof(DfrAccumParams, mat_mu_r) == 1328, "DfrAccumParams::mat_mu_r");
static_assert(offsetof(DfrAccumParams, mat_gain) == 1336, "DfrAccumParams::mat_gain");
static_assert(offsetof(DfrAccumParams, mat_valid) == 1344, "DfrAccumParams::mat_valid");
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
static_assert(offsetof(DfrAccumParams, tx_pol_x) == 1420, "DfrAccumParams::tx_pol_x");
static_assert(offsetof(DfrAccumParams, tx_pol_y) == 1424, "DfrAccumParams::tx_pol_y");
static_assert(offsetof(DfrAccumParams, tx_pol_z) == 1428, "DfrAccumParams::tx_pol_z");
static_assert(offsetof(DfrAccumParams, out_power) == 1432, "DfrAccumParams::out_power");
static_assert(offsetof(DfrAccumParams, out_field_x_re) == 1440, "DfrAccumParams::out_field_x_re");
static_assert(offsetof(DfrAccumParams, out_field_x_im) == 1448, "DfrAccumParams::out_field_x_im");
static_assert(offsetof(DfrAccumParams, out_field_y_re) == 1456, "DfrAccumParams::out_field_y_re");
static_assert(offsetof(DfrAccumParams, out_field_y_im) == 1464, "DfrAccumParams::out_field_y_im");
static_assert(offsetof(DfrAccumParams, out_field_z_re) == 1472, "DfrAccumParams::out_field_z_re");
static_assert(offsetof(DfrAccumParams, out_field_z_im) == 1480, "DfrAccumParams::out_field_z_im");
static_assert(offsetof(DfrAccumParams, out_direct_count) == 1488, "DfrAccumParams::out_direct_count");
static_assert(offsetof(DfrAccumParams, out_keller_count) == 1496, "DfrAccumParams::out_keller_count");
static_assert(offsetof(DfrAccumParams, out_suffix_count) == 1504, "DfrAccumParams::out_suffix_count");
static_assert(offsetof(DfrAccumParams, out_vis_rejects) == 1512, "DfrAccumParams::out_vis_rejects");
static_assert(offsetof(DfrAccumParams, out_edge_vis_rejects) == 1520, "DfrAccumParams::out_edge_vis_rejects");
static_assert(offsetof(DfrAccumParams, out_utd_rejects) == 1528, "DfrAccumParams::out_utd_rejects");
static_assert(offsetof(DfrAccumParams, out_edge_uses) == 1536, "DfrAccumParams::out_edge_uses");
static_assert(offsetof(DfrAccumParams, out_direct_field_x_re) == 1544, "DfrAccumParams::out_direct_field_x_re");
static_assert(offsetof(DfrAccumParams, out_direct_field_x_im) == 1552, "DfrAccumParams::out_direct_field_x_im");
static_assert(offsetof(DfrAccumParams, out_direct_field_y_re) == 1560, "DfrAccumParams::out_direct_field_y_re");
static_assert(offsetof(DfrAccumParams, out_direct_field_y_im) == 1568, "DfrAccumParams::out_direct_field_y_im");
static_assert(offsetof(DfrAccumParams, out_direct_field_z_re) == 1576, "DfrAccumParams::out_direct_field_z_re");
static_assert(offsetof(DfrAccumParams, out_direct_field_z_im) == 1584, "DfrAccumParams::out_direct_field_z_im");
static_assert(offsetof(DfrAccumParams, out_multi_field_x_re) == 1592, "DfrAccumParams::out_multi_field_x_re");
static_assert(offsetof(DfrAccumParams, out_multi_field_x_im) == 1600, "DfrAccumParams::out_multi_field_x_im");
static_assert(offsetof(DfrAccumParams, out_multi_field_y_re) == 1608, "DfrAccumParams::out_multi_field_y_re");
static_assert(offsetof(DfrAccumParams, out_multi_field_y_im) == 1616, "DfrAccumParams::out_multi_field_y_im");
static_assert(offsetof(DfrAccumParams, out_multi_field_z_re) == 1624, "DfrAccumParams::out_multi_field_z_re");
static_assert(offsetof(DfrAccumParams, out_multi_field_z_im) == 1632, "DfrAccumParams::out_multi_field_z_im");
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
