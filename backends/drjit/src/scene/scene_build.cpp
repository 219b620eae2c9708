// Scene build: the meshes laid out one after another in the scene-wide
// triangle, vertex and edge arrays, the triangle trace backend and the edge
// structures. The build is host-driven: each mesh's faces and edge topology
// are read back once and assembled into whole tables; triangle rows, edge
// rows and positions stay on the device (scatters).
#include "scene/scene.h"

#include "scene/collapsed_bvh.h"
#include "scene/launch_audit.h"
#include "scene/optix_common.h"
#include "scene/scene_backends.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace zarn {

namespace {

template <typename FloatT> void allocate_triangle_info(MeshTriangleInfo<FloatT> &info, size_t rows) {
    using Vector3 = dr::Array<FloatT, 3>;
    info.p0 = dr::empty<Vector3>(rows);
    info.e1 = dr::empty<Vector3>(rows);
    info.e2 = dr::empty<Vector3>(rows);
    info.corner_normal0 = dr::empty<Vector3>(rows);
    info.corner_normal1 = dr::empty<Vector3>(rows);
    info.corner_normal2 = dr::empty<Vector3>(rows);
    info.face_normal = dr::empty<Vector3>(rows);
    info.indices = dr::empty<Vector3i>(rows);
    info.area = dr::empty<FloatT>(rows);
}

/// Which slot of a face ({c0, c1} 0, {c1, c2} 1, {c2, c0} 2) the edge {a, b}
/// is, in either direction; -1 when it is none of them.
int face_slot(int32_t c0, int32_t c1, int32_t c2, int32_t a, int32_t b) {
    auto same = [&](int32_t u, int32_t v) { return (u == a && v == b) || (u == b && v == a); };
    if (same(c0, c1))
        return 0;
    if (same(c1, c2))
        return 1;
    if (same(c2, c0))
        return 2;
    return -1;
}

} // namespace

void Scene::scatter_mesh_geometry(MeshEntry &entry, bool building) {
    Mesh &mesh = *entry.mesh;
    const size_t nf = (size_t) mesh.num_faces;
    if (nf == 0)
        return;
    if (!mesh.world_triangle_info)
        throw std::runtime_error("Scene::scatter_mesh_geometry(): mesh must be built first.");

    UInt32 index = dr::arange<UInt32>(nf) + (uint32_t) entry.face_offset;
    UInt32AD index_ad(index);
    const MeshTriangleInfoAD &w = *mesh.world_triangle_info;

    auto put3 = [&](Vector3fAD &ad, Vector3f &jit, const Vector3fAD &value) {
        dr::scatter(ad, value, index_ad);
        dr::scatter(jit, detached(value), index);
    };
    put3(triangle_info_ad.p0, triangle_info_jit.p0, w.p0);
    put3(triangle_info_ad.e1, triangle_info_jit.e1, w.e1);
    put3(triangle_info_ad.e2, triangle_info_jit.e2, w.e2);
    put3(triangle_info_ad.corner_normal0, triangle_info_jit.corner_normal0, w.corner_normal0);
    put3(triangle_info_ad.corner_normal1, triangle_info_jit.corner_normal1, w.corner_normal1);
    put3(triangle_info_ad.corner_normal2, triangle_info_jit.corner_normal2, w.corner_normal2);
    put3(triangle_info_ad.face_normal, triangle_info_jit.face_normal, w.face_normal);
    dr::scatter(triangle_info_ad.area, w.area, index_ad);
    dr::scatter(triangle_info_jit.area, detached(w.area), index);

    if (!building)
        return;
    dr::scatter(triangle_info_ad.indices, mesh.face_indices, index);
    dr::scatter(triangle_info_jit.indices, mesh.face_indices, index);
    dr::scatter(face_use_face_normals_ad, BoolAD(mesh.use_face_normals), index_ad);
    dr::scatter(face_use_face_normals_jit, Bool(mesh.use_face_normals), index);
    if (mesh.has_uv && mesh.corner_uv) {
        for (int i = 0; i < 3; ++i) {
            const Vector2fAD &uv = (*mesh.corner_uv)[i];
            dr::scatter(corner_uv_ad[i], uv, index_ad);
            dr::scatter(corner_uv_jit[i], detached(uv), index);
        }
    }
}

