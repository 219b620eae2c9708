// The software backend's run entry point of the EPC reflection paths.
#include "launch/cuda_multipath.h"
#include "platform/launch_audit.h"
#include "scene/trace_cuda.h"

#include <stdexcept>

namespace zarn {

void CudaTraceBackend::run_reflection_epc(shared::optix::ReflEpcParams &params, bool direct, bool primary,
                                          int32_t n) {
    ScopedAuditGroup group(kAuditTraceReflections);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::run_reflection_epc(): backend is not built.");
    // One scene only on this path.
    params.traversable = 0;
    params.traversable_dynamic = 0;
    params.trace_dynamic = 0;
    prepare_device_arrays();
    CudaMultipathBvh view = make_multipath_bvh_view();
    launch_reflection_epc_cuda(params, view, direct, primary, n);
}

} // namespace zarn
