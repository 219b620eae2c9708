// Device build of the binary edge LBVH (Morton codes, radix sort, radix tree,
// bottom-up boxes, optional treelet restructuring) and the dirty-ancestor
// refit of the collapsed edge BVH. Every launch, CUB call, copy, fill, wait,
// event record and event wait is counted in the caller's launch-audit group.
#include "edge/edge_bvh.h"

#include "scene/bvh_levels.h"
#include "platform/env.h"
#include "platform/launch.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "scene/lbvh_build_steps.h"
#include "shared/bvh/build.h"
#include "platform/errors.h"
#include "shared/edge/bvh_build.h"
#include "shared/edge/collapse.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn {

using shared::bvh::BvhBounds3;
using shared::bvh::MutableAabbSoAView;

namespace {

constexpr int32_t kTreeletMinPrimitives = 65536;
constexpr int32_t kTreeletMaxPrimitives = 500000;
constexpr int32_t kTreeletMinLeavesUnder = 32;

/// Edge settings accept '-' for '_'.
std::string read_edge_setting(const char *name) { return platform::env_lower(name, true); }

int parse_stream_mode() {
    const std::string v = read_edge_setting("ZARN_EDGE_BVH_BUILD_STREAM_MODE");
    if (v.empty() || v == "overlap")
        return 1;
    if (v == "serial")
        return 0;
    throw std::runtime_error("Invalid ZARN_EDGE_BVH_BUILD_STREAM_MODE. Expected one of: serial, overlap.");
}

int parse_post_build_strategy() {
    const std::string v = read_edge_setting("ZARN_EDGE_BVH_POST_BUILD_STRATEGY");
    if (v.empty() || v == "gpu_treelet")
        return 1;
    if (v == "none")
        return 0;
    throw std::runtime_error("Invalid ZARN_EDGE_BVH_POST_BUILD_STRATEGY. Expected one of: none, gpu_treelet.");
}

using lbvh::memset_step;
using lbvh::synchronize_step;

constexpr const char *kBuildCaller = "build_edge_lbvh_gpu";

/// A temporary array from the caller's scratch, or a buffer of its own.
template <typename T> class ScratchArray {
public:
    void allocate(const EdgeScratch &scratch, uint64_t count, const char *caller) {
        count_ = count;
        if (!scratch) {
            own_.allocate(count);
            data_ = own_.data();
            return;
        }
        data_ = count == 0 ? nullptr : (T *) scratch((size_t) count * sizeof(T));
        if (count != 0 && !data_)
            throw std::runtime_error(std::string(caller) + "(): out of memory");
    }
    T *data() const { return data_; }
    uint64_t count() const { return count_; }

private:
    CudaBuffer<T> own_;
    T *data_ = nullptr;
    uint64_t count_ = 0;
};

/// Host topology of the treelet path: taken before the boxes are final.
struct TreeletTopology {
    LevelizedNodes levels;
    std::vector<int32_t> leaves_under;
};

TreeletTopology prepare_treelet_topology(int n, int32_t *left_child, int32_t *right_child, rt::Stream stream) {
    const int nodes = 2 * n - 1;
    synchronize_step(stream, "build_edge_lbvh_gpu(): failed to prepare host topology");
    std::vector<int32_t> left((size_t) nodes), right((size_t) nodes);
    launch_audit_count_cuda_memcpy();
    check_cuda(rt::memcpy(left.data(), left_child, (size_t) nodes * sizeof(int32_t), rt::CopyKind::DeviceToHost),
               "build_edge_lbvh_gpu(): failed to copy left_child");
    launch_audit_count_cuda_memcpy();
    check_cuda(rt::memcpy(right.data(), right_child, (size_t) nodes * sizeof(int32_t), rt::CopyKind::DeviceToHost),
               "build_edge_lbvh_gpu(): failed to copy right_child");
    std::vector<int32_t> is_leaf((size_t) nodes, 0);
    for (int i = n - 1; i < nodes; ++i)
        is_leaf[(size_t) i] = 1;

    TreeletTopology topo;
    topo.levels = levelize_internal_nodes(left, right, is_leaf);
    size_t listed = 0;
    for (const auto &level : topo.levels.levels)
        listed += level.size();
    if (listed != (size_t) (n - 1))
        throw std::runtime_error("build_edge_lbvh_gpu(): failed to levelize every internal node.");
    topo.leaves_under.assign((size_t) nodes, 1);
    for (int32_t h = 1; h <= topo.levels.max_height; ++h)
        for (int32_t node : topo.levels.levels[(size_t) h])
            topo.leaves_under[(size_t) node] =
                topo.leaves_under[(size_t) left[(size_t) node]] + topo.leaves_under[(size_t) right[(size_t) node]];
    return topo;
}

void restructure_treelets(int n, const TreeletTopology &topo, const BvhBounds3 &scene, const MutableAabbSoAView &nodes_view,
                          int32_t *left_child, int32_t *right_child, int32_t *leaf_primitive, int32_t *is_leaf,
                          int32_t *parent, float *cost, rt::Stream stream) {
    const int nodes = 2 * n - 1;
    const float extent = std::max(scene.max_x - scene.min_x, std::max(scene.max_y - scene.min_y, scene.max_z - scene.min_z));
    const float eps = std::max(1e-4f * extent, 1e-6f);

    shared::bvh::LeafCostParams leaf_costs;
    leaf_costs.node_bounds = nodes_view;
    leaf_costs.node_cost = cost;
    leaf_costs.extent_pad = eps;
    leaf_costs.leaf_count = n;
    leaf_costs.stream = stream;
    check_cuda(leaf_costs.launch_initialize_leaf_costs(),
               "build_edge_lbvh_gpu(): failed to launch leaf-cost initialization");

    CudaBuffer<int32_t> arrivals;
    arrivals.allocate((uint64_t) nodes);
    memset_step(arrivals.data(), 0, (size_t) nodes * sizeof(int32_t), stream,
                "build_edge_lbvh_gpu(): failed to init internal-cost arrivals");
    if (n - 1 > 0) {
        shared::bvh::InternalCostParams internal;
        internal.left_child = left_child;
        internal.right_child = right_child;
        internal.parent = parent;
        internal.node_bounds = nodes_view;
        internal.node_cost = cost;
        internal.arrival_counters = arrivals.data();
        internal.extent_pad = eps;
        internal.leaf_count = n;
        internal.stream = stream;
        check_cuda(internal.launch_initialize_internal_costs(),
                   "build_edge_lbvh_gpu(): failed to launch internal-cost initialization");
    }
    synchronize_step(stream, "build_edge_lbvh_gpu(): failed to finalize node bounds");

    // Roots of one height never contain one another, so one launch per height.
    const int32_t max_height = topo.levels.max_height;
    std::vector<int32_t> schedule;
    std::vector<size_t> offsets((size_t) max_height + 2, 0);
    for (int32_t h = 1; h <= max_height; ++h) {
        offsets[(size_t) h] = schedule.size();
        for (int32_t node : topo.levels.levels[(size_t) h])
            if (node <= n - 2 && topo.leaves_under[(size_t) node] >= kTreeletMinLeavesUnder)
                schedule.push_back(node);
    }
    offsets[(size_t) max_height + 1] = schedule.size();

    CudaBuffer<int32_t> roots;
    if (!schedule.empty()) {
        roots.allocate(schedule.size());
        launch_audit_count_cuda_memcpy();
        check_cuda(rt::memcpy(roots.data(), schedule.data(), schedule.size() * sizeof(int32_t),
                              rt::CopyKind::HostToDevice),
                   "build_edge_lbvh_gpu(): failed to upload treelet schedule");
    }
    for (int32_t h = 1; h <= max_height; ++h) {
        const size_t begin = offsets[(size_t) h], end = offsets[(size_t) h + 1];
        if (end == begin)
            continue;
        shared::bvh::TreeletOptimizeParams treelets;
        treelets.selected_nodes = roots.data() + begin;
        treelets.is_leaf = is_leaf;
        treelets.left_child = left_child;
        treelets.right_child = right_child;
        treelets.parent = parent;
        treelets.node_bounds = nodes_view;
        treelets.leaf_primitive = leaf_primitive;
        treelets.node_cost = cost;
        treelets.extent_pad = eps;
        treelets.selected_count = (int32_t) (end - begin);
        treelets.stream = stream;
        check_cuda(treelets.launch_optimize_selected_treelets(),
                   "build_edge_lbvh_gpu(): failed to launch GPU treelet optimization");
    }
}

void build_impl(int n, const float *sx, const float *sy, const float *sz, const float *vx, const float *vy,
                const float *vz, const MutableAabbSoAView &primitive_view, const MutableAabbSoAView &node_view,
                int32_t *left_child, int32_t *right_child, int32_t *leaf_primitive, int32_t *is_leaf,
                int32_t *primitive_leaf_node, const EdgeScratch &scratch) {
    const int nodes = 2 * n - 1;
    const int stream_mode = edge_bvh_build_stream_mode();
    const int strategy = edge_bvh_post_build_strategy();
    const bool treelets = strategy == 1 && n >= kTreeletMinPrimitives && n <= kTreeletMaxPrimitives;

    CudaBuffer<BvhBounds3> scene_bounds;
    ScratchArray<BvhBounds3> primitive_bounds;
    ScratchArray<uint32_t> codes, sorted_codes;
    ScratchArray<int32_t> indices, sorted_indices, parent, merge_counters;
    ScratchArray<float> cost;
    CudaBuffer<uint8_t> reduce_temp, sort_temp;
    primitive_bounds.allocate(scratch, (uint64_t) n, kBuildCaller);
    scene_bounds.allocate(1);
    codes.allocate(scratch, (uint64_t) n, kBuildCaller);
    sorted_codes.allocate(scratch, (uint64_t) n, kBuildCaller);
    indices.allocate(scratch, (uint64_t) n, kBuildCaller);
    sorted_indices.allocate(scratch, (uint64_t) n, kBuildCaller);
    parent.allocate(scratch, (uint64_t) nodes, kBuildCaller);
    merge_counters.allocate(scratch, (uint64_t) std::max(n - 1, 1), kBuildCaller);
    cost.allocate(scratch, treelets ? (uint64_t) nodes : 0, kBuildCaller);

    // Declared after the buffers, so released before them.
    CudaStreamGuard stream_a, stream_b;
    check_cuda(rt::stream_create_nonblocking(&stream_a.stream), "build_edge_lbvh_gpu(): failed to create CUDA stream");
    check_cuda(rt::stream_create_nonblocking(&stream_b.stream), "build_edge_lbvh_gpu(): failed to create CUDA stream");
    CudaEventGuard sequence_ready;
    check_cuda(rt::event_create(&sequence_ready.event, false), "build_edge_lbvh_gpu(): failed to create CUDA event");
    const rt::Stream a = stream_a.stream;
    const rt::Stream s = stream_mode == 1 ? stream_b.stream : a;

    shared::edge::PrimitiveBoundsParams bounds;
    bounds.edge_start_x = sx;
    bounds.edge_start_y = sy;
    bounds.edge_start_z = sz;
    bounds.edge_vector_x = vx;
    bounds.edge_vector_y = vy;
    bounds.edge_vector_z = vz;
    bounds.primitive_count = n;
    bounds.primitive_bounds = primitive_view;
    bounds.reduction_bounds = primitive_bounds.data();
    bounds.stream = a;
    check_cuda(bounds.launch_compute_primitive_bounds(),
               "build_edge_lbvh_gpu(): failed to launch primitive-bounds kernel");

    BvhBounds3 scene;
    lbvh::reduce_scene_bounds(kBuildCaller, primitive_bounds.data(), n, scene_bounds.data(), reduce_temp, scene, a);

    shared::bvh::InitSequenceParams sequence{ indices.data(), n, s };
    check_cuda(sequence.launch_init_sequence(), "build_edge_lbvh_gpu(): failed to launch primitive-index initialization");
    if (stream_mode == 1) {
        launch_audit_count_cuda_event_record();
        check_cuda(rt::event_record(sequence_ready.event, stream_b.stream),
                   "build_edge_lbvh_gpu(): failed to record sequence-ready event");
    }

    // The host box holds the scene bounds after this wait.
    synchronize_step(a, "build_edge_lbvh_gpu(): failed to reduce scene bounds");

    lbvh::compute_morton_codes(kBuildCaller, primitive_view, scene, codes.data(), a);
    if (stream_mode == 1) {
        launch_audit_count_cuda_stream_wait_event();
        check_cuda(rt::stream_wait_event(a, sequence_ready.event),
                   "build_edge_lbvh_gpu(): failed to join primitive-index stream");
    }

    lbvh::sort_morton_codes(kBuildCaller, codes.data(), sorted_codes.data(), indices.data(), sorted_indices.data(), n,
                            sort_temp, a);

    const lbvh::TreeArrays tree{ left_child,          right_child,   leaf_primitive,        is_leaf,
                                 primitive_leaf_node, parent.data(), merge_counters.data(), merge_counters.count() };
    lbvh::preset_tree("build_edge_lbvh_gpu(): failed to init ", tree, n, a);
    lbvh::build_radix_tree(kBuildCaller, sorted_codes.data(), sorted_indices.data(), tree, n, a);

    TreeletTopology topology;
    if (treelets)
        topology = prepare_treelet_topology(n, left_child, right_child, a);

    lbvh::finalize_leaves_and_bounds(kBuildCaller, sorted_indices.data(), primitive_view, node_view, tree, n, a);

    if (treelets)
        restructure_treelets(n, topology, scene, node_view, left_child, right_child, leaf_primitive, is_leaf,
                             parent.data(), cost.data(), a);

    synchronize_step(a, "build_edge_lbvh_gpu(): failed to complete build");
}

} // namespace

