// Section "scene": the Python class Scene.
//
// Members are registered in the order the dispatcher tries them: the
// members that build and change the scene, the readiness and inspection
// members, the capability map, the table accessors, the queries, then the
// counters and the text form.
#include "sections.h"

#include "bindings/conversion.h"
#include "platform/target.h"
#include "scene/mesh.h"
#include "platform/optix_common.h"
#include "scene/scene.h"
#include "scene/scene_records.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Python.h>

namespace zarn {

namespace {

// Text of the DeprecationWarning that construct_scene raises when is_deprecated_edge_backend_alias
// accepts the requested edge backend name.
constexpr const char *kDeprecatedEdgeBackendText =
    "edge_bvh_backend='hybrid' and its legacy aliases are deprecated; use 'optix_drjit' instead.";

// Builds the Scene in place in the storage nanobind has already allocated for the Python object,
// so the deprecation warning is issued before any Scene exists; both backend strings are passed on
// unchanged, "auto" when omitted.
void construct_scene(Scene *self, const std::string &edge_bvh_backend, const std::string &trace_backend) {
    // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an exception;
    // rethrowing it as nb::python_error ends construction before the placement new, and the caller
    // sees the DeprecationWarning as an error.
    if (is_deprecated_edge_backend_alias(edge_bvh_backend)) {
        // Level 2: the warning points at the code that constructs the scene.
        if (PyErr_WarnEx(PyExc_DeprecationWarning, kDeprecatedEdgeBackendText, 2) != 0)
            throw nb::python_error();
    }
    new (self) Scene(edge_bvh_backend, trace_backend);
}

// Builds a new dict on each call from the resolved trace backend kind. Example: kind cuda gives
// integration ['eager_native'] and every listed operation True; kind optix gives ['jit_symbolic',
// 'eager_native'] and also True; any other kind gives an empty list and every listed operation
// False.
nb::dict capability_map(const Scene &scene) {
    const TraceBackendKind kind = scene.trace_backend_kind;
    // Only the OptiX and CUDA kinds count as able to trace; this one flag sets every per-operation
    // entry in the loop below.
    const bool traces = kind == TraceBackendKind::optix || kind == TraceBackendKind::cuda;
    nb::dict d;
    d["trace_backend"] = trace_backend_name(kind);
    // Probed on each call and independently of the resolved kind, so a scene on the CUDA backend
    // can still report OptiX as available.
    d["optix_available"] = probe_optix_capability();
    d["edge_backend"] = scene.edge_bvh_backend();
    nb::list integration;
    // The symbolic JIT integration is listed only for OptiX, and is appended before
    // 'eager_native', which both tracing kinds list.
    if (kind == TraceBackendKind::optix)
        integration.append("jit_symbolic");
    if (traces)
        integration.append("eager_native");
    d["integration"] = integration;
    for (const char *op : {"intersect", "shadow_test", "visibility", "reflection_trace", "reflection_accumulation",
                           "diffraction", "epc"})
        d[op] = traces;
    // Reported True for every backend kind, unlike the operations set from traces above.
    d["nearest_edge"] = true;
    return d;
}

} // namespace

// Creates the Scene class on m and hands the same class object to each bind_scene_* helper below,
// which adds its overloads in place; where a call sits in this function is where its overloads sit
// in dispatch order.
void bind_scene_class(nb::module_ &m) {
    nb::class_<Scene> cls(m, "Scene");

    // --- construction, meshes, build, updates, sync ------------------------
    cls.def("__init__", &construct_scene, nb::arg("edge_bvh_backend") = "auto", nb::arg("trace_backend") = "auto");
    cls.def("add_mesh", &Scene::add_mesh, nb::arg("mesh"), nb::arg("dynamic") = false);
    cls.def("build", &Scene::build);
    cls.def("update_mesh_vertices", &Scene::update_mesh_vertices, nb::arg("mesh_id"), nb::arg("positions"));
    cls.def("set_mesh_transform", &Scene::set_mesh_transform, nb::arg("mesh_id"), nb::arg("mat"),
            nb::arg("set_left") = true);
    cls.def("append_mesh_transform", &Scene::append_mesh_transform, nb::arg("mesh_id"), nb::arg("mat"),
            nb::arg("append_left") = true);
    // The Bool overload comes first, so an exact JIT mask matches it in the first pass; the BoolAD
    // overload stores detached(mask), so the mask the scene keeps has no AD graph.
    cls.def(
        "set_edge_mask", [](Scene &scene, const Bool &mask) { scene.set_edge_mask(mask); }, nb::arg("mask"));
    cls.def(
        "set_edge_mask", [](Scene &scene, const BoolAD &mask) { scene.set_edge_mask(detached(mask)); },
        nb::arg("mask"));
    cls.def("sync", &Scene::sync);

    // --- readiness and inspection -------------------------------------------
    cls.def("is_ready", &Scene::is_ready);
    cls.def("has_pending_updates", [](const Scene &scene) { return scene.pending_updates; });
    // Returns a reference into the Scene rather than a copy; reference_internal keeps the Scene
    // alive for as long as the Python profile object lives.
    cls.def_prop_ro(
        "last_sync_profile", [](Scene &scene) -> SceneSyncProfile & { return scene.last_sync_profile; },
        nb::rv_policy::reference_internal);
    cls.def("edge_info", &Scene::edge_info);
    cls.def_prop_ro("edge_bvh_backend", &Scene::edge_bvh_backend);

    // --- backend plan --------------------------------------------------------
    cls.def(
        "trace_backend_name", [](const Scene &scene) { return std::string(trace_backend_name(scene.trace_backend_kind)); },
        "Canonical name of the resolved triangle trace backend ('optix', 'cuda', or 'none').");
    cls.def("capabilities", &capability_map,
            "Machine-readable capability map for this scene's resolved backend plan (trace backend, edge backend, "
            "integration modes, and per-operation availability).");

    // --- tables and look-ups -------------------------------------------------
    cls.def("edge_bvh_stats", &Scene::edge_bvh_stats);
    cls.def("edge_topology", [](const Scene &scene) { return SceneEdgeTopology(scene.edge_topology()); });
    cls.def("edge_mask", [](const Scene &scene) { return scene.checked_edge_mask(); });
    cls.def("mesh_face_offsets", [](const Scene &scene) { return scene.mesh_face_offsets; });
    cls.def("mesh_edge_offsets", [](const Scene &scene) { return scene.mesh_edge_offsets; });
    cls.def("mesh_vertex_offsets", [](const Scene &scene) { return scene.mesh_vertex_offsets; });
    cls.def("global_geometry", [](const Scene &scene) { return SceneGeometry(scene.global_geometry()); });
    cls.def(
        "triangle_edge_indices",
        [](const Scene &scene, const Int32 &prim_id, bool global_) {
            // The trailing underscore exists because global is a Python keyword and could not be
            // passed by name; the three per-triangle Int32 arrays come back as a tuple.
            std::array<Int32, 3> r = scene.triangle_edge_indices(prim_id, global_);
            return nb::make_tuple(r[0], r[1], r[2]);
        },
        nb::arg("prim_id"), nb::arg("global_") = true);
    cls.def(
        "edge_adjacent_faces",
        [](const Scene &scene, const Int32 &edge_id, bool global_) {
            // Returns the two adjacent-face Int32 arrays as a tuple, with the same global_ switch
            // and default as triangle_edge_indices.
            std::array<Int32, 2> r = scene.edge_adjacent_faces(edge_id, global_);
            return nb::make_tuple(r[0], r[1]);
        },
        nb::arg("edge_id"), nb::arg("global_") = true);

    // --- queries (registered by their subsystems, in this position; the CUDA
    //     test hook follows intersect) -------------------------------------------
    bind_scene_intersect(cls);
    {
        // One empty list, made at registration, is the default for every call that omits ignore.
        nb::object no_ignore = nb::list();
        cls.def("_cuda_first_blocker_selftest", &Scene::cuda_first_blocker_selftest, nb::arg("origin"),
                nb::arg("direction"), nb::arg("tmax"), nb::arg("ignore") = no_ignore,
                "P3 CUDA-backend test hook: closest blocker global primitive id per ray with an optional ignore "
                "list. Requires trace_backend='cuda'.");
    }
    // From here each helper adds its overloads to cls in the order called: the reflection queries,
    // then the diffraction accumulators and paths, then shadow tests, visibility and edge queries.
    bind_scene_reflection_trace(cls);
    bind_scene_refl_epc(cls);
    bind_scene_refl_epc_field(cls);
    bind_scene_accumulate_reflections(cls);
    bind_scene_dfr_accum_direct(cls);
    bind_scene_dfr_accum_coherent(cls);
    bind_scene_dfr_coherent_builders(cls);
    bind_scene_dfr_accum_chain(cls);
    bind_scene_dfr_paths(cls);
    bind_scene_shadow_test(cls);
    bind_scene_visibility_queries(cls);
    bind_scene_edge_queries(cls);

    // --- counters and text form ----------------------------------------------
    cls.def_prop_ro("num_meshes", [](const Scene &scene) { return scene.num_meshes; });
    // version and edge_version are read-only; their values are read from the Scene fields at the
    // time of each access.
    cls.def_prop_ro("version", [](const Scene &scene) { return scene.version; });
    cls.def_prop_ro("edge_version", [](const Scene &scene) { return scene.edge_version; });
    // repr() of a Scene is the string from Scene::to_string.
    cls.def("__repr__", &Scene::to_string);
}

} // namespace zarn
