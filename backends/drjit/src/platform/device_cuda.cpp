#include "device.h"

#include <drjit-core/jit.h>

namespace zarn::platform {

// Dr.Jit's CUDA queries raise when its CUDA backend could not start (no
// driver or no device); that is simply "no devices" here.
int device_count() { return jit_has_backend(JitBackend::CUDA) ? jit_cuda_device_count() : 0; }
int current_device() { return jit_cuda_device(); }
void set_current_device(int device) { jit_cuda_set_device(device); }

} // namespace zarn::platform
