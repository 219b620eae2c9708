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

// One route of each builder: every value converted to the route's types.
template <typename F>
nb::object tx_states_as(Scene &scene, nb::handle edges, nb::handle tx_position, nb::handle material,
                        const DfrCoherentOptions &options, nb::handle active) {
    DfrCoherentEdgeData<F> e = record_copy<DfrCoherentEdgeData<F>>(edges);
    dr::Array<F, 3> t = force_cast<dr::Array<F, 3>>(tx_position);
    DfrMaterialData<F> m = record_copy<DfrMaterialData<F>>(material);
    mask_like_t<F> a = force_cast<mask_like_t<F>>(active);
    return nb::cast(scene.build_dfr_coherent_tx_states(e, t, m, options, a), nb::rv_policy::move);
}

template <typename F>
nb::object higher_candidates_as(Scene &scene, nb::handle prev_states, nb::handle edges, nb::handle map,
                                const DfrCoherentOptions &options, nb::handle active) {
    DfrCoherentUtdStatesData<F> s = record_copy<DfrCoherentUtdStatesData<F>>(prev_states);
    DfrCoherentEdgeData<F> e = record_copy<DfrCoherentEdgeData<F>>(edges);
    int32_like_t<F> g = force_cast<int32_like_t<F>>(map);
    mask_like_t<F> a = force_cast<mask_like_t<F>>(active);
    return nb::cast(scene.build_dfr_coherent_higher_candidates(s, e, g, options, a), nb::rv_policy::move);
}

template <typename F> bool candidates_route(nb::handle prev_states, nb::handle edges) {
    return nb::isinstance<DfrCoherentUtdStatesData<F>>(prev_states) && nb::isinstance<DfrCoherentEdgeData<F>>(edges);
}

nb::object tx_states(Scene &scene, nb::handle edges, nb::handle tx_position, nb::handle material,
                     const DfrCoherentOptions &options, nb::handle active) {
    const Flavour f = record_flavour<DfrCoherentEdgeData<Float>, DfrCoherentEdgeData<FloatAD>>(edges);
    if (f == Flavour::Jit)
        return tx_states_as<Float>(scene, edges, tx_position, material, options, active);
    if (f == Flavour::AD)
        return tx_states_as<FloatAD>(scene, edges, tx_position, material, options, active);
    decline();
}

nb::object higher_candidates(Scene &scene, nb::handle prev_states, nb::handle edges, nb::handle map,
                             const DfrCoherentOptions &options, nb::handle active) {
    if (candidates_route<Float>(prev_states, edges))
        return higher_candidates_as<Float>(scene, prev_states, edges, map, options, active);
    if (candidates_route<FloatAD>(prev_states, edges))
        return higher_candidates_as<FloatAD>(scene, prev_states, edges, map, options, active);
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
