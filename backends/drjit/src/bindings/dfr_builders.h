// Scene.build_dfr_coherent_tx_states,
// Scene.build_dfr_coherent_higher_candidates and
// Scene.accum_dfr_coherent_direct, registered into the Scene class by its
// section.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn {

namespace nb = nanobind;

class Scene;

/// Registers both builders, each one overload routed by its record classes.
void bind_scene_dfr_coherent_builders(nb::class_<Scene> &cls);
/// Registers Scene.accum_dfr_coherent_direct (four routes in one overload).
void bind_scene_dfr_accum_coherent(nb::class_<Scene> &cls);

} // namespace zarn