// Read once per process; a throwing parse leaves the static uninitialised, so
// an invalid value raises again at every later use until it is valid.
int edge_bvh_build_stream_mode() {
    static const int value = parse_stream_mode();
    return value;
}

int edge_bvh_post_build_strategy() {
    static const int value = parse_post_build_strategy();
    return value;
}

void build_edge_lbvh_gpu(int32_t primitive_count, const float *edge_start_x, const float *edge_start_y,
                         const float *edge_start_z, const float *edge_vector_x, const float *edge_vector_y,
                         const float *edge_vector_z, float *primitive_bbox_min_x, float *primitive_bbox_min_y,
                         float *primitive_bbox_min_z, float *primitive_bbox_max_x, float *primitive_bbox_max_y,
                         float *primitive_bbox_max_z, float *node_bbox_min_x, float *node_bbox_min_y,
                         float *node_bbox_min_z, float *node_bbox_max_x, float *node_bbox_max_y,
                         float *node_bbox_max_z, int32_t *left_child, int32_t *right_child, int32_t *leaf_primitive,
                         int32_t *is_leaf, int32_t *primitive_leaf_node, const EdgeScratch &scratch) {
    if (primitive_count < 1)
        throw std::runtime_error("build_edge_lbvh_gpu(): primitive_count must be positive.");
    const int n = primitive_count;
    MutableAabbSoAView primitive_view{ primitive_bbox_min_x, primitive_bbox_min_y, primitive_bbox_min_z,
                                       primitive_bbox_max_x, primitive_bbox_max_y, primitive_bbox_max_z, n };
    MutableAabbSoAView node_view{ node_bbox_min_x, node_bbox_min_y, node_bbox_min_z,
                                  node_bbox_max_x, node_bbox_max_y, node_bbox_max_z, 2 * (int64_t) n - 1 };
    try {
        build_impl(n, edge_start_x, edge_start_y, edge_start_z, edge_vector_x, edge_vector_y, edge_vector_z,
                   primitive_view, node_view, left_child, right_child, leaf_primitive, is_leaf, primitive_leaf_node,
                   scratch);
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("build_edge_lbvh_gpu");
    }
}

