// LBVH kernels shared by the triangle and the edge BVH builders. Each kernel is
// the body of one thread; the wrappers launch one thread per item in blocks of
// 256 on the record's stream.
#include "shared/bvh/build.h"

#include "platform/launch.h"

#if !defined(__CUDA_ARCH__) && defined(__AVX__)
#  include <immintrin.h>
#endif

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

ZARN_HD inline void init_clusters_kernel(int k, const ClusterInitParams &p) {
    if (k >= p.count)
        return;
    p.clusters[k] = p.count - 1 + k;
    store_bounds(p.boxes, k, load_bounds(p.primitive_bounds, p.sorted_indices[k]));
}

/// A cluster's corners as the window search combines them with others'.
/// min / max are plain compares (u < v ? u : v, the vector instructions'
/// rule), with a NaN corner of the cluster itself replaced so that the
/// other's corner is taken: each pair's union then comes out the same from
/// either end, on every path.
struct ClusterCorners {
    float lo[3], hi[3];
};

ZARN_HD inline ClusterCorners cluster_corners(const MutableAabbSoAView &b, int i) {
    ClusterCorners c{ { b.min_x[i], b.min_y[i], b.min_z[i] }, { b.max_x[i], b.max_y[i], b.max_z[i] } };
    for (int a = 0; a < 3; ++a) {
        c.lo[a] = c.lo[a] == c.lo[a] ? c.lo[a] : INFINITY;
        c.hi[a] = c.hi[a] == c.hi[a] ? c.hi[a] : -INFINITY;
    }
    return c;
}

/// Half the surface area of the union of cluster j's box with `own`; NaN
/// or no box at all (both corners NaN on an axis) counts as the largest.
ZARN_HD inline float cluster_union_area(const MutableAabbSoAView &b, int j, const ClusterCorners &own) {
    const float lx = b.min_x[j] < own.lo[0] ? b.min_x[j] : own.lo[0];
    const float ly = b.min_y[j] < own.lo[1] ? b.min_y[j] : own.lo[1];
    const float lz = b.min_z[j] < own.lo[2] ? b.min_z[j] : own.lo[2];
    const float hx = b.max_x[j] > own.hi[0] ? b.max_x[j] : own.hi[0];
    const float hy = b.max_y[j] > own.hi[1] ? b.max_y[j] : own.hi[1];
    const float hz = b.max_z[j] > own.hi[2] ? b.max_z[j] : own.hi[2];
    const float x = hx - lx, y = hy - ly, z = hz - lz;
    const float a = x * y + y * z + z * x;
    return a >= 0.f ? a : INFINITY;
}

#if !defined(__CUDA_ARCH__) && defined(__AVX__)
/// cluster_union_area for the eight clusters j0 .. j0 + 7, the same
/// operations in the same order.
inline __m256 cluster_union_areas8(const MutableAabbSoAView &b, int j0, const ClusterCorners &own) {
    const __m256 lx = _mm256_min_ps(_mm256_loadu_ps(b.min_x + j0), _mm256_set1_ps(own.lo[0]));
    const __m256 ly = _mm256_min_ps(_mm256_loadu_ps(b.min_y + j0), _mm256_set1_ps(own.lo[1]));
    const __m256 lz = _mm256_min_ps(_mm256_loadu_ps(b.min_z + j0), _mm256_set1_ps(own.lo[2]));
    const __m256 hx = _mm256_max_ps(_mm256_loadu_ps(b.max_x + j0), _mm256_set1_ps(own.hi[0]));
    const __m256 hy = _mm256_max_ps(_mm256_loadu_ps(b.max_y + j0), _mm256_set1_ps(own.hi[1]));
    const __m256 hz = _mm256_max_ps(_mm256_loadu_ps(b.max_z + j0), _mm256_set1_ps(own.hi[2]));
    const __m256 x = _mm256_sub_ps(hx, lx), y = _mm256_sub_ps(hy, ly), z = _mm256_sub_ps(hz, lz);
    const __m256 a = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x, y), _mm256_mul_ps(y, z)), _mm256_mul_ps(z, x));
    return _mm256_blendv_ps(_mm256_set1_ps(INFINITY), a, _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GE_OQ));
}
#endif

