// Classes of the reflection records: trace options and results, EPC options
// and results, and the accumulation's grid, options, material and results.
// Options and the material are read-write with a constructor; results are
// read-only and made only by the queries.
#include "record_accessors.h"
#include "record_classes.h"

#include "reflection/records_reflection.h"

#include <stdexcept>
#include <string>

namespace zarn::records {

namespace {

// Reflection-chain result with no constructor. is_valid is a method, and the per-bounce arrays and
// the trailing_* fields are attributes.
template <typename F> void bind_reflection_chain(nb::module_ &m, const char *name) {
    using R = ReflectionChainData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "max_bounces", &R::max_bounces);
    prop_ro(cls, "ray_count", &R::ray_count);
    prop_ro(cls, "bounce_count", &R::bounce_count);
    prop_ro(cls, "discovery_count", &R::discovery_count);
    prop_ro(cls, "representative_ray_index", &R::representative_ray_index);
    prop_ro(cls, "t", &R::t);
    prop_ro(cls, "hit_points", &R::hit_points);
    prop_ro(cls, "geo_normals", &R::geo_normals);
    prop_ro(cls, "image_sources", &R::image_sources);
    prop_ro(cls, "plane_points", &R::plane_points);
    prop_ro(cls, "plane_normals", &R::plane_normals);
    prop_ro(cls, "shape_ids", &R::shape_ids);
    prop_ro(cls, "prim_ids", &R::prim_ids);
    prop_ro(cls, "local_prim_ids", &R::local_prim_ids);
    prop_ro(cls, "global_prim_ids", &R::global_prim_ids);
    prop_ro(cls, "trailing_t", &R::trailing_t);
    prop_ro(cls, "trailing_prim", &R::trailing_prim);
    prop_ro(cls, "trailing_dir", &R::trailing_dir);
    prop_ro(cls, "trailing_origin", &R::trailing_origin);
}

// Material is one of the F-templated classes here with nb::init<>() and prop_rw, so Python builds
// and edits it. The Float and FloatAD instantiations are distinct Python types.
template <typename F> void bind_material(nb::module_ &m, const char *name) {
    using R = MaterialData<F>;
    nb::class_<R> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "eta_r", &R::eta_r);
    prop_rw(cls, "sigma", &R::sigma);
    prop_rw(cls, "gain", &R::gain);
    prop_rw(cls, "mu_r", &R::mu_r);
    prop_rw(cls, "valid", &R::valid);
}

// Read-only wedge event record. The accumulation result also hands it out as its wedge_events
// attribute.
template <typename F> void bind_wedge_events(nb::module_ &m, const char *name) {
    using R = WedgeEventsData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "capacity", &R::capacity);
    prop_ro(cls, "count", &R::count);
    prop_ro(cls, "ray_index", &R::ray_index);
    prop_ro(cls, "hit_points", &R::hit_points);
    prop_ro(cls, "normals", &R::normals);
    prop_ro(cls, "prim_id", &R::prim_id);
    prop_ro(cls, "directions", &R::directions);
    prop_ro(cls, "source_points", &R::source_points);
    prop_ro(cls, "src_power", &R::src_power);
    prop_ro(cls, "initial_directions", &R::initial_directions);
    prop_ro(cls, "bounce_depth", &R::bounce_depth);
}

template <typename F> void bind_accum_result(nb::module_ &m, const char *name) {
    using R = AccumResultData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "ray_count", &R::ray_count);
    prop_ro(cls, "max_bounces", &R::max_bounces);
    prop_ro(cls, "grid_cell_count", &R::grid_cell_count);
    prop_ro(cls, "reflection_power", &R::reflection_power);
    prop_ro(cls, "reflection_field_x", &R::reflection_field_x);
    prop_ro(cls, "reflection_field_y", &R::reflection_field_y);
    prop_ro(cls, "reflection_field_z", &R::reflection_field_z);
    prop_ro(cls, "reflection_count", &R::reflection_count);
    // wedge_events goes through prop_ro_nested rather than prop_ro. bind_accumulation_classes
    // registers the WedgeEvents class of the same F just before this class.
    prop_ro_nested(cls, "wedge_events", &R::wedge_events);
}

