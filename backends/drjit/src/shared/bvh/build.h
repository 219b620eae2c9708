// Building blocks of a linear BVH over axis-aligned primitive boxes: Morton
// codes, the parallel radix tree, bottom-up bounds, surface-area costs, treelet
// restructuring and the dirty-ancestor refit. The builders own every buffer,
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
