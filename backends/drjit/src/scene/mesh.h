// One triangle mesh in its own object space: positions, optional UVs, faces,
// three transforms placing it in the world, the edge topology derived from the
// faces on the host, and the caches derived from all of them (world-space
// positions, per-edge geometry, per-face records and the flat buffers the
// acceleration structures are built from).
//
// Arrays are Dr.Jit handles: copying a mesh shares its variables.
#pragma once

#include "platform/target.h"
#include "scene/mesh_triangle_info.h"
#include "scene/scene_records.h"

#include <array>
#include <memory>
#include <string>

namespace zarn {

class Mesh {
public:
    int32_t id = -1;
    bool ready = false;
    bool use_face_normals = false;
    bool has_uv = false;
    bool edges_enabled = true;

    Matrix4fAD to_world = dr::identity<Matrix4fAD>();
    Matrix4fAD to_world_left = dr::identity<Matrix4fAD>();
    Matrix4fAD to_world_right = dr::identity<Matrix4fAD>();

    int32_t num_vertices = 0;
    int32_t num_faces = 0;

    Vector3fAD vertex_positions;
    Vector3fAD vertex_normals;
    Vector2fAD vertex_uv;
    Vector3fAD vertex_positions_world_cache;
    Vector3i face_indices;
    Vector3i face_uv_indices;

    // Edge topology, one lane per edge record.
    Int32 edge_v0;
    Int32 edge_v1;
    Int32 edge_face0;
    Int32 edge_face1;
    Int32 edge_opposite;

    std::unique_ptr<MeshTriangleInfoAD> object_triangle_info;
    std::unique_ptr<MeshTriangleInfoAD> world_triangle_info;
    std::unique_ptr<std::array<Vector2fAD, 3>> corner_uv;
    std::unique_ptr<SecondaryEdgeInfoAD> secondary_edge_info;

    bool world_vertices_dirty = true;
    bool secondary_edges_dirty = true;
    bool index_buffer_dirty = true;

    Float flat_vertex_buffer;
    Int32 flat_index_buffer;
    /// Per face, whether it has no area in the mesh's own coordinates
    /// (scene/mesh_area.h), from the flat buffers; written by build() and by
    /// every vertex update.
    Bool face_without_area;

    Mesh() = default;
    Mesh(const Vector3f &vertices, const Vector3i &faces, const Vector2f &uv,
         const Vector3i &face_uv_indices, bool verbose);
    Mesh(const Mesh &other);
    Mesh &operator=(const Mesh &) = delete;
    ~Mesh();

    // Transforms.
    void set_transform(const Matrix4fAD &mat, bool set_left);
    void append_transform(const Matrix4fAD &mat, bool append_left);
    /// to_world_left · to_world · to_world_right.
    Matrix4fAD world_transform() const;

    // Attribute updates with the flags each one sets.
    void set_to_world(const Matrix4fAD &m);
    void set_to_world_left(const Matrix4fAD &m);
    void set_to_world_right(const Matrix4fAD &m);
    void set_vertex_positions(const Vector3fAD &v);
    void set_vertex_uv(const Vector2fAD &uv);
    void set_face_indices(const Vector3i &f);
    void set_face_uv_indices(const Vector3i &f);
    void set_use_face_normals(bool value);
    void set_edges_enabled(bool value);

    /// The mesh's per-edge geometry, rebuilt first when stale; null when
    /// edges are disabled.
    SecondaryEdgeInfoAD *secondary_edges();

    // Derived data.
    void build();
    void update_runtime_data(bool vertices_dirty, bool transform_dirty);
    void update_world_triangle_info();
    const Vector3fAD &vertex_positions_world();
    void update_vertex_buffer();
    void update_index_buffer();

    std::string to_string() const;

private:
    void init(const Vector3f &vertices, const Vector3i &faces, const Vector2f &uv,
              const Vector3i &face_uv_indices, bool verbose);
    void build_secondary_edges();
    /// Recomputes the object-space per-face records and the vertex normals
    /// from the current positions and faces (the record must exist).
    void update_object_triangle_info();
    /// face_without_area from the evaluated flat buffers.
    void update_area_flags();
    /// Reads the faces back to the host, checks them against the vertex
    /// count and rebuilds the five topology arrays; returns the edge count.
    size_t rebuild_edge_topology(const char *caller, double *seconds);
    void check_face_ranges(const char *caller);
    /// Largest index of `triplets` (-1 for no lanes), after refusing any
    /// index outside [0, count) with the caller's name.
    static int32_t check_device_indices(const Vector3i &triplets, int32_t count, const char *caller,
                                        const char *what, const char *unit);

    // Set when faces are assigned after the topology was derived: the next
    // build derives it again, so the scene never reads a topology of faces
    // the mesh no longer has.
    bool topology_dirty_ = false;
    // Largest vertex index of the faces last checked, which the topology
    // refers to (-1 without faces): a later, smaller vertex array must not be
    // gathered with it.
    int32_t max_face_vertex_ = -1;
};

} // namespace zarn
