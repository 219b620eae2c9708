// The OptiX triangle scene and backend without the Python Scene: build from
// Mesh objects, record traces over Dr.Jit arrays, sync, and read back what
// the builds recorded.
#include "platform/target.h"
#include "scene/mesh.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"

#if defined(ZARN_TARGET_CPU)
#  include "platform/optix_standin.h"
#endif

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>

namespace nb = nanobind;

namespace zarn::testing {

namespace {

// Pairs an OptixScene with the refs it was built from. sync and rebuild reuse the same refs, so
// this holder must stay alive as long as the scene is used.
struct HookScene {
    std::unique_ptr<OptixScene> scene = std::make_unique<OptixScene>();
    std::vector<SceneMeshRef> refs;
    std::vector<nb::object> keep;  // the Mesh objects the refs point into
};

// The backend counterpart of HookScene. Its keep vector holds the Mesh objects in the same order
// as the refs.
struct HookBackend {
    std::unique_ptr<OptixTraceBackend> backend = std::make_unique<OptixTraceBackend>();
    std::vector<SceneMeshRef> refs;
    std::vector<nb::object> keep;
};

// Builds one SceneMeshRef per Python mesh and appends it to refs, with the Mesh object appended to
// keep in the same order. The vectors are appended to, not cleared. Each optional list overrides
// one field per mesh. Without overrides, a mesh is static, its id is its list index, and its face
// offset is the number of faces in the meshes before it. For example, meshes with 10, 4 and 6
// faces get offsets 0, 10 and 14 and ids 0, 1 and 2.
void make_refs(const nb::list &meshes, const std::optional<std::vector<bool>> &dynamic,
               const std::optional<std::vector<int32_t>> &face_offsets,
               const std::optional<std::vector<int32_t>> &mesh_ids, std::vector<SceneMeshRef> &refs,
               std::vector<nb::object> &keep) {
    size_t n = nb::len(meshes);
    // Every per-mesh list that is given must have one entry per mesh. A mismatch throws before any
    // ref is appended, so a failed call leaves refs and keep untouched.
    if ((dynamic && dynamic->size() != n) || (face_offsets && face_offsets->size() != n) ||
        (mesh_ids && mesh_ids->size() != n))
        throw std::runtime_error("optix scene hook: per-mesh lists must match the mesh list.");
    int32_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        nb::object obj = meshes[i];
        Mesh *mesh = nb::cast<Mesh *>(obj);
        SceneMeshRef r;
        r.mesh = mesh;
        r.dynamic = dynamic ? (*dynamic)[i] : false;
        r.face_offset = face_offsets ? (*face_offsets)[i] : offset;
        r.mesh_id = mesh_ids ? (*mesh_ids)[i] : (int32_t) i;
        // The running offset grows on every mesh, even when explicit face offsets are given. It
        // only matters for meshes that use the default offset.
        offset += mesh->num_faces;
        refs.push_back(r);
        keep.push_back(obj);
    }
}

// Turns (id, flag, flag) tuples into MeshUpdate values in the same order. An empty list gives an
// empty update vector.
std::vector<MeshUpdate> make_updates(const std::vector<std::tuple<int32_t, bool, bool>> &updates) {
    std::vector<MeshUpdate> r;
    for (auto &[id, v, t] : updates)
        r.push_back(MeshUpdate{ id, v, t });
    return r;
}

// Reports what the ZARN_TARGET_CPU accel_info records for a traversable handle: its build flags,
// the number of builds and updates, compaction, and the primitive count. On other targets the
// handle is ignored and the dict is empty.
nb::dict accel_dict(OptixTraversableHandle handle) {
    nb::dict d;
#if defined(ZARN_TARGET_CPU)
    optix_standin::AccelInfo info = optix_standin::accel_info(handle);
    d["valid"] = info.valid;
    d["build_flags"] = info.build_flags;
    d["builds"] = info.builds;
    d["updates"] = info.updates;
    d["compacted"] = info.compacted;
    d["primitive_count"] = info.primitive_count;
#else
    (void) handle;
#endif
    return d;
}

// Flattens a built scene's state into nested Python values: pipeline variables, compile options,
// SBT strides and counts, and the hitgroup records as (face_offset, mesh_id) pairs. It also adds
// one dict per GAS and per instance, and then the IAS. Each GAS and the IAS also carry accel_dict
// for their handle.
nb::dict scene_info(const OptixScene &scene) {
    const OptixSceneState *s = scene.scene_state();
    // A scene with no state (never built) throws instead of returning a partial dict.
    if (!s)
        throw std::runtime_error("optix scene hook: scene is not built.");
    nb::dict d;
    d["owns_pipeline"] = s->owns_pipeline;
    d["has_dynamic_meshes"] = s->has_dynamic_meshes;
    d["pipeline_variable"] = s->pipeline_variable;
    d["sbt_variable"] = s->sbt_variable;
    d["handle_variable"] = s->handle_variable;
    d["traversable_graph_flags"] = s->pipeline_compile_options.traversableGraphFlags;
    d["primitive_type_flags"] = s->pipeline_compile_options.usesPrimitiveTypeFlags;
    // A null params name becomes an empty string, because a std::string cannot be built from a
    // null pointer.
    d["params_name"] = s->pipeline_compile_options.pipelineLaunchParamsVariableName
                           ? std::string(s->pipeline_compile_options.pipelineLaunchParamsVariableName)
                           : std::string();
    d["miss_stride"] = s->sbt.missRecordStrideInBytes;
    d["miss_count"] = s->sbt.missRecordCount;
    d["hitgroup_stride"] = s->sbt.hitgroupRecordStrideInBytes;
    d["hitgroup_count"] = s->sbt.hitgroupRecordCount;
    nb::list records;
    for (const OptixHitgroupRecord &r : s->hitgroup_records)
        records.append(nb::make_tuple(r.face_offset, r.mesh_id));
    d["hitgroup_records"] = records;

    nb::list gas;
    for (const OptixGasRecord &g : s->gas_records) {
        nb::dict e;
        e["dynamic"] = g.dynamic;
        e["flags"] = g.build_options.buildFlags;
        // The build operation is an enum, so it is cast to int to reach Python as a plain integer.
        e["operation"] = (int) g.build_options.operation;
        e["output_size"] = g.output_size;
        e["built_output_size"] = g.buffer_sizes.outputSizeInBytes;
        e["handle"] = g.gas_handle;
        e["accel"] = accel_dict(g.gas_handle);
        gas.append(e);
    }
    d["gas"] = gas;

    nb::list instances;
    for (const OptixInstance &inst : s->instances) {
        nb::dict e;
        // The OptiX instance transform is a row-major 3x4 matrix of 12 floats. It is copied into a
        // vector so it can be converted to a Python list.
        std::vector<float> tr(inst.transform, inst.transform + 12);
        e["transform"] = tr;
        e["instance_id"] = inst.instanceId;
        e["sbt_offset"] = inst.sbtOffset;
        e["visibility_mask"] = inst.visibilityMask;
        e["flags"] = inst.flags;
        e["handle"] = inst.traversableHandle;
        instances.append(e);
    }
    d["instances"] = instances;
    d["ias_flags"] = s->ias_build_options.buildFlags;
    d["ias_operation"] = (int) s->ias_build_options.operation;
    d["ias_handle"] = s->ias_handle;
    d["ias_accel"] = accel_dict(s->ias_handle);
    return d;
}

// Packs a hit as (t, u, v, shape_id, prim_id, mask). The mask passed in is the one the intersect
// call left behind.
nb::tuple intersection_tuple(const OptixIntersection &r, const Bool &active) {
    return nb::make_tuple(r.t, r.barycentric.x(), r.barycentric.y(), r.shape_id, r.prim_id, active);
}

/// What the scene's ray query does with split scenes: both traced, the nearer
/// hit kept, the static one on equal distances; the main scene alone inside a
/// symbolic recording.
nb::tuple split_intersect(OptixTraceBackend &b, const RayDataJit &rays, const Bool &active) {
    if (!b.split || jit_flag(JitFlag::SymbolicScope)) {
        // intersect takes its mask as a mutable Bool, so it gets a copy of the const input.
        Bool a = active;
        OptixIntersection r = b.main_scene->intersect(rays, a);
        return intersection_tuple(r, a);
    }
    Bool as = active, ad = active;
    OptixIntersection s = b.static_scene->intersect(rays, as);
    OptixIntersection d = b.dynamic_scene->intersect(rays, ad);
    // The dynamic hit is taken only in lanes where the dynamic trace stayed active and either the
    // static trace missed or the dynamic t is strictly smaller. For example, static t=3 and
    // dynamic t=2 picks dynamic, while t=2 against t=2 keeps static.
    Bool take_d = ad && (!as || d.t < s.t);
    OptixIntersection r;
    // Both traces run on the same rays, so the static result's size stands for the merged one.
    r.size = s.size;
    r.t = dr::select(take_d, d.t, s.t);
    r.barycentric = Vector2f(dr::select(take_d, d.barycentric.x(), s.barycentric.x()),
                             dr::select(take_d, d.barycentric.y(), s.barycentric.y()));
    r.shape_id = dr::select(take_d, d.shape_id, s.shape_id);
    r.prim_id = dr::select(take_d, d.prim_id, s.prim_id);
    // A lane counts as hit if either scene left it active.
    return intersection_tuple(r, as || ad);
}

} // namespace

