// Classes of the diffraction records: grid and options (plain values of
// scalars, one class each), and the material, state, edge, candidate and
// result records (a JIT and an AD class each). Every class is read-write,
// has a constructor without arguments giving the defaults, and no methods.
#include "record_accessors.h"
#include "record_classes.h"

#include "diffraction/records_diffraction.h"

namespace zarn::records {

namespace {

// Registers the material record of flavour F, called once with Float for the JIT class and once
// with FloatAD for the AD class, each under its own name. Every field goes through prop_rw, which
// compiles only for array, int, float, double, bool and enum members. A member of any other kind
// added to the record fails to build until an accessor exists for it.
template <typename F> void bind_dfr_material(nb::module_ &m, const char *name) {
    using R = DfrMaterialData<F>;
    nb::class_<R> cls(m, name);
    // The only constructor takes no arguments, so Python code builds the record first and then
    // assigns its fields one by one.
    cls.def(nb::init<>());
    // Property names repeat the member names; a member left out here stays in the C++ record but
    // gets no Python attribute.
    prop_rw(cls, "eta_r", &R::eta_r);
    prop_rw(cls, "sigma", &R::sigma);
    prop_rw(cls, "mu_r", &R::mu_r);
    prop_rw(cls, "gain", &R::gain);
    prop_rw(cls, "valid", &R::valid);
}

// Registers the per-state record of the coherent UTD path, with one property per member under the
// member's own name. An int member's range error names it as DfrCoherentUtdStates.<field> or
// DfrCoherentUtdStatesAD.<field>, because prop_rw reads the class name from cls.
template <typename F> void bind_dfr_coherent_utd_states(nb::module_ &m, const char *name) {
    using R = DfrCoherentUtdStatesData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "count", &R::count);
    prop_rw(cls, "edge_index", &R::edge_index);
    prop_rw(cls, "edge_pos", &R::edge_pos);
    prop_rw(cls, "edge_dir", &R::edge_dir);
    prop_rw(cls, "n0", &R::n0);
    prop_rw(cls, "n_face_n", &R::n_face_n);
    prop_rw(cls, "wedge_n", &R::wedge_n);
    prop_rw(cls, "edge_line_min", &R::edge_line_min);
    prop_rw(cls, "edge_line_max", &R::edge_line_max);
    prop_rw(cls, "source_pos", &R::source_pos);
    prop_rw(cls, "incident_field", &R::incident_field);
    prop_rw(cls, "incident_normal_derivative", &R::incident_normal_derivative);
    prop_rw(cls, "r_face0", &R::r_face0);
    prop_rw(cls, "r_face_n", &R::r_face_n);
    prop_rw(cls, "incident_vector_x", &R::incident_vector_x);
    prop_rw(cls, "incident_vector_y", &R::incident_vector_y);
    prop_rw(cls, "incident_vector_z", &R::incident_vector_z);
    prop_rw(cls, "incident_normal_derivative_vector_x", &R::incident_normal_derivative_vector_x);
    prop_rw(cls, "incident_normal_derivative_vector_y", &R::incident_normal_derivative_vector_y);
    prop_rw(cls, "incident_normal_derivative_vector_z", &R::incident_normal_derivative_vector_z);
    prop_rw(cls, "incident_jones_u", &R::incident_jones_u);
    prop_rw(cls, "incident_jones_v", &R::incident_jones_v);
    prop_rw(cls, "incident_derivative_jones_u", &R::incident_derivative_jones_u);
    prop_rw(cls, "incident_derivative_jones_v", &R::incident_derivative_jones_v);
    prop_rw(cls, "incident_basis_u", &R::incident_basis_u);
    prop_rw(cls, "incident_basis_v", &R::incident_basis_v);
    prop_rw(cls, "incident_basis_k", &R::incident_basis_k);
    // Each face operator is exposed entry by entry, m00 through m11, as four separate properties
    // rather than as one matrix.
    prop_rw(cls, "face0_operator_m00", &R::face0_operator_m00);
    prop_rw(cls, "face0_operator_m01", &R::face0_operator_m01);
    prop_rw(cls, "face0_operator_m10", &R::face0_operator_m10);
    prop_rw(cls, "face0_operator_m11", &R::face0_operator_m11);
    prop_rw(cls, "face1_operator_m00", &R::face1_operator_m00);
    prop_rw(cls, "face1_operator_m01", &R::face1_operator_m01);
    prop_rw(cls, "face1_operator_m10", &R::face1_operator_m10);
    prop_rw(cls, "face1_operator_m11", &R::face1_operator_m11);
    // The material terms of each face are flattened into face0_* and face1_* properties, with the
    // same five terms for each face.
    prop_rw(cls, "face0_eta_r", &R::face0_eta_r);
    prop_rw(cls, "face0_mu_r", &R::face0_mu_r);
    prop_rw(cls, "face0_sigma", &R::face0_sigma);
    prop_rw(cls, "face0_gain", &R::face0_gain);
    prop_rw(cls, "face0_use_fresnel", &R::face0_use_fresnel);
    prop_rw(cls, "face1_eta_r", &R::face1_eta_r);
    prop_rw(cls, "face1_mu_r", &R::face1_mu_r);
    prop_rw(cls, "face1_sigma", &R::face1_sigma);
    prop_rw(cls, "face1_gain", &R::face1_gain);
    prop_rw(cls, "face1_use_fresnel", &R::face1_use_fresnel);
    prop_rw(cls, "select_stationary_point", &R::select_stationary_point);
    prop_rw(cls, "owner_code", &R::owner_code);
    prop_rw(cls, "adjacent_face0", &R::adjacent_face0);
    prop_rw(cls, "adjacent_face1", &R::adjacent_face1);
    prop_rw(cls, "path_length_prefix", &R::path_length_prefix);
    prop_rw(cls, "first_interaction_pos", &R::first_interaction_pos);
    prop_rw(cls, "source_type_code", &R::source_type_code);
    prop_rw(cls, "prefix_reflection_depth", &R::prefix_reflection_depth);
    prop_rw(cls, "intermediate_reflection_depth", &R::intermediate_reflection_depth);
    prop_rw(cls, "suffix_reflection_depth", &R::suffix_reflection_depth);
    prop_rw(cls, "approximation_mode_code", &R::approximation_mode_code);
    prop_rw(cls, "order", &R::order);
    prop_rw(cls, "ignore_prim_ids", &R::ignore_prim_ids);
    prop_rw(cls, "ignore_k", &R::ignore_k);
}

// Registers the coherent edge record; all thirteen of its property names also appear on the UTD
// states record, so code that reads edge geometry, adjacent faces or the ignore list uses the same
// attribute names on either class.
template <typename F> void bind_dfr_coherent_edge(nb::module_ &m, const char *name) {
    using R = DfrCoherentEdgeData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "count", &R::count);
    prop_rw(cls, "edge_index", &R::edge_index);
    prop_rw(cls, "edge_pos", &R::edge_pos);
    prop_rw(cls, "edge_dir", &R::edge_dir);
    prop_rw(cls, "n0", &R::n0);
    prop_rw(cls, "n_face_n", &R::n_face_n);
    prop_rw(cls, "wedge_n", &R::wedge_n);
    prop_rw(cls, "edge_line_min", &R::edge_line_min);
    prop_rw(cls, "edge_line_max", &R::edge_line_max);
    prop_rw(cls, "adjacent_face0", &R::adjacent_face0);
    prop_rw(cls, "adjacent_face1", &R::adjacent_face1);
    prop_rw(cls, "ignore_prim_ids", &R::ignore_prim_ids);
    prop_rw(cls, "ignore_k", &R::ignore_k);
}

