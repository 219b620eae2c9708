// The software backend's run entry point of the reflection trace.
#include "launch/cuda_multipath.h"
#include "platform/launch_audit.h"
#include "scene/trace_cuda.h"

#include <stdexcept>

namespace zarn {

void CudaTraceBackend::run_reflection_trace(shared::optix::ReflectionTraceParams &params, int32_t n) {
    ScopedAuditGroup group(kAuditTraceReflections);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::run_reflection_trace(): backend is not built.");
    // One scene only on this path.
    params.traversable = 0;
    params.traversable_dynamic = 0;
    params.trace_dynamic = 0;
    prepare_device_arrays();
    CudaMultipathBvh view = make_multipath_bvh_view();
    launch_reflection_trace_cuda(params, view, n);
}

} // namespace zarn