namespace {

/// One depth's launch that lists the next depth: its count is cleared
/// before and read back after.
int32_t launch_listing_depth(const shared::edge::CollapseParams &p,
                             rt::Error (shared::edge::CollapseParams::*launch)() const, const char *launch_failed) {
    launch_audit_count_cuda_memset_async();
    check_cuda(rt::memset(p.level_out_count, 0, sizeof(int32_t)), "collapse_edge_lbvh_gpu(): failed to clear a count");
    check_cuda((p.*launch)(), launch_failed);
    int32_t next = 0;
    launch_audit_count_cuda_memcpy();
    check_cuda(rt::memcpy(&next, p.level_out_count, sizeof next, rt::CopyKind::DeviceToHost),
               "collapse_edge_lbvh_gpu(): failed to copy a level count");
    return next;
}

/// The subtree walks of a depth, one per block; a subtree deeper than the
/// walk's stack fails the collapse.
void launch_subtrees(const shared::edge::CollapseParams &p, rt::Error (shared::edge::CollapseParams::*launch)() const,
                     const char *launch_failed) {
    check_cuda((p.*launch)(), launch_failed);
    int32_t failed = 0;
    launch_audit_count_cuda_memcpy();
    check_cuda(rt::memcpy(&failed, p.failed, sizeof failed, rt::CopyKind::DeviceToHost),
               "collapse_edge_lbvh_gpu(): failed to copy the subtree flag");
    if (failed)
        throw std::runtime_error("collapse_edge_lbvh_gpu(): the tree is too deep to collapse.");
}

/// Clears the next depth's count and the failure flag, and seeds the root
/// entry of each array.
void clear_flags_and_seed(int32_t *flags, std::initializer_list<int32_t *> roots) {
    launch_audit_count_cuda_memset_async();
    check_cuda(rt::memset(flags, 0, 2 * sizeof(int32_t)), "collapse_edge_lbvh_gpu(): failed to clear flags");
    for (int32_t *root : roots) {
        launch_audit_count_cuda_memset_async();
        check_cuda(rt::memset(root, 0, sizeof(int32_t)), "collapse_edge_lbvh_gpu(): failed to seed the root");
    }
}

} // namespace

