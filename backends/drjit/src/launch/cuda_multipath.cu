// Host side of the multipath launchers shared by every query: the private
// stream and traversal stack of a call, error wrapping, and the record of the
// diffraction accumulations in g_dfr_accum_params.
//
// On the cuda target g_dfr_accum_params is a __constant__ of this
// translation unit, so the diffraction phase kernel and its three launchers
// (dfr_accum_*_launcher of cuda_multipath_launch.h) are instantiated here.
#include "launch/cuda_multipath_launch.h"
#include "diffraction/dfr_accum_device.h"
#include "diffraction/dfr_coherent_device.h"
#include "diffraction/dfr_software_tracer.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace zarn {

ZARN_CONSTANT DfrAccumParams g_dfr_accum_params;

namespace multipath {

rt::Stream create_multipath_stream() {
    rt::Stream stream = nullptr;
    check_cuda(rt::stream_create_nonblocking(&stream), "cuda_multipath: failed to create CUDA stream");
    return stream;
}

int32_t *allocate_multipath_buffer(uint64_t count) {
    if (count == 0)
        return nullptr;
    void *p = nullptr;
    rt::Error e = count > SIZE_MAX / sizeof(int32_t) ? rt::kErrorMemoryAllocation
                                                     : rt::malloc(&p, (size_t) count * sizeof(int32_t));
    check_cuda(e, "cuda_multipath: CudaBuffer allocation failed");
    return (int32_t *) p;
}

void free_multipath_buffers(int32_t *&stack) {
    if (stack)
        rt::free(stack);
    stack = nullptr;
}

void stage_dfr_accum_params(const DfrAccumParams &params, rt::Stream stream) {
    check_cuda(rt::copy_to_constant(g_dfr_accum_params, &params, sizeof(DfrAccumParams), stream),
               "cuda_multipath: staging diffraction-accumulation params failed");
}

std::mutex &dfr_accum_params_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}

void rethrow_with_prefix(const char *prefix) {
    std::string message;
    try {
        throw;
    } catch (const std::exception &e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    if (message.compare(0, std::strlen(prefix), prefix) == 0)
        throw std::runtime_error(message);
    throw std::runtime_error(prefix + message);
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
        const SoftwareDfrTracer tracer{ &bvh };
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

const char *dfr_accum_phase_label(int32_t phase) {
    switch (phase) {
        case 0: return "dfr_accum_source_visibility_cuda_kernel";
        case 1: return "dfr_accum_no_suffix_target_cuda_kernel";
        case 2: return "dfr_accum_suffix_first_visibility_cuda_kernel";
        case 3: return "dfr_accum_suffix_target_cuda_kernel";
        case 4: return "dfr_accum_coherent_cuda_kernel";
        case 5: return "dfr_accum_chain_cuda_kernel";
        default: return "dfr_accum_phase_cuda_kernel";
    }
}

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