void bind_optix_scene_hooks(nb::module_ &m) {
    nb::class_<OptixScene>(m, "OptixScene")
        .def("is_built", &OptixScene::is_built)
        .def("context", [](const OptixScene &s) { return (uintptr_t) s.context(); })
        .def("ias_handle", [](const OptixScene &s) { return (uint64_t) s.ias_handle(); })
        .def("info", &scene_info)
        .def_prop_ro("gas_update_ms", [](const OptixScene &s) { return s.gas_update_ms; })
        .def_prop_ro("ias_update_ms", [](const OptixScene &s) { return s.ias_update_ms; })
        .def("intersect",
             [](OptixScene &s, const Vector3f &o, const Vector3f &d, const Float &tmax, const Bool &active) {
                 Bool a = active;
                 OptixIntersection r = s.intersect(RayDataJit(o, d, tmax), a);
                 return intersection_tuple(r, a);
             })
        .def("intersect_ad",
             [](OptixScene &s, const Vector3fAD &o, const Vector3fAD &d, const FloatAD &tmax, const Bool &active) {
                 Bool a = active;
                 OptixIntersection r = s.intersect(RayDataAD(o, d, tmax), a);
                 return intersection_tuple(r, a);
             })
        .def("shadow_test",
             [](OptixScene &s, const Vector3f &o, const Vector3f &d, const Float &tmax, const Bool &active) {
                 return s.shadow_test(RayDataJit(o, d, tmax), active);
             })
        .def("segment_visibility", [](OptixScene &s, const Vector3f &a, const Vector3f &b, const Bool &active) {
            OptixSegmentHit h = s.segment_visibility(a, b, active);
            return nb::make_tuple(h.visible, h.blocked, h.blocker_prim_id);
        });

    nb::class_<HookScene>(m, "OptixSceneHolder")
        .def_prop_ro("scene", [](HookScene &h) -> OptixScene & { return *h.scene; }, nb::rv_policy::reference_internal)
        .def("sync",
             [](HookScene &h, const std::vector<std::tuple<int32_t, bool, bool>> &updates) {
                 // Sync runs over the refs stored at build time. The tuple returns the GAS and IAS
                 // update times that this sync left on the scene.
                 h.scene->sync(h.refs, make_updates(updates));
                 return nb::make_tuple(h.scene->gas_update_ms, h.scene->ias_update_ms);
             })
        .def("rebuild", [](HookScene &h) { h.scene->build(h.refs, nullptr); })
        .def("release", [](HookScene &h) { h.scene.reset(); });

    m.def(
        "optix_scene_build",
        [](const nb::list &meshes, std::optional<std::vector<bool>> dynamic,
           std::optional<std::vector<int32_t>> face_offsets, std::optional<std::vector<int32_t>> mesh_ids,
           HookScene *trace_source) {
            // The holder sits in a unique_ptr so that a throw from make_refs or build frees it. It
            // is released to Python, which takes ownership, only after a successful build.
            auto h = std::make_unique<HookScene>();
            make_refs(meshes, dynamic, face_offsets, mesh_ids, h->refs, h->keep);
            // An optional second holder's scene is passed to build. A null pointer is passed when
            // none is given.
            h->scene->build(h->refs, trace_source ? trace_source->scene.get() : nullptr);
            return h.release();
        },
        nb::arg("meshes"), nb::arg("dynamic") = nb::none(), nb::arg("face_offsets") = nb::none(),
        nb::arg("mesh_ids") = nb::none(), nb::arg("trace_source") = nb::none(), nb::rv_policy::take_ownership);

    // Reads the OptiX scene of a full Scene through the same flattening. It throws like scene_info
    // when that scene is not built.
    m.def("scene_optix_info", [](Scene &scene) { return scene_info(*scene.optix_scene()); });

    // Gives a holder with a default-constructed scene and no refs or meshes, so its scene reports
    // not built.
    m.def("optix_scene_unbuilt", []() { return new HookScene(); }, nb::rv_policy::take_ownership);

    nb::class_<HookBackend>(m, "OptixBackendHolder")
        .def("sync",
             [](HookBackend &h, const std::vector<std::tuple<int32_t, bool, bool>> &updates) {
                 // The backend's sync writes two timings into this array, and they are returned in
                 // order.
                 double times[2];
                 h.backend->sync(times, h.refs, make_updates(updates));
                 return nb::make_tuple(times[0], times[1]);
             })
        .def("is_built", [](HookBackend &h) { return h.backend->is_built(); })
        .def("kind", [](HookBackend &h) { return (int) h.backend->kind(); })
        .def("capabilities",
             [](HookBackend &h) {
                 TraceBackendCapabilities c = h.backend->capabilities();
                 // Copies exactly 11 entries of the capability flags into a list of ints.
                 return std::vector<int>(c.flags, c.flags + 11);
             })
        .def_prop_ro("split", [](HookBackend &h) { return h.backend->split; })
        .def_prop_ro("mesh_count", [](HookBackend &h) { return h.backend->mesh_count; })
        .def_prop_ro("dynamic_mesh_ids", [](HookBackend &h) { return h.backend->dynamic_mesh_ids; })
        .def_prop_ro("dynamic_index", [](HookBackend &h) { return h.backend->dynamic_index; })
        .def_prop_ro("main_scene", [](HookBackend &h) -> OptixScene & { return *h.backend->main_scene; },
                     nb::rv_policy::reference_internal)
        .def_prop_ro("static_scene", [](HookBackend &h) -> OptixScene & { return *h.backend->static_scene; },
                     nb::rv_policy::reference_internal)
        .def_prop_ro("dynamic_scene", [](HookBackend &h) -> OptixScene & { return *h.backend->dynamic_scene; },
                     nb::rv_policy::reference_internal)
        .def("launch_scenes",
             [](HookBackend &h) {
                 OptixLaunchScenes l = h.backend->launch_scenes();
                 // Names each scene that the launch uses by comparing pointers with the backend's
                 // own three scenes. Null becomes None, and any other pointer becomes "?".
                 auto name = [&](OptixScene *s) -> nb::object {
                     if (!s)
                         return nb::none();
                     if (s == h.backend->main_scene.get())
                         return nb::str("main");
                     if (s == h.backend->static_scene.get())
                         return nb::str("static");
                     if (s == h.backend->dynamic_scene.get())
                         return nb::str("dynamic");
                     return nb::str("?");
                 };
                 return nb::make_tuple(name(l.primary), name(l.dynamic), l.split, l.mesh_count);
             })
        .def("intersect",
             [](HookBackend &h, const Vector3f &o, const Vector3f &d, const Float &tmax, const Bool &active) {
                 return split_intersect(*h.backend, RayDataJit(o, d, tmax), active);
             });

    m.def(
        "optix_backend_build",
        [](const nb::list &meshes, std::vector<bool> dynamic) {
            auto h = std::make_unique<HookBackend>();
            make_refs(meshes, dynamic, std::nullopt, std::nullopt, h->refs, h->keep);
            h->backend->build(h->refs, dynamic);
            return h.release();
        },
        nb::arg("meshes"), nb::arg("dynamic"), nb::rv_policy::take_ownership);

    m.def("optix_retired_scene_pipeline_count", &retired_scene_pipeline_count);
    m.def("optix_parse_build_preference",
          [](const char *name, int default_value) { return (int) parse_optix_build_preference(name, default_value); });
    m.def("optix_parse_split_mode", []() { return (int) parse_optix_split_mode(); });
    // One OptixIntersection is reserved once for each requested size, in order, so each entry
    // shows the state after all earlier reserves as well. Each entry is the recorded size, t's JIT
    // variable index, and the lengths of shape_id and barycentric.x.
    m.def("optix_intersection_reserve", [](const std::vector<int64_t> &sizes) {
        OptixIntersection r;
        nb::list out;
        for (int64_t n : sizes) {
            r.reserve(n);
            out.append(nb::make_tuple(r.size, r.t.index(), r.shape_id.size(), r.barycentric.x().size()));
        }
        return out;
    });
}

} // namespace zarn::testing
