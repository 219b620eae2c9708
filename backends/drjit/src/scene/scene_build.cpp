// Scene build: the meshes laid out one after another in the scene-wide
// triangle, vertex and edge arrays, the triangle trace backend and the edge
// structures. Every scene-wide table is written mesh by mesh on the device
// (scatters at the mesh's offsets); only the offsets come from the host.
#include "scene/scene.h"
#include "scene/scene_change.h"

#include "platform/pool.h"
#include "scene/collapsed_bvh.h"
#include "platform/launch_audit.h"
#include "platform/optix_common.h"
#include "scene/scene_backends.h"
#include "shared/multipath/triangle_record.h"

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

/// Whether rows [offset, offset + rows) are all of `table`'s rows.
template <typename Array> bool fills_table(int32_t offset, size_t rows, const Array &table) {
    return offset == 0 && rows == table.size();
}

/// Writes `value` into rows `index` of `target`; when those are all its rows,
/// `target` takes `value`'s arrays instead, which copies nothing (Dr.Jit
/// arrays are values: a later scatter into either leaves the other alone).
template <typename Target, typename Index> void put_rows(Target &target, const Target &value, const Index &index,
                                                         bool whole) {
    if (whole)
        target = value;
    else
        dr::scatter(target, value, index);
}

/// Writes the geometry words of the records of rows `index` (the material
/// words are the querying call's).
void pack_triangle_geometry(Float &records, const UInt32 &index, const MeshTriangleInfoAD &w) {
    using namespace shared::multipath;
    if (records.size() == 0) // a scene too large for 32-bit word indices has none
        return;
    const UInt32 base = index * kTriangleRecordWords;
    const std::pair<uint32_t, const Vector3fAD *> rows[4] = {
        { kTriangleRecordP0, &w.p0 }, { kTriangleRecordE1, &w.e1 }, { kTriangleRecordE2, &w.e2 },
        { kTriangleRecordNormal, &w.face_normal } };
    for (const auto &[word, v] : rows)
        for (size_t a = 0; a < 3; ++a)
            dr::scatter(records, detached(v->entry(a)), base + (uint32_t) (word + a));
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
    const bool whole = fills_table(entry.face_offset, nf, triangle_info_jit.area);

    auto put3 = [&](Vector3fAD &ad, Vector3f &jit, const Vector3fAD &value) {
        put_rows(ad, value, index_ad, whole);
        put_rows(jit, detached(value), index, whole);
    };
    put3(triangle_info_ad.p0, triangle_info_jit.p0, w.p0);
    put3(triangle_info_ad.e1, triangle_info_jit.e1, w.e1);
    put3(triangle_info_ad.e2, triangle_info_jit.e2, w.e2);
    put3(triangle_info_ad.corner_normal0, triangle_info_jit.corner_normal0, w.corner_normal0);
    put3(triangle_info_ad.corner_normal1, triangle_info_jit.corner_normal1, w.corner_normal1);
    put3(triangle_info_ad.corner_normal2, triangle_info_jit.corner_normal2, w.corner_normal2);
    put3(triangle_info_ad.face_normal, triangle_info_jit.face_normal, w.face_normal);
    put_rows(triangle_info_ad.area, w.area, index_ad, whole);
    put_rows(triangle_info_jit.area, detached(w.area), index, whole);
    pack_triangle_geometry(triangle_records, index, w);
    put_rows(triangle_without_area, mesh.face_without_area, index, whole);

    if (!building)
        return;
    put_rows(triangle_info_ad.indices, mesh.face_indices, index, whole);
    put_rows(triangle_info_jit.indices, mesh.face_indices, index, whole);
    put_rows(face_use_face_normals_ad, dr::full<BoolAD>(mesh.use_face_normals, nf), index_ad, whole);
    put_rows(face_use_face_normals_jit, dr::full<Bool>(mesh.use_face_normals, nf), index, whole);
    if (mesh.has_uv && mesh.corner_uv) {
        for (int i = 0; i < 3; ++i) {
            const Vector2fAD &uv = (*mesh.corner_uv)[i];
            put_rows(corner_uv_ad[i], uv, index_ad, whole);
            put_rows(corner_uv_jit[i], detached(uv), index, whole);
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
    const bool whole = fills_table(entry.edge_offset, ne, edge_local_id);

    put_rows(edge_geometry.start, edges->start, index_ad, whole);
    put_rows(edge_geometry.edge, edges->edge, index_ad, whole);
    put_rows(edge_geometry.normal0, edges->normal0, index_ad, whole);
    put_rows(edge_geometry.normal1, edges->normal1, index_ad, whole);
    put_rows(edge_geometry.opposite, edges->opposite, index_ad, whole);
    put_rows(edge_geometry.is_boundary, edges->is_boundary, index_ad, whole);

    if (!building)
        return;
    put_rows(edge_shape_id, dr::full<Int32>(mesh.id, ne), index, whole);
    put_rows(edge_local_id, dr::arange<Int32>(ne), index, whole);
}

void Scene::scatter_mesh_vertices(MeshEntry &entry) {
    Mesh &mesh = *entry.mesh;
    const size_t nv = (size_t) mesh.num_vertices;
    if (nv == 0)
        return;
    UInt32AD index(dr::arange<UInt32>(nv) + (uint32_t) entry.vertex_offset);
    put_rows(geometry.vertices, mesh.vertex_positions_world(), index,
             fills_table(entry.vertex_offset, nv, geometry.vertices.x()));
}

TriangleCorners world_triangle_corners(const SceneGeometry &geometry) {
    const Vector3f vertices = detached(geometry.vertices);
    auto corner = [&](int k) { return dr::gather<Vector3f>(vertices, UInt32(geometry.faces[k])); };
    return TriangleCorners{ corner(0), corner(1), corner(2) };
}

namespace {

// ------------------------------------------------------------ steps of Scene::build
/// The checks made before anything of the scene changes: meshes to build, and
/// OptiX where the trace or edge backend needs it.
void check_build_inputs(const Scene &scene) {
    if (scene.meshes.empty())
        throw std::runtime_error("Scene::build(): missing meshes.");
    if (scene.trace_backend_kind == TraceBackendKind::optix && !probe_optix_capability())
        throw std::runtime_error(
            "trace_backend 'optix' requested but OptiX is unavailable for the current CUDA device/context");
    if (edge_bvh_backend_requires_optix(scene.edge_bvh_backend_kind) && !probe_optix_capability())
        throw std::runtime_error(std::string("edge_bvh_backend='") + edge_bvh_backend_name(scene.edge_bvh_backend_kind) +
                                 "' requires OptiX, which is unavailable for the current CUDA device/context; use "
                                 "edge_bvh_backend=\"drjit\" for a software edge backend");
}

/// From here on the scene-wide arrays are being replaced: until the build
/// succeeds, the backends of an earlier build no longer describe them, so
/// the scene must not answer queries over them.
struct NotReadyUnlessDone {
    bool &ready;
    bool done = false;
    ~NotReadyUnlessDone() {
        if (!done)
            ready = false;
    }
};

/// Where the meshes lie in the scene-wide tables.
struct MeshLayout {
    std::vector<SceneMeshRef> refs;     // one per mesh, for the OptiX backend
    std::vector<int32_t> edge_rows;     // edge rows of each mesh
    int32_t vertices = 0, faces = 0, edges = 0;
};

/// Builds each mesh and gives it its offsets, mesh by mesh; the offset
/// tables go to the device.
MeshLayout lay_out_meshes(Scene &scene) {
    const size_t mesh_count = scene.meshes.size();
    MeshLayout layout;
    layout.refs.reserve(mesh_count);
    layout.edge_rows.assign(mesh_count, 0);
    std::vector<int32_t> vertex_offsets(mesh_count + 1, 0), face_offsets(mesh_count + 1, 0),
        edge_offsets(mesh_count + 1, 0);
    int32_t V = 0, F = 0, E = 0;
    for (size_t i = 0; i < mesh_count; ++i) {
        MeshEntry &entry = scene.meshes[i];
        Mesh &mesh = *entry.mesh;
        mesh.id = (int32_t) i;
        mesh.build();
        entry.vertex_offset = V;
        entry.face_offset = F;
        entry.edge_offset = E;
        SecondaryEdgeInfoAD *edges = mesh.secondary_edges();
        layout.edge_rows[i] = edges ? edges->size() : 0;
        entry.vertices_dirty = entry.transform_dirty = entry.edges_dirty = false;
        entry.backend_vertices_pending = entry.backend_transform_pending = false;
        V += mesh.num_vertices;
        F += mesh.num_faces;
        E += layout.edge_rows[i];
        vertex_offsets[i + 1] = V;
        face_offsets[i + 1] = F;
        edge_offsets[i + 1] = E;
        layout.refs.push_back(SceneMeshRef{&mesh, entry.dynamic, entry.face_offset, (int32_t) i});
    }
    scene.num_meshes = (int32_t) mesh_count;
    if (F <= 0)
        throw std::runtime_error("Scene::build(): scene has no triangles.");
    scene.edge_count = E;
    layout.vertices = V;
    layout.faces = F;
    layout.edges = E;

    scene.mesh_face_offsets = upload_array<Int32>(face_offsets);
    scene.mesh_edge_offsets = upload_array<Int32>(edge_offsets);
    scene.mesh_vertex_offsets = upload_array<Int32>(vertex_offsets);
    return layout;
}

/// The scene-wide triangle, vertex and edge arrays at their new sizes, to be
/// written mesh by mesh.
void allocate_scene_arrays(Scene &scene, const MeshLayout &layout) {
    const int32_t V = layout.vertices, F = layout.faces, E = layout.edges;
    allocate_triangle_info(scene.triangle_info_ad, (size_t) F);
    allocate_triangle_info(scene.triangle_info_jit, (size_t) F);
    scene.face_use_face_normals_ad = dr::empty<BoolAD>((size_t) F);
    scene.face_use_face_normals_jit = dr::empty<Bool>((size_t) F);
    scene.triangle_without_area = dr::empty<Bool>((size_t) F);
    for (int i = 0; i < 3; ++i) {
        scene.corner_uv_ad[i] = dr::zeros<Vector2fAD>((size_t) F);
        scene.corner_uv_jit[i] = dr::zeros<Vector2f>((size_t) F);
    }
    SceneGeometry &geometry = scene.geometry;
    geometry.vertices = V > 0 ? dr::empty<Vector3fAD>((size_t) V) : Vector3fAD();
    geometry.faces = dr::empty<Vector3i>((size_t) F);
    geometry.shape_id = dr::empty<Int32>((size_t) F);
    geometry.local_prim_id = dr::empty<Int32>((size_t) F);
    geometry.global_prim_id = dr::empty<Int32>((size_t) F);
    for (int c = 0; c < 3; ++c)
        scene.face_edge_ids[c] = dr::full<Int32>(-1, (size_t) F);

    if (E == 0) {
        scene.edge_geometry = SecondaryEdgeInfoAD();
        scene.topology = SceneEdgeTopology();
        scene.edge_shape_id = Int32();
        scene.edge_local_id = Int32();
        scene.edge_mask = Bool();
    } else {
        SecondaryEdgeInfoAD &edge_geometry = scene.edge_geometry;
        SceneEdgeTopology &topology = scene.topology;
        edge_geometry.start = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.edge = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.normal0 = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.normal1 = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.opposite = dr::empty<Vector3fAD>((size_t) E);
        edge_geometry.is_boundary = dr::empty<BoolAD>((size_t) E);
        scene.edge_shape_id = dr::empty<Int32>((size_t) E);
        scene.edge_local_id = dr::empty<Int32>((size_t) E);
        for (Int32 *t : {&topology.v0, &topology.v1, &topology.v0_global, &topology.v1_global, &topology.face0_local,
                         &topology.face1_local, &topology.face0_global, &topology.face1_global,
                         &topology.opposite_vertex0, &topology.opposite_vertex1, &topology.opposite_vertex0_global,
                         &topology.opposite_vertex1_global})
            *t = dr::empty<Int32>((size_t) E);
        // A mask set before the build is discarded.
        scene.edge_mask = dr::full<Bool>(true, (size_t) E);
    }
}

/// The packed per-triangle records the multipath kernels read; their geometry
/// words are written with the triangle rows (scatter_mesh_geometry).
void allocate_triangle_records(Scene &scene, const MeshLayout &layout) {
    const int32_t F = layout.faces;
    scene.triangle_records = (uint64_t) F * shared::multipath::kTriangleRecordWords <= (uint64_t) UINT32_MAX
                                 ? dr::empty<Float>((size_t) F * shared::multipath::kTriangleRecordWords)
                                 : Float();
}

/// Mesh `m`'s rows of the scene-wide faces and ids per face.
void scatter_mesh_faces(Scene &scene, size_t m) {
    MeshEntry &entry = scene.meshes[m];
    Mesh &mesh = *entry.mesh;
    SceneGeometry &geometry = scene.geometry;
    const int32_t vo = entry.vertex_offset, fo = entry.face_offset, nf = mesh.num_faces;
    const Vector3i &corner = mesh.face_indices;
    const UInt32 index = dr::arange<UInt32>((size_t) nf) + (uint32_t) fo;
    const Int32 j = dr::arange<Int32>((size_t) nf);
    const bool whole = fills_table(fo, (size_t) nf, geometry.shape_id);
    for (int c = 0; c < 3; ++c)
        put_rows(geometry.faces[c], vo == 0 ? corner[c] : corner[c] + vo, index, whole);
    put_rows(geometry.shape_id, dr::full<Int32>((int32_t) m, (size_t) nf), index, whole);
    put_rows(geometry.local_prim_id, j, index, whole);
    put_rows(geometry.global_prim_id, fo == 0 ? j : j + fo, index, whole);
}

/// Mesh `m`'s rows of the edge topology and its faces' edge slots, from the
/// mesh's own tables; `edge_rows` is the count of its edge rows.
void scatter_mesh_topology(Scene &scene, size_t m, int32_t edge_rows) {
    MeshEntry &entry = scene.meshes[m];
    Mesh &mesh = *entry.mesh;
    SceneEdgeTopology &topology = scene.topology;
    const int32_t vo = entry.vertex_offset, fo = entry.face_offset, nf = mesh.num_faces;
    const Vector3i &corner = mesh.face_indices;
    if (!mesh.edges_enabled || mesh.edge_v0.size() == 0)
        return;
    const Int32 &a = mesh.edge_v0, &b = mesh.edge_v1, &f0 = mesh.edge_face0, &f1 = mesh.edge_face1,
                &o0 = mesh.edge_opposite;
    const size_t n = a.size();
    // The topology and the edge rows come from the same faces; a
    // mismatch would write outside this mesh's rows.
    if ((int64_t) n != edge_rows || b.size() != n || f0.size() != n || f1.size() != n || o0.size() != n)
        throw std::runtime_error("Scene::build(): the edge topology of mesh " + std::to_string(m) +
                                 " does not match its edge rows.");
    if (dr::any((f0 < 0) | (f0 >= nf) | (f1 >= nf)))
        throw std::runtime_error("Scene::build(): the edge topology of mesh " + std::to_string(m) +
                                 " refers to a face it does not have.");

    const UInt32 index = dr::arange<UInt32>(n) + (uint32_t) entry.edge_offset;
    const Int32 g = Int32(index);
    const Bool has1 = f1 >= 0;
    const Int32 f1_safe = dr::select(has1, f1, 0);
    Int32 d[3], e[3];
    for (int c = 0; c < 3; ++c) {
        d[c] = dr::gather<Int32>(corner[c], f1_safe, has1);
        e[c] = dr::gather<Int32>(corner[c], f0);
    }
    // The first corner of face 1 off the edge.
    auto off = [&](const Int32 &c) { return (c != a) & (c != b); };
    Int32 o1 = dr::select(off(d[0]), d[0], dr::select(off(d[1]), d[1], dr::select(off(d[2]), d[2], -1)));
    o1 = dr::select(has1, o1, -1);

    const bool whole = fills_table(entry.edge_offset, n, topology.v0);
    auto shifted = [](const Int32 &x, int32_t offset) { return offset == 0 ? x : dr::select(x < 0, -1, x + offset); };
    put_rows(topology.v0, a, index, whole);
    put_rows(topology.v1, b, index, whole);
    put_rows(topology.v0_global, vo == 0 ? a : a + vo, index, whole);
    put_rows(topology.v1_global, vo == 0 ? b : b + vo, index, whole);
    put_rows(topology.face0_local, f0, index, whole);
    put_rows(topology.face1_local, f1, index, whole);
    put_rows(topology.face0_global, fo == 0 ? f0 : f0 + fo, index, whole);
    put_rows(topology.face1_global, shifted(f1, fo), index, whole);
    put_rows(topology.opposite_vertex0, o0, index, whole);
    put_rows(topology.opposite_vertex1, o1, index, whole);
    put_rows(topology.opposite_vertex0_global, shifted(o0, vo), index, whole);
    put_rows(topology.opposite_vertex1_global, shifted(o1, vo), index, whole);

    // Which slot of a face ({c0, c1} 0, {c1, c2} 1, {c2, c0} 2) the
    // edge is, -1 for none. Several edges may name one slot (a
    // non-manifold edge gives several records): the last of
    // them, the largest id, holds it.
    auto slot = [&](const Int32 *c) {
        auto same = [&](const Int32 &u, const Int32 &v) { return ((u == a) & (v == b)) | ((u == b) & (v == a)); };
        return dr::select(same(c[0], c[1]), 0, dr::select(same(c[1], c[2]), 1, dr::select(same(c[2], c[0]), 2, -1)));
    };
    const Int32 slot1 = slot(d), slot0 = slot(e);
    const UInt32 face1 = UInt32(f1_safe + fo), face0 = UInt32(f0 + fo);
    // Atomic maxima (see compute_triangle_info on the default mode).
    for (int k = 0; k < 3; ++k) {
        dr::scatter_reduce(ReduceOp::Max, scene.face_edge_ids[k], g, face1, has1 & (slot1 == k), ReduceMode::Local);
        dr::scatter_reduce(ReduceOp::Max, scene.face_edge_ids[k], g, face0, slot0 == k, ReduceMode::Local);
    }
}

/// The scene-wide faces, ids and area flags per face, face edge slots and
/// edge topology, evaluated together rather than each at its first use.
void evaluate_scene_tables(Scene &scene) {
    SceneGeometry &geometry = scene.geometry;
    const SceneEdgeTopology &topology = scene.topology;
    geometry.face_normal = scene.triangle_info_ad.face_normal;
    dr::eval(geometry.faces, geometry.shape_id, geometry.local_prim_id, geometry.global_prim_id,
             scene.triangle_without_area, scene.face_edge_ids[0], scene.face_edge_ids[1], scene.face_edge_ids[2],
             topology.v0, topology.v1, topology.v0_global, topology.v1_global, topology.face0_local,
             topology.face1_local, topology.face0_global, topology.face1_global, topology.opposite_vertex0,
             topology.opposite_vertex1, topology.opposite_vertex0_global, topology.opposite_vertex1_global);
}

/// The triangle trace backend of the scene's kind, over the new tables (the
/// launch pipelines of the old one go first).
void build_trace_backend(Scene &scene, const MeshLayout &layout) {
    scene.reset_launch_pipelines();
    switch (scene.trace_backend_kind) {
        case TraceBackendKind::optix: {
            std::vector<bool> dynamic_bits(scene.meshes.size());
            for (size_t m = 0; m < scene.meshes.size(); ++m)
                dynamic_bits[m] = scene.meshes[m].dynamic;
            auto backend = std::make_unique<OptixTraceBackend>();
            backend->build(layout.refs, dynamic_bits);
            scene.trace_backend = std::move(backend);
            break;
        }
        case TraceBackendKind::cuda: {
            auto backend = std::make_unique<CudaTraceBackend>();
            backend->build(world_triangle_corners(scene.geometry), scene.geometry.shape_id,
                           scene.geometry.local_prim_id, scene.triangle_without_area);
            scene.trace_backend = std::move(backend);
            break;
        }
        default: scene.trace_backend.reset(); break;
    }
}

/// The edge structures of the scene's edge backend; refittable when any mesh
/// is dynamic.
void build_edge_structures(Scene &scene) {
    bool any_dynamic = false;
    for (const MeshEntry &entry : scene.meshes)
        any_dynamic |= entry.dynamic;
    scene.edge_mask_dirty = false;
    scene.scene_edge = std::make_unique<SceneEdge>();
    scene.scene_edge_optix = std::make_unique<SceneEdgeOptix>();
    if (scene.edge_bvh_backend_kind != EdgeBvhBackendKind::optix)
        scene.scene_edge->build(scene.edge_geometry, scene.edge_mask, any_dynamic);
    if (scene.edge_bvh_backend_kind == EdgeBvhBackendKind::optix_drjit)
        scene.scene_edge->materialize();
    if (edge_bvh_backend_requires_optix(scene.edge_bvh_backend_kind))
        scene.scene_edge_optix->build(scene.edge_geometry, scene.edge_mask);
}

} // namespace

void Scene::build() {
    ScopedAuditGroup audit(kAuditBuild);
    platform::BuildScope pool;

    check_build_inputs(*this);
    NotReadyUnlessDone guard{ready};
    SceneChange change;

    const MeshLayout layout = lay_out_meshes(*this);
    allocate_scene_arrays(*this, layout);
    allocate_triangle_records(*this, layout);

    // Scene-wide faces, ids per face, the edge topology and the faces' edge
    // slots, written mesh by mesh on the device from each mesh's own tables;
    // then each mesh's triangle rows (with their records), edge rows and
    // vertices.
    for (size_t m = 0; m < meshes.size(); ++m) {
        scatter_mesh_faces(*this, m);
        scatter_mesh_topology(*this, m, layout.edge_rows[m]);
    }
    for (MeshEntry &entry : meshes) {
        scatter_mesh_geometry(entry, true);
        scatter_mesh_edges(entry, true);
        scatter_mesh_vertices(entry);
    }
    evaluate_scene_tables(*this);

    build_trace_backend(*this, layout);
    build_edge_structures(*this);

    change.finish();
    ready = true;
    pending_updates = false;
    ++version;
    ++edge_version;
    guard.done = true;
}

} // namespace zarn
