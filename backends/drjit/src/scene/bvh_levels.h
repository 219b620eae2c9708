// Heights and per-height lists of a tree's internal nodes: the treelet
// restructuring of the edge LBVH and the level-by-level refits of the
// collapsed edge and triangle BVHs. Plain C++, callable from the kernel
// translation unit.
#pragma once

#include <cstdint>
#include <vector>

namespace zarn {

struct LevelizedNodes {
    std::vector<int32_t> height;               // per node; -1 when not reached
    std::vector<std::vector<int32_t>> levels;  // levels[h]: internal nodes of height h, ascending; levels[0] empty
    int32_t max_height = 0;
};

LevelizedNodes levelize_internal_nodes(const std::vector<int32_t> &left_child, const std::vector<int32_t> &right_child,
                                       const std::vector<int32_t> &is_leaf);

} // namespace zarn
