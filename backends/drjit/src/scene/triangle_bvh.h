// GPU build and refit of the software triangle BVH. The build makes a binary
// LBVH over the scene's triangles (one per leaf, 2n - 1 nodes); the caller
// collapses it on the host. The refit recomputes the boxes of the collapsed
// tree after the triangles moved and keeps its topology. Both run on a
// private stream and return when their work is complete.
#pragma once

#include "shared/bvh/build.h"
#include "shared/bvh/triangle_ptrs.h"

namespace zarn {

/// Arrays are the caller's device arrays: n primitive boxes, 2n - 1 node boxes,
/// 2n - 1 entries of left_child, right_child, leaf_primitive and is_leaf, n of
/// primitive_leaf_node. Triangles must be complete on the device.
void build_triangle_bvh_gpu(int primitive_count, const TriBvhTrianglePtrs *triangles,
                            const shared::bvh::MutableAabbSoAView *primitive_bounds, const shared::bvh::MutableAabbSoAView *node_bounds,
                            int *left_child, int *right_child, int *leaf_primitive, int *is_leaf,
                            int *primitive_leaf_node);

/// Refits a collapsed BVH on the device: leaves first, then `level_count`
/// groups of internal nodes (device `level_nodes`, host `level_offsets` of
/// level_count + 1 entries), each group after the groups of its children.
void refit_triangle_bvh_gpu(int node_count, const TriBvhTrianglePtrs *triangles, const int *left_child,
                            const int *right_child, const int *primitive_list, const int *leaf_nodes, int leaf_count,
                            const int *level_nodes, const int *level_offsets, int level_count,
                            const shared::bvh::MutableAabbSoAView *node_bounds);

} // namespace zarn
