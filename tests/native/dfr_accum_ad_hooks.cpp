// Hooks of the differentiable diffraction accumulation tests: the mapping
// between vertex positions and per-triangle corners and unit normals.
#include "diffraction/dfr_accum_ad.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

namespace nb = nanobind;
using namespace zarn;

namespace zarn::testing {

void bind_dfr_accum_ad_hooks(nb::module_ &m) {
    m.def("dfr_triangle_tangents", &dfr_triangle_tangents, nb::arg("vertices"), nb::arg("faces"),
          nb::arg("d_vertices"), nb::arg("triangle_count"));
    m.def("dfr_triangle_vertex_grads", &dfr_triangle_vertex_grads, nb::arg("vertices"), nb::arg("faces"),
          nb::arg("g_p0"), nb::arg("g_normal"), nb::arg("vertex_count"));
}

} // namespace zarn::testing
