// Devices of the target as Dr.Jit sees them. On the cpu target the host is
// the one device (index 0) once Dr.Jit's LLVM backend is up.
#pragma once

namespace zarn::platform {

/// Number of devices the target's Dr.Jit backend can use; 0 when it has none.
int device_count();
/// The calling thread's Dr.Jit device.
int current_device();
/// Makes `device` the calling thread's Dr.Jit device (checked by the caller).
void set_current_device(int device);

} // namespace zarn::platform
