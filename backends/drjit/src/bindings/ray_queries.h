// Scene.intersect and Scene.shadow_test, registered into the Scene class by
// its section.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn {

namespace nb = nanobind;

class Scene;

/// Registers the JIT and AD overloads of both ray queries, JIT first.
void bind_scene_ray_queries(nb::class_<Scene> &cls);
/// The same, one query at a time, for the Scene's method order (intersect
/// and shadow_test have other queries between them).
void bind_scene_intersect(nb::class_<Scene> &cls);
void bind_scene_shadow_test(nb::class_<Scene> &cls);
/// Registers the six overloads of Scene.trace_reflections.
void bind_scene_reflection_trace(nb::class_<Scene> &cls);
void bind_scene_accumulate_reflections(nb::class_<Scene> &cls);
void bind_scene_dfr_accum_direct(nb::class_<Scene> &cls);
void bind_scene_dfr_accum_chain(nb::class_<Scene> &cls);
void bind_scene_dfr_paths(nb::class_<Scene> &cls);

} // namespace zarn
