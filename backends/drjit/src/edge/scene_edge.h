// The software edge BVH of a scene: a binary LBVH over the scene's edge
// segments built on the device, collapsed on the host into leaves of at most
// four edges and held as Dr.Jit arrays, which the nearest-edge walks gather
// from. Topology is fixed after a build; boxes follow geometry edits through
// refits and the per-node active counts follow the edge mask.
#pragma once

#include "edge/edge_bvh.h"
#include "edge/edge_candidates.h"
#include "platform/target.h"
#include "scene/records.h"
#include "scene/scene_records.h"
#include "scene/scene_types.h"

#include <cstdint>
#include <vector>

namespace zarn {

enum class EdgeBvhRefitStrategy : int32_t { Auto = 0, Full = 1, DirtyAncestors = 2 };

/// Reads ZARN_EDGE_BVH_REFIT_STRATEGY (no caching).
EdgeBvhRefitStrategy parse_edge_bvh_refit_strategy();
/// The strategy, read once per process at first use (a failed read is retried).
EdgeBvhRefitStrategy edge_bvh_refit_strategy();

/// The scene's edge geometry: one lane per scene edge, differentiable arrays
/// of which only the detached values are read here.
using SceneEdgeGeometry = SecondaryEdgeInfoAD;

class SceneEdge {
public:
    static constexpr int32_t kMaxLeafSize = 4;
    static constexpr int32_t kTraversalStackSize = 64;

    SceneEdge();
    ~SceneEdge();
    SceneEdge(const SceneEdge &) = delete;
    SceneEdge &operator=(const SceneEdge &) = delete;

    /// Builds over all edges of `edges`, then applies `mask` (one lane per edge).
    /// `dynamic` keeps the state that refit() needs.
    void build(const SceneEdgeGeometry &edges, const Bool &mask, bool dynamic);
    /// Evaluates every BVH array that still has pending work.
    void materialize();

    void set_mask(const Bool &mask);
    void update_active_counts_from_mask(const Bool &mask);
    void reset_mask_all_active();

    /// Re-reads the edges of `changed` from `edges` and refits the boxes above them.
    void refit(const SceneEdgeGeometry &edges, const std::vector<EdgeRange> &changed);
    /// Rewrites the given edges and their leaf boxes; returns each edge's leaf.
    Int32 update_changed_edges(const SceneEdgeGeometry &edges, const Int32 &indices);
    void refit_full();
    void write_node_bounds(const Int32 &nodes, const Vector3f &box_min, const Vector3f &box_max);

    SceneEdgeBVHStats stats() const;

    // Nearest-edge walks (edge/scene_edge_walk.cpp). `active` narrows to the
    // lanes that found an edge; AD inputs are walked with their detached values.
    /// Stack indices are 32-bit: lane * 64 + 63 must fit.
    static constexpr int64_t kMaxQueryLanes = 33554431;
    static constexpr int32_t kMaxTopK = 16;
    EdgeCandidateData nearest_edge(const Vector3f &points, Bool &active) const;
    EdgeCandidateData nearest_edge(const Vector3fAD &points, Bool &active) const;
    EdgeTopKCandidateData nearest_edges(const Vector3f &points, int32_t k, Bool &active) const;
    EdgeTopKCandidateData nearest_edges(const Vector3fAD &points, int32_t k, Bool &active) const;
    EdgeCandidateData nearest_edge(const RayData<Float> &ray, Bool &active) const;
    EdgeCandidateData nearest_edge(const RayData<FloatAD> &ray, Bool &active) const;

    bool is_built() const { return built; }

    /// Packed copies of the tree and edge arrays for the nearest-edge walks,
    /// eight floats a record, so that one fetch brings what a walk step needs
    /// of a node (its box, then its left and right child as bits) or of a
    /// leaf slot (its edge's start and vector, then the edge index as bits).
    /// A walk step fetches a node and four records after it: the edges of a
    /// leaf, or the children of an internal node.
    struct WalkRecords {
        // The node records, then the leaf slots' from record `slot_base` on.
        Float records;
        Int32 slot_base;
        uint64_t generation = 0;
        bool made = false;
    };
    /// The records, made again by the first walk after a change: every
    /// writer of the boxes, children, slot list or edge arrays bumps
    /// `layout_generation`.
    const WalkRecords &walk_records() const;
    uint64_t layout_generation = 0;

    // Scene-facing state; the walks gather from these arrays.
    int32_t primitive_count = 0;
    int32_t node_count = 0;
    bool built = false;
    bool all_active = true;
    bool dynamic_refit = true;
    Vector3f edge_start;
    Vector3f edge_vector;
    Vector3f primitive_bbox_min;
    Vector3f primitive_bbox_max;
    Vector3f node_bbox_min;
    Vector3f node_bbox_max;
    Int32 left_child;
    Int32 right_child;
    Int32 edge_primitive_list;
    Int32 primitive_leaf_node;
    Int32 leaf_nodes;
    Int32 primitive_mask;
    Int32 node_active_count;
    Int32 node_full_count;
    Int32 node_parent;
    Int32 dirty_marks;
    Int32 scratch_selected_nodes;
    Int32 scratch_selected_count;
    int32_t active_count = 0;
    int32_t level_node_total = 0;
    std::vector<Int32> level_nodes;

private:
    mutable WalkRecords walk_records_;
    void build_core(const SceneEdgeGeometry &edges, bool dynamic);
    void refit_dirty_ancestors(const std::vector<Int32> &dirty_leaves);
};

} // namespace zarn
