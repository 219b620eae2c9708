// Mesh internals the Python class does not show: the per-face records, the
// flat buffers, the incremental update and the native copy.
#include "bindings/conversion.h"
#include "platform/target.h"
#include "scene/mesh.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace zarn::testing {

namespace {

// A mesh without this record gives None; otherwise each field of the record becomes one dict
// entry, and the three corner normals stay separate entries.
nb::object triangle_info_dict(const MeshTriangleInfoAD *info) {
    if (!info)
        return nb::none();
    nb::dict d;
    d["p0"] = info->p0;
    d["e1"] = info->e1;
    d["e2"] = info->e2;
    d["corner_normal0"] = info->corner_normal0;
    d["corner_normal1"] = info->corner_normal1;
    d["corner_normal2"] = info->corner_normal2;
    d["face_normal"] = info->face_normal;
    d["indices"] = info->indices;
    d["area"] = info->area;
    return d;
}

} // namespace

void bind_mesh_hooks(nb::module_ &m) {
    m.def("mesh_triangle_info", [](const Mesh &mesh, bool world) {
        // world picks the world-space record and false picks the object-space one; either may be
        // absent, which gives None.
        return triangle_info_dict(world ? mesh.world_triangle_info.get() : mesh.object_triangle_info.get());
    }, nb::arg("mesh"), nb::arg("world"));
    m.def("mesh_flat_buffers", [](const Mesh &mesh) {
        return nb::make_tuple(mesh.flat_vertex_buffer, mesh.flat_index_buffer);
    });
    m.def("mesh_ready", [](const Mesh &mesh) { return mesh.ready; });
    // The two dirty flags go to update_runtime_data unchanged, so a test chooses which parts are
    // rebuilt.
    m.def("mesh_update_runtime_data", [](Mesh &mesh, bool vertices_dirty, bool transform_dirty) {
        mesh.update_runtime_data(vertices_dirty, transform_dirty);
    });
    // Returns a copy made by Mesh's copy constructor, which tests can compare with the source
    // mesh.
    m.def("mesh_copy", [](const Mesh &mesh) { return Mesh(mesh); });

    // The argument-conversion helpers every class binding routes with.
    m.def("is_ad_array_object", [](nb::handle value) { return binding::is_ad_array_object(value); });
    // Any flavour other than Jit or AD, including none, is reported as "none".
    m.def("array_flavour", [](nb::handle value, const char *name) {
        switch (binding::array_flavour(value, name)) {
            case binding::Flavour::Jit: return "jit";
            case binding::Flavour::AD: return "ad";
            default: return "none";
        }
    });
    // The value is converted to Vector3f through the same force_cast the class bindings use.
    m.def("force_cast_array3f", [](nb::handle value) { return binding::force_cast<Vector3f>(value); });
}

} // namespace zarn::testing
