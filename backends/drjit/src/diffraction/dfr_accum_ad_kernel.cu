// The four derivative kernels of the sampled diffraction accumulations, one
// thread per recorded sample (diffraction/dfr_accum_ad_device.h), and their
// one launch function.
#include "diffraction/dfr_accum_ad_launch.h"
#include "diffraction/dfr_accum_ad_device.h"

#include "platform/hd.h"
#include "platform/launch.h"
#include "platform/cuda_utils.h"

#if !defined(ZARN_TARGET_CUDA)
#include <drjit-core/jit.h>
#endif

#include <stdexcept>

namespace zarn {

namespace {

using shared::optix::DfrChainAccumADParams;
using shared::optix::DfrDirectAccumADParams;

constexpr uint32_t kBlock = 128;

template <bool Reverse> struct DfrDirectAccumAdKernel {
    DfrDirectAccumADParams p;
    ZARN_HD void operator()(uint32_t i) const {
        multipath::dfr_ad_thread<Reverse, multipath::kDfrDirectSlots>(p, i, multipath::DfrDirectAdSample{});
    }
};

template <bool Reverse> struct DfrChainAccumAdKernel {
    DfrChainAccumADParams p;
    ZARN_HD void operator()(uint32_t i) const {
        multipath::dfr_ad_thread<Reverse, multipath::kDfrChainSlots>(p, i, multipath::DfrChainAdSample{});
    }
};

template <typename Kernel> void launch(const char *label, int32_t samples, const Kernel &kernel) {
    if (samples < 1)
        return;
    rt::Stream stream = rt::jit_stream();
#if defined(ZARN_TARGET_CUDA)
    if (!stream)
        throw std::runtime_error("dfr_direct_accum_ad_gpu(): CUDA stream is unavailable.");
#else
    // The CPU launch reads Dr.Jit's arrays directly: they must be complete.
    jit_sync_thread();
#endif
    rt::Error e = platform::launch(label, (uint64_t) samples, kBlock, stream, kernel);
    if (e == rt::kSuccess)
        e = rt::get_last_error();
    check_cuda(e, "dfr_direct_accum_ad_gpu(): failed to launch kernel");
}

} // namespace

void dfr_direct_accum_ad_gpu(DfrAdStep step, const DfrDirectAccumADParams &params) {
    if (step == DfrAdStep::Forward)
        launch("dfr_direct_accum_jvp_kernel", params.sample_count, DfrDirectAccumAdKernel<false>{ params });
    else
        launch("dfr_direct_accum_vjp_kernel", params.sample_count, DfrDirectAccumAdKernel<true>{ params });
}

void dfr_direct_accum_ad_gpu(DfrAdStep step, const DfrChainAccumADParams &params) {
    if (step == DfrAdStep::Forward)
        launch("dfr_chain_accum_jvp_kernel", params.sample_count, DfrChainAccumAdKernel<false>{ params });
    else
        launch("dfr_chain_accum_vjp_kernel", params.sample_count, DfrChainAccumAdKernel<true>{ params });
}

} // namespace zarn
