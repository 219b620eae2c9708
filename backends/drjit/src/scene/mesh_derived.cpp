// What a build derives from a mesh: per-face records in object and world
// space, vertex normals, corner UVs, world-space positions and the flat
// buffers; and the incremental update of a built mesh.
#include "scene/mesh.h"
#include "platform/cuda_utils.h"
#include "scene/mesh_area.h"

#include <drjit-core/jit.h>

#include <stdexcept>

namespace zarn {

namespace {

constexpr float kDegenerateLength = 1e-5f;

UInt32AD as_index(const Int32 &i) { return UInt32AD(UInt32(i)); }

Vector3fAD unit_z() { return Vector3fAD(0.f, 0.f, 1.f); }

/// Face normal n / |n| where the face is not degenerate, else (0, 0, 1); the
/// length is `len`.
Vector3fAD face_normal_of(const Vector3fAD &n, const FloatAD &len) {
    BoolAD ok = len > kDegenerateLength;
    return dr::select(ok, n * dr::rcp(dr::select(ok, len, 1.f)), unit_z());
}

/// |n|, 0 for a zero vector. The square root's derivative is infinite at 0,
/// so a degenerate face would turn the gradients of everything its length
/// feeds (its area, its vertices' normals) into NaN: the root only sees
/// positive values.
FloatAD cross_length(const Vector3fAD &n) {
    FloatAD s = dr::fmadd(n.z(), n.z(), dr::fmadd(n.y(), n.y(), n.x() * n.x()));
    BoolAD ok = s > 0.f;
    return dr::select(ok, dr::sqrt(dr::select(ok, s, 1.f)), 0.f);
}

/// First three components of m · (v, w).
Vector3fAD mul3(const Matrix4fAD &m, const Vector3fAD &v, bool with_translation) {
    Vector3fAD r;
    for (int i = 0; i < 3; ++i) {
        FloatAD acc = dr::fmadd(m.entry(i).entry(0), v.x(),
                                dr::fmadd(m.entry(i).entry(1), v.y(), m.entry(i).entry(2) * v.z()));
        if (with_translation)
            acc = acc + m.entry(i).entry(3);
        r.entry(i) = acc;
    }
    return r;
}

/// Whether every entry of `m` is a literal of the identity without gradient
/// tracking (literal arithmetic folds, so m - I is then literal zeros).
bool is_constant_identity(const Matrix4fAD &m) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const FloatAD &x = m.entry(i).entry(j);
            if (dr::grad_enabled(x) || jit_var_state((uint32_t) x.index()) != VarState::Literal)
                return false;
            const Float delta = detached(x) - (i == j ? 1.f : 0.f);
            if (!jit_var_is_zero_literal(delta.index()))
                return false;
        }
    return true;
}

} // namespace

Vector3fAD transform_point(const Matrix4fAD &m, const Vector3fAD &p) {
    Vector3fAD r = mul3(m, p, true);
    FloatAD w = dr::fmadd(m.entry(3).entry(0), p.x(),
                          dr::fmadd(m.entry(3).entry(1), p.y(), dr::fmadd(m.entry(3).entry(2), p.z(),
                                                                           m.entry(3).entry(3))));
    return r * dr::rcp(w);
}

Vector3fAD transform_direction(const Matrix4fAD &m, const Vector3fAD &d) { return mul3(m, d, false); }

Vector3fAD safe_normalize(const Vector3fAD &v) {
    FloatAD s = dr::squared_norm(v);
    BoolAD ok = s > 1e-10f;
    return dr::select(ok, v * dr::rcp(dr::sqrt(dr::select(ok, s, 1.f))), unit_z());
}