EdgeCollapseSizes collapse_edge_lbvh_gpu(int32_t primitive_count, const int32_t *left_child,
                                         const int32_t *right_child, const int32_t *is_leaf,
                                         const int32_t *leaf_primitive, const float *const node_box[6],
                                         int32_t max_leaf_size,
                                         const std::function<EdgeCollapseOutput(const EdgeCollapseSizes &)> &allocate,
                                         const EdgeScratch &scratch) {
    if (primitive_count < 1)
        throw std::runtime_error("collapse_edge_lbvh_gpu(): primitive_count must be positive.");
    // A leaf's edges are gathered with a fixed stack of 64 pending nodes.
    if (max_leaf_size < 1 || max_leaf_size > 64)
        throw std::runtime_error("collapse_edge_lbvh_gpu(): max_leaf_size must lie in [1, 64].");
    const int32_t nodes = 2 * primitive_count - 1;
    shared::edge::CollapseParams p;
    p.left_child = left_child;
    p.right_child = right_child;
    p.is_leaf = is_leaf;
    p.leaf_primitive = leaf_primitive;
    for (int a = 0; a < 6; ++a)
        p.box[a] = node_box[a];
    p.node_count = nodes;
    p.max_leaf_size = max_leaf_size;

    constexpr int32_t kSubtreeWidth = 2048;
    ScratchArray<shared::edge::CollapseMeasure> measure;
    measure.allocate(scratch, (uint64_t) nodes, "collapse_edge_lbvh_gpu");
    p.measure = measure.data();
    {
        // The top depths, one after another, until one is wide enough or
        // the next might not fit: the last one listed hands out subtrees.
        const int32_t capacity = std::min(nodes, 8 * kSubtreeWidth);
        CudaBuffer<int32_t> top, flags;
        top.allocate((uint64_t) capacity);
        flags.allocate(2); // the next depth's count, the subtree walk's failure
        clear_flags_and_seed(flags.data(), { top.data() });
        p.failed = flags.data() + 1;
        std::vector<int32_t> start{ 0 }, count{ 1 };
        while (count.back() > 0 && count.back() < kSubtreeWidth &&
               start.back() + 3 * count.back() <= capacity) {
            const int32_t end = start.back() + count.back();
            p.level_in = top.data() + start.back();
            p.level_count = count.back();
            p.level_out = top.data() + end;
            p.level_out_count = flags.data();
            p.level_capacity = capacity - end;
            const int32_t next = launch_listing_depth(p, &shared::edge::CollapseParams::launch_expand_level,
                                                      "collapse_edge_lbvh_gpu(): failed to launch expansion kernel");
            if (next > capacity - end)
                throw std::runtime_error("collapse_edge_lbvh_gpu(): the tree is not a binary tree.");
            start.push_back(end);
            count.push_back(next);
        }
        // Bottom up: the wide depth's subtrees, then the depths above it.
        for (size_t d = start.size(); d-- > 0;) {
            p.level_in = top.data() + start[d];
            p.level_count = count[d];
            if (p.level_count == 0)
                continue;
            if (d + 1 == start.size()) {
                launch_subtrees(p, &shared::edge::CollapseParams::launch_measure_subtrees,
                                "collapse_edge_lbvh_gpu(): failed to launch measure kernel");
            } else {
                check_cuda(p.launch_measure_level(), "collapse_edge_lbvh_gpu(): failed to launch measure kernel");
            }
        }
        p.failed = nullptr;
    }

    shared::edge::CollapseMeasure root;
    launch_audit_count_cuda_memcpy();
    check_cuda(rt::memcpy(&root, measure.data(), sizeof root, rt::CopyKind::DeviceToHost),
               "collapse_edge_lbvh_gpu(): failed to copy the root measure");
    EdgeCollapseSizes sizes;
    sizes.primitive_count = root.primitives;
    if (root.primitives != primitive_count)
        return sizes;
    sizes.node_count = root.nodes;
    sizes.leaf_count = root.leaves;
    sizes.internal_count = root.nodes - root.leaves;
    sizes.max_height = root.height;

    const EdgeCollapseOutput out = allocate(sizes);
    for (int a = 0; a < 6; ++a)
        p.out_box[a] = out.box[a];
    p.out_left = out.left_child;
    p.out_right = out.right_child;
    p.out_primitive_count = out.primitive_count;
    p.out_primitive_list = out.primitive_list;
    p.out_primitive_leaf_node = out.primitive_leaf_node;
    p.out_parent = out.parent;
    p.out_leaf_nodes = out.leaf_nodes;
    p.out_internal_nodes = out.internal_nodes;
    p.out_internal_height = out.internal_height;

    // Top down, one depth per launch, until a depth holds enough nodes to
    // place their subtrees one per thread. The root is collapsed node 0 made
    // of binary node 0, with no edge and no leaf before it.
    ScratchArray<int32_t> place, levels;
    CudaBuffer<int32_t> flags;
    const size_t nodes_out = (size_t) sizes.node_count, width = (size_t) sizes.leaf_count;
    place.allocate(scratch, 3 * (uint64_t) nodes_out, "collapse_edge_lbvh_gpu");
    levels.allocate(scratch, 2 * (uint64_t) width, "collapse_edge_lbvh_gpu");
    flags.allocate(2); // the next depth's count, the subtree walk's failure
    p.place_source = place.data();
    p.place_first = place.data() + nodes_out;
    p.place_leaves_before = place.data() + 2 * nodes_out;
    p.failed = flags.data() + 1;
    int32_t *level[2] = { levels.data(), levels.data() + width };
    clear_flags_and_seed(flags.data(), { p.place_source, p.place_first, p.place_leaves_before, level[0] });
    int32_t level_count = 1;
    for (int depth = 0; level_count > 0; ++depth) {
        // A depth holds no more nodes than the tree has leaves.
        if (depth > nodes || (size_t) level_count > width)
            throw std::runtime_error("collapse_edge_lbvh_gpu(): the tree is not a binary tree.");
        p.level_in = level[depth & 1];
        p.level_count = level_count;
        if (level_count >= kSubtreeWidth) {
            launch_subtrees(p, &shared::edge::CollapseParams::launch_place_subtrees,
                            "collapse_edge_lbvh_gpu(): failed to launch subtree kernel");
            break;
        }
        p.level_out = level[(depth + 1) & 1];
        p.level_out_count = flags.data();
        p.level_capacity = (int32_t) width;
        level_count = launch_listing_depth(p, &shared::edge::CollapseParams::launch_place_level,
                                           "collapse_edge_lbvh_gpu(): failed to launch placement kernel");
    }
    return sizes;
}

