// Scene.nearest_edge and Scene.nearest_edges, registered into the Scene class
// by its section.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn {

namespace nb = nanobind;

class Scene;

/// Registers nearest_edge (point routing overload, then the JIT and AD ray
/// overloads) and nearest_edges.
void bind_scene_edge_queries(nb::class_<Scene> &cls);

} // namespace zarn
