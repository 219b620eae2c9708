// Native entry points of the edge structures: the device build of the
// binary edge LBVH, its dirty-ancestor refit, and the padded edge boxes of
// the OptiX stage structures. Plain C++ over device pointers, shared by host
// code and the kernel translation units.
#pragma once

#include <cstdint>
#include <functional>

namespace zarn {

/// Device memory for a call's large temporaries, valid until the call
/// returns (so a caller can hand out memory it keeps warm between builds);
/// empty: the runtime's own allocations.
using EdgeScratch = std::function<void *(size_t bytes)>;

/// Builds the binary LBVH over `primitive_count` edges into caller-owned
/// device arrays; returns when all its device work is done.
void build_edge_lbvh_gpu(int32_t primitive_count, const float *edge_start_x, const float *edge_start_y,
                         const float *edge_start_z, const float *edge_vector_x, const float *edge_vector_y,
                         const float *edge_vector_z, float *primitive_bbox_min_x, float *primitive_bbox_min_y,
                         float *primitive_bbox_min_z, float *primitive_bbox_max_x, float *primitive_bbox_max_y,
                         float *primitive_bbox_max_z, float *node_bbox_min_x, float *node_bbox_min_y,
                         float *node_bbox_min_z, float *node_bbox_max_x, float *node_bbox_max_y,
                         float *node_bbox_max_z, int32_t *left_child, int32_t *right_child, int32_t *leaf_primitive,
                         int32_t *is_leaf, int32_t *primitive_leaf_node, const EdgeScratch &scratch = {});

/// Sizes of a collapsed edge BVH.
struct EdgeCollapseSizes {
    int32_t primitive_count = 0; // edges under the root
    int32_t node_count = 0;
    int32_t leaf_count = 0;
    int32_t internal_count = 0;
    int32_t max_height = 0; // of the root; 0 for a single leaf
};

/// Where the collapse writes; primitive_leaf_node and parent may be null.
struct EdgeCollapseOutput {
    float *box[6] = {}; // node_count each: min x, y, z, max x, y, z
    int32_t *left_child = nullptr;        // node_count
    int32_t *right_child = nullptr;       // node_count
    int32_t *primitive_count = nullptr;   // node_count: edges under each node
    int32_t *primitive_list = nullptr;    // primitive count
    int32_t *primitive_leaf_node = nullptr; // primitive count
    int32_t *parent = nullptr;            // node_count, -1 at the root
    int32_t *leaf_nodes = nullptr;        // leaf_count, ascending
    int32_t *internal_nodes = nullptr;    // internal_count, ascending
    int32_t *internal_height = nullptr;   // internal_count
};

/// Collapses the binary LBVH of build_edge_lbvh_gpu on the device into
/// pre-order nodes whose leaves hold at most `max_leaf_size` edges (each
/// binary node of at most that many edges becomes one leaf keeping its box).
/// `allocate` receives the sizes and returns the output arrays; returns when
/// they are complete. A tree whose root does not hold every edge is left
/// alone (nothing allocated): the sizes tell.
EdgeCollapseSizes collapse_edge_lbvh_gpu(int32_t primitive_count, const int32_t *left_child,
                                         const int32_t *right_child, const int32_t *is_leaf,
                                         const int32_t *leaf_primitive, const float *const node_box[6],
                                         int32_t max_leaf_size,
                                         const std::function<EdgeCollapseOutput(const EdgeCollapseSizes &)> &allocate,
                                         const EdgeScratch &scratch = {});

/// Cached ZARN_EDGE_BVH_BUILD_STREAM_MODE: serial 0, overlap 1.
int edge_bvh_build_stream_mode();
/// Cached ZARN_EDGE_BVH_POST_BUILD_STRATEGY: none 0, gpu_treelet 1.
int edge_bvh_post_build_strategy();

void mark_edge_bvh_dirty_ancestors_gpu(int32_t node_count, int32_t leaf_count, const int32_t *leaf_nodes,
                                       const int32_t *node_parent, int32_t *marks, bool clear_first);

void compact_and_refit_edge_bvh_level_gpu(int32_t level_count, const int32_t *level_nodes, const int32_t *dirty_marks,
                                          int32_t *scratch_selected_nodes, int32_t *scratch_selected_count,
                                          const int32_t *left_child, const int32_t *right_child,
                                          float *node_bbox_min_x, float *node_bbox_min_y, float *node_bbox_min_z,
                                          float *node_bbox_max_x, float *node_bbox_max_y, float *node_bbox_max_z);

/// Writes one 24-byte box (min x, y, z, max x, y, z) per edge, padded by
/// max(radius, 0); returns when the boxes are complete.
void compute_edge_optix_aabbs_gpu(int32_t primitive_count, const float *start_x, const float *start_y,
                                  const float *start_z, const float *vector_x, const float *vector_y,
                                  const float *vector_z, float radius, void *output);

} // namespace zarn
