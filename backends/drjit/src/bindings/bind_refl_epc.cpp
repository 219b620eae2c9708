// Scene.trace_refl_epc: one overload over JIT arrays. `options` is a plain
// object whose default is None: a record whose class is exactly
// ReflEpcOptions is taken as the options (the EPC field option classes,
// though registered as subclasses, are not); any other value is taken as the
// mask of the call, so that a mask given as the fourth positional argument
// works, and a value the mask class refuses fails with "bad cast".
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include "reflection/records_reflection.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

#include <typeinfo>

namespace zarn {

namespace {

/// The caller's record when its class is exactly ReflEpcOptions, else null.
const ReflEpcOptions *exact_options(nb::handle options) {
    nb::handle type = options.type();
    if (!nb::type_check(type) || nb::type_info(type) != typeid(ReflEpcOptions))
        return nullptr;
    try {
        return &nb::cast<const ReflEpcOptions &>(options, false);
    } catch (const nb::cast_error &) {
        return nullptr; // e.g. an instance whose constructor never ran
    }
}

} // namespace

void bind_scene_refl_epc(nb::class_<Scene> &cls) {
    nb::object active_default = binding::default_object(Bool(true));
    cls.def(
        "trace_refl_epc",
        [](Scene &scene, const RayData<Float> &ray, const Vector3f &receiver, int max_bounces, nb::handle options,
           const Bool &active) {
            ReflEpcOptions record; // the defaults, built anew for each call
            Bool mask = active;
            if (!options.is_none()) {
                if (const ReflEpcOptions *given = exact_options(options))
                    record = *given;
                else
                    mask = binding::force_cast<Bool>(options);
            }
            return scene.trace_refl_epc(ray, receiver, max_bounces, record, mask);
        },
        nb::arg("ray").noconvert(), nb::arg("receiver"), nb::arg("max_bounces"), nb::arg("options").none() = nb::none(),
        nb::arg("active") = active_default);
}

} // namespace zarn