// Templated on an int flag rather than a float type: IsJit 1 is bound as ReflEpcFieldOptions and 0
// as ReflEpcFieldOptionsAD. Naming ReflEpcOptions as the base makes its attributes available here
// and lets these objects pass where a ReflEpcOptions is expected. nanobind needs that base
// registered before this class is created.
template <int IsJit> void bind_epc_field_options(nb::module_ &m, const char *name) {
    using R = ReflEpcFieldOptionsT<IsJit>;
    nb::class_<R, ReflEpcOptions> cls(m, name);
    cls.def(nb::init<>());
    prop_rw(cls, "slot_plane_point", &R::slot_plane_point);
    prop_rw(cls, "slot_plane_normal", &R::slot_plane_normal);
    prop_rw(cls, "slot_eta_r", &R::slot_eta_r);
    prop_rw(cls, "slot_mu_r", &R::slot_mu_r);
    prop_rw(cls, "slot_sigma", &R::slot_sigma);
    prop_rw(cls, "slot_gain", &R::slot_gain);
    prop_rw(cls, "tx_polarization", &R::tx_polarization);
    prop_rw(cls, "omega", &R::omega);
    prop_rw(cls, "wavelength", &R::wavelength);
    prop_rw(cls, "return_geom", &R::return_geom);
    prop_rw(cls, "return_endpoints", &R::return_endpoints);
    prop_rw(cls, "return_hit_points", &R::return_hit_points);
    prop_rw(cls, "return_normals", &R::return_normals);
    prop_rw(cls, "return_resolved_prim_ids", &R::return_resolved_prim_ids);
    prop_rw(cls, "return_surface_group_ids", &R::return_surface_group_ids);
}

// EPC result with no constructor. Every member, valid included, is an attribute, unlike the trace
// classes, where is_valid is a method.
template <typename F> void bind_epc(nb::module_ &m, const char *name) {
    using R = ReflEpcData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "ray_count", &R::ray_count);
    prop_ro(cls, "max_bounces", &R::max_bounces);
    prop_ro(cls, "valid", &R::valid);
    prop_ro(cls, "bounce_count", &R::bounce_count);
    prop_ro(cls, "path_length", &R::path_length);
    prop_ro(cls, "reflection_points", &R::reflection_points);
    prop_ro(cls, "prim_ids", &R::prim_ids);
    prop_ro(cls, "trace_prim_ids", &R::trace_prim_ids);
    prop_ro(cls, "resolved_prim_ids", &R::resolved_prim_ids);
    prop_ro(cls, "surface_group_ids", &R::surface_group_ids);
    prop_ro(cls, "plane_normals", &R::plane_normals);
    prop_ro(cls, "first_blocked_segment", &R::first_blocked_segment);
    prop_ro(cls, "first_blocked_prim", &R::first_blocked_prim);
    prop_ro(cls, "first_blocked_group", &R::first_blocked_group);
}

// EPC field result: each of the x, y and z components appears as a _re and _im attribute pair,
// next to tx_pos, first_hit and last_hit.
template <typename F> void bind_epc_field(nb::module_ &m, const char *name) {
    using R = ReflEpcFieldData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "ray_count", &R::ray_count);
    prop_ro(cls, "max_bounces", &R::max_bounces);
    prop_ro(cls, "valid", &R::valid);
    prop_ro(cls, "bounce_count", &R::bounce_count);
    prop_ro(cls, "path_length", &R::path_length);
    prop_ro(cls, "field_x_re", &R::field_x_re);
    prop_ro(cls, "field_x_im", &R::field_x_im);
    prop_ro(cls, "field_y_re", &R::field_y_re);
    prop_ro(cls, "field_y_im", &R::field_y_im);
    prop_ro(cls, "field_z_re", &R::field_z_re);
    prop_ro(cls, "field_z_im", &R::field_z_im);
    prop_ro(cls, "tx_pos", &R::tx_pos);
    prop_ro(cls, "first_hit", &R::first_hit);
    prop_ro(cls, "last_hit", &R::last_hit);
    prop_ro(cls, "hit_points", &R::hit_points);
    prop_ro(cls, "normals", &R::normals);
    prop_ro(cls, "resolved_prim_ids", &R::resolved_prim_ids);
    prop_ro(cls, "surface_group_ids", &R::surface_group_ids);
}