// Registers the candidate pairs record with four properties: count, visibility_filtered,
// prev_index and edge_index.
template <typename F> void bind_dfr_coherent_candidate_pairs(nb::module_ &m, const char *name) {
    using R = DfrCoherentCandidatePairsData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "count", &R::count);
    prop_rw(cls, "visibility_filtered", &R::visibility_filtered);
    prop_rw(cls, "prev_index", &R::prev_index);
    prop_rw(cls, "edge_index", &R::edge_index);
}

// Registers the non-coherent state record; its edge fields are named edge_t_min, edge_t_max, n1,
// prim0 and prim1, not the edge_line_* and n_face_n names used by the coherent records.
template <typename F> void bind_dfr_states(nb::module_ &m, const char *name) {
    using R = DfrStatesData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "count", &R::count);
    prop_rw(cls, "edge_index", &R::edge_index);
    prop_rw(cls, "edge_pos", &R::edge_pos);
    prop_rw(cls, "edge_dir", &R::edge_dir);
    prop_rw(cls, "edge_t_min", &R::edge_t_min);
    prop_rw(cls, "edge_t_max", &R::edge_t_max);
    prop_rw(cls, "n0", &R::n0);
    prop_rw(cls, "n1", &R::n1);
    prop_rw(cls, "prim0", &R::prim0);
    prop_rw(cls, "prim1", &R::prim1);
    prop_rw(cls, "exterior_angle", &R::exterior_angle);
    prop_rw(cls, "src", &R::src);
    prop_rw(cls, "src_power", &R::src_power);
    prop_rw(cls, "wi", &R::wi);
    prop_rw(cls, "d0", &R::d0);
    prop_rw(cls, "prefix_depth", &R::prefix_depth);
}

