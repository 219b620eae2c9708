// Hooks of the diffraction numeric core: each function of the shared
// host-device code, evaluated as the kernels compile it.
#include "dfr_core_kernels.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;

namespace zarn::testing {

// Registers each dfr_core host evaluation under a Python name with a "dfr_" prefix. Only fresnel
// and lanes_math get named arguments and defaults. Every other function takes its parameters
// positionally, in the order its declaration lists them.
void bind_dfr_core_hooks(nb::module_ &m) {
    namespace d = dfr_core;
    m.def("dfr_hash", &d::hash);
    m.def("dfr_uniform", &d::uniform);
    m.def("dfr_draws", &d::draws);
    // The Python name dfr_sample_counts differs from the C++ name counts, unlike its neighbours.
    m.def("dfr_sample_counts", &d::counts);
    // floored defaults to false, so a call with only x gets the unfloored evaluation.
    m.def("dfr_fresnel", &d::fresnel, nb::arg("x"), nb::arg("floored") = false);
    m.def("dfr_fresnel_slope", &d::fresnel_slope);
    m.def("dfr_transition", &d::transition);
    m.def("dfr_transition_slope", &d::transition_slope);
    m.def("dfr_coefficients", &d::coefficients);
    m.def("dfr_term", &d::term);
    // y defaults to an empty vector, which suits the one-input kinds; only "atan2" is declared to
    // read y.
    m.def("dfr_lanes_math", &d::lanes_math, nb::arg("kind"), nb::arg("x"), nb::arg("y") = std::vector<float>());
    m.def("dfr_segment_share", &d::segment_share);
    m.def("dfr_wedge_angles", &d::wedge_angles);
    m.def("dfr_face_reflection", &d::face_reflection);
    m.def("dfr_finite_edge", &d::finite_edge);
    m.def("dfr_edge_nu", &d::edge_nu);
    m.def("dfr_grid_cell_point", &d::grid_cell_point);
    m.def("dfr_grid_cell_of_point", &d::grid_cell_of_point);
    m.def("dfr_face_gain", &d::face_gain);
    m.def("dfr_edge_weight", &d::edge_weight);
    m.def("dfr_free_space", &d::free_space);
    m.def("dfr_sample_power", &d::sample_power);
    m.def("dfr_edge_point", &d::edge_point);
    m.def("dfr_keller", &d::keller);
    m.def("dfr_suffix", &d::suffix);
}

} // namespace zarn::testing
