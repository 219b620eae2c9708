// Scene.visible, visible_pair, visible_edge and visible_chain, registered
// into the Scene class by its section.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn {

namespace nb = nanobind;

class Scene;

/// One overload each; the leading point argument picks the JIT or AD route.
void bind_scene_visibility_queries(nb::class_<Scene> &cls);

} // namespace zarn
