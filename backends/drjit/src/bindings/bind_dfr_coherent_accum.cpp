// Scene.accum_dfr_coherent_direct: one method serving four routes, chosen by
// the class of `states` in this order: UTD states (JIT, AD), then sampled
// states (JIT, AD). UTD states never read `material`; sampled states need a
// material of their own flavour ("bad cast" otherwise). The AD routes end in
// the native operation's refusal after its checks. The default options
// object is made once, at import.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include <drjit/complex.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

namespace {

using binding::force_cast;

nb::object accum_coherent(Scene &scene, nb::handle states, const DfrGrid &grid, nb::handle material,
                          const DfrCoherentOptions &options, nb::handle active) {
    if (nb::isinstance<DfrCoherentUtdStatesData<Float>>(states)) {
        DfrCoherentUtdStatesData<Float> st = force_cast<DfrCoherentUtdStatesData<Float>>(states);
        Bool mask = force_cast<Bool>(active);
        return nb::cast(scene.accum_dfr_coherent_direct(st, grid, options, mask), nb::rv_policy::move);
    }
    if (nb::isinstance<DfrCoherentUtdStatesData<FloatAD>>(states)) {
        DfrCoherentUtdStatesData<FloatAD> st = force_cast<DfrCoherentUtdStatesData<FloatAD>>(states);
        BoolAD mask = force_cast<BoolAD>(active);
        scene.accum_dfr_coherent_direct(st, grid, options, mask);
    }
    if (nb::isinstance<DfrStatesData<Float>>(states)) {
        DfrStatesData<Float> st = force_cast<DfrStatesData<Float>>(states);
        DfrMaterialData<Float> mat = force_cast<DfrMaterialData<Float>>(material);
        Bool mask = force_cast<Bool>(active);
        return nb::cast(scene.accum_dfr_coherent_direct(st, grid, mat, options, mask), nb::rv_policy::move);
    }
    if (nb::isinstance<DfrStatesData<FloatAD>>(states)) {
        DfrStatesData<FloatAD> st = force_cast<DfrStatesData<FloatAD>>(states);
        DfrMaterialData<FloatAD> mat = force_cast<DfrMaterialData<FloatAD>>(material);
        BoolAD mask = force_cast<BoolAD>(active);
        scene.accum_dfr_coherent_direct(st, grid, mat, options, mask);
    }
    binding::decline();
}

} // namespace

void bind_scene_dfr_accum_coherent(nb::class_<Scene> &cls) {
    nb::object default_options = binding::default_object(DfrCoherentOptions());
    cls.def("accum_dfr_coherent_direct", &accum_coherent, nb::arg("states").none(false), nb::arg("grid"),
            nb::arg("material").none(false), nb::arg("options") = default_options,
            nb::arg("active").none(false) = true);
}

} // namespace zarn
