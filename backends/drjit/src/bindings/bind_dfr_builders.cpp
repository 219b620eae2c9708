// The two coherent diffraction builders. Records, points, maps and masks
// arrive as plain objects: the class of the edge record (with the state
// record, for the candidates) picks the JIT or the AD route, JIT first; every
// further value is then converted to that route's type, "bad cast" when it
// cannot be. Record copies share the caller's arrays; results are moved into
// new Python objects.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include <drjit/complex.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

namespace {

using binding::decline;
using binding::Flavour;
using binding::force_cast;
using binding::record_flavour;

template <typename R> R record_copy(nb::handle value) { return force_cast<R>(value); }

nb::object tx_states(Scene &scene, nb::handle edges, nb::handle tx_position, nb::handle material,
                     const DfrCoherentOptions &options, nb::handle active) {
    const Flavour f = record_flavour<DfrCoherentEdgeData<Float>, DfrCoherentEdgeData<FloatAD>>(edges);
    if (f == Flavour::Jit) {
        DfrCoherentEdgeData<Float> e = record_copy<DfrCoherentEdgeData<Float>>(edges);
        Vector3f t = force_cast<Vector3f>(tx_position);
        DfrMaterialData<Float> m = record_copy<DfrMaterialData<Float>>(material);
        Bool a = force_cast<Bool>(active);
        return nb::cast(scene.build_dfr_coherent_tx_states(e, t, m, options, a), nb::rv_policy::move);
    }
    if (f == Flavour::AD) {
        DfrCoherentEdgeData<FloatAD> e = record_copy<DfrCoherentEdgeData<FloatAD>>(edges);
        Vector3fAD t = force_cast<Vector3fAD>(tx_position);
        DfrMaterialData<FloatAD> m = record_copy<DfrMaterialData<FloatAD>>(material);
        BoolAD a = force_cast<BoolAD>(active);
        return nb::cast(scene.build_dfr_coherent_tx_states(e, t, m, options, a), nb::rv_policy::move);
    }
    decline();
}

nb::object higher_candidates(Scene &scene, nb::handle prev_states, nb::handle edges, nb::handle map,
                             const DfrCoherentOptions &options, nb::handle active) {
    using StatesJ = DfrCoherentUtdStatesData<Float>;
    using StatesA = DfrCoherentUtdStatesData<FloatAD>;
    using EdgesJ = DfrCoherentEdgeData<Float>;
    using EdgesA = DfrCoherentEdgeData<FloatAD>;
    if (nb::isinstance<StatesJ>(prev_states) && nb::isinstance<EdgesJ>(edges)) {
        StatesJ s = record_copy<StatesJ>(prev_states);
        EdgesJ e = record_copy<EdgesJ>(edges);
        Int32 g = force_cast<Int32>(map);
        Bool a = force_cast<Bool>(active);
        return nb::cast(scene.build_dfr_coherent_higher_candidates(s, e, g, options, a), nb::rv_policy::move);
    }
    if (nb::isinstance<StatesA>(prev_states) && nb::isinstance<EdgesA>(edges)) {
        StatesA s = record_copy<StatesA>(prev_states);
        EdgesA e = record_copy<EdgesA>(edges);
        Int32AD g = force_cast<Int32AD>(map);
        BoolAD a = force_cast<BoolAD>(active);
        return nb::cast(scene.build_dfr_coherent_higher_candidates(s, e, g, options, a), nb::rv_policy::move);
    }
    decline();
}

} // namespace

void bind_scene_dfr_coherent_builders(nb::class_<Scene> &cls) {
    // Each builder has its own default options object, made once at import.
    nb::object tx_options = binding::default_object(DfrCoherentOptions());
    nb::object pair_options = binding::default_object(DfrCoherentOptions());
    cls.def("build_dfr_coherent_tx_states", &tx_states, nb::arg("edges").none(false),
            nb::arg("tx_position").none(false), nb::arg("material").none(false),
            nb::arg("options").none(false) = tx_options, nb::arg("active").none(false) = true);
    cls.def("build_dfr_coherent_higher_candidates", &higher_candidates, nb::arg("prev_states").none(false),
            nb::arg("edges").none(false), nb::arg("global_to_local_edge_index").none(false),
            nb::arg("options").none(false) = pair_options, nb::arg("active").none(false) = true);
}

} // namespace zarn
