// The diffraction accumulations on the software backend: their record in
// g_dfr_accum_params, the phase kernel that reads it and its three launchers
// (dfr_accum_*_launcher of launch/cuda_multipath_launch.h).
//
// On the cuda target g_dfr_accum_params is a __constant__ of this
// translation unit, so the copy into it and every kernel that reads it are
// instantiated here.
#include "launch/cuda_multipath_launch.h"
#include "diffraction/dfr_accum_device.h"
#include "diffraction/dfr_coherent_device.h"
#include "diffraction/dfr_software_tracer.h"

namespace zarn {

ZARN_CONSTANT DfrAccumParams g_dfr_accum_params;

namespace multipath {

void stage_dfr_accum_params(const DfrAccumParams &params, rt::Stream stream) {
    check_cuda(rt::copy_to_constant(g_dfr_accum_params, &params, sizeof(DfrAccumParams), stream),
               "cuda_multipath: staging diffraction-accumulation params failed");
}

namespace {

/// dfr_accum_phase_kernel, phases 0 to 3 (first order, staged), 4 (coherent
/// first order) and 5 (chains): the programs of slots 8 to 11, 15 and 13 over
/// the software tree, reading the record from g_dfr_accum_params. Its stack
/// argument is not read: the shared traversal keeps its own.
struct DfrAccumPhaseKernel {
    ZARN_HD void operator()(uint32_t i, const CudaMultipathBvh &bvh, int32_t phase, int32_t *, int32_t n) const {
        if ((int64_t) i >= (int64_t) n)
            return;
#if defined(__CUDACC__) && !defined(__CUDA_ARCH__)
        (void) bvh;
        (void) phase; // host pass of the cuda target: never runs
#else
        const DfrAccumParams &p = g_dfr_accum_params;
        const SoftwareDfrTracer tracer{ &bvh, p.chain_faces };
        switch (phase) {
            case 0: dfr_order1_source_visibility(p, i, tracer); break;
            case 1: dfr_order1_no_suffix_target(p, i, tracer); break;
            case 2: dfr_order1_suffix_first_visibility(p, i, tracer); break;
            case 3: dfr_order1_suffix_target(p, i, tracer); break;
            case 4: dfr_coherent_lane(p, i, DfrCoherentForm::Software, tracer); break;
            case 5: dfr_chain_sample(p, i, tracer); break;
            default: break;
        }
#endif
    }
};

} // namespace

} // namespace multipath

void launch_dfr_accum_direct_cuda(const DfrAccumParams &params, CudaMultipathBvh bvh, bool no_suffix, bool suffix,
                                  int32_t n) {
    multipath::dfr_accum_direct_launcher<multipath::DfrAccumPhaseKernel>(params, bvh, no_suffix, suffix, n);
}

void launch_dfr_accum_coherent_cuda(const DfrAccumParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::dfr_accum_coherent_launcher<multipath::DfrAccumPhaseKernel>(params, bvh, n);
}

void launch_dfr_accum_chain_cuda(const DfrAccumParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::dfr_accum_chain_launcher<multipath::DfrAccumPhaseKernel>(params, bvh, n);
}

} // namespace zarn