ZARN_HD inline void find_cluster_neighbours_kernel(int i, const ClusterNeighbourParams &p) {
    constexpr int r = kClusterRadius, window = 2 * kClusterRadius + 1;
    static_assert(window <= 64, "one bit per window place");
    const int m = p.count;
    if (i >= m)
        return;
    // The union's half area with every place of the window [i - r, i + r]
    // but i itself and places outside [0, m); the least of them, and the
    // window places that have it (bit k: place i - r + k).
    const ClusterCorners own = cluster_corners(p.boxes, i);
    const int first = i - r;
    uint64_t ties = 0;
#if !defined(__CUDA_ARCH__) && defined(__AVX__)
    static_assert(kClusterRadius % 8 == 0, "whole vectors on either side of the cluster itself");
    if (first >= 0 && i + r < m) {
        constexpr int half = kClusterRadius / 8;
        __m256 areas[2 * half];
        for (int v = 0; v < half; ++v) {
            areas[v] = cluster_union_areas8(p.boxes, first + 8 * v, own);
            areas[half + v] = cluster_union_areas8(p.boxes, i + 1 + 8 * v, own);
        }
        __m256 least = areas[0];
        for (int v = 1; v < 2 * half; ++v)
            least = _mm256_min_ps(least, areas[v]);
        least = _mm256_min_ps(least, _mm256_permute2f128_ps(least, least, 1));
        least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
        least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
        for (int v = 0; v < half; ++v) {
            ties |= (uint64_t) _mm256_movemask_ps(_mm256_cmp_ps(areas[v], least, _CMP_EQ_OQ)) << (8 * v);
            ties |= (uint64_t) _mm256_movemask_ps(_mm256_cmp_ps(areas[half + v], least, _CMP_EQ_OQ))
                    << (r + 1 + 8 * v);
        }
    } else
#endif
    {
        float area[window];
        float best = INFINITY;
        uint64_t valid = 0;
        for (int k = 0; k < window; ++k) {
            const int j = first + k;
            const bool ok = j >= 0 && j < m && k != r;
            area[k] = ok ? cluster_union_area(p.boxes, j, own) : INFINITY;
            valid |= (uint64_t) ok << k;
            best = ok && area[k] < best ? area[k] : best;
        }
        for (int k = 0; k < window; ++k)
            ties |= (uint64_t) (((valid >> k) & 1u) && area[k] == best) << k;
    }
    // Among equal areas the first in the order of the tie-breaks: nearer
    // places first; at one distance d, the pair whose first place is even,
    // i.e. i + d first when i is even and d is odd, else i - d first.
    int pick = 0;
    if ((ties & (ties - 1u)) == 0) {
#if defined(__CUDA_ARCH__)
        pick = __ffsll((long long) ties) - 1;
#else
        pick = __builtin_ctzll(ties);
#endif
    } else {
        const bool odd = (i & 1) != 0;
        for (int d = 1; d <= r; ++d) {
            const bool up_first = !odd && (d & 1) == 1;
            const int near = up_first ? r + d : r - d, far = up_first ? r - d : r + d;
            if ((ties >> near) & 1u) {
                pick = near;
                break;
            }
            if ((ties >> far) & 1u) {
                pick = far;
                break;
            }
        }
    }
    p.neighbour[i] = first + pick;
}

ZARN_HD inline void flag_cluster_merges_kernel(int i, const ClusterMergeFlagsParams &p) {
    if (i >= p.count)
        return;
    const int j = p.neighbour[i];
    p.keep[i] = !(j < i && p.neighbour[j] == i);
}

/// Primitives, collapsed nodes and collapsed height of node `id`.
ZARN_HD inline void cluster_measures(const ClusteredInnerNodes &t, int leaf_base, int id, int &count, int &size,
                                     int &height) {
    if (id >= leaf_base) {
        count = 1;
        size = 1;
        height = 0;
    } else {
        count = t.primitive_count[id];
        size = t.collapsed_size[id];
        height = t.collapsed_height[id];
    }
}