// Registers the non-coherent accumulation result: grid_cell_count, power and the three field
// components, plus one counter per sampling strategy and per kind of rejection.
template <typename F> void bind_dfr_accum(nb::module_ &m, const char *name) {
    using R = DfrAccumData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "grid_cell_count", &R::grid_cell_count);
    prop_rw(cls, "power", &R::power);
    prop_rw(cls, "field_x", &R::field_x);
    prop_rw(cls, "field_y", &R::field_y);
    prop_rw(cls, "field_z", &R::field_z);
    prop_rw(cls, "direct_count", &R::direct_count);
    prop_rw(cls, "keller_count", &R::keller_count);
    prop_rw(cls, "suffix_count", &R::suffix_count);
    prop_rw(cls, "vis_rejects", &R::vis_rejects);
    prop_rw(cls, "edge_vis_rejects", &R::edge_vis_rejects);
    prop_rw(cls, "utd_rejects", &R::utd_rejects);
    prop_rw(cls, "edge_uses", &R::edge_uses);
}

// Registers the coherent accumulation result, which keeps the direct and multi field components
// apart, where DfrAccum has a single field.
template <typename F> void bind_dfr_coherent_accum(nb::module_ &m, const char *name) {
    using R = DfrCoherentAccumData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "grid_cell_count", &R::grid_cell_count);
    prop_rw(cls, "direct_field_x", &R::direct_field_x);
    prop_rw(cls, "direct_field_y", &R::direct_field_y);
    prop_rw(cls, "direct_field_z", &R::direct_field_z);
    prop_rw(cls, "multi_field_x", &R::multi_field_x);
    prop_rw(cls, "multi_field_y", &R::multi_field_y);
    prop_rw(cls, "multi_field_z", &R::multi_field_z);
    prop_rw(cls, "direct_count", &R::direct_count);
    prop_rw(cls, "multi_count", &R::multi_count);
    prop_rw(cls, "visibility_reject_count", &R::visibility_reject_count);
    prop_rw(cls, "utd_reject_count", &R::utd_reject_count);
}

// Registers the path list record; capacity and count are separate properties, and setting one
// leaves the other unchanged.
template <typename F> void bind_dfr_paths(nb::module_ &m, const char *name) {
    using R = DfrPathsData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "capacity", &R::capacity);
    prop_rw(cls, "count", &R::count);
    prop_rw(cls, "valid", &R::valid);
    prop_rw(cls, "tx_id", &R::tx_id);
    prop_rw(cls, "rx_id", &R::rx_id);
    prop_rw(cls, "order", &R::order);
    prop_rw(cls, "edge0", &R::edge0);
    prop_rw(cls, "edge1", &R::edge1);
    prop_rw(cls, "edge2", &R::edge2);
    prop_rw(cls, "delay", &R::delay);
    prop_rw(cls, "field_x", &R::field_x);
    prop_rw(cls, "field_y", &R::field_y);
    prop_rw(cls, "field_z", &R::field_z);
    prop_rw(cls, "p0", &R::p0);
    prop_rw(cls, "p1", &R::p1);
    prop_rw(cls, "p2", &R::p2);
}

} // namespace