// One bounce of a trace. Its attributes match the per-bounce block of ReflectionChain, without the
// counts and the trailing_* fields.
template <typename F> void bind_reflection_bounce(nb::module_ &m, const char *name) {
    using R = ReflectionBounceData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "t", &R::t);
    prop_ro(cls, "hit_points", &R::hit_points);
    prop_ro(cls, "geo_normals", &R::geo_normals);
    prop_ro(cls, "image_sources", &R::image_sources);
    prop_ro(cls, "plane_points", &R::plane_points);
    prop_ro(cls, "plane_normals", &R::plane_normals);
    prop_ro(cls, "shape_ids", &R::shape_ids);
    prop_ro(cls, "prim_ids", &R::prim_ids);
    prop_ro(cls, "local_prim_ids", &R::local_prim_ids);
    prop_ro(cls, "global_prim_ids", &R::global_prim_ids);
}

// Trace result. Bounces are reached either all at once through the bounces attribute or one at a
// time through bounce(index).
template <typename F> void bind_reflection_trace(nb::module_ &m, const char *name) {
    using R = ReflectionTraceData<F>;
    using Bounce = ReflectionBounceData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    // A trace of zero rays holds no bounce records although `max_bounces`
    // may be positive, so the index is checked against both.
    std::string message = std::string(name) + ".bounce(): index out of range.";
    // message is captured by value because the lambda outlives this function; a reference to the
    // local string would dangle.
    cls.def("bounce", [message](const R &r, int index) -> Bounce {
        // The index < 0 test comes first, so a negative index never reaches the size_t cast and
        // wraps. Negative indices are rejected, not counted from the end. With max_bounces 4 and
        // four stored bounces, index 3 passes and 4 throws.
        if (index < 0 || index >= r.max_bounces || (size_t) index >= r.bounces.size())
            throw std::out_of_range(message);
        // The Bounce is returned by value, so the Python object it becomes does not keep r alive.
        return Bounce(r.bounces[(size_t) index]);
    });
    prop_ro(cls, "max_bounces", &R::max_bounces);
    prop_ro(cls, "ray_count", &R::ray_count);
    prop_ro(cls, "deduplicate_requested", &R::deduplicate_requested);
    prop_ro(cls, "deduplicate_applied", &R::deduplicate_applied);
    prop_ro(cls, "bounce_count", &R::bounce_count);
    prop_ro(cls, "discovery_count", &R::discovery_count);
    prop_ro(cls, "representative_ray_index", &R::representative_ray_index);
    prop_ro(cls, "dedup_keep_mask", &R::dedup_keep_mask);
    // bounces uses prop_ro_record_list rather than prop_ro, unlike the scalar and array fields
    // above.
    prop_ro_record_list(cls, "bounces", &R::bounces);
}

} // namespace

// The option classes are default-constructible and fully read-write. ReflEpcOptions must be
// registered before bind_epc_field_options runs, because those classes name it as their base.
void bind_reflection_option_classes(nb::module_ &m) {
    {
        using R = ReflectionTraceOptions;
        nb::class_<R> cls(m, "ReflectionTraceOptions");
        cls.def(nb::init<>());
        prop_rw(cls, "deduplicate", &R::deduplicate);
        prop_rw(cls, "canonical_prim_table", &R::canonical_prim_table);
        prop_rw(cls, "image_source_tolerance", &R::image_source_tolerance);
        prop_rw(cls, "export_mode", &R::export_mode);
        prop_rw(cls, "return_trailing", &R::return_trailing);
    }
    {
        using R = ReflEpcOptions;
        nb::class_<R> cls(m, "ReflEpcOptions");
        cls.def(nb::init<>());
        prop_rw(cls, "expected_prim_ids", &R::expected_prim_ids);
        prop_rw(cls, "surface_group_id", &R::surface_group_id);
        prop_rw(cls, "surface_group_size", &R::surface_group_size);
        prop_rw(cls, "surface_group_members", &R::surface_group_members);
        prop_rw(cls, "surface_max_group_size", &R::surface_max_group_size);
        // visibility_ignore_mode alone goes through prop_rw_string; the other ReflEpcOptions
        // fields use prop_rw.
        prop_rw_string(cls, "visibility_ignore_mode", &R::visibility_ignore_mode);
        prop_rw(cls, "plane_tolerance", &R::plane_tolerance);
        prop_rw(cls, "final_ignore_group_ids", &R::final_ignore_group_ids);
    }
    // The flag order is easy to invert: 1 yields the JIT-named class and 0 the AD one.
    bind_epc_field_options<1>(m, "ReflEpcFieldOptions");
    bind_epc_field_options<0>(m, "ReflEpcFieldOptionsAD");
}

