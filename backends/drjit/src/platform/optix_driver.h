// What the OptiX availability probe needs of the target: the thread's CUDA
// context and device as Dr.Jit holds them. On the cpu target the stand-in's
// context handle and device 0 take their place.
#pragma once

#include "platform/optix_abi.h"

namespace zarn::platform {

/// The calling thread's CUDA context for OptiX (null when there is none).
void *optix_cuda_context();
/// The calling thread's device ordinal.
int optix_cuda_device();
/// The OptiX device context the system works in: Dr.Jit's on the cuda target
/// (jit_optix_context), the stand-in's process-wide one on the cpu target.
OptixDeviceContext optix_device_context();

} // namespace zarn::platform
