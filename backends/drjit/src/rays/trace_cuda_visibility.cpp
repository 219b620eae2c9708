// The software backend's run entry point of the segment-visibility queries.
#include "scene/trace_cuda.h"

#include "rays/segment_visibility_cuda.h"
#include "platform/launch_audit.h"

#include <stdexcept>

namespace zarn {

void CudaTraceBackend::run_segment_visibility(shared::optix::SegmentVisibilityParams &params, int32_t mode,
                                              int32_t n) {
    ScopedAuditGroup audit(kAuditTraceReflections);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::run_segment_visibility(): backend is not built.");
    // Any non-zero handle tells the device code that a scene is present.
    params.handle = 1;
    prepare_device_arrays();
    launch_segment_visibility_cuda(params, make_multipath_bvh_view(), mode, n);
}

} // namespace zarn
