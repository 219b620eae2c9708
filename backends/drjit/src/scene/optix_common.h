// OptiX availability and the shared OptiX host helpers.
#pragma once

namespace zarn {

/// True when OptiX is usable on the calling thread's current device.
bool probe_optix_capability();
/// True when ZARN_DISABLE_OPTIX forces OptiX off.
bool optix_disabled_by_env();
/// Fills the process-wide OptiX entry-point table.
void load_optix_api();

} // namespace zarn
