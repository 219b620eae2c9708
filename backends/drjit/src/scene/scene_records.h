// Records in which a mesh and a scene hand out their geometry, and the
// scene's statistics records.
//
// The members are Dr.Jit handles, whose own copy, move and destruction follow
// the reference rules every record needs (new reference, steal and zero,
// release; index 0 is empty and releases nothing), so the records keep the
// compiler's special members. Unlike the query records, a default scene
// record holds empty arrays: a scene that has not been built has no lanes.
#pragma once

#include "platform/target.h"

#include <cstdint>
#include <vector>

namespace zarn {

/// A mesh's edge geometry with the normals of its adjacent faces, one lane
/// per edge. Used and bound over the AD float array only.
template <typename Float_> struct SecondaryEdgeInfoData {
    using Float = Float_;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Array3f start;
    Array3f edge;
    Array3f normal0;
    Array3f normal1;
    Array3f opposite;
    Mask is_boundary;

    /// Lane count of `is_boundary`, read without evaluation.
    int size() const { return (int) is_boundary.size(); }
};

using SecondaryEdgeInfoAD = SecondaryEdgeInfoData<FloatAD>;

/// Per-edge geometry and ids of the whole scene, one lane per scene edge.
struct SceneEdgeInfo {
    Vector3fAD start;
    Vector3fAD edge;
    Vector3fAD end;
    FloatAD length;
    Vector3fAD normal0;
    Vector3fAD normal1;
    BoolAD is_boundary;
    Int32 shape_id;
    Int32 local_edge_id;
    Int32 global_edge_id;

    int size() const { return (int) global_edge_id.size(); }
};

/// Vertex, face and opposite-vertex ids of every scene edge, within its mesh
/// and scene-wide.
struct SceneEdgeTopology {
    Int32 v0;
    Int32 v1;
    Int32 v0_global;
    Int32 v1_global;
    Int32 face0_local;
    Int32 face1_local;
    Int32 face0_global;
    Int32 face1_global;
    Int32 opposite_vertex0;
    Int32 opposite_vertex1;
    Int32 opposite_vertex0_global;
    Int32 opposite_vertex1_global;

    int size() const { return (int) v0.size(); }
};

/// The scene-wide triangle arrays.
struct SceneGeometry {
    Vector3fAD vertices;
    Vector3i faces;
    Vector3fAD face_normal;
    Int32 shape_id;
    Int32 local_prim_id;
    Int32 global_prim_id;

    int vertex_count() const { return (int) vertices.x().size(); }
    int face_count() const { return (int) global_prim_id.size(); }
};

/// Statistics of an edge acceleration structure; filled by the edge
/// structures, never constructed from Python.
struct SceneEdgeBVHStats {
    int primitive_count = 0;
    int node_count = 0;
    int internal_node_count = 0;
    int leaf_node_count = 0;
    int max_height = 0;
    int refit_level_count = 0;
    int min_leaf_size = 0;
    int max_leaf_size = 0;
    double avg_leaf_size = 0.0;
    double root_surface_area = 0.0;
    double internal_surface_area_sum = 0.0;
    double sibling_overlap_surface_area_sum = 0.0;
    double sibling_overlap_surface_area_avg = 0.0;
    double normalized_sibling_overlap = 0.0;
    std::vector<int> leaf_size_histogram;
};

/// Timings (milliseconds) and counts of the last scene sync. Scalars only:
/// copied as a plain value.
struct SceneSyncProfile {
    double mesh_update_ms = 0.0;
    double triangle_scatter_ms = 0.0;
    double triangle_eval_ms = 0.0;
    double edge_scatter_ms = 0.0;
    double edge_refit_ms = 0.0;
    double optix_sync_ms = 0.0;
    double total_ms = 0.0;
    double optix_gas_update_ms = 0.0;
    double optix_ias_update_ms = 0.0;
    int32_t updated_meshes = 0;
    int32_t updated_vertex_meshes = 0;
    int32_t updated_transform_meshes = 0;
    int32_t updated_edge_meshes = 0;
    int32_t updated_edges = 0;
};

} // namespace zarn
