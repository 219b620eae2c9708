// LBVH kernels shared by the triangle and the edge BVH builders. Each kernel is
// the body of one thread; the wrappers launch one thread per item in blocks of
// 256 on the record's stream.
#include "shared/bvh/build.h"

#include "platform/launch.h"

namespace zarn::shared::bvh {

namespace {

constexpr uint32_t kBlock = 256;

ZARN_HD inline int clz32(uint32_t x) {
#if defined(__CUDA_ARCH__)
    return __clz((int) x);
#else
    return x == 0 ? 32 : __builtin_clz(x);
#endif
}

ZARN_HD inline int popcount32(uint32_t x) {
#if defined(__CUDA_ARCH__)
    return __popc(x);
#else
    return __builtin_popcount(x);
#endif
}

ZARN_HD inline int lowest_bit_index(uint32_t x) {
#if defined(__CUDA_ARCH__)
    return __ffs((int) x) - 1;
#else
    return __builtin_ctz(x);
#endif
}

/// Moves bit b of a 10-bit value to bit 3b.
ZARN_HD inline uint32_t spread_bits_10(uint32_t v) {
    v = (v * 0x00010001u) & 0xFF0000FFu;
    v = (v * 0x00000101u) & 0x0F00F00Fu;
    v = (v * 0x00000011u) & 0xC30C30C3u;
    v = (v * 0x00000005u) & 0x49249249u;
    return v;
}

ZARN_HD inline uint32_t quantize_axis(float centre_sum, float scene_min, float scene_max) {
    float e = scene_max - scene_min;
    float u = 0.5f;
    if (e > 0.f) // a flat or NaN extent puts every centre in the middle
        u = (0.5f * centre_sum - scene_min) / e;
    u = fminf(fmaxf(u, 0.f), 1.f); // fmaxf first: a NaN becomes 0
    return (uint32_t) (u * 1023.0f);
}

ZARN_HD inline void init_sequence_kernel(int i, int count, int *output) {
    if (i >= count)
        return;
    output[i] = i;
}

ZARN_HD inline void compute_morton_codes_kernel(int i, const MortonCodeParams &p) {
    int n = (int) (uint32_t) p.primitive_bounds.count;
    if (i >= n)
        return;
    const MutableAabbSoAView &b = p.primitive_bounds;
    const BvhBounds3 &s = p.scene_bounds;
    uint32_t qx = quantize_axis(b.min_x[i] + b.max_x[i], s.min_x, s.max_x);
    uint32_t qy = quantize_axis(b.min_y[i] + b.max_y[i], s.min_y, s.max_y);
    uint32_t qz = quantize_axis(b.min_z[i] + b.max_z[i], s.min_z, s.max_z);
    p.morton_codes[i] = (spread_bits_10(qx) << 2) | (spread_bits_10(qy) << 1) | spread_bits_10(qz);
}

/// Length of the common prefix of the keys at sorted positions i and j, the
/// primitive index extending the code so that equal codes are still ordered.
ZARN_HD inline int radix_delta(const RadixTreeParams &p, int64_t i, int64_t j) {
    if (j < 0 || j >= p.primitive_count)
        return -1;
    uint32_t ci = p.sorted_codes[i], cj = p.sorted_codes[j];
    if (ci != cj)
        return clz32(ci ^ cj);
    return 32 + clz32((uint32_t) p.sorted_indices[i] ^ (uint32_t) p.sorted_indices[j]);
}

ZARN_HD inline void build_radix_tree_kernel(int i, const RadixTreeParams &p) {
    const int n = p.primitive_count;
    if (i >= n - 1)
        return;
    const int64_t ii = i;
    const int64_t d = radix_delta(p, ii, ii + 1) < radix_delta(p, ii, ii - 1) ? -1 : 1;
    const int delta_min = radix_delta(p, ii, ii - d);

    int64_t l_max = 2;
    while (radix_delta(p, ii, ii + l_max * d) > delta_min)
        l_max *= 2;
    int64_t l = 0;
    for (int64_t t = l_max / 2; t >= 1; t /= 2)
        if (radix_delta(p, ii, ii + (l + t) * d) > delta_min)
            l += t;
    const int64_t j = ii + l * d;
    const int delta_node = radix_delta(p, ii, j);

    int64_t s = 0;
    if (l > 0) {
        int64_t t = l;
        do {
            t = (t + 1) / 2; // ceil(l / 2), ceil(l / 4), ... down to 1
            if (radix_delta(p, ii, ii + (s + t) * d) > delta_node)
                s += t;
        } while (t > 1);
    }
    const int64_t gamma = ii + s * d + (d < 0 ? d : 0);
    const int64_t lo = ii < j ? ii : j, hi = ii < j ? j : ii;
    const int left = (int) (lo == gamma ? (n - 1) + gamma : gamma);
    const int right = (int) (hi == gamma + 1 ? (n - 1) + gamma + 1 : gamma + 1);
    p.left_child[i] = left;
    p.right_child[i] = right;
    p.parent[left] = i;
    p.parent[right] = i;
}

ZARN_HD inline void finalize_leaves_and_bounds_kernel(int k, const LeafBoundsFinalizeParams &p) {
    const int n = p.primitive_count;
    if (k >= n)
        return;
    const int prim = p.sorted_indices[k];
    const int leaf = n - 1 + k;
    store_bounds(p.node_bounds, leaf, load_bounds(p.primitive_bounds, prim));
    p.leaf_primitive[leaf] = prim;
    p.is_leaf[leaf] = 1;
    p.primitive_leaf_node[prim] = leaf;
    // The first of two siblings to arrive stops; the second sees both boxes
    // (the fence publishes this thread's writes before its arrival counts).
    int node = p.parent[leaf];
    while (node >= 0) {
        hd::thread_fence();
        if (hd::atomic_add(p.merge_counters + node, 1) == 0)
            return;
        BvhBounds3 a = load_bounds_published(p.node_bounds, p.left_child[node]);
        BvhBounds3 b = load_bounds_published(p.node_bounds, p.right_child[node]);
        store_bounds(p.node_bounds, node, bounds_union(a, b));
        node = p.parent[node];
    }
}

ZARN_HD inline void initialize_leaf_costs_kernel(int k, const LeafCostParams &p) {
    if (k >= p.leaf_count)
        return;
    const int node = p.leaf_count - 1 + k;
    p.node_cost[node] = bounds_area(load_bounds(p.node_bounds, node), p.extent_pad);
}

ZARN_HD inline float combined_cost(float half_area, float cost_left, float cost_right) {
    return fmaf(half_area, 2.f, cost_left) + cost_right;
}

ZARN_HD inline void initialize_internal_costs_kernel(int k, const InternalCostParams &p) {
    if (k >= p.leaf_count)
        return;
    int node = p.parent[p.leaf_count - 1 + k];
    while (node >= 0) {
        if (hd::atomic_add(p.arrival_counters + node, 1) == 0)
            return;
        float cl = hd::atomic_load(p.node_cost + p.left_child[node]);
        float cr = hd::atomic_load(p.node_cost + p.right_child[node]);
        float h = bounds_half_area(load_bounds(p.node_bounds, node), p.extent_pad);
        p.node_cost[node] = combined_cost(h, cl, cr);
        hd::thread_fence();
        node = p.parent[node];
    }
}

ZARN_HD inline void refresh_node(const TreeletOptimizeParams &p, int node) {
    int l = p.left_child[node], r = p.right_child[node];
    BvhBounds3 b = bounds_union(load_bounds(p.node_bounds, l), load_bounds(p.node_bounds, r));
    store_bounds(p.node_bounds, node, b);
    p.node_cost[node] = combined_cost(bounds_half_area(b, p.extent_pad), p.node_cost[l], p.node_cost[r]);
}

ZARN_HD inline void optimize_selected_treelets_kernel(int i, const TreeletOptimizeParams &p) {
    if (i >= p.selected_count)
        return;
    constexpr int kMaxLeaves = 7, kMaxReused = 5, kSubsets = 1 << kMaxLeaves;
    const int root = p.selected_nodes[i];

    refresh_node(p, root);
    const float cost_old = p.node_cost[root];

    // Grow the treelet by opening its largest internal leaf, up to five times.
    int leaves[kMaxLeaves];
    int reused[kMaxReused];
    int k = 2, reused_count = 0;
    leaves[0] = p.left_child[root];
    leaves[1] = p.right_child[root];
    for (int step = 0; step < kMaxReused; ++step) {
        int chosen = -1;
        float best_area = -INFINITY;
        for (int s = 0; s < k; ++s) {
            int node = leaves[s];
            if (p.is_leaf[node] != 0)
                continue;
            float a = bounds_area(load_bounds(p.node_bounds, node), p.extent_pad);
            if (a > best_area) { // NaN never wins; ties keep the lower slot
                best_area = a;
                chosen = s;
            }
        }
        if (chosen < 0)
            break;
        int node = leaves[chosen];
        reused[reused_count++] = node;
        leaves[chosen] = p.left_child[node];
        leaves[k++] = p.right_child[node];
    }
    if (reused_count == 0)
        return;

    const uint32_t full = (1u << k) - 1u;
    float area[kSubsets];
    float cost[kSubsets];
    uint8_t partition[kSubsets];
    for (uint32_t mask = 1; mask <= full; ++mask) {
        BvhBounds3 b = empty_bounds();
        for (int s = 0; s < k; ++s)
            if (mask & (1u << s))
                b = bounds_union(b, load_bounds(p.node_bounds, leaves[s]));
        area[mask] = bounds_area(b, p.extent_pad);
        partition[mask] = 0;
    }
    for (int s = 0; s < k; ++s)
        cost[1u << s] = p.node_cost[leaves[s]];

    for (int size = 2; size <= k; ++size) {
        for (uint32_t mask = 1; mask <= full; ++mask) {
            if (popcount32(mask) != size)
                continue;
            float best = 1e30f;
            uint32_t part = 0;
            for (uint32_t sub = (mask - 1) & mask; sub != 0; sub = (sub - 1) & mask) {
                if (sub > (mask ^ sub))
                    continue;
                float c = cost[sub] + cost[mask ^ sub];
                if (c < best) {
                    best = c;
                    part = sub;
                }
            }
            if (part == 0) {
                part = 1u << lowest_bit_index(mask);
                best = cost[part] + cost[mask ^ part];
            }
            cost[mask] = best + area[mask];
            partition[mask] = (uint8_t) part;
        }
    }

    const uint32_t root_part = partition[full];
    if (!(cost[full] < cost_old - 1e-6f) || root_part == 0 || root_part == full)
        return;

    // Rewire: left subtrees before right ones, reused nodes in expansion order.
    struct Entry { uint32_t mask; int right; int parent; };
    Entry stack[2 * kMaxLeaves];
    int sp = 0;
    stack[sp++] = Entry{ full ^ root_part, 1, root };
    stack[sp++] = Entry{ root_part, 0, root };
    int next_reused = 0;
    while (sp > 0) {
        Entry e = stack[sp - 1];
        int node;
        if (popcount32(e.mask) == 1) {
            node = leaves[lowest_bit_index(e.mask)];
            --sp;
        } else {
            node = reused[next_reused++];
            p.leaf_primitive[node] = -1;
            uint32_t q = partition[e.mask];
            stack[sp - 1] = Entry{ e.mask ^ q, 1, node };
            stack[sp++] = Entry{ q, 0, node };
        }
        if (e.right)
            p.right_child[e.parent] = node;
        else
            p.left_child[e.parent] = node;
        p.parent[node] = e.parent;
    }

    // Reverse pre-order visits every child before its parent.
    for (int r = reused_count - 1; r >= 0; --r)
        refresh_node(p, reused[r]);
    refresh_node(p, root);
}

ZARN_HD inline void mark_dirty_ancestors_kernel(int i, int count, const int *start_nodes, const int *parent,
                                                int *dirty_marks) {
    if (i >= count)
        return;
    int m = start_nodes[i];
    while (m >= 0) {
        if (hd::atomic_exch(dirty_marks + m, 1) != 0)
            return; // an earlier thread climbed from here already
        m = parent[m];
    }
}

ZARN_HD inline void compact_dirty_level_kernel(int i, int count, const int *level_nodes, const int *dirty_marks,
                                               int *selected_nodes, int *selected_count) {
    if (i >= count)
        return;
    int node = level_nodes[i];
    if (node < 0 || dirty_marks[node] == 0)
        return;
    int slot = hd::atomic_add(selected_count, 1);
    selected_nodes[slot] = node;
}

ZARN_HD inline void refit_selected_internal_nodes_kernel(int i, int capacity, const int *selected_count,
                                                         const int *selected_nodes, const int *left_child,
                                                         const int *right_child, const MutableAabbSoAView &node_bounds) {
    int count = *selected_count;
    if (count > capacity)
        count = capacity;
    if (i >= count)
        return;
    int node = selected_nodes[i];
    BvhBounds3 b = bounds_union(load_bounds(node_bounds, left_child[node]), load_bounds(node_bounds, right_child[node]));
    store_bounds(node_bounds, node, b);
}

} // namespace

rt::Error InitSequenceParams::launch_init_sequence() const {
    int count_ = count;
    int *output_ = output;
    if (count_ <= 0)
        return rt::kSuccess;
    return platform::launch("init_sequence_kernel", (uint64_t) count_, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { init_sequence_kernel((int) i, count_, output_); });
}

rt::Error MortonCodeParams::launch_compute_morton_codes() const {
    MortonCodeParams p = *this;
    int n = (int) (uint32_t) p.primitive_bounds.count;
    if (n <= 0)
        return rt::kSuccess;
    return platform::launch("compute_morton_codes_kernel", (uint64_t) n, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { compute_morton_codes_kernel((int) i, p); });
}

rt::Error RadixTreeParams::launch_build_radix_tree() const {
    RadixTreeParams p = *this;
    if (p.primitive_count - 1 <= 0)
        return rt::kSuccess;
    return platform::launch("build_radix_tree_kernel", (uint64_t) (p.primitive_count - 1), kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { build_radix_tree_kernel((int) i, p); });
}

rt::Error LeafBoundsFinalizeParams::launch_finalize_leaves_and_bounds() const {
    LeafBoundsFinalizeParams p = *this;
    if (p.primitive_count <= 0)
        return rt::kSuccess;
    return platform::launch("finalize_leaves_and_bounds_kernel", (uint64_t) p.primitive_count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { finalize_leaves_and_bounds_kernel((int) i, p); });
}

rt::Error LeafCostParams::launch_initialize_leaf_costs() const {
    LeafCostParams p = *this;
    if (p.leaf_count <= 0)
        return rt::kSuccess;
    return platform::launch("initialize_leaf_costs_kernel", (uint64_t) p.leaf_count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { initialize_leaf_costs_kernel((int) i, p); });
}

rt::Error InternalCostParams::launch_initialize_internal_costs() const {
    InternalCostParams p = *this;
    if (p.leaf_count <= 0)
        return rt::kSuccess;
    return platform::launch("initialize_internal_costs_kernel", (uint64_t) p.leaf_count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { initialize_internal_costs_kernel((int) i, p); });
}

rt::Error TreeletOptimizeParams::launch_optimize_selected_treelets() const {
    TreeletOptimizeParams p = *this;
    if (p.selected_count <= 0)
        return rt::kSuccess;
    return platform::launch("optimize_selected_treelets_kernel", (uint64_t) p.selected_count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { optimize_selected_treelets_kernel((int) i, p); });
}

rt::Error MarkDirtyAncestorsParams::launch_mark_dirty_ancestors() const {
    int count_ = count;
    const int *start = start_nodes, *par = parent;
    int *marks = dirty_marks;
    if (count_ <= 0)
        return rt::kSuccess;
    return platform::launch("mark_dirty_ancestors_kernel", (uint64_t) count_, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { mark_dirty_ancestors_kernel((int) i, count_, start, par, marks); });
}

rt::Error CompactDirtyLevelParams::launch_compact_dirty_level() const {
    int count_ = count;
    const int *level = level_nodes, *marks = dirty_marks;
    int *selected = selected_nodes, *counter = selected_count;
    if (count_ <= 0)
        return rt::kSuccess;
    return platform::launch("compact_dirty_level_kernel", (uint64_t) count_, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) {
                                compact_dirty_level_kernel((int) i, count_, level, marks, selected, counter);
                            });
}

rt::Error RefitSelectedNodesParams::launch_refit_selected_internal_nodes() const {
    int capacity_ = capacity;
    const int *counter = selected_count, *selected = selected_nodes, *left = left_child, *right = right_child;
    MutableAabbSoAView view = node_bounds;
    if (capacity_ <= 0)
        return rt::kSuccess;
    return platform::launch("refit_selected_internal_nodes_kernel", (uint64_t) capacity_, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) {
                                refit_selected_internal_nodes_kernel((int) i, capacity_, counter, selected, left,
                                                                     right, view);
                            });
}

} // namespace zarn::shared::bvh
