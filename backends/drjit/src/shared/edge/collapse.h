// Device collapse of the binary edge LBVH into the compact layout the edge
// walks read: nodes in pre-order (root 0), every binary node of at most
// `max_leaf_size` edges one leaf holding its edges left to right.
//
// Both passes work by depth near the root, one launch per depth, and hand
// each node of the first depth wide enough to keep every thread busy its
// whole subtree, walked depth first by one thread. The measures of every
// binary subtree are taken bottom up (the subtrees, then the top depths from
// the deepest); then the kept nodes are placed top down: a node's measures
// give its children their pre-order indices, first edges and leaf ranks.
// No host copy of the tree.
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
    CollapseMeasure *measure = nullptr;
    int32_t node_count = 0; // binary nodes
    int32_t max_leaf_size = 4;

    // Per collapsed node while placing: its binary node, first edge and
    // the number of collapsed leaves before it in pre-order.
    int32_t *place_source = nullptr;
    int32_t *place_first = nullptr;
    int32_t *place_leaves_before = nullptr;
    // The nodes of one depth, and where the next depth's are appended.
    const int32_t *level_in = nullptr;
    int32_t level_count = 0;
    int32_t *level_out = nullptr;
    int32_t *level_out_count = nullptr;
    int32_t level_capacity = 0; // of level_out
    int32_t *failed = nullptr;  // set when a subtree is deeper than the walk's stack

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

    rt::Error launch_expand_level() const;
    rt::Error launch_measure_subtrees() const;
    rt::Error launch_measure_level() const;
    rt::Error launch_place_level() const;
    rt::Error launch_place_subtrees() const;
};

/// The next depth of the binary tree: the children of this depth's nodes.
ZARN_HD inline void collapse_expand_level_kernel(int i, const CollapseParams &p) {
    if (i >= p.level_count)
        return;
    const int v = p.level_in[i];
    if (p.is_leaf[v] != 0)
        return;
    const int32_t slot = hd::atomic_add(p.level_out_count, 2);
    if (slot <= p.level_capacity - 2) { // else the host sees the count and stops
        p.level_out[slot] = p.left_child[v];
        p.level_out[slot + 1] = p.right_child[v];
    }
}

ZARN_HD inline CollapseMeasure collapse_leaf_measure() { return CollapseMeasure{ 1, 1, 1, 0 }; }

ZARN_HD inline CollapseMeasure collapse_join(const CollapseMeasure &l, const CollapseMeasure &r, int32_t max_leaf_size) {
    CollapseMeasure m{ l.primitives + r.primitives, 1, 1, 0 };
    if (m.primitives > max_leaf_size) {
        m.nodes = 1 + l.nodes + r.nodes;
        m.leaves = l.leaves + r.leaves;
        m.height = 1 + (l.height > r.height ? l.height : r.height);
    }
    return m;
}

/// Measures the whole binary subtree of one node of this depth, children
/// before parents.
ZARN_HD inline void collapse_measure_subtrees_kernel(int i, const CollapseParams &p) {
    if (i >= p.level_count)
        return;
    constexpr int kStack = 192; // two entries per depth
    int32_t stack[kStack]; // node ids; ~id once its children are measured
    int top = 0;
    stack[top++] = p.level_in[i];
    while (top > 0) {
        const int32_t entry = stack[--top];
        if (entry < 0) {
            const int v = ~entry;
            p.measure[v] = collapse_join(p.measure[p.left_child[v]], p.measure[p.right_child[v]], p.max_leaf_size);
            continue;
        }
        if (p.is_leaf[entry] != 0) {
            p.measure[entry] = collapse_leaf_measure();
            continue;
        }
        if (top + 3 > kStack) {
            hd::atomic_exch(p.failed, 1);
            return;
        }
        stack[top++] = ~entry;
        stack[top++] = p.right_child[entry];
        stack[top++] = p.left_child[entry];
    }
}

