// Records of the diffraction queries: the receiver grid and the option
// records (scalars only, copied as plain values), the material table, the
// edge states, the coherent edge input, UTD states and candidate pairs, and
// the accumulation and path results.
//
// The array records are templates over the float array type; their members
// are Dr.Jit handles, so the compiler's special members are the record life
// cycle (new reference on copy, steal on move, release on destruction, in
// declaration order). Defaults are one-lane literals that carry no
// derivative in the AD flavour.
#pragma once

#include "scene/records.h"

namespace zarn {

/// Receiver grid of the diffraction accumulations: the reflection grid's
/// fields followed by the area one cell stands for.
struct DfrGrid {
    int axis = 2;
    float position = 0.f;
    float coord0_min = 0.f;
    float coord0_max = 0.f;
    float coord1_min = 0.f;
    float coord1_max = 0.f;
    int resolution0 = 0;
    int resolution1 = 0;
    float cell_area = 1.f;
};

/// Options of the sampled accumulations.
struct DfrOptions {
    float wavelength = 1.f;
    float k = 0.f;
    int seed = 0;
    int samples = 0;
    int max_order = 1;
    int direct_samples = 0;
    int keller_samples = 0;
    int suffix_samples = 0;
    int strategy_mask = 3;    // ZARN_DFR_DIRECT | ZARN_DFR_KELLER
    int sample_sequence = 0;  // ZARN_DFR_HASH
    int receiver_model = 0;   // ZARN_DFR_MATCHED_ISO
    bool collect_edge_use = false;
    bool collect_debug_counts = false;
};

/// Options of the coherent accumulation and of its state and candidate
/// builders; the default is also the default argument of those methods.
struct DfrCoherentOptions {
    float wavelength = 1.f;
    float k = 0.f;
    int max_order = 1;
    int receiver_model = 0; // ZARN_DFR_MATCHED_ISO
    bool select_diffraction_point = true;
    bool prefilter_visibility = true;
    bool collect_debug_counts = false;
    float omega = 0.f;
    float tx_pol_x = 1.f;
    float tx_pol_y = 0.f;
    float tx_pol_z = 0.f;
    float higher_probe_radius_scale = 0.6f;
    float higher_probe_radius_min = 0.5f;
    float higher_probe_radius_max = 4.f;
    bool higher_filter_visibility = false;
};

/// Options of the diffraction path export.
struct DfrPathOptions {
    float wavelength = 1.f;
    float k = 0.f;
    int seed = 0;
    int max_order = 1;
    int max_paths = 0;
    int max_rx = 0;
    int strategy_mask = 1; // ZARN_DFR_DIRECT
    int sample_count = 0;
    int return_geom = 0;
    int receiver_model = 0; // ZARN_DFR_MATCHED_ISO
};

/// Material table of the diffraction queries, one lane per global triangle.
/// A type of its own: `mu_r` stands before `gain` here, after it in the
/// reflection `MaterialData`, so one must never be read as the other.
template <typename Float_> struct DfrMaterialData {
    using Float = Float_;
    using Mask = mask_like_t<Float>;

    Float eta_r = Float(1.f);
    Float sigma = Float(0.f);
    Float mu_r = Float(1.f);
    Float gain = Float(1.f);
    Mask valid = Mask(false);
};

/// Diffraction states: one edge segment and the wave that reaches it per lane.
template <typename Float_> struct DfrStatesData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int count = 0;
    Int32 edge_index = Int32(-1);
    Array3f edge_pos = record_detail::zero3<Float>();
    Array3f edge_dir = record_detail::zero3<Float>();
    Float edge_t_min = Float(0.f);
    Float edge_t_max = Float(0.f);
    Array3f n0 = record_detail::zero3<Float>();
    Array3f n1 = record_detail::zero3<Float>();
    Int32 prim0 = Int32(-1);
    Int32 prim1 = Int32(-1);
    Float exterior_angle = Float(0.f);
    Array3f src = record_detail::zero3<Float>();
    Float src_power = Float(0.f);
    Array3f wi = record_detail::zero3<Float>();
    Array3f d0 = record_detail::zero3<Float>();
    Int32 prefix_depth = Int32(0);
};

