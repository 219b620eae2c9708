#include "shared/edge/bvh_build.h"

#include "platform/launch.h"

namespace zarn::shared::edge {

rt::Error PrimitiveBoundsParams::launch_compute_primitive_bounds() const {
    const PrimitiveBoundsParams p = *this;
    const int n = (int) (int32_t) (uint32_t) p.primitive_count;
    if (n <= 0)
        return rt::kSuccess;
    return platform::launch("compute_primitive_bounds_kernel", (uint64_t) n, 256, stream,
                            [=] ZARN_HD(uint32_t i) { compute_primitive_bounds_kernel((int) i, p); });
}

} // namespace zarn::shared::edge