/// Measures the nodes of one depth whose children are measured.
ZARN_HD inline void collapse_measure_level_kernel(int i, const CollapseParams &p) {
    if (i >= p.level_count)
        return;
    const int v = p.level_in[i];
    p.measure[v] = p.is_leaf[v] != 0 ? collapse_leaf_measure()
                                     : collapse_join(p.measure[p.left_child[v]], p.measure[p.right_child[v]],
                                                     p.max_leaf_size);
}

/// A collapsed node to place: its index, binary node, first edge and the
/// number of collapsed leaves before it in pre-order.
struct PlaceItem {
    int32_t index, node, first, leaves_before;
};

/// Writes the collapsed node `it`; for an internal node, returns true and
/// gives its two children.
ZARN_HD inline bool collapse_place_node(const CollapseParams &p, const PlaceItem &it, PlaceItem child[2]) {
    const int32_t index = it.index;
    const int v = it.node;
    const CollapseMeasure m = p.measure[v];
    for (int a = 0; a < 6; ++a)
        p.out_box[a][index] = p.box[a][v];
    p.out_primitive_count[index] = m.primitives;
    if (index == 0 && p.out_parent)
        p.out_parent[0] = -1;

    if (p.is_leaf[v] != 0 || m.primitives <= p.max_leaf_size) {
        p.out_left[index] = ~it.first;
        p.out_right[index] = m.primitives;
        p.out_leaf_nodes[it.leaves_before] = index;
        // The binary leaves under v, left to right (at most max_leaf_size
        // of them, so the pending right children fit a small stack).
        int stack[64];
        int top = 0, node = v, k = it.first;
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
        return false;
    }
    const int bl = p.left_child[v], br = p.right_child[v];
    const CollapseMeasure ml = p.measure[bl];
    const int32_t l = index + 1, r = index + 1 + ml.nodes;
    p.out_left[index] = l;
    p.out_right[index] = r;
    if (p.out_parent) {
        p.out_parent[l] = index;
        p.out_parent[r] = index;
    }
    p.out_internal_nodes[index - it.leaves_before] = index;
    p.out_internal_height[index - it.leaves_before] = m.height;
    child[0] = PlaceItem{ l, bl, it.first, it.leaves_before };
    child[1] = PlaceItem{ r, br, it.first + ml.primitives, it.leaves_before + ml.leaves };
    return true;
}

ZARN_HD inline PlaceItem load_place_item(const CollapseParams &p, int32_t index) {
    return PlaceItem{ index, p.place_source[index], p.place_first[index], p.place_leaves_before[index] };
}

ZARN_HD inline void collapse_place_level_kernel(int i, const CollapseParams &p) {
    if (i >= p.level_count)
        return;
    PlaceItem child[2];
    if (!collapse_place_node(p, load_place_item(p, p.level_in[i]), child))
        return;
    for (const PlaceItem &c : child) {
        p.place_source[c.index] = c.node;
        p.place_first[c.index] = c.first;
        p.place_leaves_before[c.index] = c.leaves_before;
    }
    const int32_t slot = hd::atomic_add(p.level_out_count, 2);
    if (slot <= p.level_capacity - 2) { // else the host sees the count and stops
        p.level_out[slot] = child[0].index;
        p.level_out[slot + 1] = child[1].index;
    }
}

ZARN_HD inline void collapse_place_subtrees_kernel(int i, const CollapseParams &p) {
    if (i >= p.level_count)
        return;
    constexpr int kStack = 128;
    PlaceItem stack[kStack];
    int top = 0;
    stack[top++] = load_place_item(p, p.level_in[i]);
    while (top > 0) {
        PlaceItem child[2];
        if (!collapse_place_node(p, stack[--top], child))
            continue;
        if (top + 2 > kStack) {
            hd::atomic_exch(p.failed, 1);
            return;
        }
        stack[top++] = child[1]; // the left subtree comes first in pre-order
        stack[top++] = child[0];
    }
}

} // namespace zarn::shared::edge
