// Host side of the multipath launchers shared by every query: the private
// stream and traversal stack of a call, and the lock and audit labels of the
// diffraction accumulations (their record and phase kernel are in
// diffraction/dfr_accum_kernel.cu).
#include "launch/cuda_multipath_launch.h"

#include <cstdint>
#include <mutex>

namespace zarn::multipath {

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

std::mutex &dfr_accum_params_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}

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

} // namespace zarn::multipath
