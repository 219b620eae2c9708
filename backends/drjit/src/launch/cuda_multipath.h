// CUDA launchers of the software backend's multipath kernels. Each call makes
// its own non-blocking stream and traversal stack (64 entries per item),
// starts one thread per item in blocks of 256, records every launch in the
// launch audit, waits for its stream and releases both before it returns, so
// the results are complete in the arrays the record points to.
//
// The callers (the backend's run entry points) have marked the record for the
// CUDA path and waited for Dr.Jit's work: the launchers do not wait for it.
//
// Each launcher is defined by the query that owns its kernel, in one line over
// its launch shape (multipath::*_launcher of cuda_multipath_launch.h); the
// diffraction-accumulation ones in diffraction/dfr_accum_kernel.cu, which
// holds the record their phase kernel reads. launch_segment_visibility_cuda
// (const SegmentVisibilityParams &, CudaMultipathBvh, int32 mode, n) comes
// with its record, over multipath::segment_visibility_launcher.
#pragma once

#include "shared/bvh/multipath_bvh.h"
#include "shared/optix/accum_params.h"
#include "shared/optix/dfr_accum_params.h"
#include "shared/optix/dfr_path_params.h"
#include "shared/optix/refl_epc_params.h"
#include "shared/optix/reflection_trace_params.h"

#include <cstdint>

namespace zarn {

using shared::optix::AccumParams;
using shared::optix::DfrAccumParams;
using shared::optix::DfrPathParams;
using shared::optix::ReflEpcParams;
using shared::optix::ReflectionTraceParams;

void launch_reflection_trace_cuda(const ReflectionTraceParams &params, CudaMultipathBvh bvh, int32_t n);
void launch_reflection_accumulation_cuda(const AccumParams &params, CudaMultipathBvh bvh, int32_t n);
/// Runs the (false, false) kernel when not direct, else (true, primary).
void launch_reflection_epc_cuda(const ReflEpcParams &params, CudaMultipathBvh bvh, bool direct, bool primary,
                                int32_t n);
/// Source visibility, then target export, on one stream: n threads, each
/// over its path slots (dfr_path_threads(launch_count) cover them all).
void launch_dfr_paths_cuda(const DfrPathParams &params, CudaMultipathBvh bvh, int32_t n);
/// Phase 0; 1 when no_suffix; 2 and 3 when suffix (first-order accumulation).
void launch_dfr_accum_direct_cuda(const DfrAccumParams &params, CudaMultipathBvh bvh, bool no_suffix, bool suffix,
                                  int32_t n);
/// Phase 4 (coherent first order).
void launch_dfr_accum_coherent_cuda(const DfrAccumParams &params, CudaMultipathBvh bvh, int32_t n);
/// Phase 5 (second or third order).
void launch_dfr_accum_chain_cuda(const DfrAccumParams &params, CudaMultipathBvh bvh, int32_t n);

} // namespace zarn
