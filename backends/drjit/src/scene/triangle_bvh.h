// GPU build and refit of the software triangle BVH. The build sorts the
// scene's triangles by Morton code and clusters them into a binary tree
// (one per leaf, 2n - 1 nodes), collapsed on the device; where the
// clustering gives up, the binary LBVH over the same order, collapsed on the
// host. The refit recomputes the boxes of the collapsed tree after the
// triangles moved and keeps its topology. All run on a private stream and
// return when their work is complete.
#pragma once

#include "scene/lbvh_build_steps.h"
#include "shared/bvh/build.h"
#include "shared/bvh/triangle_layout.h"
#include "shared/bvh/triangle_ptrs.h"

namespace zarn {

/// The traversal layout of a collapsed BVH on the device (see
/// pack_triangle_bvh_gpu).
struct TriBvhPackedArrays {
    int packed_count = 0;
    const int *slots = nullptr; // kTriBvhWidth collapsed nodes per packed node, -1: unused
    const int *packed_index = nullptr;
    TriBvhNode *nodes = nullptr;
    TriBvhLeaf *leaves = nullptr;
    int leaf_count = 0;
    const int *leaf_nodes = nullptr;     // the collapsed leaf of each packed leaf
    const int *shape_ids = nullptr;      // per scene triangle; null: -1
    const int *local_prim_ids = nullptr; // per scene triangle; null: -1
    const bool *without_area = nullptr;  // per scene triangle (platform/triangle_area.h); null: none
};


/// Arrays are the caller's device arrays: n primitive boxes, 2n - 1 node boxes,
/// 2n - 1 entries of left_child, right_child, leaf_primitive and is_leaf, n of
/// primitive_leaf_node. Triangles must be complete on the device.
void build_triangle_bvh_gpu(int primitive_count, const TriBvhTrianglePtrs *triangles,
                            const shared::bvh::MutableAabbSoAView *primitive_bounds, const shared::bvh::MutableAabbSoAView *node_bounds,
                            int *left_child, int *right_child, int *leaf_primitive, int *is_leaf,
                            int *primitive_leaf_node);

/// The first steps of build_triangle_bvh_gpu alone: the triangles' boxes
/// (`primitive_bounds`, n) and their order by Morton code, equal codes by
/// index (`sorted_indices`, n: the triangle at each place). The radix tree
/// is not built. Returns when they are complete on the device.
void sort_triangles_gpu(int primitive_count, const TriBvhTrianglePtrs *triangles,
                        const shared::bvh::MutableAabbSoAView *primitive_bounds, int *sorted_indices);

/// Makes the inner nodes of a clustered tree (shared/bvh/build.h) over the
/// triangles in the order `sorted_indices` (as sort_triangles_gpu or the
/// leaves of build_triangle_bvh_gpu give it), whose boxes are
/// `primitive_bounds`, into `tree` (primitive_count - 1 entries each;
/// nothing for one triangle), with nodes of at most kTriBvhLeafSize
/// triangles leaves of the collapsed tree. Gives up (rounds.complete false)
/// where the collapsed tree would not fit the walk's stack or the rounds
/// would not end soon (see lbvh::cluster_leaves). Returns when the tree is
/// complete on the device.
lbvh::ClusterRounds cluster_triangle_bvh_gpu(int primitive_count,
                                             const shared::bvh::MutableAabbSoAView *primitive_bounds,
                                             const int *sorted_indices,
                                             const shared::bvh::ClusteredInnerNodes &tree);

/// Collapses that clustered tree on the device into the encoding of
/// CollapsedBvh: `left_child`, `right_child` and `bounds` of
/// rounds.collapsed_nodes nodes in pre-order, `primitive_list` and
/// `primitive_leaf_node` (may be null) of primitive_count entries. Returns
/// when they are complete.
void collapse_clustered_triangle_bvh_gpu(int primitive_count, const shared::bvh::ClusteredInnerNodes &tree,
                                         const lbvh::ClusterRounds &rounds,
                                         const shared::bvh::MutableAabbSoAView *primitive_bounds,
                                         const int *sorted_indices, int *left_child, int *right_child,
                                         const shared::bvh::MutableAabbSoAView *bounds, int *primitive_list,
                                         int *primitive_leaf_node);

/// Refits a collapsed BVH on the device: leaves first, then `level_count`
/// groups of internal nodes (device `level_nodes`, host `level_offsets` of
/// level_count + 1 entries), each group after the groups of its children.
/// Then writes the traversal layout again from the new boxes and triangles
/// (`packed`, see pack_triangle_bvh_gpu).
void refit_triangle_bvh_gpu(int node_count, const TriBvhTrianglePtrs *triangles, const int *left_child,
                            const int *right_child, const int *primitive_list, const int *leaf_nodes, int leaf_count,
                            const int *level_nodes, const int *level_offsets, int level_count,
                            const shared::bvh::MutableAabbSoAView *node_bounds, const TriBvhPackedArrays &packed);

/// Writes the traversal layout of a collapsed BVH from its child arrays and
/// current node boxes: `packed_count` nodes, slot c of packed node j made
/// from collapsed node slots[kTriBvhWidth j + c] (see packed_node_order), with
/// `packed_index` mapping collapsed inner nodes to packed nodes and leaves
/// to packed leaves; and packed leaf i from collapsed leaf leaf_nodes[i].
/// Returns when the layout is complete.
void pack_triangle_bvh_gpu(const int *left_child, const int *right_child, const int *primitive_list,
                           const shared::bvh::MutableAabbSoAView *node_bounds, const TriBvhTrianglePtrs *triangles,
                           const TriBvhPackedArrays &packed);

} // namespace zarn
