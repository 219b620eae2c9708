// The read side of a built scene: geometry, edge rows and topology, id
// look-ups between faces and edges, and the edge structures' statistics.
#include "scene/scene.h"

#include "scene/scene_backends.h"

namespace zarn {

const SceneGeometry &Scene::global_geometry() const {
    require_synced("global_geometry");
    return geometry;
}

// Refreshes dirty edge rows first, so moved meshes show their current edges. `end` and `length`
// are derived from `start` and `edge`, and `global_edge_id` is just the row index.
SceneEdgeInfo Scene::edge_info() {
    require_synced("edge_info");
    refresh_dirty_edges();
    SceneEdgeInfo info;
    const SecondaryEdgeInfoAD &e = edge_geometry;
    info.start = e.start;
    info.edge = e.edge;
    info.end = e.start + e.edge;
    // Euclidean norm computed with nested fused multiply-adds; for example, an edge of (3, 4, 0)
    // gives sqrt(0·0 + (4·4 + 3·3)) = 5.
    info.length = dr::sqrt(dr::fmadd(e.edge.z(), e.edge.z(), dr::fmadd(e.edge.y(), e.edge.y(), e.edge.x() * e.edge.x())));
    info.normal0 = e.normal0;
    info.normal1 = e.normal1;
    info.is_boundary = e.is_boundary;
    info.shape_id = edge_shape_id;
    info.local_edge_id = edge_local_id;
    // Left empty when the scene has no edge rows.
    info.global_edge_id = edge_count > 0 ? dr::arange<Int32>((size_t) edge_count) : Int32();
    return info;
}

const Bool &Scene::checked_edge_mask() const {
    require_ready("edge_mask");
    return edge_mask;
}

const SceneEdgeTopology &Scene::edge_topology() const {
    require_ready("edge_topology");
    return topology;
}

SceneEdgeBVHStats Scene::edge_bvh_stats() {
    require_synced("edge_bvh_stats");
    // Refits or rebuilds the edge BVH before reading it, so the stats describe the current edges.
    // Only the optix kind reads the OptiX structure; every other kind, optix_drjit included, reads
    // the software one.
    refresh_edge_bvh();
    if (edge_bvh_backend_kind == EdgeBvhBackendKind::optix)
        return scene_edge_optix->stats();
    return scene_edge->stats();
}

std::array<Int32, 3> Scene::triangle_edge_indices(const Int32 &prim_id, bool global_) const {
    require_ready("triangle_edge_indices");
    const size_t n = prim_id.size();
    std::array<Int32, 3> result;
    for (auto &r : result)
        r = dr::full<Int32>(-1, n);
    if (n == 0)
        return result;
    // F is the scene's face count, since face_edge_ids holds one row per face.
    const int32_t F = (int32_t) face_edge_ids[0].size();
    const Bool valid = (prim_id >= 0) && (prim_id < F);
    // Invalid lanes gather row 0 under a false mask, keeping the index in range; their result is
    // then forced back to -1.
    const UInt32 row = UInt32(dr::select(valid, prim_id, 0));
    const bool has_edges = edge_local_id.size() > 0;
    for (int i = 0; i < 3; ++i) {
        Int32 e = dr::gather<Int32>(face_edge_ids[i], row, valid);
        if (global_) {
            result[i] = dr::select(valid, e, -1);
        } else if (has_edges) {
            const Bool take = valid && (e >= 0);
            // edge_local_id holds each edge's row within its own mesh; for example, scene edge 7
            // of a mesh whose edges start at row 5 maps to 2.
            Int32 local = dr::gather<Int32>(edge_local_id, UInt32(dr::select(take, e, 0)), take);
            result[i] = dr::select(take, local, -1);
        }
    }
    return result;
}

std::array<Int32, 2> Scene::edge_adjacent_faces(const Int32 &edge_id, bool global_) const {
    require_ready("edge_adjacent_faces");
    const size_t n = edge_id.size();
    std::array<Int32, 2> result{dr::full<Int32>(-1, n), dr::full<Int32>(-1, n)};
    if (n == 0 || edge_count <= 0)
        return result;
    const Bool valid = (edge_id >= 0) && (edge_id < edge_count);
    const UInt32 row = UInt32(dr::select(valid, edge_id, 0));
    // The global arrays hold scene-wide face ids, and the local ones the mesh's own ids; a missing
    // second face stays -1 in both.
    const Int32 &face0 = global_ ? topology.face0_global : topology.face0_local;
    const Int32 &face1 = global_ ? topology.face1_global : topology.face1_local;
    result[0] = dr::select(valid, dr::gather<Int32>(face0, row, valid), -1);
    result[1] = dr::select(valid, dr::gather<Int32>(face1, row, valid), -1);
    return result;
}

std::vector<int32_t> Scene::cuda_first_blocker_selftest(const Vector3f &origin, const Vector3f &direction,
                                                        const Float &tmax, const std::vector<int32_t> &ignore) {
    require_synced("cuda_first_blocker_selftest");
    return cuda_backend().first_blocker_selftest(origin, direction, tmax, ignore);
}

} // namespace zarn
