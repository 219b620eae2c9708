// The binary LBVH of a GPU build, collapsed on the host into a compact BVH
// whose leaves hold small runs of primitives: the layout every software
// traversal of the system walks. Plus the memoised subtree measures used
// around the collapse and the host transfers of the arrays involved. (The
// triangle backend's clustered tree is collapsed into the same encoding on
// the device: shared/bvh/build.h.)
#pragma once

#include "platform/target.h"
#include "platform/cuda_utils.h"
#include "shared/bvh/triangle_layout.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zarn {

using HostPoint3 = std::array<float, 3>;

/// Nodes in pre-order, root 0. Internal node: left_child / right_child are the
/// child indices. Leaf: left_child = ~(offset of its first primitive in
/// primitive_list), right_child = its primitive count (always negative and
/// positive respectively, so the sign of left_child also tells a leaf).
struct CollapsedBvh {
    std::vector<int32_t> left_child;
    std::vector<int32_t> right_child;
    std::vector<int32_t> is_leaf;
    std::vector<int32_t> primitive_leaf_node; // sized and filled with -1 by the caller
    std::vector<int32_t> primitive_list;
    std::vector<HostPoint3> node_bbox_min;
    std::vector<HostPoint3> node_bbox_max;
};

/// Collapses the binary subtree at `node` (every binary node holding at most
/// `max_leaf_size` primitives becomes one leaf, keeping its box) and returns
/// the index of the collapsed node made for it.
int32_t collapse_lbvh_leaves(int32_t node, const std::vector<int32_t> &left_child,
                             const std::vector<int32_t> &right_child, const std::vector<int32_t> &leaf_primitive,
                             const std::vector<int32_t> &is_leaf, const std::vector<int32_t> &subtree_primitive_counts,
                             const std::vector<HostPoint3> &box_min, const std::vector<HostPoint3> &box_max,
                             int32_t max_leaf_size, CollapsedBvh &out);

/// Appends the primitives of the binary subtree at `node`, left to right.
void gather_subtree_primitives(int32_t node, const std::vector<int32_t> &left_child,
                               const std::vector<int32_t> &right_child, const std::vector<int32_t> &leaf_primitive,
                               const std::vector<int32_t> &is_leaf, std::vector<int32_t> &out);

// Memoised measures; `memo` holds one entry per node, negative = unknown.

/// 0 for a leaf, else 1 + the larger depth of the children.
int32_t subtree_depth(int32_t node, const std::vector<int32_t> &left_child, const std::vector<int32_t> &right_child,
                      const std::vector<int32_t> &is_leaf, std::vector<int32_t> &memo);

/// Number of leaves under the node (a binary LBVH node's primitive count).
int32_t subtree_node_count(int32_t node, const std::vector<int32_t> &left_child,
                           const std::vector<int32_t> &right_child, const std::vector<int32_t> &is_leaf,
                           std::vector<int32_t> &memo);

/// Primitives under a collapsed node (a leaf's right_child, negatives as 0).
int32_t subtree_primitive_count(int32_t node, const std::vector<int32_t> &left_child,
                                const std::vector<int32_t> &right_child, const std::vector<int32_t> &is_leaf,
                                std::vector<int32_t> &memo);

/// Reads back the binary LBVH a device build left in these arrays (each
/// handle becomes its evaluated variable) and collapses it from the root into
/// leaves of at most `max_leaf_size` primitives. The caller checks that every
/// one of its `primitive_count` primitives arrived in `primitive_list`.
CollapsedBvh collapse_device_lbvh(Int32 &left_child, Int32 &right_child, Int32 &is_leaf, Int32 &leaf_primitive,
                                  Vector3f &box_min, Vector3f &box_max, size_t primitive_count,
                                  int32_t max_leaf_size);

/// The wide nodes of the traversal layout over a collapsed BVH. Each wide
/// node starts at a collapsed inner node and takes its two children, then
/// opens the inner child of largest surface area until it has kTriBvhWidth
/// slots (or only leaves), as far as the walk's stack allows: a walk keeps
/// one stack entry for every inner slot of a visited node but the one it
/// enters first, so the stack a walk can need is the largest sum, over the
/// paths from the root, of (inner slots - 1) of the wide nodes on the path.
/// The packing keeps that sum within `stack_budget` whenever the collapsed
/// tree's depth is (a narrower node is made where a wider one would not
/// fit) and reports it as `walk_stack`. `slots` holds kTriBvhWidth
/// collapsed nodes per wide node (-1: unused), wide nodes in depth-first
/// order (a node's first inner child follows it); `packed_index` gives the
/// wide node each collapsed inner node heads (-1 for the others), and for a
/// leaf its place among the leaves in node order. A tree whose root is a
/// leaf gets one wide node with the leaf in its first slot.
struct PackedNodeOrder {
    std::vector<int32_t> slots;
    std::vector<int32_t> packed_index;
    int32_t walk_stack = 0;
    int32_t node_count() const { return (int32_t) (slots.size() / kTriBvhWidth); }
};
PackedNodeOrder packed_node_order(const CollapsedBvh &tree, int32_t stack_budget);

/// Host copy of an Array3f as (x, y, z) points; each component handle is
/// replaced by its evaluated variable.
std::vector<HostPoint3> download_array3f(Vector3f &array);

/// New device arrays from host points (three empty arrays for no points).
Vector3f upload_array3f(const std::vector<HostPoint3> &points);

} // namespace zarn
