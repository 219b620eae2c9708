// Device collapse of the binary edge LBVH into the compact layout the edge
// walks read: nodes in pre-order (root 0), every binary node of at most
// `max_leaf_size` edges one leaf holding its edges left to right. One pass
// bottom-up measures every binary subtree; a second pass places each kept
// node by walking up to the root (its pre-order index is the sum of the
// left-sibling subtrees and steps along that path), so both passes run one
// thread per node and no host copy of the tree is needed.
#pragma once

#include "platform/hd.h"
#include "platform/runtime.h"

#include <cstdint>

namespace zarn::shared::edge {

/// Measures of a binary subtree as it collapses.
struct CollapseMeasure {
    int32_t primitives;  // binary leaves under the node
    int32_t nodes;       // collapsed nodes it becomes
    int32_t leaves;      // collapsed leaves among them
    int32_t height;      // collapsed height (0 for a collapsed leaf)
};

struct CollapseParams {
    // The binary tree (2 n - 1 nodes, root 0).
    const int32_t *left_child = nullptr;
    const int32_t *right_child = nullptr;
    const int32_t *is_leaf = nullptr;
    const int32_t *leaf_primitive = nullptr;
    const float *box[6] = {};  // min x, y, z, max x, y, z per binary node
    int32_t *parent = nullptr; // written by the parent pass, -1 at the root
    int32_t *arrivals = nullptr; // zeroed by the caller
    CollapseMeasure *measure = nullptr;
    int32_t node_count = 0; // binary nodes
    int32_t max_leaf_size = 4;

    // The collapsed tree; primitive_leaf_node and node_parent may be null.
    float *out_box[6] = {};
    int32_t *out_left = nullptr;  // child index, or ~first primitive for a leaf
    int32_t *out_right = nullptr; // child index, or primitive count for a leaf
    int32_t *out_primitive_count = nullptr;
    int32_t *out_primitive_list = nullptr;
    int32_t *out_primitive_leaf_node = nullptr;
    int32_t *out_parent = nullptr;
    int32_t *out_leaf_nodes = nullptr;    // collapsed leaves, ascending
    int32_t *out_internal_nodes = nullptr; // collapsed internal nodes, ascending
    int32_t *out_internal_height = nullptr; // their heights
    rt::Stream stream = nullptr;

    rt::Error launch_parents() const;
    rt::Error launch_measure() const;
    rt::Error launch_place() const;
};

ZARN_HD inline void collapse_parents_kernel(int v, const CollapseParams &p) {
    if (v >= p.node_count)
        return;
    if (v == 0)
        p.parent[0] = -1;
    if (p.is_leaf[v] == 0) {
        p.parent[p.left_child[v]] = v;
        p.parent[p.right_child[v]] = v;
    }
}

ZARN_HD inline CollapseMeasure load_measure_published(const CollapseMeasure *m) {
    return CollapseMeasure{ hd::atomic_load(&m->primitives), hd::atomic_load(&m->nodes), hd::atomic_load(&m->leaves),
                            hd::atomic_load(&m->height) };
}

ZARN_HD inline void collapse_measure_kernel(int v, const CollapseParams &p) {
    if (v >= p.node_count || p.is_leaf[v] == 0)
        return;
    p.measure[v] = CollapseMeasure{ 1, 1, 1, 0 };
    // The first of two siblings to arrive stops; the second sees both
    // measures (the fence publishes this thread's writes before its arrival).
    int node = p.parent[v];
    while (node >= 0) {
        hd::thread_fence();
        if (hd::atomic_add(p.arrivals + node, 1) == 0)
            return;
        const CollapseMeasure l = load_measure_published(p.measure + p.left_child[node]);
        const CollapseMeasure r = load_measure_published(p.measure + p.right_child[node]);
        CollapseMeasure m{ l.primitives + r.primitives, 1, 1, 0 };
        if (m.primitives > p.max_leaf_size) {
            m.nodes = 1 + l.nodes + r.nodes;
            m.leaves = l.leaves + r.leaves;
            m.height = 1 + (l.height > r.height ? l.height : r.height);
        }
        p.measure[node] = m;
        node = p.parent[node];
    }
}

ZARN_HD inline void collapse_place_kernel(int v, const CollapseParams &p) {
    if (v >= p.node_count)
        return;
    const int up = v == 0 ? -1 : p.parent[v];
    // Kept: the root and every child of a node too large to be one leaf.
    if (up >= 0 && p.measure[up].primitives <= p.max_leaf_size)
        return;
    int32_t index = 0, first = 0, leaves_before = 0;
    for (int c = v, q = up; q >= 0; c = q, q = p.parent[q]) {
        index += 1;
        if (p.right_child[q] == c) {
            const CollapseMeasure &left = p.measure[p.left_child[q]];
            index += left.nodes;
            first += left.primitives;
            leaves_before += left.leaves;
        }
    }
    const CollapseMeasure m = p.measure[v];
    for (int a = 0; a < 6; ++a)
        p.out_box[a][index] = p.box[a][v];
    p.out_primitive_count[index] = m.primitives;
    if (v == 0 && p.out_parent)
        p.out_parent[0] = -1;

    if (p.is_leaf[v] != 0 || m.primitives <= p.max_leaf_size) {
        p.out_left[index] = ~first;
        p.out_right[index] = m.primitives;
        p.out_leaf_nodes[leaves_before] = index;
        // The binary leaves under v, left to right (at most max_leaf_size
        // of them, so the pending right children fit a small stack).
        int stack[64];
        int top = 0, node = v, k = first;
        for (;;) {
            while (p.is_leaf[node] == 0) {
                stack[top++] = p.right_child[node];
                node = p.left_child[node];
            }
            const int32_t prim = p.leaf_primitive[node];
            p.out_primitive_list[k++] = prim;
            if (p.out_primitive_leaf_node)
                p.out_primitive_leaf_node[prim] = index;
            if (top == 0)
                break;
            node = stack[--top];
        }
        return;
    }
    const int32_t l = index + 1, r = index + 1 + p.measure[p.left_child[v]].nodes;
    p.out_left[index] = l;
    p.out_right[index] = r;
    if (p.out_parent) {
        p.out_parent[l] = index;
        p.out_parent[r] = index;
    }
    p.out_internal_nodes[index - leaves_before] = index;
    p.out_internal_height[index - leaves_before] = m.height;
}

} // namespace zarn::shared::edge
