/*
 * The host is the only device, index 0, counted once Dr.Jit's LLVM backend exists.
 */
#include "device.h"

#include <drjit-core/jit.h>

namespace zarn::platform {

int device_count() { return jit_has_backend(JitBackend::LLVM) ? 1 : 0; }
int current_device() { return 0; }
void set_current_device(int) {}

} // namespace zarn::platform
