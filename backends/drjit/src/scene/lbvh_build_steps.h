// Host steps the two linear-BVH builders (triangles, edges) run alike: the
// scene-bound reduction, the Morton codes and their sort, the presets of the
// tree arrays, the radix tree and the bottom-up leaf and node boxes; and the
// clustering over the Morton order with the collapse of its tree. Each
// step counts its copies, fills, waits and CUB calls in the caller's
// launch-audit group and raises "<caller>(): failed to ...: <error>".
// Buffers a step hands to the stream stay with the caller, who keeps them
// until its next wait.
#pragma once

#include "platform/runtime.h"
#include "platform/cuda_utils.h"
#include "shared/bvh/build.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn::lbvh {

using shared::bvh::BvhBounds3;
using shared::bvh::MutableAabbSoAView;

/// Raises "<caller>(): <what>: <error>" unless `result` is success.
void check_step(rt::Error result, const char *caller, const char *what);

/// Counted asynchronous fill.
void memset_step(void *ptr, int value, size_t bytes, rt::Stream stream, const char *message);

/// Counted wait for the stream.
void synchronize_step(rt::Stream stream, const char *message);

/// Reduces the `n` boxes into `device_box` (one box) and starts the copy of
/// the result into `host_scene`, which holds it after the next wait.
void reduce_scene_bounds(const char *caller, const BvhBounds3 *boxes, int n, BvhBounds3 *device_box,
                         CudaBuffer<uint8_t> &temp, BvhBounds3 &host_scene, rt::Stream stream);

/// Morton codes of the primitive boxes, quantised within `scene`.
void compute_morton_codes(const char *caller, const MutableAabbSoAView &primitive_bounds, const BvhBounds3 &scene,
                          uint32_t *codes, rt::Stream stream);

/// Sorts the (Morton code, primitive index) pairs by code (stable, 32 bits).
void sort_morton_codes(const char *caller, const uint32_t *codes, uint32_t *sorted_codes, const int32_t *indices,
                       int32_t *sorted_indices, int n, CudaBuffer<uint8_t> &temp, rt::Stream stream);

/// The tree arrays of `n` primitives (2n - 1 nodes).
struct TreeArrays {
    int32_t *left_child = nullptr;
    int32_t *right_child = nullptr;
    int32_t *leaf_primitive = nullptr;
    int32_t *is_leaf = nullptr;
    int32_t *primitive_leaf_node = nullptr;
    int32_t *parent = nullptr;
    int32_t *merge_counters = nullptr;
    uint64_t merge_counter_count = 0;
};

/// Presets the values the tree kernels rely on (links, leaf primitives,
/// leaf nodes and parents -1, is_leaf and merge counters 0). A failed fill
/// raises `init_message` followed by the array's name.
void preset_tree(const char *init_message, const TreeArrays &tree, int n, rt::Stream stream);

/// The radix tree over the sorted codes (nothing to build for one primitive).
void build_radix_tree(const char *caller, const uint32_t *sorted_codes, const int32_t *sorted_indices,
                      const TreeArrays &tree, int n, rt::Stream stream);

/// Leaf entries and the bottom-up boxes of every node.
void finalize_leaves_and_bounds(const char *caller, const int32_t *sorted_indices,
                                const MutableAabbSoAView &primitive_bounds, const MutableAabbSoAView &node_bounds,
                                const TreeArrays &tree, int n, rt::Stream stream);

/// The inner nodes each launched round of a clustering made: entries
/// first_node - merges + 1 .. first_node, in the order the rounds ran; the
/// rounds run in one thread at the end made entries 0 .. serial_nodes - 1.
/// A clustering that gave up left no tree: the caller uses the radix tree.
struct ClusterRounds {
    bool complete = true;
    std::vector<int32_t> first_node;
    std::vector<int32_t> merges;
    int32_t serial_nodes = 0;
    int32_t collapsed_nodes = 1;  // nodes of the collapsed tree
    int32_t collapsed_height = 0; // its height (0: a single leaf)
};

/// Makes the inner nodes of a clustered tree (see shared/bvh/build.h) over
/// `n` primitives in the order `sorted_indices` (Morton order), whose boxes
/// are `primitive_bounds`, into `tree` (n - 1 entries each): clusters within
/// kClusterRadius places meet, nodes of at most `max_leaf_size` primitives
/// (1 .. kMaxClusterLeafSize) count as leaves of the collapsed tree. Gives up (complete false) once the collapsed tree grows
/// taller than `height_limit`, or once its rounds have visited 16 times as
/// many clusters as a clustering of ordinary geometry does in all: inputs
/// that build chains (boxes nested around a point, each twice the last)
/// would otherwise take a round per node.
ClusterRounds cluster_leaves(const char *caller, const MutableAabbSoAView &primitive_bounds,
                             const int32_t *sorted_indices, const shared::bvh::ClusteredInnerNodes &tree, int n,
                             int max_leaf_size, int height_limit, rt::Stream stream);

/// Collapses a clustered tree into the encoding of CollapsedBvh, on the
/// device: `left_child`, `right_child` and `bounds` of rounds.collapsed_nodes
/// nodes in pre-order, `primitive_list` (n) and `primitive_leaf_node` (n, may
/// be null). `primitive_bounds` and `sorted_indices` as for the clustering.
void collapse_clustered_tree(const char *caller, const shared::bvh::ClusteredInnerNodes &tree,
                             const ClusterRounds &rounds, const MutableAabbSoAView &primitive_bounds,
                             const int32_t *sorted_indices, int n, int max_leaf_size, int32_t *left_child,
                             int32_t *right_child, const MutableAabbSoAView &bounds, int32_t *primitive_list,
                             int32_t *primitive_leaf_node, rt::Stream stream);

} // namespace zarn::lbvh