namespace record_detail {
template <typename Float> dr::Complex<Float> zero_complex() { return dr::Complex<Float>(Float(0.f), Float(0.f)); }
} // namespace record_detail

/// Result of the sampled accumulations; the counters are single totals.
template <typename Float_> struct DfrAccumData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Complex = dr::Complex<Float>;

    int grid_cell_count = 0;
    Float power = Float(0.f);
    Complex field_x = record_detail::zero_complex<Float>();
    Complex field_y = record_detail::zero_complex<Float>();
    Complex field_z = record_detail::zero_complex<Float>();
    Int32 direct_count = Int32(0);
    Int32 keller_count = Int32(0);
    Int32 suffix_count = Int32(0);
    Int32 vis_rejects = Int32(0);
    Int32 edge_vis_rejects = Int32(0);
    Int32 utd_rejects = Int32(0);
    Int32 edge_uses = Int32(0);
};

/// Result of the coherent accumulation; the counters are per cell.
template <typename Float_> struct DfrCoherentAccumData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Complex = dr::Complex<Float>;

    int grid_cell_count = 0;
    Complex direct_field_x = record_detail::zero_complex<Float>();
    Complex direct_field_y = record_detail::zero_complex<Float>();
    Complex direct_field_z = record_detail::zero_complex<Float>();
    Complex multi_field_x = record_detail::zero_complex<Float>();
    Complex multi_field_y = record_detail::zero_complex<Float>();
    Complex multi_field_z = record_detail::zero_complex<Float>();
    Int32 direct_count = Int32(0);
    Int32 multi_count = Int32(0);
    Int32 visibility_reject_count = Int32(0);
    Int32 utd_reject_count = Int32(0);
};

/// Edges offered to the coherent transmitter-state builder, one per lane.
template <typename Float_> struct DfrCoherentEdgeData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int count = 0;
    Int32 edge_index = Int32(-1);
    Array3f edge_pos = record_detail::zero3<Float>();
    Array3f edge_dir = record_detail::zero3<Float>();
    Array3f n0 = record_detail::zero3<Float>();
    Array3f n_face_n = record_detail::zero3<Float>();
    Float wedge_n = Float(0.f);
    Float edge_line_min = Float(0.f);
    Float edge_line_max = Float(0.f);
    Int32 adjacent_face0 = Int32(-1);
    Int32 adjacent_face1 = Int32(-1);
    // Empty: a one-lane default would be an exclusion list that the state
    // builder's `ignore_k` check refuses for every default edge record.
    Int32 ignore_prim_ids;
    int ignore_k = 0;
};

