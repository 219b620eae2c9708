#include "scene/collapsed_bvh.h"

#include <drjit-core/jit.h>

#include <algorithm>

namespace zarn {

int32_t collapse_lbvh_leaves(int32_t node, const std::vector<int32_t> &left_child,
                             const std::vector<int32_t> &right_child, const std::vector<int32_t> &leaf_primitive,
                             const std::vector<int32_t> &is_leaf, const std::vector<int32_t> &subtree_primitive_counts,
                             const std::vector<HostPoint3> &box_min, const std::vector<HostPoint3> &box_max,
                             int32_t max_leaf_size, CollapsedBvh &out) {
    const int32_t idx = (int32_t) out.is_leaf.size();
    out.left_child.push_back(-1);
    out.right_child.push_back(-1);
    out.is_leaf.push_back(0);
    out.node_bbox_min.push_back(box_min[node]);
    out.node_bbox_max.push_back(box_max[node]);

    if (is_leaf[node] < 1 && subtree_primitive_counts[node] > max_leaf_size) {
        int32_t l = collapse_lbvh_leaves(left_child[node], left_child, right_child, leaf_primitive, is_leaf,
                                         subtree_primitive_counts, box_min, box_max, max_leaf_size, out);
        int32_t r = collapse_lbvh_leaves(right_child[node], left_child, right_child, leaf_primitive, is_leaf,
                                         subtree_primitive_counts, box_min, box_max, max_leaf_size, out);
        out.left_child[idx] = l;
        out.right_child[idx] = r;
        return idx;
    }

    // The leaf's primitives go straight to the end of the list.
    out.is_leaf[idx] = 1;
    const size_t first = out.primitive_list.size();
    if (is_leaf[node] < 1) {
        gather_subtree_primitives(left_child[node], left_child, right_child, leaf_primitive, is_leaf,
                                  out.primitive_list);
        gather_subtree_primitives(right_child[node], left_child, right_child, leaf_primitive, is_leaf,
                                  out.primitive_list);
    } else {
        out.primitive_list.push_back(leaf_primitive[node]);
    }
    out.left_child[idx] = ~(int32_t) first;
    out.right_child[idx] = (int32_t) (out.primitive_list.size() - first);
    for (size_t j = first; j < out.primitive_list.size(); ++j)
        out.primitive_leaf_node[(size_t) out.primitive_list[j]] = idx;
    return idx;
}

void gather_subtree_primitives(int32_t node, const std::vector<int32_t> &left_child,
                               const std::vector<int32_t> &right_child, const std::vector<int32_t> &leaf_primitive,
                               const std::vector<int32_t> &is_leaf, std::vector<int32_t> &out) {
    // Recursion on the left child only, so the depth stays that of left turns.
    while (is_leaf[node] < 1) {
        gather_subtree_primitives(left_child[node], left_child, right_child, leaf_primitive, is_leaf, out);
        node = right_child[node];
    }
    out.push_back(leaf_primitive[node]);
}

namespace {

/// The memoised measure of the subtree at `node`: `leaf(node)` at a leaf,
/// `join(left, right)` of the children's measures above one.
template <typename Leaf, typename Join>
int32_t measure_subtree(int32_t node, const std::vector<int32_t> &left_child, const std::vector<int32_t> &right_child,
                        const std::vector<int32_t> &is_leaf, std::vector<int32_t> &memo, const Leaf &leaf,
                        const Join &join) {
    if (memo[node] >= 0)
        return memo[node];
    int32_t value;
    if (is_leaf[node] > 0) {
        value = leaf(node);
    } else {
        const int32_t l = measure_subtree(left_child[node], left_child, right_child, is_leaf, memo, leaf, join);
        const int32_t r = measure_subtree(right_child[node], left_child, right_child, is_leaf, memo, leaf, join);
        value = join(l, r);
    }
    memo[node] = value;
    return value;
}

} // namespace

int32_t subtree_depth(int32_t node, const std::vector<int32_t> &left_child, const std::vector<int32_t> &right_child,
                      const std::vector<int32_t> &is_leaf, std::vector<int32_t> &memo) {
    return measure_subtree(
        node, left_child, right_child, is_leaf, memo, [](int32_t) { return 0; },
        [](int32_t l, int32_t r) { return 1 + (l > r ? l : r); });
}

int32_t subtree_node_count(int32_t node, const std::vector<int32_t> &left_child,
                           const std::vector<int32_t> &right_child, const std::vector<int32_t> &is_leaf,
                           std::vector<int32_t> &memo) {
    return measure_subtree(
        node, left_child, right_child, is_leaf, memo, [](int32_t) { return 1; },
        [](int32_t l, int32_t r) { return l + r; });
}

int32_t subtree_primitive_count(int32_t node, const std::vector<int32_t> &left_child,
                                const std::vector<int32_t> &right_child, const std::vector<int32_t> &is_leaf,
                                std::vector<int32_t> &memo) {
    return measure_subtree(
        node, left_child, right_child, is_leaf, memo,
        [&](int32_t leaf) { return right_child[leaf] > 0 ? right_child[leaf] : 0; },
        [](int32_t l, int32_t r) { return l + r; });
}

CollapsedBvh collapse_device_lbvh(Int32 &left_child, Int32 &right_child, Int32 &is_leaf, Int32 &leaf_primitive,
                                  Vector3f &box_min, Vector3f &box_max, size_t primitive_count,
                                  int32_t max_leaf_size) {
    const std::vector<int32_t> left = download_uint32_array(left_child);
    const std::vector<int32_t> right = download_uint32_array(right_child);
    const std::vector<int32_t> leaf = download_uint32_array(is_leaf);
    const std::vector<int32_t> primitive = download_uint32_array(leaf_primitive);
    const std::vector<HostPoint3> lo = download_array3f(box_min);
    const std::vector<HostPoint3> hi = download_array3f(box_max);

    std::vector<int32_t> leaf_counts(left.size(), -1);
    subtree_node_count(0, left, right, leaf, leaf_counts);

    CollapsedBvh tree;
    tree.primitive_leaf_node.assign(primitive_count, -1);
    // A collapsed tree has at most as many nodes as the binary one, and
    // about 2 n / (leaf size) for full leaves.
    const size_t expected = std::min(left.size(), 2 * primitive_count / (size_t) std::max(max_leaf_size, 1) + 64);
    for (std::vector<int32_t> *v : { &tree.left_child, &tree.right_child, &tree.is_leaf })
        v->reserve(expected);
    tree.node_bbox_min.reserve(expected);
    tree.node_bbox_max.reserve(expected);
    tree.primitive_list.reserve(primitive_count);
    collapse_lbvh_leaves(0, left, right, primitive, leaf, leaf_counts, lo, hi, max_leaf_size, tree);
    return tree;
}

namespace {

float half_area(const CollapsedBvh &tree, int32_t m) {
    const HostPoint3 &lo = tree.node_bbox_min[(size_t) m], &hi = tree.node_bbox_max[(size_t) m];
    const float x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
    return x * y + y * z + z * x;
}

/// The collapsed tree and its binary heights (0 for a leaf), which the
/// packing reads for every slot it considers.
struct WideSource {
    const CollapsedBvh &tree;
    std::vector<int32_t> height;

