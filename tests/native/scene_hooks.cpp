// Scene internals the Python class does not show: update state, the
// scene-wide triangle rows, the backend accessors, a closest-hit trace
// through the OptiX backend, and a switch that makes the software edge
// structure refuse its refit (a sync failing part-way).
#include "edge/scene_edge.h"
#include "platform/target.h"
#include "scene/scene.h"
#include "scene/scene_backends.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <utility>

namespace nb = nanobind;

namespace zarn::testing {

namespace {

// Copies each member of MeshTriangleInfo into a dict under its own name. It is templated so that
// the scene's AD and JIT triangle rows share this code.
template <typename FloatT> nb::dict triangle_rows(const MeshTriangleInfo<FloatT> &t) {
    nb::dict d;
    d["p0"] = t.p0;
    d["e1"] = t.e1;
    d["e2"] = t.e2;
    d["corner_normal0"] = t.corner_normal0;
    d["corner_normal1"] = t.corner_normal1;
    d["corner_normal2"] = t.corner_normal2;
    d["face_normal"] = t.face_normal;
    d["indices"] = t.indices;
    d["area"] = t.area;
    return d;
}

// Only reads the scene: it gathers the update flags, the queued edge ranges as (start, count)
// tuples, the backend state, how many pipeline slots are occupied, and one dict per mesh entry.
nb::dict internal_state(const Scene &scene) {
    nb::dict d;
    d["edge_mask_dirty"] = scene.edge_mask_dirty;
    d["edges_need_refit"] = scene.edges_need_refit;
    nb::list ranges;
    for (const EdgeRange &r : scene.queued_edge_ranges)
        ranges.append(nb::make_tuple(r.start, r.count));
    d["queued_edge_ranges"] = ranges;
    d["global_geometry_evaluated"] = scene.global_geometry_evaluated;
    d["edge_count"] = scene.edge_count;
    // Without a trace backend, only `backend_kind` is set (to None). `backend_built` and
    // `backend_capabilities` are then missing from the dict, so a test must check the kind first.
    if (scene.trace_backend) {
        d["backend_kind"] = (int) scene.trace_backend->kind();
        d["backend_built"] = scene.trace_backend->is_built();
        TraceBackendCapabilities caps = scene.trace_backend->capabilities();
        nb::list flags;
        for (uint8_t f : caps.flags)
            flags.append((int) f);
        d["backend_capabilities"] = flags;
    } else {
        d["backend_kind"] = nb::none();
    }
    // Counts the non-null slots. Read next to `pipeline_slot_count`, this shows how many of the
    // slots hold a pipeline.
    int filled = 0;
    for (const auto &slot : scene.launch_pipelines)
        filled += slot ? 1 : 0;
    d["filled_pipeline_slots"] = filled;
    d["pipeline_slot_count"] = (int) scene.launch_pipelines.size();
    nb::list entries;
    for (const MeshEntry &e : scene.meshes) {
        nb::dict x;
        x["mesh_id"] = e.mesh->id;
        x["dynamic"] = e.dynamic;
        x["vertices_dirty"] = e.vertices_dirty;
        x["transform_dirty"] = e.transform_dirty;
        x["edges_dirty"] = e.edges_dirty;
        x["vertex_offset"] = e.vertex_offset;
        x["face_offset"] = e.face_offset;
        x["edge_offset"] = e.edge_offset;
        // The two pending flags are merged, so a test sees that backend work is outstanding but
        // not whether it is for vertices or for the transform.
        x["backend_pending"] = e.backend_vertices_pending || e.backend_transform_pending;
        entries.append(x);
    }
    d["entries"] = entries;
    return d;
}

// corner_uv and face_edge_ids are three-component arrays, so each becomes a 3-tuple. The edge
// geometry members are nested under their own dict.
nb::dict scene_rows(const Scene &scene) {
    nb::dict d;
    d["triangle_info_ad"] = triangle_rows(scene.triangle_info_ad);
    d["triangle_info_jit"] = triangle_rows(scene.triangle_info_jit);
    d["corner_uv_ad"] = nb::make_tuple(scene.corner_uv_ad[0], scene.corner_uv_ad[1], scene.corner_uv_ad[2]);
    d["corner_uv_jit"] = nb::make_tuple(scene.corner_uv_jit[0], scene.corner_uv_jit[1], scene.corner_uv_jit[2]);
    d["face_use_face_normals_ad"] = scene.face_use_face_normals_ad;
    d["face_use_face_normals_jit"] = scene.face_use_face_normals_jit;
    d["face_edge_ids"] = nb::make_tuple(scene.face_edge_ids[0], scene.face_edge_ids[1], scene.face_edge_ids[2]);
    nb::dict e;
    e["start"] = scene.edge_geometry.start;
    e["edge"] = scene.edge_geometry.edge;
    e["normal0"] = scene.edge_geometry.normal0;
    e["normal1"] = scene.edge_geometry.normal1;
    e["opposite"] = scene.edge_geometry.opposite;
    e["is_boundary"] = scene.edge_geometry.is_boundary;
    d["edge_geometry"] = e;
    d["edge_shape_id"] = scene.edge_shape_id;
    d["edge_local_id"] = scene.edge_local_id;
    return d;
}

// Takes a non-const Scene because prepare_device_arrays is called on the backend. The host arrays
// are read into the dict first, and only then is the device view built.
nb::dict cuda_bvh(Scene &scene) {
    CudaTraceBackend &b = scene.cuda_backend();
    nb::dict d;
    d["built"] = b.built;
    d["triangle_count"] = b.triangle_count;
    d["node_count"] = b.node_count;
    d["p0"] = b.corners.p0;
    d["p1"] = b.corners.p1;
    d["p2"] = b.corners.p2;
    d["shape_id"] = b.shape_id;
    d["local_prim_id"] = b.local_prim_id;
    d["node_bbox_min"] = b.node_bbox_min;
    d["node_bbox_max"] = b.node_bbox_max;
    d["left_child"] = b.left_child;
    d["right_child"] = b.right_child;
    d["primitive_list"] = b.primitive_list;
    d["leaf_nodes"] = b.leaf_nodes;
    d["level_nodes"] = b.level_nodes;
    nb::list offsets;
    for (int32_t o : b.level_offsets)
        offsets.append(o);
    d["level_offsets"] = offsets;
    // Must run before make_multipath_bvh_view, whose counts and pointers are read right after. The
    // pointer check samples some of the view's pointers rather than testing each one.
    b.prepare_device_arrays();
    CudaMultipathBvh view = b.make_multipath_bvh_view();
    d["view_counts"] = nb::make_tuple(view.triangle_count, view.node_count, view.primitive_list_size);
    d["view_pointers_set"] = view.triangles.p0_x && view.triangles.p2_z && view.node_bbox_max_z && view.left_child &&
                             view.right_child && view.primitive_list && view.shape_id && view.local_prim_id;
    return d;
}

} // namespace

void bind_scene_hooks(nb::module_ &m) {
    m.def("scene_internal_state", &internal_state);
    m.def("scene_rows", &scene_rows);
    // The results are discarded: only the call itself and any exception it raises reach the test.
    m.def("scene_check_cuda_backend", [](Scene &scene) { (void) scene.cuda_backend(); });
    m.def("scene_check_optix_backend", [](Scene &scene) { (void) scene.optix_backend(); });
    m.def("scene_check_optix_scene", [](Scene &scene) { return scene.optix_scene() != nullptr; });
    m.def("scene_optix_split_mode", [](Scene &scene) { return scene.optix_split_mode(); });
    m.def("scene_mesh_entry_id", [](Scene &scene, int32_t mesh_id) { return scene.mesh_entry(mesh_id).mesh->id; });
    m.def("scene_ensure_global_geometry_evaluated", [](Scene &scene) { scene.ensure_global_geometry_evaluated(); });
    // Clearing `dynamic_refit` makes the software edge structure refuse its next refit, so a sync
    // can be made to fail part-way.
    m.def("scene_set_edge_refit_enabled", [](Scene &scene, bool enabled) { scene.scene_edge->dynamic_refit = enabled; });
    // Makes the next build of the scene fail inside Mesh::build (0 faces)
    // and back; returns the previous count.
    m.def("scene_set_mesh_face_count", [](Scene &scene, int32_t mesh_id, int32_t count) {
        // std::exchange returns the old face count. Passing it back in a second call restores the
        // mesh, for example set 0, then set the returned value.
        Mesh &mesh = *scene.mesh_entry(mesh_id).mesh;
        return std::exchange(mesh.num_faces, count);
    });
    m.def("scene_cuda_bvh", &cuda_bvh);
    // A new backend refits nothing; a built one refuses an empty triangle set.
    m.def("cuda_backend_sync_unbuilt", [](Scene &scene) {
        // A fresh, never-built backend receives a sync with the scene's world-space triangles.
        CudaTraceBackend b;
        b.sync(world_triangle_corners(scene.geometry), scene.geometry.shape_id, scene.geometry.local_prim_id,
               scene.triangle_without_area);
    });
    m.def("cuda_backend_sync_empty", [](Scene &scene) {
        // Builds from the scene's triangles first, then syncs with default-constructed, empty
        // arrays.
        CudaTraceBackend b;
        b.build(world_triangle_corners(scene.geometry), scene.geometry.shape_id, scene.geometry.local_prim_id,
                scene.triangle_without_area);
        b.sync(TriangleCorners(), Int32(), Int32(), Bool());
    });
    m.def("scene_optix_closest_hit", [](Scene &scene, const Vector3f &o, const Vector3f &d) {
        RayData<Float> rays(o, d);
        // Every ray is active. The lane count is taken from `d`'s x component, and the result
        // holds one shape id, prim id and t per ray.
        Bool active = dr::full<Bool>(true, d.x().size());
        OptixIntersection hit = scene.optix_scene()->intersect(rays, active);
        return nb::make_tuple(hit.shape_id, hit.prim_id, hit.t);
    });
}

} // namespace zarn::testing