void mark_edge_bvh_dirty_ancestors_gpu(int32_t node_count, int32_t leaf_count, const int32_t *leaf_nodes,
                                       const int32_t *node_parent, int32_t *marks, bool clear_first) {
    if (node_count < 0)
        throw std::runtime_error("mark_edge_bvh_dirty_ancestors_gpu(): node_count must be non-negative.");
    if (leaf_count < 0)
        throw std::runtime_error("mark_edge_bvh_dirty_ancestors_gpu(): leaf_count must be non-negative.");
    if (!node_parent && node_count > 0)
        throw std::runtime_error("mark_edge_bvh_dirty_ancestors_gpu(): node_parent pointer is null.");
    if (!marks && node_count > 0)
        throw std::runtime_error("mark_edge_bvh_dirty_ancestors_gpu(): output mark pointer is null.");
    if (!leaf_nodes && leaf_count > 0)
        throw std::runtime_error("mark_edge_bvh_dirty_ancestors_gpu(): leaf_nodes pointer is null.");
    if (node_count == 0)
        return;
    try {
        if (clear_first) {
            launch_audit_count_cuda_memset_async();
            check_cuda(rt::memset(marks, 0, (size_t) node_count * sizeof(int32_t)),
                       "mark_edge_bvh_dirty_ancestors_gpu(): failed to clear dirty marks");
        }
        if (leaf_count > 0) {
            shared::bvh::MarkDirtyAncestorsParams mark{ leaf_nodes, node_parent, marks, leaf_count, nullptr };
            check_cuda(mark.launch_mark_dirty_ancestors(),
                       "mark_edge_bvh_dirty_ancestors_gpu(): failed to launch dirty-ancestor kernel");
        }
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("mark_edge_bvh_dirty_ancestors_gpu");
    }
}