    bool inner(int32_t m) const { return tree.left_child[(size_t) m] >= 0; }
};

/// Stack entries a visit of a node with these slots can leave behind: every
/// inner slot it does not enter first.
int32_t wide_cost(int inner_slots) {
    return inner_slots > 1 ? inner_slots - 1 : 0;
}

/// Packs the wide node headed by collapsed inner node m, then those under
/// it; returns the largest stack a walk from here can need. A walk that
/// arrives here with at most (budget of the root) - `budget` entries on its
/// stack must not need more than the root's budget: a slot is opened only
/// while this node's entries plus the binary height of its tallest slot fit
/// the budget, so that each slot can still be packed one binary level at a
/// time (a cost of at most one per level) within what its subtree is left.
/// Opening a node's two children always fits when budget >= height(m), which
/// the build's depth check guarantees at the root. Shallow trees never meet
/// the limit and stay fully wide; only the deepest paths get narrower nodes.
int32_t open_wide_node(const WideSource &src, int32_t m, int32_t budget, PackedNodeOrder &order) {
    const CollapsedBvh &tree = src.tree;
    const int32_t index = order.node_count();
    order.packed_index[(size_t) m] = index;
    order.slots.insert(order.slots.end(), kTriBvhWidth, -1);
    int32_t slot[kTriBvhWidth];
    for (int c = 0; c < kTriBvhWidth; ++c)
        slot[c] = -1;
    slot[0] = tree.left_child[(size_t) m];
    slot[1] = tree.right_child[(size_t) m];
    int used = 2;
    while (used < kTriBvhWidth) {
        int inner_slots = 0;
        for (int c = 0; c < used; ++c)
            inner_slots += src.inner(slot[c]);
        // The inner slot of largest surface area whose opening keeps the
        // node within its budget.
        int best = -1;
        float best_area = -1.f;
        for (int c = 0; c < used; ++c) {
            if (!src.inner(slot[c]))
                continue;
            const int32_t l = tree.left_child[(size_t) slot[c]], r = tree.right_child[(size_t) slot[c]];
            int32_t tallest = std::max(src.height[(size_t) l], src.height[(size_t) r]);
            for (int o = 0; o < used; ++o)
                if (o != c)
                    tallest = std::max(tallest, src.height[(size_t) slot[o]]);
            if (wide_cost(inner_slots - 1 + src.inner(l) + src.inner(r)) + tallest > budget)
                continue;
            const float area = half_area(tree, slot[c]);
            if (best < 0 || area > best_area) {
                best = c;
                best_area = area;
            }
        }
        if (best < 0)
            break;
        // The opened node's children take its place, in order.
        const int32_t opened = slot[best];
        for (int c = used; c > best + 1; --c)
            slot[c] = slot[c - 1];
        slot[best] = tree.left_child[(size_t) opened];
        slot[best + 1] = tree.right_child[(size_t) opened];
        ++used;
    }
    int inner_slots = 0;
    for (int c = 0; c < kTriBvhWidth; ++c) {
        order.slots[(size_t) index * kTriBvhWidth + (size_t) c] = slot[c];
        inner_slots += c < used && src.inner(slot[c]);
    }
    const int32_t cost = wide_cost(inner_slots);
    int32_t below = 0;
    for (int c = 0; c < used; ++c)
        if (src.inner(slot[c]))
            below = std::max(below, open_wide_node(src, slot[c], budget - cost, order));
    return cost + below;
}

} // namespace

PackedNodeOrder packed_node_order(const CollapsedBvh &tree, int32_t stack_budget) {
    PackedNodeOrder order;
    order.packed_index.assign(tree.left_child.size(), -1);
    if (tree.left_child.empty())
        return order;
    if (tree.left_child[0] < 0) {
        order.slots.assign(kTriBvhWidth, -1);
        order.slots[0] = 0;
    } else {
        WideSource src{ tree, std::vector<int32_t>(tree.left_child.size(), -1) };
        subtree_depth(0, tree.left_child, tree.right_child, tree.is_leaf, src.height);
        order.walk_stack = open_wide_node(src, 0, stack_budget, order);
    }
    // Leaves in node order, which is the order of their primitive runs.
    int32_t leaves = 0;
    for (size_t m = 0; m < tree.left_child.size(); ++m)
        if (tree.left_child[m] < 0)
            order.packed_index[m] = leaves++;
    return order;
}

std::vector<HostPoint3> download_array3f(Vector3f &array) {
    std::vector<HostPoint3> points;
    const size_t n = array.x().size();
    if (n == 0)
        return points;
    std::vector<float> x = download_uint32_array(array.x());
    std::vector<float> y = download_uint32_array(array.y());
    std::vector<float> z = download_uint32_array(array.z());
    points.resize(n);
    for (size_t i = 0; i < n; ++i)
        points[i] = HostPoint3{ x[i], i < y.size() ? y[i] : 0.f, i < z.size() ? z[i] : 0.f };
    return points;
}

Vector3f upload_array3f(const std::vector<HostPoint3> &points) {
    const size_t n = points.size();
    if (n == 0)
        return Vector3f(Float(), Float(), Float());
    std::vector<float> comp[3];
    for (int a = 0; a < 3; ++a) {
        comp[a].resize(n);
        for (size_t i = 0; i < n; ++i)
            comp[a][i] = points[i][a];
    }
    Float z = upload_array<Float>(comp[2]);
    Float y = upload_array<Float>(comp[1]);
    Float x = upload_array<Float>(comp[0]);
    return Vector3f(x, y, z);
}

} // namespace zarn