ZARN_HD inline void merge_clusters_kernel(int i, const ClusterMergeParams &p) {
    if (i >= p.count || !p.keep[i])
        return;
    const int place = p.keep_sum[i] - 1;
    const int j = p.neighbour[i];
    if (!(i < j && p.neighbour[j] == i)) {
        p.clusters_out[place] = p.clusters_in[i];
        store_bounds(p.boxes_out, place, load_bounds(p.boxes_in, i));
        return;
    }
    const int node = p.first_node - (j - p.keep_sum[j]);
    const int a = p.clusters_in[i], b = p.clusters_in[j];
    const BvhBounds3 box = bounds_union(load_bounds(p.boxes_in, i), load_bounds(p.boxes_in, j));
    int ca, sa, ha, cb, sb, hb;
    cluster_measures(p.tree, p.leaf_base, a, ca, sa, ha);
    cluster_measures(p.tree, p.leaf_base, b, cb, sb, hb);
    const int count = ca + cb;
    const bool leaf = count <= p.max_leaf_size;
    p.tree.left_child[node] = a;
    p.tree.right_child[node] = b;
    store_bounds(p.tree.bounds, node, box);
    p.tree.primitive_count[node] = count;
    p.tree.collapsed_size[node] = leaf ? 1 : 1 + sa + sb;
    const int height = leaf ? 0 : 1 + (ha > hb ? ha : hb);
    p.tree.collapsed_height[node] = height;
    if (height > p.height_limit)
        *p.too_tall = 1;
    p.clusters_out[place] = node;
    store_bounds(p.boxes_out, place, box);
}

ZARN_HD inline void cluster_tail_kernel(const ClusterTailParams &p) {
    int in = p.in, count = p.count, next = p.first_node;
    int64_t work = p.work;
    p.status[1] = 0;
    while (count > 1) {
        work += count;
        if (work > p.work_limit) {
            p.status[1] = 1;
            break;
        }
        ClusterNeighbourParams near;
        near.boxes = p.boxes[in];
        near.neighbour = p.neighbour;
        near.count = count;
        for (int i = 0; i < count; ++i)
            find_cluster_neighbours_kernel(i, near);
        ClusterMergeFlagsParams flags;
        flags.neighbour = p.neighbour;
        flags.keep = p.keep;
        flags.count = count;
        int kept = 0;
        for (int i = 0; i < count; ++i) {
            flag_cluster_merges_kernel(i, flags);
            kept += p.keep[i];
            p.keep_sum[i] = kept;
        }
        ClusterMergeParams merge;
        ClusterRound &round = merge;
        round = p;
        merge.first_node = next;
        merge.count = count;
        merge.neighbour = p.neighbour;
        merge.keep = p.keep;
        merge.keep_sum = p.keep_sum;
        merge.clusters_in = p.clusters[in];
        merge.boxes_in = p.boxes[in];
        merge.clusters_out = p.clusters[1 - in];
        merge.boxes_out = p.boxes[1 - in];
        for (int i = 0; i < count; ++i)
            merge_clusters_kernel(i, merge);
        next -= count - kept;
        count = kept;
        in = 1 - in;
        if (*p.too_tall)
            break;
    }
    p.status[0] = p.first_node - next;
}

ZARN_HD inline void collapse_place_node(int node, const CollapsePlacesParams &p) {
    if (p.tree.primitive_count[node] <= p.max_leaf_size)
        return; // a leaf, or inside one
    const int own = node == 0 ? 0 : p.place[node];
    const int start = node == 0 ? 0 : p.first_primitive[node];
    const int a = p.tree.left_child[node], b = p.tree.right_child[node];
    int ca, sa, ha;
    cluster_measures(p.tree, p.leaf_base, a, ca, sa, ha);
    p.place[a] = own + 1;
    p.first_primitive[a] = start;
    p.place[b] = own + 1 + sa;
    p.first_primitive[b] = start + ca;
}

ZARN_HD inline void collapse_places_kernel(int i, const CollapsePlacesParams &p) {
    if (p.serial) {
        for (int k = 0; k < p.count; ++k)
            collapse_place_node(p.first + k, p);
        return;
    }
    if (i >= p.count)
        return;
    collapse_place_node(p.first + i, p);
}

