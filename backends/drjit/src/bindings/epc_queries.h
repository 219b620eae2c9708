// Scene.trace_refl_epc, registered into the Scene class by its section.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn {

namespace nb = nanobind;

class Scene;

/// Registers the one overload of Scene.trace_refl_epc.
void bind_scene_refl_epc(nb::class_<Scene> &cls);

/// Registers the overloads of Scene.trace_refl_epc_field.
void bind_scene_refl_epc_field(nb::class_<Scene> &cls);

} // namespace zarn
