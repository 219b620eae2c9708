// Scene ray queries: typed overload pairs. `ray` never converts, so the ray
// record's class alone picks the JIT or the AD overload; the mask and the
// flags convert in the dispatcher's second pass (the default mask is the
// Python value True).
#include "bindings/sections.h"

#include "bindings/ray_overloads.h"

#include "platform/target.h"
#include "scene/records.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

void bind_scene_intersect(nb::class_<Scene> &cls) {
    cls.def(
        "intersect",
        [](Scene &scene, const RayData<Float> &ray, Bool active, RayFlags flags) {
            return scene.intersect(ray, std::move(active), flags);
        },
        nb::arg("ray").noconvert(), nb::arg("active") = true, nb::arg("flags") = RayFlags::All);
    cls.def(
        "intersect",
        [](Scene &scene, const RayData<FloatAD> &ray, BoolAD active, RayFlags flags) {
            return scene.intersect(ray, std::move(active), flags);
        },
        nb::arg("ray").noconvert(), nb::arg("active") = true, nb::arg("flags") = RayFlags::All);
}

void bind_scene_shadow_test(nb::class_<Scene> &cls) {
    binding::def_ray_overloads(cls, "shadow_test", [](Scene &scene, const auto &ray, auto active) {
        return scene.shadow_test(ray, std::move(active));
    });
}

} // namespace zarn