ZARN_HD inline void write_collapsed_nodes_kernel(int node, const CollapseWriteParams &p) {
    if (node > 2 * p.leaf_base)
        return;
    const int own = node == 0 ? 0 : p.place[node];
    if (own < 0)
        return;
    const bool inner_node = node < p.leaf_base;
    const BvhBounds3 box = inner_node ? load_bounds(p.tree.bounds, node)
                                      : load_bounds(p.primitive_bounds, p.sorted_indices[node - p.leaf_base]);
    store_bounds(p.bounds, own, box);
    if (inner_node && p.tree.primitive_count[node] > p.max_leaf_size) {
        const int a = p.tree.left_child[node], b = p.tree.right_child[node];
        p.left_child[own] = p.place[a];
        p.right_child[own] = p.place[b];
        return;
    }
    // A leaf: the leaves under it, in leaf order.
    int leaves[kMaxClusterLeafSize];
    int found = 0;
    int stack[kMaxClusterLeafSize];
    int sp = 0;
    stack[sp++] = node;
    while (sp > 0) {
        const int x = stack[--sp];
        if (x >= p.leaf_base) {
            int k = found++;
            for (; k > 0 && leaves[k - 1] > x; --k)
                leaves[k] = leaves[k - 1];
            leaves[k] = x;
        } else {
            stack[sp++] = p.tree.right_child[x];
            stack[sp++] = p.tree.left_child[x];
        }
    }
    const int start = node == 0 ? 0 : p.first_primitive[node];
    p.left_child[own] = ~start;
    p.right_child[own] = found;
    for (int k = 0; k < found; ++k) {
        const int prim = p.sorted_indices[leaves[k] - p.leaf_base];
        p.primitive_list[start + k] = prim;
        if (p.primitive_leaf_node)
            p.primitive_leaf_node[prim] = own;
    }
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

rt::Error ClusterInitParams::launch_init_clusters() const {
    ClusterInitParams p = *this;
    if (p.count <= 0)
        return rt::kSuccess;
    return platform::launch("init_clusters_kernel", (uint64_t) p.count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { init_clusters_kernel((int) i, p); });
}

rt::Error ClusterNeighbourParams::launch_find_cluster_neighbours() const {
    ClusterNeighbourParams p = *this;
    if (p.count <= 0)
        return rt::kSuccess;
    return platform::launch("find_cluster_neighbours_kernel", (uint64_t) p.count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { find_cluster_neighbours_kernel((int) i, p); });
}

rt::Error ClusterMergeFlagsParams::launch_flag_cluster_merges() const {
    ClusterMergeFlagsParams p = *this;
    if (p.count <= 0)
        return rt::kSuccess;
    return platform::launch("flag_cluster_merges_kernel", (uint64_t) p.count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { flag_cluster_merges_kernel((int) i, p); });
}

rt::Error ClusterMergeParams::launch_merge_clusters() const {
    ClusterMergeParams p = *this;
    if (p.count <= 0)
        return rt::kSuccess;
    return platform::launch("merge_clusters_kernel", (uint64_t) p.count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { merge_clusters_kernel((int) i, p); });
}

rt::Error CollapsePlacesParams::launch_collapse_places() const {
    CollapsePlacesParams p = *this;
    if (p.count <= 0)
        return rt::kSuccess;
    return platform::launch("collapse_places_kernel", p.serial ? 1 : (uint64_t) p.count, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { collapse_places_kernel((int) i, p); });
}

rt::Error ClusterTailParams::launch_cluster_tail() const {
    ClusterTailParams p = *this;
    return platform::launch("cluster_tail_kernel", 1, 1, stream,
                            [=] ZARN_HD(uint32_t) { cluster_tail_kernel(p); });
}

rt::Error CollapseWriteParams::launch_write_collapsed_nodes() const {
    CollapseWriteParams p = *this;
    const uint64_t nodes = 2 * (uint64_t) p.leaf_base + 1;
    return platform::launch("write_collapsed_nodes_kernel", nodes, kBlock, stream,
                            [=] ZARN_HD(uint32_t i) { write_collapsed_nodes_kernel((int) i, p); });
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
