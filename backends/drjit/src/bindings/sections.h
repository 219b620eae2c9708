// The module body and its binding sections.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn {

namespace nb = nanobind;

void init_module(nb::module_ &m);

/// Gives every array type of the target (JIT, then AD) its Python type.
void bind_target_array_types();

// Binding sections, run in this order by the module body.
void bind_core_types(nb::module_ &m);
void bind_surfel_classes(nb::module_ &m);
void bind_mesh_class(nb::module_ &m);
void bind_scene_class(nb::module_ &m);

} // namespace zarn
