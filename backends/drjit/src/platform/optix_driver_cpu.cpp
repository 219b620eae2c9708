/*
 * Answers the probe's CUDA context, device and OptiX context queries from optix_standin, always
 * reporting device 0.
 */
#include "optix_driver.h"
#include "optix_standin.h"

namespace zarn::platform {

void *optix_cuda_context() { return optix_standin::cuda_context(); }
int optix_cuda_device() { return 0; }
OptixDeviceContext optix_device_context() { return optix_standin::process_context(); }

} // namespace zarn::platform