// Registers every diffraction class into m in this order: grid, the two option classes, seven JIT
// and AD pairs, path options, and finally the DfrPaths pair.
void bind_diffraction_classes(nb::module_ &m) {
    {
        using R = DfrGrid;
        // Constructing nb::class_ with m adds DfrGrid to the module under that name; the braces
        // only scope the R alias.
        nb::class_<R> cls(m, "DfrGrid");
        cls.def(nb::init<>());
        prop_rw(cls, "axis", &R::axis);
        prop_rw(cls, "position", &R::position);
        prop_rw(cls, "coord0_min", &R::coord0_min);
        prop_rw(cls, "coord0_max", &R::coord0_max);
        prop_rw(cls, "coord1_min", &R::coord1_min);
        prop_rw(cls, "coord1_max", &R::coord1_max);
        // resolution0 and resolution1 are independent properties; no setter here checks them
        // against the coordinate bounds or cell_area.
        prop_rw(cls, "resolution0", &R::resolution0);
        prop_rw(cls, "resolution1", &R::resolution1);
        prop_rw(cls, "cell_area", &R::cell_area);
    }
    {
        using R = DfrOptions;
        // Options for the non-coherent path; the per-strategy sample counts, strategy_mask and
        // sample_sequence are stored as set, with no check beyond each field's own caster.
        nb::class_<R> cls(m, "DfrOptions");
        cls.def(nb::init<>());
        // wavelength and k are separate fields: setting one leaves the other as it was.
        prop_rw(cls, "wavelength", &R::wavelength);
        prop_rw(cls, "k", &R::k);
        prop_rw(cls, "seed", &R::seed);
        prop_rw(cls, "samples", &R::samples);
        prop_rw(cls, "max_order", &R::max_order);
        prop_rw(cls, "direct_samples", &R::direct_samples);
        prop_rw(cls, "keller_samples", &R::keller_samples);
        prop_rw(cls, "suffix_samples", &R::suffix_samples);
        prop_rw(cls, "strategy_mask", &R::strategy_mask);
        prop_rw(cls, "sample_sequence", &R::sample_sequence);
        prop_rw(cls, "receiver_model", &R::receiver_model);
        prop_rw(cls, "collect_edge_use", &R::collect_edge_use);
        prop_rw(cls, "collect_debug_counts", &R::collect_debug_counts);
    }
    {
        using R = DfrCoherentOptions;
        // Options for the coherent builders and accumulation; omega and the three tx_pol
        // components are separate scalar properties.
        nb::class_<R> cls(m, "DfrCoherentOptions");
        cls.def(nb::init<>());
        prop_rw(cls, "wavelength", &R::wavelength);
        prop_rw(cls, "k", &R::k);
        prop_rw(cls, "max_order", &R::max_order);
        prop_rw(cls, "receiver_model", &R::receiver_model);
        prop_rw(cls, "select_diffraction_point", &R::select_diffraction_point);
        prop_rw(cls, "prefilter_visibility", &R::prefilter_visibility);
        prop_rw(cls, "collect_debug_counts", &R::collect_debug_counts);
        prop_rw(cls, "omega", &R::omega);
        prop_rw(cls, "tx_pol_x", &R::tx_pol_x);
        prop_rw(cls, "tx_pol_y", &R::tx_pol_y);
        prop_rw(cls, "tx_pol_z", &R::tx_pol_z);
        // The three higher_probe_radius_* values are set independently, and nothing here checks
        // min against max.
        prop_rw(cls, "higher_probe_radius_scale", &R::higher_probe_radius_scale);
        prop_rw(cls, "higher_probe_radius_min", &R::higher_probe_radius_min);
        prop_rw(cls, "higher_probe_radius_max", &R::higher_probe_radius_max);
        prop_rw(cls, "higher_filter_visibility", &R::higher_filter_visibility);
    }
    // Each pair registers the JIT class under the plain name and the AD class under the same name
    // with AD appended.
    bind_dfr_material<Float>(m, "DfrMaterial");
    bind_dfr_material<FloatAD>(m, "DfrMaterialAD");
    bind_dfr_coherent_utd_states<Float>(m, "DfrCoherentUtdStates");
    bind_dfr_coherent_utd_states<FloatAD>(m, "DfrCoherentUtdStatesAD");
    bind_dfr_coherent_edge<Float>(m, "DfrCoherentEdge");
    bind_dfr_coherent_edge<FloatAD>(m, "DfrCoherentEdgeAD");
    bind_dfr_coherent_candidate_pairs<Float>(m, "DfrCoherentCandidatePairs");
    bind_dfr_coherent_candidate_pairs<FloatAD>(m, "DfrCoherentCandidatePairsAD");
    bind_dfr_states<Float>(m, "DfrStates");
    bind_dfr_states<FloatAD>(m, "DfrStatesAD");
    bind_dfr_accum<Float>(m, "DfrAccum");
    bind_dfr_accum<FloatAD>(m, "DfrAccumAD");
    bind_dfr_coherent_accum<Float>(m, "DfrCoherentAccum");
    bind_dfr_coherent_accum<FloatAD>(m, "DfrCoherentAccumAD");
    {
        using R = DfrPathOptions;
        nb::class_<R> cls(m, "DfrPathOptions");
        cls.def(nb::init<>());
        prop_rw(cls, "wavelength", &R::wavelength);
        prop_rw(cls, "k", &R::k);
        prop_rw(cls, "seed", &R::seed);
        prop_rw(cls, "max_order", &R::max_order);
        prop_rw(cls, "max_paths", &R::max_paths);
        prop_rw(cls, "max_rx", &R::max_rx);
        prop_rw(cls, "strategy_mask", &R::strategy_mask);
        prop_rw(cls, "sample_count", &R::sample_count);
        prop_rw(cls, "return_geom", &R::return_geom);
        prop_rw(cls, "receiver_model", &R::receiver_model);
    }
    // The last registration in this function: DfrPaths for JIT and DfrPathsAD for AD.
    bind_dfr_paths<Float>(m, "DfrPaths");
    bind_dfr_paths<FloatAD>(m, "DfrPathsAD");
}

} // namespace zarn::records
