#include "optix_driver.h"

#include <drjit-core/jit.h>
#include <drjit-core/optix.h>

namespace zarn::platform {

// Dr.Jit raises on its CUDA queries when its CUDA backend is not up: that is
// simply "no context" for the probe.
void *optix_cuda_context() { return jit_has_backend(JitBackend::CUDA) ? jit_cuda_context() : nullptr; }
int optix_cuda_device() { return jit_cuda_device(); }
OptixDeviceContext optix_device_context() { return jit_optix_context(); }

} // namespace zarn::platform