void compact_and_refit_edge_bvh_level_gpu(int32_t level_count, const int32_t *level_nodes, const int32_t *dirty_marks,
                                          int32_t *scratch_selected_nodes, int32_t *scratch_selected_count,
                                          const int32_t *left_child, const int32_t *right_child,
                                          float *node_bbox_min_x, float *node_bbox_min_y, float *node_bbox_min_z,
                                          float *node_bbox_max_x, float *node_bbox_max_y, float *node_bbox_max_z) {
    static const char *const kPrefix = "compact_and_refit_edge_bvh_level_gpu(): ";
    if (level_count < 0)
        throw std::runtime_error("compact_and_refit_edge_bvh_level_gpu(): level_count must be non-negative.");
    if (level_count == 0)
        return;
    const struct { const void *ptr; const char *name; } pointers[] = {
        { level_nodes, "level_nodes" },
        { dirty_marks, "dirty_marks" },
        { scratch_selected_nodes, "scratch_selected_nodes" },
        { scratch_selected_count, "scratch_selected_count" },
        { left_child, "left_child" },
        { right_child, "right_child" },
        { node_bbox_min_x, "node_bbox_min_x" },
        { node_bbox_min_y, "node_bbox_min_y" },
        { node_bbox_min_z, "node_bbox_min_z" },
        { node_bbox_max_x, "node_bbox_max_x" },
        { node_bbox_max_y, "node_bbox_max_y" },
        { node_bbox_max_z, "node_bbox_max_z" },
    };
    for (const auto &p : pointers)
        if (!p.ptr)
            throw std::runtime_error(std::string(kPrefix) + p.name + " pointer is null.");
    try {
        launch_audit_count_cuda_memset_async();
        check_cuda(rt::memset(scratch_selected_count, 0, sizeof(int32_t)),
                   "compact_and_refit_edge_bvh_level_gpu(): failed to clear selected count");
        shared::bvh::CompactDirtyLevelParams compact{ level_nodes, dirty_marks, scratch_selected_nodes,
                                                      scratch_selected_count, level_count, nullptr };
        check_cuda(compact.launch_compact_dirty_level(),
                   "compact_and_refit_edge_bvh_level_gpu(): failed to launch dirty-level compaction");
        shared::bvh::RefitSelectedNodesParams refit;
        refit.selected_count = scratch_selected_count;
        refit.selected_nodes = scratch_selected_nodes;
        refit.left_child = left_child;
        refit.right_child = right_child;
        refit.node_bounds = MutableAabbSoAView{ node_bbox_min_x, node_bbox_min_y, node_bbox_min_z,
                                                node_bbox_max_x, node_bbox_max_y, node_bbox_max_z, 0 };
        refit.capacity = level_count;
        refit.stream = nullptr;
        check_cuda(refit.launch_refit_selected_internal_nodes(),
                   "compact_and_refit_edge_bvh_level_gpu(): failed to launch dirty-level refit");
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("compact_and_refit_edge_bvh_level_gpu");
    }
}

} // namespace zarn