std::pair<MeshTriangleInfoAD, Vector3fAD> compute_triangle_info(const Vector3fAD &positions,
                                                                 const Vector3i &faces) {
    MeshTriangleInfoAD info;
    UInt32AD idx[3] = {as_index(faces[0]), as_index(faces[1]), as_index(faces[2])};

    info.indices = faces;
    Vector3fAD c0 = dr::gather<Vector3fAD>(positions, idx[0]);
    Vector3fAD c1 = dr::gather<Vector3fAD>(positions, idx[1]);
    Vector3fAD c2 = dr::gather<Vector3fAD>(positions, idx[2]);
    info.p0 = c0;
    info.e1 = c1 - c0;
    info.e2 = c2 - c0;

    Vector3fAD n = dr::cross(info.e1, info.e2);
    FloatAD len = cross_length(n);
    info.face_normal = face_normal_of(n, len);

    // Area-weighted sum per vertex: each face adds its unnormalised normal
    // (twice its area along the normal) and its weight. The adds are atomic:
    // by default Dr.Jit's CPU backend gives every thread its own copy of a
    // target of up to 2^20 lanes, the thread count times the memory, which a
    // process's first build faults in afresh.
    size_t nv = positions.x().size();
    Vector3fAD acc = dr::zeros<Vector3fAD>(nv);
    FloatAD w = dr::zeros<FloatAD>(nv);
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c)
            dr::scatter_add(acc.entry(c), n.entry(c), idx[k], BoolAD(true), ReduceMode::Local);
        dr::scatter_add(w, len, idx[k], BoolAD(true), ReduceMode::Local);
    }
    BoolAD weighted = w > kDegenerateLength;
    acc = acc * dr::rcp(dr::select(weighted, w, 1.f));
    // Faces of opposite orientation can cancel to a zero sum; such a vertex
    // has no direction of its own (its corners take their face's normal).
    FloatAD s = dr::squared_norm(acc);
    BoolAD valid = weighted && (s > 1e-10f);
    acc = acc * dr::rsqrt(dr::select(valid, s, 1.f));
    Vector3fAD vertex_normals = dr::select(valid, acc, unit_z());

    Vector3fAD *corners[3] = {&info.corner_normal0, &info.corner_normal1, &info.corner_normal2};
    for (int k = 0; k < 3; ++k) {
        BoolAD corner_valid = dr::gather<BoolAD>(valid, idx[k]);
        *corners[k] = dr::select(corner_valid, dr::gather<Vector3fAD>(vertex_normals, idx[k]), info.face_normal);
    }

    info.area = 0.5f * len;

    dr::eval(info.p0, info.e1, info.e2, info.corner_normal0, info.corner_normal1, info.corner_normal2,
             info.face_normal, info.indices, info.area, vertex_normals);
    return {std::move(info), std::move(vertex_normals)};
}

MeshTriangleInfoAD transform_triangle_info(const MeshTriangleInfoAD &t, const Matrix4fAD &m) {
    MeshTriangleInfoAD r;
    r.indices = t.indices;
    r.p0 = transform_point(m, t.p0);
    r.e1 = transform_direction(m, t.e1);
    r.e2 = transform_direction(m, t.e2);

    Matrix4fAD normal_matrix = dr::inverse_transpose(m);
    r.corner_normal0 = safe_normalize(mul3(normal_matrix, t.corner_normal0, false));
    r.corner_normal1 = safe_normalize(mul3(normal_matrix, t.corner_normal1, false));
    r.corner_normal2 = safe_normalize(mul3(normal_matrix, t.corner_normal2, false));

    Vector3fAD n = dr::cross(r.e1, r.e2);
    FloatAD len = cross_length(n);
    r.face_normal = face_normal_of(n, len);
    r.area = 0.5f * len;
    return r;
}

void Mesh::build() {
    if (num_vertices <= 0)
        throw std::runtime_error("Mesh::build(): mesh has no vertices.");
    if (num_faces <= 0)
        throw std::runtime_error("Mesh::build(): mesh has no faces.");

    // Indices may have been replaced (or the positions or UVs shortened)
    // since construction: refuse out-of-range ones before any gather or
    // the flat index buffer reads them.
    if (has_uv) {
        // One UV triplet per face: the scene concatenates the corner UVs
        // face by face, so another count would pair faces with the wrong
        // UVs or leave the scene's rows unequal.
        for (int i = 0; i < 3; ++i)
            if (face_uv_indices[i].size() != (size_t) num_faces)
                throw std::runtime_error("Mesh::build(): face_uv_indices must match the number of faces.");
        (void) check_device_indices(face_uv_indices, (int32_t) vertex_uv[0].size(), "Mesh::build",
                                    "face UV index", "UVs");
    }
    if (topology_dirty_)
        rebuild_edge_topology("Mesh::build", nullptr);
    else
        check_face_ranges("Mesh::build");

    if (!object_triangle_info)
        object_triangle_info = std::make_unique<MeshTriangleInfoAD>();
    update_object_triangle_info();

    if (!world_triangle_info)
        world_triangle_info = std::make_unique<MeshTriangleInfoAD>();
    update_world_triangle_info();

    corner_uv.reset();
    if (has_uv) {
        corner_uv = std::make_unique<std::array<Vector2fAD, 3>>();
        for (int i = 0; i < 3; ++i)
            (*corner_uv)[i] = dr::gather<Vector2fAD>(vertex_uv, as_index(face_uv_indices[i]));
    }

    world_vertices_dirty = true;
    secondary_edges_dirty = true;
    build_secondary_edges();

    ready = true;

    update_vertex_buffer();
    update_index_buffer();

    // Every derived value is evaluated and the device idle on return.
    dr::schedule(vertex_positions_world_cache);
    const MeshTriangleInfoAD &wt = *world_triangle_info;
    dr::schedule(wt.p0, wt.e1, wt.e2, wt.corner_normal0, wt.corner_normal1, wt.corner_normal2, wt.face_normal,
                 wt.area);
    if (corner_uv)
        dr::schedule((*corner_uv)[0], (*corner_uv)[1], (*corner_uv)[2]);
    if (secondary_edge_info) {
        const SecondaryEdgeInfoAD &se = *secondary_edge_info;
        dr::schedule(se.start, se.edge, se.normal0, se.normal1, se.opposite, se.is_boundary);
    }
    dr::schedule(flat_vertex_buffer, flat_index_buffer);
    jit_eval();
    jit_sync_thread();
    update_area_flags();
}

