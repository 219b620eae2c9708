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

rt::Error CollapseParams::launch_place() const {
    const CollapseParams p = *this;
    return platform::launch("collapse_edge_place_kernel", (uint64_t) (p.node_count > 0 ? p.node_count : 0), 256,
                            stream, [=] ZARN_HD(uint32_t i) { collapse_place_kernel((int) i, p); });
}

} // namespace zarn::shared::edge
