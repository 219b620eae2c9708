// Section "mesh": the Python class Mesh.
#include "sections.h"

#include "bindings/conversion.h"
#include "platform/target.h"
#include "scene/mesh.h"
#include "scene/scene_records.h"

#include <nanobind/stl/string.h>

namespace zarn {

namespace {

using Vector3iAD = dr::Array<Int32AD, 3>;

Vector3iAD to_ad(const Vector3i &v) { return Vector3iAD(Int32AD(v.x()), Int32AD(v.y()), Int32AD(v.z())); }

/// A property read from its field and written through its setter, which
/// marks what the new value invalidates.
template <typename T, typename Setter>
void def_field(nb::class_<Mesh> &cls, const char *name, T Mesh::*field, Setter set) {
    cls.def_prop_rw(
        name, [field](const Mesh &mesh) { return mesh.*field; },
        [set](Mesh &mesh, const T &value) { (mesh.*set)(value); });
}

/// The JIT values of a positions or UV argument: an AD array (`is_ad`) is
/// kept in `ad` and gives its variables; anything else must convert to the
/// JIT type, or the overload declines.
template <typename ADType, typename JitType> JitType jit_values(nb::handle value, bool is_ad, ADType &ad) {
    if (is_ad) {
        ad = nb::cast<ADType>(value, false);
        return detached(ad);
    }
    JitType out;
    if (!binding::try_cast(value, out))
        binding::decline();
    return out;
}

/// The constructor overload for AD positions or UVs: the native mesh is made
/// from their JIT values (which builds the topology), then the AD arrays
/// themselves replace them so that gradients reach the caller's variables.
void construct_from_objects(Mesh *self, nb::handle v, const Vector3i &f, nb::handle uv, const Vector3i &f_uv,
                            bool verbose) {
    bool v_ad = binding::has_class_name(v, kADArrayModuleName, "Array3f");
    bool uv_ad = binding::has_class_name(uv, kADArrayModuleName, "Array2f");
    if (!v_ad && !uv_ad)
        binding::decline(); // JIT input: the typed overload that follows takes it

    Vector3fAD v_in;
    Vector2fAD uv_in;
    Vector3f positions = jit_values<Vector3fAD, Vector3f>(v, v_ad, v_in);
    Vector2f uvs = jit_values<Vector2fAD, Vector2f>(uv, uv_ad, uv_in);

    Mesh *mesh = new (self) Mesh(positions, f, uvs, f_uv, verbose);
    if (v_ad)
        mesh->set_vertex_positions(v_in);
    if (uv_ad)
        mesh->set_vertex_uv(uv_in);
}

} // namespace

void bind_mesh_class(nb::module_ &m) {
    nb::class_<Mesh> cls(m, "Mesh");

    cls.def(nb::init<>());

    {
        // One pair of default objects serves both overloads.
        nb::object uv_default = binding::default_object(Vector2f());
        nb::object f_uv_default = binding::default_object(Vector3i());
        cls.def("__init__", &construct_from_objects, nb::arg("v"), nb::arg("f"), nb::arg("uv") = uv_default,
                nb::arg("f_uv") = f_uv_default, nb::arg("verbose") = false);
        cls.def(
            "__init__",
            [](Mesh *self, const Vector3f &v, const Vector3i &f, const Vector2f &uv, const Vector3i &f_uv,
               bool verbose) { new (self) Mesh(v, f, uv, f_uv, verbose); },
            nb::arg("v"), nb::arg("f"), nb::arg("uv") = uv_default, nb::arg("f_uv") = f_uv_default,
            nb::arg("verbose") = false);
    }

    cls.def("build", &Mesh::build);
    cls.def("set_transform", &Mesh::set_transform, nb::arg("mat"), nb::arg("set_left") = true);
    cls.def("append_transform", &Mesh::append_transform, nb::arg("mat"), nb::arg("append_left") = true);
    cls.def("edge_indices", [](const Mesh &mesh) {
        return nb::make_tuple(mesh.edge_v0, mesh.edge_v1, mesh.edge_face0, mesh.edge_face1, mesh.edge_opposite);
    });
    cls.def("secondary_edges", [](Mesh &mesh) {
        SecondaryEdgeInfoAD *info = mesh.secondary_edges();
        return info ? SecondaryEdgeInfoAD(*info) : SecondaryEdgeInfoAD();
    });

    cls.def_prop_ro("num_vertices", [](const Mesh &mesh) { return mesh.num_vertices; });
    cls.def_prop_ro("num_faces", [](const Mesh &mesh) { return mesh.num_faces; });
    def_field(cls, "to_world", &Mesh::to_world, &Mesh::set_to_world);
    def_field(cls, "to_world_left", &Mesh::to_world_left, &Mesh::set_to_world_left);
    def_field(cls, "to_world_right", &Mesh::to_world_right, &Mesh::set_to_world_right);
    def_field(cls, "vertex_positions", &Mesh::vertex_positions, &Mesh::set_vertex_positions);
    cls.def_prop_ro("vertex_positions_world", [](Mesh &mesh) { return mesh.vertex_positions_world(); });
    cls.def_prop_ro("vertex_normals", [](const Mesh &mesh) { return mesh.vertex_normals; });
    def_field(cls, "vertex_uv", &Mesh::vertex_uv, &Mesh::set_vertex_uv);
    cls.def_prop_rw(
        "face_indices", [](const Mesh &mesh) { return to_ad(mesh.face_indices); },
        [](Mesh &mesh, const Vector3iAD &value) { mesh.set_face_indices(detached(value)); });
    cls.def_prop_rw(
        "face_uv_indices", [](const Mesh &mesh) { return to_ad(mesh.face_uv_indices); },
        [](Mesh &mesh, const Vector3iAD &value) { mesh.set_face_uv_indices(detached(value)); });
    def_field(cls, "use_face_normals", &Mesh::use_face_normals, &Mesh::set_use_face_normals);
    def_field(cls, "edges_enabled", &Mesh::edges_enabled, &Mesh::set_edges_enabled);
    cls.def("__repr__", &Mesh::to_string);
}

} // namespace zarn
