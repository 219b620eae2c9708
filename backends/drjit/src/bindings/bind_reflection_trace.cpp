// Scene.trace_reflections: three pairs of overloads (default options, an
// options record, loose option arguments), JIT before AD in each pair.
//
// `active` is taken as a plain object and converted in the body: the Python
// default is the value True, and a third positional bool must become the
// mask of the option-less overload rather than the `deduplicate` of the
// loose-argument one (which the dispatcher would otherwise match first,
// without conversion). A value the mask class refuses declines the overload.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include "reflection/records_reflection.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

namespace {

template <typename MaskT> MaskT take_mask(nb::handle active) {
    MaskT mask;
    if (!binding::try_cast(active, mask))
        binding::decline();
    return mask;
}

template <typename FloatT, typename MaskT>
nb::object run_trace(Scene &scene, const RayData<FloatT> &ray, int max_bounces, const ReflectionTraceOptions &options,
                     const MaskT &active, bool symbolic) {
    if (symbolic)
        return nb::cast(scene.trace_reflections_symbolic(ray, max_bounces, options, active), nb::rv_policy::move);
    return nb::cast(scene.trace_reflections_native(ray, max_bounces, options, active), nb::rv_policy::move);
}

template <typename FloatT, typename MaskT>
nb::object run_default(Scene &scene, const RayData<FloatT> &ray, int max_bounces, const MaskT &active,
                       bool symbolic) {
    if (symbolic)
        return nb::cast(scene.trace_reflections_symbolic(ray, max_bounces, active), nb::rv_policy::move);
    return nb::cast(scene.trace_reflections_native(ray, max_bounces, active), nb::rv_policy::move);
}

template <typename FloatT, typename MaskT> void def_pair_member(nb::class_<Scene> &cls, int which,
                                                                nb::object table_default,
                                                                nb::object tolerance_default) {
    if (which == 0) {
        cls.def(
            "trace_reflections",
            [](Scene &scene, const RayData<FloatT> &ray, int max_bounces, nb::handle active, bool symbolic) {
                MaskT mask = take_mask<MaskT>(active);
                return run_default<FloatT, MaskT>(scene, ray, max_bounces, mask, symbolic);
            },
            nb::arg("ray").noconvert(), nb::arg("max_bounces"), nb::arg("active") = true,
            nb::arg("symbolic") = true);
    } else if (which == 1) {
        cls.def(
            "trace_reflections",
            [](Scene &scene, const RayData<FloatT> &ray, int max_bounces, const ReflectionTraceOptions &options,
               nb::handle active, bool symbolic) {
                MaskT mask = take_mask<MaskT>(active);
                return run_trace<FloatT, MaskT>(scene, ray, max_bounces, options, mask, symbolic);
            },
            nb::arg("ray").noconvert(), nb::arg("max_bounces"), nb::arg("options"), nb::arg("active") = true,
            nb::arg("symbolic") = true);
    } else {
        cls.def(
            "trace_reflections",
            [](Scene &scene, const RayData<FloatT> &ray, int max_bounces, bool deduplicate,
               const Int32 &canonical_prim_table, float image_source_tolerance, nb::handle active, bool symbolic) {
                ReflectionTraceOptions options;
                options.deduplicate = deduplicate;
                options.canonical_prim_table = canonical_prim_table;
                options.image_source_tolerance = image_source_tolerance;
                MaskT mask = take_mask<MaskT>(active);
                return run_trace<FloatT, MaskT>(scene, ray, max_bounces, options, mask, symbolic);
            },
            nb::arg("ray").noconvert(), nb::arg("max_bounces"), nb::arg("deduplicate") = false,
            nb::arg("canonical_prim_table") = table_default, nb::arg("image_source_tolerance") = tolerance_default,
            nb::arg("active") = true, nb::arg("symbolic") = true);
    }
}

} // namespace

void bind_scene_reflection_trace(nb::class_<Scene> &cls) {
    for (int which = 0; which < 3; ++which) {
        // One default table and tolerance object per overload of the third pair.
        nb::object table_jit = binding::default_object(Int32());
        nb::object table_ad = binding::default_object(Int32());
        nb::object tol_jit = nb::float_((double) 1e-5f);
        nb::object tol_ad = nb::float_((double) 1e-5f);
        def_pair_member<Float, Bool>(cls, which, table_jit, tol_jit);
        def_pair_member<FloatAD, BoolAD>(cls, which, table_ad, tol_ad);
    }
}

} // namespace zarn