void bind_reflection_chain_classes(nb::module_ &m) {
    bind_reflection_chain<Float>(m, "ReflectionChain");
    bind_reflection_chain<FloatAD>(m, "ReflectionChainAD");
}

// The grid and options classes are single, non-templated classes that Python creates and fills.
// The Material, WedgeEvents and AccumResult pairs follow, with WedgeEvents ahead of AccumResult.
void bind_accumulation_classes(nb::module_ &m) {
    {
        using R = AccumGrid;
        nb::class_<R> cls(m, "AccumGrid");
        cls.def(nb::init<>());
        prop_rw(cls, "axis", &R::axis);
        prop_rw(cls, "position", &R::position);
        prop_rw(cls, "coord0_min", &R::coord0_min);
        prop_rw(cls, "coord0_max", &R::coord0_max);
        prop_rw(cls, "coord1_min", &R::coord1_min);
        prop_rw(cls, "coord1_max", &R::coord1_max);
        prop_rw(cls, "resolution0", &R::resolution0);
        prop_rw(cls, "resolution1", &R::resolution1);
    }
    {
        using R = AccumOptions;
        // AccumOptions holds scalars only; every field is read-write, and nothing here checks
        // ranges such as rr_prob or wedge_sample_stride.
        nb::class_<R> cls(m, "AccumOptions");
        cls.def(nb::init<>());
        prop_rw(cls, "wavelength", &R::wavelength);
        prop_rw(cls, "k", &R::k);
        prop_rw(cls, "solid_angle_per_ray", &R::solid_angle_per_ray);
        prop_rw(cls, "cell_area", &R::cell_area);
        prop_rw(cls, "seed", &R::seed);
        prop_rw(cls, "rr_depth", &R::rr_depth);
        prop_rw(cls, "rr_prob", &R::rr_prob);
        prop_rw(cls, "stop_threshold", &R::stop_threshold);
        prop_rw(cls, "collect_wedges", &R::collect_wedges);
        prop_rw(cls, "collect_wedge_prefixes", &R::collect_wedge_prefixes);
        prop_rw(cls, "wedge_capacity", &R::wedge_capacity);
        prop_rw(cls, "wedge_sample_stride", &R::wedge_sample_stride);
    }
    bind_material<Float>(m, "Material");
    bind_material<FloatAD>(m, "MaterialAD");
    bind_wedge_events<Float>(m, "WedgeEvents");
    bind_wedge_events<FloatAD>(m, "WedgeEventsAD");
    bind_accum_result<Float>(m, "AccumResult");
    bind_accum_result<FloatAD>(m, "AccumResultAD");
}

// Two result pairs: ReflEpc/ReflEpcAD and ReflEpcField/ReflEpcFieldAD.
void bind_epc_result_classes(nb::module_ &m) {
    bind_epc<Float>(m, "ReflEpc");
    bind_epc<FloatAD>(m, "ReflEpcAD");
    bind_epc_field<Float>(m, "ReflEpcField");
    bind_epc_field<FloatAD>(m, "ReflEpcFieldAD");
}

// ReflectionBounce classes are registered before ReflectionTrace, so the type that bounce()
// returns exists before any trace class is created.
void bind_reflection_trace_classes(nb::module_ &m) {
    bind_reflection_bounce<Float>(m, "ReflectionBounce");
    bind_reflection_bounce<FloatAD>(m, "ReflectionBounceAD");
    bind_reflection_trace<Float>(m, "ReflectionTrace");
    bind_reflection_trace<FloatAD>(m, "ReflectionTraceAD");
}

} // namespace zarn::records
