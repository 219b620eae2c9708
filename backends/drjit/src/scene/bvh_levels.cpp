/*
 * Computes each node's height below root 0 and groups the internal nodes into one list per height.
 */
#include "scene/bvh_levels.h"

#include "scene/collapsed_bvh.h"

namespace zarn {

LevelizedNodes levelize_internal_nodes(const std::vector<int32_t> &left_child, const std::vector<int32_t> &right_child,
                                       const std::vector<int32_t> &is_leaf) {
    LevelizedNodes out;
    const size_t nodes = left_child.size();
    out.height.assign(nodes, -1);
    // An empty tree still gets one empty level, so levels[0] exists and max_height stays 0.
    if (nodes == 0) {
        out.levels.resize(1);
        return out;
    }
    // Only nodes reachable from root 0 get a height: leaves get 0, a parent one more than its
    // taller child, so a root over two leaves gets 1.
    subtree_depth(0, left_child, right_child, is_leaf, out.height);
    for (size_t i = 0; i < nodes; ++i)
        if (out.height[i] > out.max_height)
            out.max_height = out.height[i];
    out.levels.resize((size_t) out.max_height + 1);
    // Leaves are never listed, and scanning i upward keeps each level ascending.
    for (size_t i = 0; i < nodes; ++i)
        if (!is_leaf[i] && out.height[i] >= 1)
            out.levels[(size_t) out.height[i]].push_back((int32_t) i);
    return out;
}

} // namespace zarn
