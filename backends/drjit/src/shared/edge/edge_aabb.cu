#include "shared/edge/edge_aabb.h"

#include "platform/launch.h"

namespace zarn::shared::edge {

rt::Error EdgeAabbParams::launch_compute_edge_aabbs() const {
    const EdgeAabbParams p = *this;
    if (p.count <= 0)
        return rt::kSuccess;
    return platform::launch("compute_edge_optix_aabbs_kernel", (uint64_t) p.count, 256, stream,
                            [=] ZARN_HD(uint32_t i) { compute_edge_aabbs_kernel((int) i, p); });
}

} // namespace zarn::shared::edge
