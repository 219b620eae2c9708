// The module body, its binding sections, and the query registrations that
// the Scene section calls to add each query family's methods to the class.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn {

namespace nb = nanobind;

class Scene;

void init_module(nb::module_ &m);

// Binding sections, run in this order by the module body.
void bind_core_types(nb::module_ &m);
void bind_surfel_classes(nb::module_ &m);
void bind_mesh_class(nb::module_ &m);
void bind_scene_class(nb::module_ &m);

// ------------------------------------------------------------ Scene queries

/// Scene.intersect and Scene.shadow_test: the JIT and AD overloads of each,
/// JIT first; registered one at a time for the Scene's method order
/// (intersect and shadow_test have other queries between them).
void bind_scene_intersect(nb::class_<Scene> &cls);
void bind_scene_shadow_test(nb::class_<Scene> &cls);
/// Registers the six overloads of Scene.trace_reflections.
void bind_scene_reflection_trace(nb::class_<Scene> &cls);
void bind_scene_accumulate_reflections(nb::class_<Scene> &cls);
void bind_scene_dfr_accum_direct(nb::class_<Scene> &cls);
void bind_scene_dfr_accum_chain(nb::class_<Scene> &cls);
void bind_scene_dfr_paths(nb::class_<Scene> &cls);

/// Scene.visible, visible_pair, visible_edge and visible_chain: one overload
/// each; the leading point argument picks the JIT or AD route.
void bind_scene_visibility_queries(nb::class_<Scene> &cls);

/// Scene.nearest_edge (point routing overload, then the JIT and AD ray
/// overloads) and Scene.nearest_edges.
void bind_scene_edge_queries(nb::class_<Scene> &cls);

/// Registers the one overload of Scene.trace_refl_epc.
void bind_scene_refl_epc(nb::class_<Scene> &cls);
/// Registers the overloads of Scene.trace_refl_epc_field.
void bind_scene_refl_epc_field(nb::class_<Scene> &cls);

/// Scene.build_dfr_coherent_tx_states and
/// Scene.build_dfr_coherent_higher_candidates, each one overload routed by
/// its record classes.
void bind_scene_dfr_coherent_builders(nb::class_<Scene> &cls);
/// Registers Scene.accum_dfr_coherent_direct (four routes in one overload).
void bind_scene_dfr_accum_coherent(nb::class_<Scene> &cls);

} // namespace zarn
