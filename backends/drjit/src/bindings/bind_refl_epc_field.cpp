// Scene.trace_refl_epc_field: the typed overloads over AD rays, JIT rays and
// JIT transmitter positions.
#include "bindings/epc_queries.h"

#include "bindings/conversion.h"
#include "multipath/records_reflection.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

void bind_scene_refl_epc_field(nb::class_<Scene> &cls) {
    nb::object active_ad = binding::default_object(BoolAD(true));
    cls.def(
        "trace_refl_epc_field",
        [](Scene &scene, const RayData<FloatAD> &ray, const Vector3fAD &receiver, int max_bounces,
           const ReflEpcFieldOptionsAD &options, const BoolAD &active) {
            return scene.trace_refl_epc_field(ray, receiver, max_bounces, options, active);
        },
        nb::arg("ray").noconvert(), nb::arg("receiver").noconvert(), nb::arg("max_bounces"), nb::arg("options"),
        nb::arg("active") = active_ad);
    nb::object active_ray = binding::default_object(Bool(true));
    cls.def(
        "trace_refl_epc_field",
        [](Scene &scene, const RayData<Float> &ray, const Vector3f &receiver, int max_bounces,
           const ReflEpcFieldOptions &options, const Bool &active) {
            return scene.trace_refl_epc_field(ray, receiver, max_bounces, options, active);
        },
        nb::arg("ray").noconvert(), nb::arg("receiver"), nb::arg("max_bounces"), nb::arg("options"),
        nb::arg("active") = active_ray);
    nb::object active_tx = binding::default_object(Bool(true));
    cls.def(
        "trace_refl_epc_field",
        [](Scene &scene, const Vector3f &tx_position, const Vector3f &receiver, int max_bounces,
           const ReflEpcFieldOptions &options, const Bool &active) {
            return scene.trace_refl_epc_field(tx_position, receiver, max_bounces, options, active);
        },
        nb::arg("tx_position"), nb::arg("receiver"), nb::arg("max_bounces"), nb::arg("options"),
        nb::arg("active") = active_tx);
}

} // namespace zarn
