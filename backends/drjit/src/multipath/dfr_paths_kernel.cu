// The software backend's diffraction path kernels: source visibility, then
// target export, each one thread per path slot over the triangle tree. The
// record comes by value; the stack argument is not read (the shared
// traversal keeps its own).
#include "multipath/cuda_multipath_launch.h"
#include "multipath/dfr_paths_device.h"
#include "multipath/dfr_software_tracer.h"

namespace zarn {
namespace multipath {
namespace {

struct DfrPathsSourceVisibilityKernel {
    ZARN_HD void operator()(uint32_t i, const DfrPathParams &p, const CudaMultipathBvh &bvh, int32_t *,
                            int32_t n) const {
        if ((int64_t) i >= (int64_t) n)
            return;
#if defined(__CUDACC__) && !defined(__CUDA_ARCH__)
        (void) p;
        (void) bvh; // host pass of the cuda target: never runs
#else
        dfr_paths_source_visibility(p, i, SoftwareDfrTracer{ &bvh });
#endif
    }
};

struct DfrPathsTargetExportKernel {
    ZARN_HD void operator()(uint32_t i, const DfrPathParams &p, const CudaMultipathBvh &bvh, int32_t *,
                            int32_t n) const {
        if ((int64_t) i >= (int64_t) n)
            return;
#if defined(__CUDACC__) && !defined(__CUDA_ARCH__)
        (void) p;
        (void) bvh;
#else
        dfr_paths_target_export(p, i, true, SoftwareDfrTracer{ &bvh });
#endif
    }
};

} // namespace
} // namespace multipath

void launch_dfr_paths_cuda(const DfrPathParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::dfr_paths_launcher<multipath::DfrPathsSourceVisibilityKernel, multipath::DfrPathsTargetExportKernel>(
        params, bvh, n);
}

} // namespace zarn
