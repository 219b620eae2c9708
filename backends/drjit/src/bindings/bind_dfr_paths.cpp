// Scene.trace_dfr_paths: typed overloads, JIT first, chosen by nanobind's two
// passes; the classes of `states` and `material` decide the flavour, so mixed
// records match no overload (TypeError). Each overload has its own default
// options object, made once at import.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include <drjit/complex.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

void bind_scene_dfr_paths(nb::class_<Scene> &cls) {
    cls.def(
        "trace_dfr_paths",
        [](Scene &scene, const Vector3f &tx_positions, const Vector3f &rx_positions,
           const DfrStatesData<Float> &states, const DfrMaterialData<Float> &material, const DfrPathOptions &options,
           const Bool &active) {
            return scene.trace_dfr_paths(tx_positions, rx_positions, states, material, options, active);
        },
        nb::arg("tx_positions"), nb::arg("rx_positions"), nb::arg("states"), nb::arg("material"),
        nb::arg("options") = binding::default_object(DfrPathOptions()), nb::arg("active") = true);
    cls.def(
        "trace_dfr_paths",
        [](Scene &scene, const Vector3fAD &tx_positions, const Vector3fAD &rx_positions,
           const DfrStatesData<FloatAD> &states, const DfrMaterialData<FloatAD> &material,
           const DfrPathOptions &options, const BoolAD &active) {
            return scene.trace_dfr_paths(tx_positions, rx_positions, states, material, options, active);
        },
        nb::arg("tx_positions"), nb::arg("rx_positions"), nb::arg("states"), nb::arg("material"),
        nb::arg("options") = binding::default_object(DfrPathOptions()), nb::arg("active") = true);
}

} // namespace zarn
