// Building blocks of a linear BVH over axis-aligned primitive boxes: Morton
// codes, the parallel radix tree, bottom-up bounds, surface-area costs, treelet
// restructuring, the dirty-ancestor refit, and the agglomerative clustering
// over the Morton order with the collapse of its tree. The builders own every buffer,
// run the sort and the reduction, and preset the values these kernels rely on.
//
// Node numbering for n primitives: internal nodes 0 .. n - 2 (root 0), leaves
// n - 1 .. 2n - 2, the leaf of sorted position k being n - 1 + k; with n = 1
// the single leaf is node 0. Links are int32, -1 meaning none.
//
// Every launch wrapper returns the launch result (the device's last error);
// the builder checks it with its own message. The launch is recorded in the
// launch audit under the kernel's name by the launcher itself.
#pragma once

#include "platform/hd.h"
#include "platform/runtime.h"

#include <cstdint>
#include <math.h>

namespace zarn::shared::bvh {

struct BvhBounds3 {
    float min_x, min_y, min_z;
    float max_x, max_y, max_z;
};

/// The empty box that unions and reductions start from (bits 0x7149F2CA and
/// 0xF149F2CA).
ZARN_HD inline BvhBounds3 empty_bounds() {
    return BvhBounds3{ 1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f };
}

ZARN_HD inline BvhBounds3 bounds_union(const BvhBounds3 &a, const BvhBounds3 &b) {
    return BvhBounds3{ fminf(a.min_x, b.min_x), fminf(a.min_y, b.min_y), fminf(a.min_z, b.min_z),
                       fmaxf(a.max_x, b.max_x), fmaxf(a.max_y, b.max_y), fmaxf(a.max_z, b.max_z) };
}

/// Reduction operator of the scene-bound reduction.
struct BoundsUnion {
    ZARN_HD BvhBounds3 operator()(const BvhBounds3 &a, const BvhBounds3 &b) const { return bounds_union(a, b); }
};

/// Boxes as six separate float arrays; `count` is set by whoever fills it.
struct MutableAabbSoAView {
    float *min_x = nullptr;
    float *min_y = nullptr;
    float *min_z = nullptr;
    float *max_x = nullptr;
    float *max_y = nullptr;
    float *max_z = nullptr;
    int64_t count = 0;
};

ZARN_HD inline BvhBounds3 load_bounds(const MutableAabbSoAView &v, int64_t i) {
    return BvhBounds3{ v.min_x[i], v.min_y[i], v.min_z[i], v.max_x[i], v.max_y[i], v.max_z[i] };
}

/// Reads a box another thread of the same launch published before an atomic
/// hand-over: the loads must not be served from a stale (non-coherent) cache.
ZARN_HD inline BvhBounds3 load_bounds_published(const MutableAabbSoAView &v, int64_t i) {
    return BvhBounds3{ hd::atomic_load(v.min_x + i), hd::atomic_load(v.min_y + i), hd::atomic_load(v.min_z + i),
                       hd::atomic_load(v.max_x + i), hd::atomic_load(v.max_y + i), hd::atomic_load(v.max_z + i) };
}

ZARN_HD inline void store_bounds(const MutableAabbSoAView &v, int64_t i, const BvhBounds3 &b) {
    v.min_x[i] = b.min_x;
    v.min_y[i] = b.min_y;
    v.min_z[i] = b.min_z;
    v.max_x[i] = b.max_x;
    v.max_y[i] = b.max_y;
    v.max_z[i] = b.max_z;
}

/// Half the surface area of a box whose extents are clamped at 0 and padded.
ZARN_HD inline float bounds_half_area(const BvhBounds3 &b, float extent_pad) {
    float ex = fmaxf(b.max_x - b.min_x, 0.f) + extent_pad;
    float ey = fmaxf(b.max_y - b.min_y, 0.f) + extent_pad;
    float ez = fmaxf(b.max_z - b.min_z, 0.f) + extent_pad;
#if defined(__CUDA_ARCH__)
    float a = __fmul_rn(ex, ez);
#else
    float a = ex * ez;
#endif
    a = fmaf(ex, ey, a);
    return fmaf(ey, ez, a);
}

ZARN_HD inline float bounds_area(const BvhBounds3 &b, float extent_pad) {
    return 2.f * bounds_half_area(b, extent_pad);
}

struct MortonCodeParams {
    MutableAabbSoAView primitive_bounds; // count = n (low 32 bits used)
    BvhBounds3 scene_bounds;
    uint32_t *morton_codes = nullptr;
    rt::Stream stream = nullptr;

