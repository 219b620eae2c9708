// Surfel enumerations (plain Python enums, not integer enums), the two
// option classes (plain values of scalars, read-write) and the three result
// classes (read-only, made only by the queries, a JIT and an AD class each).
#include "record_accessors.h"
#include "record_classes.h"

#include "surfel/surfel_records.h"

namespace zarn::records {

namespace {

// Surfel hit record with no constructor. is_valid is a method, and surfel_id and triangle_id are
// separate attributes.
template <typename F> void bind_surfel_intersection(nb::module_ &m, const char *name) {
    using R = SurfelIntersectionData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "t", &R::t);
    prop_ro(cls, "p", &R::p);
    prop_ro(cls, "n", &R::n);
    prop_ro(cls, "local_uv", &R::local_uv);
    prop_ro(cls, "gaussian_weight", &R::gaussian_weight);
    prop_ro(cls, "opacity", &R::opacity);
    prop_ro(cls, "alpha", &R::alpha);
    prop_ro(cls, "value", &R::value);
    prop_ro(cls, "surfel_id", &R::surfel_id);
    prop_ro(cls, "triangle_id", &R::triangle_id);
}

// Composite result. candidate_count and candidate_buffer_full are also exposed, under the same
// names, on SurfelRender.
template <typename F> void bind_surfel_composite(nb::module_ &m, const char *name) {
    using R = SurfelCompositeData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "intensity", &R::intensity);
    prop_ro(cls, "alpha", &R::alpha);
    prop_ro(cls, "transmittance", &R::transmittance);
    prop_ro(cls, "depth", &R::depth);
    prop_ro(cls, "candidate_count", &R::candidate_count);
    prop_ro(cls, "candidate_buffer_full", &R::candidate_buffer_full);
}

// Render result: channels sits alongside channel_count, rgb, normal and the same depth and
// candidate attributes as the composite.
template <typename F> void bind_surfel_render(nb::module_ &m, const char *name) {
    using R = SurfelRenderData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "channels", &R::channels);
    prop_ro(cls, "rgb", &R::rgb);
    prop_ro(cls, "normal", &R::normal);
    prop_ro(cls, "alpha", &R::alpha);
    prop_ro(cls, "transmittance", &R::transmittance);
    prop_ro(cls, "depth", &R::depth);
    prop_ro(cls, "candidate_count", &R::candidate_count);
    prop_ro(cls, "candidate_buffer_full", &R::candidate_buffer_full);
    prop_ro(cls, "channel_count", &R::channel_count);
}

} // namespace

// Without is_arithmetic, these values are not integers in Python and cannot be used in arithmetic,
// unlike RayFlags. Option fields such as primitive_mode, color_model and mode take these members.
void bind_surfel_enums(nb::module_ &m) {
    nb::enum_<SurfelPrimitiveMode>(m, "SurfelPrimitiveMode")
        .value("Icosahedron20", SurfelPrimitiveMode::Icosahedron20)
        .value("QuadTriangles", SurfelPrimitiveMode::QuadTriangles)
        .value("SingleTriangle", SurfelPrimitiveMode::SingleTriangle);
    nb::enum_<SurfelColorModel>(m, "SurfelColorModel")
        .value("ConstantRGB", SurfelColorModel::ConstantRGB)
        .value("SH", SurfelColorModel::SH)
        .value("FeatureChannels", SurfelColorModel::FeatureChannels);
    nb::enum_<SurfelRenderMode>(m, "SurfelRenderMode")
        .value("Alpha", SurfelRenderMode::Alpha)
        .value("Depth", SurfelRenderMode::Depth)
        .value("RGB", SurfelRenderMode::RGB)
        .value("RGBDepth", SurfelRenderMode::RGBDepth)
        .value("Feature", SurfelRenderMode::Feature);
}

// Both option classes are default-constructible and every field is read-write, so Python can build
// one and set fields one by one.
void bind_surfel_option_classes(nb::module_ &m) {
    {
        using R = SurfelTraceOptions;
        nb::class_<R> cls(m, "SurfelTraceOptions");
        cls.def(nb::init<>());
        prop_rw(cls, "alpha_min", &R::alpha_min);
        prop_rw(cls, "cutoff", &R::cutoff);
        prop_rw(cls, "alpha_cap", &R::alpha_cap);
        prop_rw(cls, "proxy_epsilon", &R::proxy_epsilon);
        prop_rw(cls, "max_candidate_hits", &R::max_candidate_hits);
        prop_rw(cls, "primitive_mode", &R::primitive_mode);
        prop_rw(cls, "face_forward", &R::face_forward);
        prop_rw(cls, "single_launch", &R::single_launch);
        prop_rw(cls, "collect_candidate_stats", &R::collect_candidate_stats);
        prop_rw(cls, "opacity_aware_proxy_bounds", &R::opacity_aware_proxy_bounds);
        prop_rw(cls, "continue_after_full_buffer", &R::continue_after_full_buffer);
        prop_rw(cls, "transmittance_min", &R::transmittance_min);
        prop_rw(cls, "max_trace_segments", &R::max_trace_segments);
    }
    {
        using R = SurfelRenderOptions;
        nb::class_<R> cls(m, "SurfelRenderOptions");
        cls.def(nb::init<>());
        // The background default is one scalar vector made here, shared by
        // every call that omits it.
        nb::object background_default = nb::cast(R::Color(0.f, 0.f, 0.f));
        // def_static, so it is called on the class. SurfelRenderOptions.rgb() with all defaults
        // passes sh_degree 0, the zero background_rgb and normal false. The default is cast when
        // the binding runs, so a failing cast surfaces at import.
        cls.def_static("rgb", &R::rgb, nb::arg("sh_degree") = 0, nb::arg("background_rgb") = background_default,
                       nb::arg("normal") = false);
        // feature takes no default, so channel_count must always be given.
        cls.def_static("feature", &R::feature, nb::arg("channel_count"));
        prop_rw(cls, "mode", &R::mode);
        prop_rw(cls, "color_model", &R::color_model);
        prop_rw(cls, "normal", &R::normal);
        prop_rw(cls, "sh_degree", &R::sh_degree);
        prop_rw(cls, "channel_count", &R::channel_count);
        prop_rw(cls, "channel_chunk", &R::channel_chunk);
        // background_rgb stays settable directly, besides being a factory argument.
        prop_rw(cls, "background_rgb", &R::background_rgb);
    }
}

// Three result pairs, each registered as a Float class and a FloatAD class with the AD suffix.
void bind_surfel_result_classes(nb::module_ &m) {
    bind_surfel_intersection<Float>(m, "SurfelIntersection");
    bind_surfel_intersection<FloatAD>(m, "SurfelIntersectionAD");
    bind_surfel_composite<Float>(m, "SurfelComposite");
    bind_surfel_composite<FloatAD>(m, "SurfelCompositeAD");
    bind_surfel_render<Float>(m, "SurfelRender");
    bind_surfel_render<FloatAD>(m, "SurfelRenderAD");
}

} // namespace zarn::records