/// Coherent UTD states: one diffracting edge lit by one incident wave per
/// lane. The face materials default to permittivity 0 (unlike the material
/// table's 1) and `order` to 1.
template <typename Float_> struct DfrCoherentUtdStatesData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;
    using Complex = dr::Complex<Float>;

    int count = 0;
    Int32 edge_index = Int32(-1);
    Array3f edge_pos = record_detail::zero3<Float>();
    Array3f edge_dir = record_detail::zero3<Float>();
    Array3f n0 = record_detail::zero3<Float>();
    Array3f n_face_n = record_detail::zero3<Float>();
    Float wedge_n = Float(0.f);
    Float edge_line_min = Float(0.f);
    Float edge_line_max = Float(0.f);
    Array3f source_pos = record_detail::zero3<Float>();
    Complex incident_field = record_detail::zero_complex<Float>();
    Complex incident_normal_derivative = record_detail::zero_complex<Float>();
    Complex r_face0 = record_detail::zero_complex<Float>();
    Complex r_face_n = record_detail::zero_complex<Float>();
    Complex incident_vector_x = record_detail::zero_complex<Float>();
    Complex incident_vector_y = record_detail::zero_complex<Float>();
    Complex incident_vector_z = record_detail::zero_complex<Float>();
    Complex incident_normal_derivative_vector_x = record_detail::zero_complex<Float>();
    Complex incident_normal_derivative_vector_y = record_detail::zero_complex<Float>();
    Complex incident_normal_derivative_vector_z = record_detail::zero_complex<Float>();
    Complex incident_jones_u = record_detail::zero_complex<Float>();
    Complex incident_jones_v = record_detail::zero_complex<Float>();
    Complex incident_derivative_jones_u = record_detail::zero_complex<Float>();
    Complex incident_derivative_jones_v = record_detail::zero_complex<Float>();
    Array3f incident_basis_u = record_detail::zero3<Float>();
    Array3f incident_basis_v = record_detail::zero3<Float>();
    Array3f incident_basis_k = record_detail::zero3<Float>();
    Complex face0_operator_m00 = record_detail::zero_complex<Float>();
    Complex face0_operator_m01 = record_detail::zero_complex<Float>();
    Complex face0_operator_m10 = record_detail::zero_complex<Float>();
    Complex face0_operator_m11 = record_detail::zero_complex<Float>();
    Complex face1_operator_m00 = record_detail::zero_complex<Float>();
    Complex face1_operator_m01 = record_detail::zero_complex<Float>();
    Complex face1_operator_m10 = record_detail::zero_complex<Float>();
    Complex face1_operator_m11 = record_detail::zero_complex<Float>();
    Float face0_eta_r = Float(0.f);
    Float face0_mu_r = Float(1.f);
    Float face0_sigma = Float(0.f);
    Float face0_gain = Float(1.f);
    Float face0_use_fresnel = Float(0.f);
    Float face1_eta_r = Float(0.f);
    Float face1_mu_r = Float(1.f);
    Float face1_sigma = Float(0.f);
    Float face1_gain = Float(1.f);
    Float face1_use_fresnel = Float(0.f);
    Float select_stationary_point = Float(0.f);
    Int32 owner_code = Int32(0);
    Int32 adjacent_face0 = Int32(-1);
    Int32 adjacent_face1 = Int32(-1);
    Float path_length_prefix = Float(0.f);
    Array3f first_interaction_pos = record_detail::zero3<Float>();
    Int32 source_type_code = Int32(0);
    Int32 prefix_reflection_depth = Int32(0);
    Int32 intermediate_reflection_depth = Int32(0);
    Int32 suffix_reflection_depth = Int32(0);
    Int32 approximation_mode_code = Int32(0);
    Int32 order = Int32(1);
    /// The triangles the transmitter rays of the states' builder passed
    /// through (`ignore_k` global ids per state, state-major), which the
    /// accumulation's source leg passes through too. Empty: none.
    Int32 ignore_prim_ids;
    int ignore_k = 0;
};

/// (previous state, next edge) pairs proposed for the next diffraction order.
template <typename Float_> struct DfrCoherentCandidatePairsData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;

    int count = 0;
    int visibility_filtered = 0;
    Int32 prev_index = Int32(-1);
    Int32 edge_index = Int32(-1);
};

/// Result of the diffraction path export.
template <typename Float_> struct DfrPathsData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;
    using Complex = dr::Complex<Float>;

    int capacity = 0;
    Int32 count = Int32(0);
    Mask valid = Mask(false);
    Int32 tx_id = Int32(-1);
    Int32 rx_id = Int32(-1);
    Int32 order = Int32(0);
    Int32 edge0 = Int32(-1);
    Int32 edge1 = Int32(-1);
    Int32 edge2 = Int32(-1);
    Float delay = Float(0.f);
    Complex field_x = record_detail::zero_complex<Float>();
    Complex field_y = record_detail::zero_complex<Float>();
    Complex field_z = record_detail::zero_complex<Float>();
    Array3f p0 = record_detail::zero3<Float>();
    Array3f p1 = record_detail::zero3<Float>();
    Array3f p2 = record_detail::zero3<Float>();
};

} // namespace zarn