void Scene::scatter_mesh_edges(MeshEntry &entry, bool building) {
    Mesh &mesh = *entry.mesh;
    SecondaryEdgeInfoAD *edges = mesh.secondary_edges();
    if (!edges || edges->size() == 0)
        return;
    const size_t ne = (size_t) edges->size();
    UInt32 index = dr::arange<UInt32>(ne) + (uint32_t) entry.edge_offset;
    UInt32AD index_ad(index);

    dr::scatter(edge_geometry.start, edges->start, index_ad);
    dr::scatter(edge_geometry.edge, edges->edge, index_ad);
    dr::scatter(edge_geometry.normal0, edges->normal0, index_ad);
    dr::scatter(edge_geometry.normal1, edges->normal1, index_ad);
    dr::scatter(edge_geometry.opposite, edges->opposite, index_ad);
    dr::scatter(edge_geometry.is_boundary, edges->is_boundary, index_ad);

    if (!building)
        return;
    dr::scatter(edge_shape_id, Int32(mesh.id), index);
    dr::scatter(edge_local_id, dr::arange<Int32>(ne), index);
}

void Scene::build() {
    ScopedAuditGroup audit(kAuditBuild);

    if (meshes.empty())
        throw std::runtime_error("Scene::build(): missing meshes.");
    if (trace_backend_kind == TraceBackendKind::optix && !probe_optix_capability())
        throw std::runtime_error(
            "trace_backend 'optix' requested but OptiX is unavailable for the current CUDA device/context");
    if (edge_bvh_backend_requires_optix(edge_bvh_backend_kind) && !probe_optix_capability())
        throw std::runtime_error(std::string("edge_bvh_backend='") + edge_bvh_backend_name(edge_bvh_backend_kind) +
                                 "' requires OptiX, which is unavailable for the current CUDA device/context; use "
                                 "edge_bvh_backend=\"drjit\" for a software edge backend");

    // From here on the scene-wide arrays are being replaced: until this build
    // succeeds, the backends of an earlier build no longer describe them, so
    // the scene must not answer queries over them.
    struct NotReadyUnlessDone {
        bool &ready;
        bool done = false;
        ~NotReadyUnlessDone() {
            if (!done)
                ready = false;
        }
    } guard{ready};

    // Offsets, mesh by mesh.
    const size_t mesh_count = meshes.size();
    std::vector<SceneMeshRef> refs;
    refs.reserve(mesh_count);
    std::vector<int32_t> edge_rows(mesh_count, 0);
    std::vector<int32_t> vertex_offsets(mesh_count + 1, 0), face_offsets(mesh_count + 1, 0),
        edge_offsets(mesh_count + 1, 0);
    int32_t V = 0, F = 0, E = 0;
    for (size_t i = 0; i < mesh_count; ++i) {
        MeshEntry &entry = meshes[i];
        Mesh &mesh = *entry.mesh;
        mesh.id = (int32_t) i;
        mesh.build();
        entry.vertex_offset = V;
        entry.face_offset = F;
        entry.edge_offset = E;
        SecondaryEdgeInfoAD *edges = mesh.secondary_edges();
        edge_rows[i] = edges ? edges->size() : 0;
        entry.vertices_dirty = entry.transform_dirty = entry.edges_dirty = false;
        entry.backend_vertices_pending = entry.backend_transform_pending = false;
        V += mesh.num_vertices;
        F += mesh.num_faces;
        E += edge_rows[i];
        vertex_offsets[i + 1] = V;
        face_offsets[i + 1] = F;
        edge_offsets[i + 1] = E;
        refs.push_back(SceneMeshRef{&mesh, entry.dynamic, entry.face_offset, (int32_t) i});
    }
    num_meshes = (int32_t) mesh_count;
    if (F <= 0)
        throw std::runtime_error("Scene::build(): scene has no triangles.");
    edge_count = E;

    // Host tables: global faces and ids per face, the edge topology and the
    // faces' edge slots.
    std::vector<int32_t> faces_global[3], shape_id, local_prim_id, global_prim_id;
    std::vector<int32_t> face_edges[3];
    for (int c = 0; c < 3; ++c) {
        faces_global[c].reserve((size_t) F);
        face_edges[c].assign((size_t) F, -1);
    }
    shape_id.reserve((size_t) F);
    local_prim_id.reserve((size_t) F);
    global_prim_id.reserve((size_t) F);
    std::vector<int32_t> t_v0, t_v1, t_v0g, t_v1g, t_f0, t_f1, t_f0g, t_f1g, t_o0, t_o1, t_o0g, t_o1g;
    for (auto *t : {&t_v0, &t_v1, &t_v0g, &t_v1g, &t_f0, &t_f1, &t_f0g, &t_f1g, &t_o0, &t_o1, &t_o0g, &t_o1g})
        t->reserve((size_t) E);

    for (size_t m = 0; m < mesh_count; ++m) {
        MeshEntry &entry = meshes[m];
        Mesh &mesh = *entry.mesh;
        const int32_t vo = entry.vertex_offset, fo = entry.face_offset;
        std::vector<int32_t> corner[3];
        for (int c = 0; c < 3; ++c)
            corner[c] = download_uint32_array(mesh.face_indices[c]);
        const int32_t nf = (int32_t) corner[0].size();
        for (int32_t j = 0; j < nf; ++j) {
            for (int c = 0; c < 3; ++c)
                faces_global[c].push_back(corner[c][(size_t) j] + vo);
            shape_id.push_back((int32_t) m);
            local_prim_id.push_back(j);
            global_prim_id.push_back(fo + j);
        }

        if (!mesh.edges_enabled || mesh.edge_v0.size() == 0)
            continue;
        std::vector<int32_t> ea = download_uint32_array(mesh.edge_v0), eb = download_uint32_array(mesh.edge_v1),
                             ef0 = download_uint32_array(mesh.edge_face0), ef1 = download_uint32_array(mesh.edge_face1),
                             eo0 = download_uint32_array(mesh.edge_opposite);
        const size_t n = ea.size();
        // The topology and the edge rows come from the same faces; a
        // mismatch would write outside this mesh's rows.
        if ((int64_t) n != edge_rows[m] || eb.size() != n || ef0.size() != n || ef1.size() != n ||
            eo0.size() != n)
            throw std::runtime_error("Scene::build(): the edge topology of mesh " + std::to_string(m) +
                                     " does not match its edge rows.");
        for (size_t k = 0; k < n; ++k) {
            const int32_t g = entry.edge_offset + (int32_t) k;
            const int32_t a = ea[k], b = eb[k], f0 = ef0[k], f1 = ef1[k], o0 = eo0[k];
            if (f0 < 0 || f0 >= nf || f1 >= nf)
                throw std::runtime_error("Scene::build(): the edge topology of mesh " + std::to_string(m) +
                                         " refers to a face it does not have.");
            t_v0.push_back(a);
            t_v1.push_back(b);
            t_v0g.push_back(a + vo);
            t_v1g.push_back(b + vo);
            t_f0.push_back(f0);
            t_f1.push_back(f1);
            t_f0g.push_back(f0 + fo);
            t_f1g.push_back(f1 < 0 ? -1 : f1 + fo);
            t_o0.push_back(o0);
            t_o0g.push_back(o0 < 0 ? -1 : o0 + vo);

            int32_t o1 = -1;
            if (f1 >= 0) {
                const int32_t c0 = corner[0][(size_t) f1], c1 = corner[1][(size_t) f1], c2 = corner[2][(size_t) f1];
                for (int32_t c : {c0, c1, c2}) {
                    if (c != a && c != b) {
                        o1 = c;
                        break;
                    }
                }
                int slot = face_slot(c0, c1, c2, a, b);
                if (slot >= 0)
                    face_edges[slot][(size_t) (f1 + fo)] = g;
            }
            t_o1.push_back(o1);
            t_o1g.push_back(o1 < 0 ? -1 : o1 + vo);

            int slot = face_slot(corner[0][(size_t) f0], corner[1][(size_t) f0], corner[2][(size_t) f0], a, b);
            if (slot >= 0)
                face_edges[slot][(size_t) (f0 + fo)] = g;
        }
    }

    mesh_face_offsets = upload_array<Int32>(face_offsets);
    mesh_edge_offsets = upload_array<Int32>(edge_offsets);
    mesh_vertex_offsets = upload_array<Int32>(vertex_offsets);

    allocate_triangle_info(triangle_info_ad, (size_t) F);
    allocate_triangle_info(triangle_info_jit, (size_t) F);
    face_use_face_normals_ad = dr::empty<BoolAD>((size_t) F);
    face_use_face_normals_jit = dr::empty<Bool>((size_t) F);
    for (int i = 0; i < 3; ++i) {
        corner_uv_ad[i] = dr::zeros<Vector2fAD>((size_t) F);
        corner_uv_jit[i] = dr::zeros<Vector2f>((size_t) F);
    }
    geometry.vertices = V > 0 ? dr::empty<Vector3fAD>((size_t) V) : Vector3fAD();

    geometry.faces = Vector3i(upload_array<Int32>(faces_global[0]), upload_array<Int32>(faces_global[1]),
                              upload_array<Int32>(faces_global[2]));
    geometry.shape_id = upload_array<Int32>(shape_id);
    geometry.local_prim_id = upload_array<Int32>(local_prim_id);
    geometry.global_prim_id = upload_array<Int32>(global_prim_id);
    for (int c = 0; c < 3; ++c)
        face_edge_ids[c] = upload_array<Int32>(face_edges[c]);

    if (E == 0) {
        edge_geometry = SecondaryEdgeInfoAD();
        topology = SceneEdgeTopology();
        edge_shape_id = Int32();
        edge_local_id = Int32();
        edge_mask = Bool();
    } else {
        edge_geometry.start = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.edge = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.normal0 = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.normal1 = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.opposite = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.is_boundary = dr::empty<BoolAD>((size_t) E);
        edge_shape_id = dr::empty<Int32>((size_t) E);
        edge_local_id = dr::empty<Int32>((size_t) E);
        topology.v0 = upload_array<Int32>(t_v0);
        topology.v1 = upload_array<Int32>(t_v1);
        topology.v0_global = upload_array<Int32>(t_v0g);
        topology.v1_global = upload_array<Int32>(t_v1g);
        topology.face0_local = upload_array<Int32>(t_f0);
        topology.face1_local = upload_array<Int32>(t_f1);
        topology.face0_global = upload_array<Int32>(t_f0g);
        topology.face1_global = upload_array<Int32>(t_f1g);
        topology.opposite_vertex0 = upload_array<Int32>(t_o0);
        topology.opposite_vertex1 = upload_array<Int32>(t_o1);
        topology.opposite_vertex0_global = upload_array<Int32>(t_o0g);
        topology.opposite_vertex1_global = upload_array<Int32>(t_o1g);
        // A mask set before the build is discarded.
        edge_mask = dr::full<Bool>(true, (size_t) E);
    }

    for (size_t m = 0; m < mesh_count; ++m) {
        MeshEntry &entry = meshes[m];
        scatter_mesh_geometry(entry, true);
        scatter_mesh_edges(entry, true);
        Mesh &mesh = *entry.mesh;
        if (mesh.num_vertices > 0) {
            UInt32AD index(dr::arange<UInt32>((size_t) mesh.num_vertices) + (uint32_t) entry.vertex_offset);
            dr::scatter(geometry.vertices, mesh.vertex_positions_world(), index);
        }
    }
    geometry.face_normal = triangle_info_ad.face_normal;

    bool any_dynamic = false;
    for (const MeshEntry &entry : meshes)
        any_dynamic |= entry.dynamic;
    reset_launch_pipelines();

    switch (trace_backend_kind) {
        case TraceBackendKind::optix: {
            std::vector<bool> dynamic_bits(mesh_count);
            for (size_t m = 0; m < mesh_count; ++m)
                dynamic_bits[m] = meshes[m].dynamic;
            auto backend = std::make_unique<OptixTraceBackend>();
            backend->build(refs, dynamic_bits);
            trace_backend = std::move(backend);
            break;
        }
        case TraceBackendKind::cuda: {
            auto backend = std::make_unique<CudaTraceBackend>();
            backend->build(triangle_info_jit, geometry.shape_id, geometry.local_prim_id);
            trace_backend = std::move(backend);
            break;
        }
        default: trace_backend.reset(); break;
    }

    edge_mask_dirty = false;
    scene_edge = std::make_unique<SceneEdge>();
    scene_edge_optix = std::make_unique<SceneEdgeOptix>();
    if (edge_bvh_backend_kind != EdgeBvhBackendKind::optix)
        scene_edge->build(edge_geometry, edge_mask, any_dynamic);
    if (edge_bvh_backend_kind == EdgeBvhBackendKind::optix_drjit)
        scene_edge->materialize();
    if (edge_bvh_backend_requires_optix(edge_bvh_backend_kind))
        scene_edge_optix->build(edge_geometry, edge_mask);

    ready = true;
    pending_updates = false;
    ++version;
    ++edge_version;
    guard.done = true;
}

} // namespace zarn
