#include "shared/edge/collapse.h"

#include "platform/launch.h"

namespace zarn::shared::edge {

rt::Error CollapseParams::launch_expand_level() const {
    const CollapseParams p = *this;
    return platform::launch("collapse_edge_expand_level_kernel", (uint64_t) (p.level_count > 0 ? p.level_count : 0),
                            256, stream, [=] ZARN_HD(uint32_t i) { collapse_expand_level_kernel((int) i, p); });
}

rt::Error CollapseParams::launch_measure_subtrees() const {
    const CollapseParams p = *this;
    // One subtree per block, as for the placement.
    return platform::launch("collapse_edge_measure_subtrees_kernel",
                            (uint64_t) (p.level_count > 0 ? p.level_count : 0), 1, stream,
                            [=] ZARN_HD(uint32_t i) { collapse_measure_subtrees_kernel((int) i, p); });
}

rt::Error CollapseParams::launch_measure_level() const {
    const CollapseParams p = *this;
    return platform::launch("collapse_edge_measure_level_kernel", (uint64_t) (p.level_count > 0 ? p.level_count : 0),
                            256, stream, [=] ZARN_HD(uint32_t i) { collapse_measure_level_kernel((int) i, p); });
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
