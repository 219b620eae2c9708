#include "shared/edge/collapse.h"

#include "platform/launch.h"

namespace zarn::shared::edge {

rt::Error CollapseParams::launch_parents() const {
    const CollapseParams p = *this;
    return platform::launch("collapse_edge_parents_kernel", (uint64_t) (p.node_count > 0 ? p.node_count : 0), 256,
                            stream, [=] ZARN_HD(uint32_t i) { collapse_parents_kernel((int) i, p); });
}

rt::Error CollapseParams::launch_measure() const {
    const CollapseParams p = *this;
    return platform::launch("collapse_edge_measure_kernel", (uint64_t) (p.node_count > 0 ? p.node_count : 0), 256,
                            stream, [=] ZARN_HD(uint32_t i) { collapse_measure_kernel((int) i, p); });
}

rt::Error CollapseParams::launch_place_level() const {
    const CollapseParams p = *this;
    return platform::launch("collapse_edge_place_level_kernel", (uint64_t) (p.level_count > 0 ? p.level_count : 0),
                            256, stream, [=] ZARN_HD(uint32_t i) { collapse_place_level_kernel((int) i, p); });
}

rt::Error CollapseParams::launch_place_subtrees() const {
    const CollapseParams p = *this;
    // One subtree per block: subtrees differ in size, so blocks of several
    // would leave threads idle behind the largest.
    return platform::launch("collapse_edge_place_subtrees_kernel", (uint64_t) (p.level_count > 0 ? p.level_count : 0),
                            1, stream, [=] ZARN_HD(uint32_t i) { collapse_place_subtrees_kernel((int) i, p); });
}

} // namespace zarn::shared::edge