void Mesh::update_runtime_data(bool vertices_dirty, bool transform_dirty) {
    if (!vertices_dirty && !transform_dirty)
        throw std::runtime_error(
            "Mesh::update_runtime_data(): expected either vertices or transform to be dirty.");
    if (num_vertices <= 0)
        throw std::runtime_error("Mesh::update_runtime_data(): mesh has no vertices.");
    if (num_faces <= 0)
        throw std::runtime_error("Mesh::update_runtime_data(): mesh has no faces.");
    if (!world_triangle_info)
        throw std::runtime_error(
            "Mesh::update_runtime_data(): mesh must be built before applying incremental updates.");

    // The per-face records, the topology and the flat index buffer all
    // describe the faces of the last build; new faces need a build.
    if (topology_dirty_)
        throw std::runtime_error("Mesh::update_runtime_data(): face indices changed since the last build; "
                                 "build the mesh first.");

    if (!vertices_dirty) {
        update_world_triangle_info();
        world_vertices_dirty = true;
        secondary_edges_dirty = true;
        ready = true;
        return;
    }

    if (!object_triangle_info)
        throw std::runtime_error("Mesh::update_runtime_data(): object-space geometry must be built first.");
    // New positions may be fewer than the faces refer to.
    if (max_face_vertex_ >= num_vertices)
        throw std::runtime_error("Mesh::update_runtime_data(): face index " + std::to_string(max_face_vertex_) +
                                 " is out of range for " + std::to_string(num_vertices) + " vertices.");

    update_object_triangle_info();
    update_world_triangle_info();
    world_vertices_dirty = true;
    secondary_edges_dirty = true;
    ready = true;
    update_vertex_buffer();
    dr::eval(flat_vertex_buffer);
    jit_sync_thread();
    update_area_flags();
}

void Mesh::update_object_triangle_info() {
    auto [info, normals] = compute_triangle_info(vertex_positions, face_indices);
    object_triangle_info->swap(info);
    vertex_normals = std::move(normals);
}

void Mesh::update_area_flags() {
    Bool flags = fresh_array<Bool>((size_t) num_faces);
    const float *vertices = flat_vertex_buffer.data();
    const int32_t *indices = flat_index_buffer.data();
    bool *out = flags.data();
    jit_sync_thread();
    flag_faces_without_area_gpu(num_faces, vertices, num_vertices, indices, out);
    face_without_area = flags;
}

void Mesh::update_world_triangle_info() {
    if (!object_triangle_info)
        throw std::runtime_error(
            "Mesh::update_world_triangle_info(): object-space geometry must be built first.");
    if (!world_triangle_info)
        throw std::runtime_error(
            "Mesh::update_world_triangle_info(): world-space triangle cache must be allocated first.");
    const Matrix4fAD m = world_transform();
    // Under the constant identity (the default) the world records are the
    // object records: no second set of per-face arrays to compute and, in a
    // process's first build, to fault in fresh.
    MeshTriangleInfoAD r = is_constant_identity(m) ? *object_triangle_info
                                                   : transform_triangle_info(*object_triangle_info, m);
    world_triangle_info->swap(r);
}

const Vector3fAD &Mesh::vertex_positions_world() {
    if (world_vertices_dirty) {
        vertex_positions_world_cache = transform_point(world_transform(), vertex_positions);
        world_vertices_dirty = false;
    }
    return vertex_positions_world_cache;
}

void Mesh::update_vertex_buffer() {
    size_t n = (size_t) num_vertices;
    if (flat_vertex_buffer.size() != 3 * n)
        flat_vertex_buffer = dr::empty<Float>(3 * n);
    UInt32 base = dr::arange<UInt32>(n) * 3u;
    for (uint32_t i = 0; i < 3; ++i)
        dr::scatter(flat_vertex_buffer, detached(vertex_positions.entry(i)), base + i);
}

void Mesh::update_index_buffer() {
    size_t n = (size_t) num_faces;
    if (!index_buffer_dirty && flat_index_buffer.size() == 3 * n)
        return;
    if (flat_index_buffer.size() != 3 * n)
        flat_index_buffer = dr::empty<Int32>(3 * n);
    UInt32 base = dr::arange<UInt32>(n) * 3u;
    for (uint32_t i = 0; i < 3; ++i)
        dr::scatter(flat_index_buffer, face_indices.entry(i), base + i);
    index_buffer_dirty = false;
}

} // namespace zarn
