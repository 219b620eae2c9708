// Section "surfel": the input classes SurfelGeometry, SurfelAppearance and
// SurfelCloud. Their native records hold AD arrays whatever overload built
// them, so the classes have no JIT and AD variants; their constructors and
// factories do, the JIT overload first. The JIT overloads refuse AD arrays
// (`binding::JitOnly`): a call that needs the converting pass with AD input
// then reaches the AD overload and keeps its gradients.
#include "sections.h"

#include "bindings/conversion.h"
#include "bindings/ray_overloads.h"
#include "bindings/record_accessors.h"
#include "surfel/surfel_records.h"
#include "surfel/surfel_scene.h"

#include <drjit/python.h>

namespace zarn {

namespace {

using binding::JitOnly;

// Three constructors in dispatch order: empty, JIT, then AD. Three Vector3f arrays match the JIT
// one exactly in the first pass, and three Vector3fAD arrays match the AD one exactly; Python
// sequences match only in the converting pass, where the JIT constructor is tried first.
void bind_surfel_geometry(nb::module_ &m) {
    using R = SurfelGeometry;
    nb::class_<R> cls(m, "SurfelGeometry");
    cls.def(nb::init<>());
    // The JitOnly wrappers are unwrapped through .value before they reach the SurfelGeometry
    // constructor.
    cls.def(
        "__init__",
        [](R *self, const JitOnly<Vector3f> &center, const JitOnly<Vector3f> &tangent_u,
           const JitOnly<Vector3f> &tangent_v) { new (self) R(center.value, tangent_u.value, tangent_v.value); },
        nb::arg("center"), nb::arg("tangent_u"), nb::arg("tangent_v"));
    // Receives AD arrays, either exactly in the first pass or after the JitOnly arguments above
    // refused them in the converting pass.
    cls.def(nb::init<const Vector3fAD &, const Vector3fAD &, const Vector3fAD &>(), nb::arg("center"),
            nb::arg("tangent_u"), nb::arg("tangent_v"));
    records::prop_ro(cls, "surfel_count", &R::surfel_count);
    records::prop_ro(cls, "center", &R::center);
    records::prop_ro(cls, "tangent_u", &R::tangent_u);
    records::prop_ro(cls, "tangent_v", &R::tangent_v);
}

// Two constructors and three static factories (rgb, features, sh), each with its JIT form first.
// color_model is an enum, so a call that passes it as an int needs the converting pass; there
// JitOnly keeps AD opacity or values from entering the JIT form.
void bind_surfel_appearance(nb::module_ &m) {
    using R = SurfelAppearance;
    nb::class_<R> cls(m, "SurfelAppearance");
    cls.def(nb::init<>());
    // sh_degree defaults to 0 in both constructors, so omitting it does not change which overload
    // a call reaches.
    cls.def(
        "__init__",
        [](R *self, const JitOnly<Float> &opacity, const JitOnly<Float> &values, SurfelColorModel color_model,
           int32_t channel_count,
           int32_t sh_degree) { new (self) R(opacity.value, values.value, color_model, channel_count, sh_degree); },
        nb::arg("opacity"), nb::arg("values"), nb::arg("color_model"), nb::arg("channel_count"),
        nb::arg("sh_degree") = 0);
    cls.def(nb::init<const FloatAD &, const FloatAD &, SurfelColorModel, int32_t, int32_t>(), nb::arg("opacity"),
            nb::arg("values"), nb::arg("color_model"), nb::arg("channel_count"), nb::arg("sh_degree") = 0);

    // opacity is a per-surfel Float and rgb a Vector3f; both are unwrapped from JitOnly and passed
    // to the JIT form of R::rgb.
    cls.def_static(
        "rgb", [](const JitOnly<Float> &opacity, const JitOnly<Vector3f> &rgb) { return R::rgb(opacity.value, rgb.value); },
        nb::arg("opacity"), nb::arg("rgb"));
    // overload_cast picks the FloatAD, Vector3fAD signature from among the overloads of the static
    // R::rgb.
    cls.def_static("rgb", nb::overload_cast<const FloatAD &, const Vector3fAD &>(&R::rgb), nb::arg("opacity"),
                   nb::arg("rgb"));
    // channel_count tells R::features how to read the flat values array; it is a plain int32, so
    // it never decides between the two overloads.
    cls.def_static(
        "features",
        [](const JitOnly<Float> &opacity, const JitOnly<Float> &values, int32_t channel_count) {
            return R::features(opacity.value, values.value, channel_count);
        },
        nb::arg("opacity"), nb::arg("values"), nb::arg("channel_count"));
    cls.def_static("features", nb::overload_cast<const FloatAD &, const FloatAD &, int32_t>(&R::features),
                   nb::arg("opacity"), nb::arg("values"), nb::arg("channel_count"));
    // sh_degree is required here, unlike the constructors' default of 0; the coefficients come as
    // one flat Float array.
    cls.def_static(
        "sh",
        [](const JitOnly<Float> &opacity, const JitOnly<Float> &coeffs, int32_t sh_degree) {
            return R::sh(opacity.value, coeffs.value, sh_degree);
        },
        nb::arg("opacity"), nb::arg("coeffs"), nb::arg("sh_degree"));
    cls.def_static("sh", nb::overload_cast<const FloatAD &, const FloatAD &, int32_t>(&R::sh), nb::arg("opacity"),
                   nb::arg("coeffs"), nb::arg("sh_degree"));

    records::prop_ro(cls, "surfel_count", &R::surfel_count);
    records::prop_ro(cls, "channel_count", &R::channel_count);
    records::prop_ro(cls, "sh_degree", &R::sh_degree);
    records::prop_ro(cls, "color_model", &R::color_model);
    records::prop_ro(cls, "opacity", &R::opacity);
    records::prop_ro(cls, "values", &R::values);
}

// Besides the empty constructor, a JIT and an AD constructor taking three Vector3 arrays plus
// optional opacity and value arrays, each with defaults of its own flavour.
void bind_surfel_cloud(nb::module_ &m) {
    using R = SurfelCloud;
    nb::class_<R> cls(m, "SurfelCloud");
    cls.def(nb::init<>());
    {
        // Empty arrays of the overload's own flavour, made once here, so a
        // call that omits them can still match exactly in the first pass.
        nb::object opacity_default = binding::default_object(Float());
        nb::object value_default = binding::default_object(Float());
        // Registered before the AD constructor, so a call with Vector3f arrays and no opacity or
        // value gets the JIT Float defaults above and matches exactly.
        cls.def(
            "__init__",
            [](R *self, const JitOnly<Vector3f> &center, const JitOnly<Vector3f> &tangent_u,
               const JitOnly<Vector3f> &tangent_v, const JitOnly<Float> &opacity, const JitOnly<Float> &value) {
                new (self) R(center.value, tangent_u.value, tangent_v.value, opacity.value, value.value);
            },
            nb::arg("center"), nb::arg("tangent_u"), nb::arg("tangent_v"), nb::arg("opacity") = opacity_default,
            nb::arg("value") = value_default);
    }
    {
        // FloatAD defaults, so a Vector3fAD call that omits opacity and value also matches exactly
        // in the first pass and keeps its gradients.
        nb::object opacity_default = binding::default_object(FloatAD());
        nb::object value_default = binding::default_object(FloatAD());
        cls.def(nb::init<const Vector3fAD &, const Vector3fAD &, const Vector3fAD &, const FloatAD &, const FloatAD &>(),
                nb::arg("center"), nb::arg("tangent_u"), nb::arg("tangent_v"), nb::arg("opacity") = opacity_default,
                nb::arg("value") = value_default);
    }
    records::prop_ro(cls, "surfel_count", &R::surfel_count);
    records::prop_ro(cls, "center", &R::center);
    records::prop_ro(cls, "tangent_u", &R::tangent_u);
    records::prop_ro(cls, "tangent_v", &R::tangent_v);
    records::prop_ro(cls, "opacity", &R::opacity);
    records::prop_ro(cls, "value", &R::value);
}

// SurfelScene is built from either a SurfelCloud or a SurfelGeometry; the class of the first
// argument decides between the two constructors.
void bind_surfel_scene(nb::module_ &m) {
    using S = SurfelScene;
    nb::class_<S> cls(m, "SurfelScene");
    {
        // One default option record per constructor overload, made here.
        nb::object from_cloud_options = binding::default_object(SurfelTraceOptions());
        nb::object from_geometry_options = binding::default_object(SurfelTraceOptions());
        cls.def(nb::init<const SurfelCloud &, const SurfelTraceOptions &>(), nb::arg("cloud"),
                nb::arg("options") = from_cloud_options);
        cls.def(nb::init<const SurfelGeometry &, const SurfelTraceOptions &>(), nb::arg("geometry"),
                nb::arg("options") = from_geometry_options);
    }
    cls.def("build", &S::build);
    // The Python name is_ready maps to SurfelScene::ready.
    cls.def("is_ready", &S::ready);
    cls.def("update_geometry", &S::update_geometry, nb::arg("geometry"));
    cls.def("update_appearance", &S::update_appearance, nb::arg("appearance"));
    cls.def_prop_ro("surfel_count", &S::surfel_count);
    // triangle_count and build_count read plain fields at the time of each access.
    cls.def_prop_ro("triangle_count", [](const S &s) { return s.triangle_count; });
    cls.def_prop_ro("build_count", [](const S &s) { return s.build_count; });

    // The lambda is generic in ray and mask type; it takes the mask by value and moves it into the
    // member call.
    binding::def_ray_overloads(
        cls, "intersect", [](S &s, const auto &ray, auto active) { return s.intersect(ray, std::move(active)); });
    binding::def_ray_overloads(cls, "composite_alpha", [](S &s, const auto &ray, auto active) {
        return s.composite_alpha(ray, std::move(active));
    });
    // Unlike intersect and composite_alpha, the reference compositor takes the scene as const.
    binding::def_ray_overloads(cls, "composite_alpha_reference", [](const S &s, const auto &ray, auto active) {
        return s.composite_alpha_reference(ray, std::move(active));
    });
    {
        // One default render option record per overload, made here.
        nb::object jit_render_options = binding::default_object(SurfelRenderOptions());
        nb::object ad_render_options = binding::default_object(SurfelRenderOptions());
        // The JIT render overload comes first. Because ray is noconvert, an AD ray cannot enter
        // the JIT overload even in the converting pass, so the ray's class alone picks the
        // overload, while the Python True default is converted to Bool or BoolAD.
        cls.def(
            "render",
            [](S &s, const RayData<Float> &ray, const SurfelRenderOptions &ro, Bool active) {
                return s.render(ray, ro, std::move(active));
            },
            nb::arg("ray").noconvert(), nb::arg("render_options") = jit_render_options, nb::arg("active") = true);
        cls.def(
            "render",
            [](S &s, const RayData<FloatAD> &ray, const SurfelRenderOptions &ro, BoolAD active) {
                return s.render(ray, ro, std::move(active));
            },
            nb::arg("ray").noconvert(), nb::arg("render_options") = ad_render_options, nb::arg("active") = true);
    }
    binding::def_ray_overloads(
        cls, "shadow_test", [](S &s, const auto &ray, auto active) { return s.shadow_test(ray, std::move(active)); });
    // All three arguments convert: AD points without a mask are decided in
    // the converting pass, where the JIT overload comes first.
    cls.def(
        "visible",
        [](S &s, const Vector3f &start, const Vector3f &end, Bool active) {
            return s.visible(start, end, std::move(active));
        },
        nb::arg("start"), nb::arg("end"), nb::arg("active") = true);
    // AD points with a BoolAD mask match this overload exactly in the first pass and keep their
    // gradients.
    cls.def(
        "visible",
        [](S &s, const Vector3fAD &start, const Vector3fAD &end, BoolAD active) {
            return s.visible(start, end, std::move(active));
        },
        nb::arg("start"), nb::arg("end"), nb::arg("active") = true);
}

} // namespace

// The three input classes are registered before SurfelScene, whose constructors and update members
// take them as arguments.
void bind_surfel_classes(nb::module_ &m) {
    bind_surfel_geometry(m);
    bind_surfel_appearance(m);
    bind_surfel_cloud(m);
    bind_surfel_scene(m);
}

} // namespace zarn