    rt::Error launch_compute_morton_codes() const;
};

struct RadixTreeParams {
    const uint32_t *sorted_codes = nullptr;
    const int32_t *sorted_indices = nullptr;
    int32_t *left_child = nullptr;
    int32_t *right_child = nullptr;
    int32_t *parent = nullptr; // preset to -1 by the builder (parent[0] is never written)
    int32_t primitive_count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_build_radix_tree() const;
};

struct LeafBoundsFinalizeParams {
    const int32_t *sorted_indices = nullptr;
    const int32_t *parent = nullptr;
    MutableAabbSoAView primitive_bounds;
    const int32_t *left_child = nullptr;
    const int32_t *right_child = nullptr;
    MutableAabbSoAView node_bounds;
    int32_t *leaf_primitive = nullptr;      // internal entries preset to -1
    int32_t *is_leaf = nullptr;             // internal entries preset to 0
    int32_t *primitive_leaf_node = nullptr;
    int32_t *merge_counters = nullptr;      // zeroed, one per internal node
    int32_t primitive_count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_finalize_leaves_and_bounds() const;
};

struct LeafCostParams {
    MutableAabbSoAView node_bounds;
    float *node_cost = nullptr;
    float extent_pad = 0.f;
    int32_t leaf_count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_initialize_leaf_costs() const;
};

struct InternalCostParams {
    const int32_t *left_child = nullptr;
    const int32_t *right_child = nullptr;
    const int32_t *parent = nullptr;
    MutableAabbSoAView node_bounds;
    float *node_cost = nullptr;
    int32_t *arrival_counters = nullptr; // zeroed by the caller
    float extent_pad = 0.f;
    int32_t leaf_count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_initialize_internal_costs() const;
};

struct TreeletOptimizeParams {
    const int32_t *selected_nodes = nullptr; // treelet roots, none an ancestor of another
    int32_t *is_leaf = nullptr;
    int32_t *left_child = nullptr;
    int32_t *right_child = nullptr;
    int32_t *parent = nullptr;
    MutableAabbSoAView node_bounds;
    int32_t *leaf_primitive = nullptr;
    float *node_cost = nullptr;
    float extent_pad = 0.f;
    int32_t selected_count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_optimize_selected_treelets() const;
};

// ------------------------------------------------------------------------
// Agglomerative clustering over primitives in Morton order, and the collapse
// of the tree it makes. Leaf node n - 1 + k holds the primitive at sorted
// place k, as in the radix tree; the inner nodes are made bottom-up: round
// after round, clusters that are each other's nearest within a window of
// places (the least surface area of their union) merge into one. Where boxes
// overlap, as on rough or cluttered geometry, this finds far tighter nodes
// than the splits the Morton codes dictate. Inner node k of the new tree is
// entry k of its own arrays; a round's merges take the next free entries
// counting down, so the root is inner node 0 and every inner node's
// children are leaves or inner nodes of higher index (made in earlier
// rounds).

/// Clusters within this many places of each other in the leaves' order
/// may merge. Twice the window gave a tree with 4% fewer node visits per ray
/// on a rough height field, for a third more clustering time.
inline constexpr int32_t kClusterRadius = 8;

/// Largest leaf the collapse of a clustered tree makes.
inline constexpr int32_t kMaxClusterLeafSize = 8;

/// The inner nodes of a clustered tree over `leaf_base` + 1 leaves (leaf
/// nodes leaf_base .. 2 leaf_base, as in the radix tree), one entry each:
/// children, box, and the measures of its subtree: primitives, and, with
/// every node of at most `max_leaf_size` primitives one leaf, the nodes it
/// collapses into and their height (0 for a leaf).
struct ClusteredInnerNodes {
    int32_t *left_child = nullptr;
    int32_t *right_child = nullptr;
    MutableAabbSoAView bounds;
    int32_t *primitive_count = nullptr;
    int32_t *collapsed_size = nullptr;
    int32_t *collapsed_height = nullptr;
};

/// The first clusters: one per leaf, in leaf order.
struct ClusterInitParams {
    MutableAabbSoAView primitive_bounds;
    const int32_t *sorted_indices = nullptr; // primitive at each sorted place
    int32_t *clusters = nullptr;
    MutableAabbSoAView boxes; // one per cluster
    int32_t count = 0;        // leaves
    rt::Stream stream = nullptr;

    rt::Error launch_init_clusters() const;
};

/// Every cluster's nearest within kClusterRadius places. Ties go to the nearer
/// place, then to the pair whose first place is even, then to the lower
/// place: "nearest" is then an order on pairs, so the best pair of a round
/// always chooses itself, and equal boxes (all of one point, say) pair off
/// with their neighbours.
struct ClusterNeighbourParams {
    MutableAabbSoAView boxes;     // one per cluster, in order
    int32_t *neighbour = nullptr; // out: place of each cluster's nearest
    int32_t count = 0;            // clusters this round (at least 2)
    rt::Stream stream = nullptr;

