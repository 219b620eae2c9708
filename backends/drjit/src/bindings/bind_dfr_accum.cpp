// Scene.accum_dfr_direct and Scene.accum_dfr: one method each serving both
// flavours, routed by the class of `states` (`initial_states`); the further
// records must be of that flavour ("bad cast" otherwise) and `active` becomes
// the flavour's mask. Each default options object is made once, at import.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include <drjit/complex.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

// Serves both flavours in one lambda: the class of `states` picks AD or JIT, and every other
// record or mask is then cast to that flavour. Routing this way keeps a mixed call from quietly
// matching some other signature.
void bind_scene_dfr_accum_direct(nb::class_<Scene> &cls) {
    nb::object default_options = binding::default_object(DfrOptions());
    cls.def(
        "accum_dfr_direct",
        [](Scene &scene, nb::handle states, const DfrGrid &grid, nb::handle material, const DfrOptions &options,
           nb::handle active) -> nb::object {
            // The second check keeps a record that passes both class tests on the JIT route, so
            // the AD route only takes states that are AD and not JIT.
            if (nb::isinstance<DfrStatesData<FloatAD>>(states) && !nb::isinstance<DfrStatesData<Float>>(states)) {
                DfrStatesData<FloatAD> st = nb::cast<DfrStatesData<FloatAD>>(states);
                // Material and mask follow the flavour of `states`; they are converted, not
                // checked, so a JIT material passed with AD states is cast up rather than refused.
                DfrMaterialData<FloatAD> mat = binding::force_cast<DfrMaterialData<FloatAD>>(material);
                BoolAD mask = binding::force_cast<BoolAD>(active);
                return nb::cast(scene.accum_dfr_direct(st, grid, mat, options, mask), nb::rv_policy::move);
            }
            // Neither states class matched, so the method declines instead of casting `states`,
            // leaving the failure to the dispatcher.
            if (!nb::isinstance<DfrStatesData<Float>>(states))
                binding::decline();
            DfrStatesData<Float> st = nb::cast<DfrStatesData<Float>>(states);
            DfrMaterialData<Float> mat = binding::force_cast<DfrMaterialData<Float>>(material);
            // The default `active`, the Python value True, becomes an all-true JIT mask here.
            Bool mask = binding::force_cast<Bool>(active);
            return nb::cast(scene.accum_dfr_direct(st, grid, mat, options, mask), nb::rv_policy::move);
        },
        nb::arg("states"), nb::arg("grid"), nb::arg("material"), nb::arg("options") = default_options,
        nb::arg("active") = true);
}

// Same routing as accum_dfr_direct, keyed on `initial_states` alone; `recursive_states` is never
// checked and is cast to the flavour the initial states chose.
void bind_scene_dfr_accum_chain(nb::class_<Scene> &cls) {
    // Its own default options object, not the one of accum_dfr_direct.
    nb::object default_options = binding::default_object(DfrOptions());
    cls.def(
        "accum_dfr",
        [](Scene &scene, nb::handle initial_states, nb::handle recursive_states, const DfrGrid &grid,
           nb::handle material, const DfrOptions &options, nb::handle active) -> nb::object {
            if (nb::isinstance<DfrStatesData<FloatAD>>(initial_states) &&
                !nb::isinstance<DfrStatesData<Float>>(initial_states)) {
                DfrStatesData<FloatAD> initial = nb::cast<DfrStatesData<FloatAD>>(initial_states);
                // A recursive record of the other flavour is converted here, not refused, so both
                // state records reach the native call with one flavour.
                DfrStatesData<FloatAD> recursive = binding::force_cast<DfrStatesData<FloatAD>>(recursive_states);
                DfrMaterialData<FloatAD> mat = binding::force_cast<DfrMaterialData<FloatAD>>(material);
                BoolAD mask = binding::force_cast<BoolAD>(active);
                return nb::cast(scene.accum_dfr(initial, recursive, grid, mat, options, mask), nb::rv_policy::move);
            }
            if (!nb::isinstance<DfrStatesData<Float>>(initial_states))
                binding::decline();
            DfrStatesData<Float> initial = nb::cast<DfrStatesData<Float>>(initial_states);
            DfrStatesData<Float> recursive = binding::force_cast<DfrStatesData<Float>>(recursive_states);
            DfrMaterialData<Float> mat = binding::force_cast<DfrMaterialData<Float>>(material);
            Bool mask = binding::force_cast<Bool>(active);
            return nb::cast(scene.accum_dfr(initial, recursive, grid, mat, options, mask), nb::rv_policy::move);
        },
        nb::arg("initial_states"), nb::arg("recursive_states"), nb::arg("grid"), nb::arg("material"),
        nb::arg("options") = default_options, nb::arg("active") = true);
}

} // namespace zarn
