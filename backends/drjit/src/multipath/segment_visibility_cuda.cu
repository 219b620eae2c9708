// segment_visibility_kernel and its launcher.
#include "multipath/segment_visibility_cuda.h"

#include <stdexcept>

namespace zarn {

void launch_segment_visibility_cuda(const shared::optix::SegmentVisibilityParams &, CudaMultipathBvh, int32_t,
                                    int32_t n) {
    if (n <= 0)
        return;
    // The kernel walks the triangle tree through the software backend's
    // shared traversal routine, which this build does not have yet.
    throw std::runtime_error("launch_segment_visibility_cuda(): segment visibility is not available on "
                             "trace_backend='cuda' in this build.");
}

} // namespace zarn
