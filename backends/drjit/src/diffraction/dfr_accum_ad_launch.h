// Launch of the derivative kernels of the sampled diffraction accumulations
// (free of Dr.Jit: the kernel translation unit includes it).
#pragma once

#include "shared/optix/dfr_accum_ad_params.h"

namespace zarn {

/// Which step of the custom AD operation a kernel serves.
enum class DfrAdStep { Forward, Reverse };

/// Launches the forward (jvp) or reverse (vjp) kernel over the record's
/// samples, 128 threads a block, under the caller's audit group; nothing
/// runs for a record without samples. On the CPU target it waits for
/// Dr.Jit's queued work first and returns when the kernel is done.
void dfr_direct_accum_ad_gpu(DfrAdStep step, const shared::optix::DfrDirectAccumADParams &params);
void dfr_direct_accum_ad_gpu(DfrAdStep step, const shared::optix::DfrChainAccumADParams &params);

} // namespace zarn