    rt::Error launch_find_cluster_neighbours() const;
};

/// keep[i] = 0 for the second cluster of a pair that chose each other (it
/// merges into the first), else 1.
struct ClusterMergeFlagsParams {
    const int32_t *neighbour = nullptr;
    int32_t *keep = nullptr;
    int32_t count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_flag_cluster_merges() const;
};

/// What a round of merges writes and the limits it keeps, alike for a
/// launched round and for the rounds run in one thread.
struct ClusterRound {
    ClusteredInnerNodes tree;
    int32_t leaf_base = 0; // nodes from here on are leaves
    int32_t max_leaf_size = 0;
    int32_t height_limit = 0;    // a node of greater collapsed height sets
    int32_t *too_tall = nullptr; // this flag to 1
    int32_t first_node = 0;
    int32_t count = 0;
};

/// The next round's clusters: place keep_sum[i] - 1 gets cluster i, or the
/// inner node made for it and its partner j > i. That node is
/// first_node - (j - keep_sum[j]): j - keep_sum[j] is the number of partners
/// before j, so a round's merges take first_node, first_node - 1, ... .
struct ClusterMergeParams : ClusterRound {
    const int32_t *neighbour = nullptr;
    const int32_t *keep = nullptr;
    const int32_t *keep_sum = nullptr;    // inclusive sums of keep
    const int32_t *clusters_in = nullptr; // node of each cluster
    MutableAabbSoAView boxes_in;
    int32_t *clusters_out = nullptr;
    MutableAabbSoAView boxes_out;
    rt::Stream stream = nullptr;

    rt::Error launch_merge_clusters() const;
};

/// The rounds of a clustering from `count` clusters on, one after the other
/// in a single thread, with the same results as the rounds launched one by
/// one: each launched round is a few passes that wait for the whole device
/// (on the CPU, for every thread of the pool, however busy the machine is),
/// which costs more than the work itself once few clusters are left. Stops
/// with the flag set as the rounds launched one by one would, and, once
/// `work` (the clusters of every round so far) passes `work_limit`, with
/// status[1] = 1. status[0] = inner nodes made (first_node down).
struct ClusterTailParams : ClusterRound {
    int32_t *clusters[2] = { nullptr, nullptr };
    MutableAabbSoAView boxes[2];
    int32_t in = 0; // which of the two holds the clusters
    int32_t *neighbour = nullptr;
    int32_t *keep = nullptr;
    int32_t *keep_sum = nullptr;
    int64_t work = 0;
    int64_t work_limit = 0;
    int32_t *status = nullptr; // two entries
    rt::Stream stream = nullptr;

    rt::Error launch_cluster_tail() const;
};

/// Pre-order place and first primitive of the collapsed node made for every
/// node of a clustered tree, passed down from the inner nodes made in one
/// round (entries first .. first + count - 1) that become inner collapsed
/// nodes (more than max_leaf_size primitives) to their children. The root's
/// place and first primitive are 0; launched for the rounds from the last
/// to the first, every parent has its place before its children. With
/// `serial`, one thread passes them down from entries first, first + 1, ...
/// in turn (a parent's entry is lower than its children's).
struct CollapsePlacesParams {
    ClusteredInnerNodes tree;
    int32_t *place = nullptr;           // per node (2 leaf_base + 1), -1: none
    int32_t *first_primitive = nullptr; // per node
    int32_t leaf_base = 0;
    int32_t max_leaf_size = 0;
    int32_t first = 0;
    int32_t count = 0;
    bool serial = false;
    rt::Stream stream = nullptr;

    rt::Error launch_collapse_places() const;
};

/// Writes the collapsed node of every node that has a place: an inner one
/// with its children's places, a leaf with its primitives (its subtree's
/// leaves in leaf order, i.e. Morton order) at its first primitive; boxes
/// from the inner nodes or the primitives. The collapsed tree's encoding is
/// CollapsedBvh's.
struct CollapseWriteParams {
    ClusteredInnerNodes tree;
    const int32_t *place = nullptr;
    const int32_t *first_primitive = nullptr;
    MutableAabbSoAView primitive_bounds;
    const int32_t *sorted_indices = nullptr;
    int32_t *left_child = nullptr;           // out, per collapsed node
    int32_t *right_child = nullptr;
    MutableAabbSoAView bounds;
    int32_t *primitive_list = nullptr;      // out, per primitive
    int32_t *primitive_leaf_node = nullptr; // out, per primitive; may be null
    int32_t leaf_base = 0;
    int32_t max_leaf_size = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_write_collapsed_nodes() const;
};

struct InitSequenceParams {
    int32_t *output = nullptr;
    int32_t count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_init_sequence() const;
};

struct MarkDirtyAncestorsParams {
    const int32_t *start_nodes = nullptr;
    const int32_t *parent = nullptr;
    int32_t *dirty_marks = nullptr;
    int32_t count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_mark_dirty_ancestors() const;
};

struct CompactDirtyLevelParams {
    const int32_t *level_nodes = nullptr;
    const int32_t *dirty_marks = nullptr;
    int32_t *selected_nodes = nullptr;
    int32_t *selected_count = nullptr; // one device counter
    int32_t count = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_compact_dirty_level() const;
};

struct RefitSelectedNodesParams {
    const int32_t *selected_count = nullptr; // device counter
    const int32_t *selected_nodes = nullptr;
    const int32_t *left_child = nullptr;
    const int32_t *right_child = nullptr;
    MutableAabbSoAView node_bounds;
    int32_t capacity = 0;
    rt::Stream stream = nullptr;

    rt::Error launch_refit_selected_internal_nodes() const;
};

} // namespace zarn::shared::bvh
