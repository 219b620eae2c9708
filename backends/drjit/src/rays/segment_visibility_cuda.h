// CUDA launcher of segment_visibility_kernel (the software backend's segment
// test for the four visibility queries).
#pragma once

#include "shared/bvh/multipath_bvh.h"
#include "shared/optix/segment_visibility_params.h"

#include <cstdint>

namespace zarn {

/// One thread per lane in `mode` (SegmentVisibilityMode); returns when the
/// outputs the record points to are written.
void launch_segment_visibility_cuda(const shared::optix::SegmentVisibilityParams &params, CudaMultipathBvh bvh,
                                    int32_t mode, int32_t n);

} // namespace zarn
