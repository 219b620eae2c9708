// The three launch shapes of the multipath launchers, each written once over
// the kernel it starts: one kernel; the two diffraction path kernels in turn;
// the staged diffraction-accumulation phases reading their record from
// g_dfr_accum_params. Include from kernel translation units (.cu) only.
//
// A kernel here is a host-device callable `kernel(i, stack, n)` for thread i
// of an n-item launch, holding the launch record and the BVH view by value; a
// phase kernel is called `kernel(i, phase, stack, n)`.
#pragma once

#include "launch/cuda_multipath.h"
#include "launch/multipath_stack.h"
#include "platform/launch.h"
#include "platform/runtime.h"
#include "platform/cuda_utils.h"
#include "platform/errors.h"
#include "platform/launch_audit.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

namespace zarn {

namespace multipath {

inline constexpr uint32_t kBlock = 256;

/// What a launcher says when it fails.
struct LauncherText {
    const char *prefix;         // "launch_x_cuda(): "
    const char *launch_failed;  // own message of a rejected launch
    const char *sync_failed;    // own message of a failed stream wait
};

rt::Stream create_multipath_stream();
/// Null for count 0, else `count` uninitialised int32 entries.
int32_t *allocate_multipath_buffer(uint64_t count);
void free_multipath_buffers(int32_t *&stack);
/// Copies the whole record into g_dfr_accum_params on `stream`.
void stage_dfr_accum_params(const DfrAccumParams &params, rt::Stream stream);
/// Serialises the diffraction-accumulation launchers of all threads: they
/// share g_dfr_accum_params from the copy to the last phase.
std::mutex &dfr_accum_params_mutex();

/// The stream and stack of one launcher call, released (stack first) when it
/// ends, whether it returns or raises.
class LaunchResources {
public:
    explicit LaunchResources(int32_t n) {
        stream_.stream = create_multipath_stream();
        stack = allocate_multipath_buffer(multipath_stack_entries(n));
    }
    ~LaunchResources() { free_multipath_buffers(stack); }
    LaunchResources(const LaunchResources &) = delete;
    LaunchResources &operator=(const LaunchResources &) = delete;

    rt::Stream stream() const { return stream_.stream; }
    void synchronize(const char *sync_failed) {
        launch_audit_count_cuda_stream_synchronize();
        check_cuda(rt::stream_synchronize(stream_.stream), sync_failed);
    }

    int32_t *stack = nullptr;

private:
    CudaStreamGuard stream_;  // destroyed after the stack is freed
};

template <typename Kernel> struct StackKernel {
    Kernel kernel;
    int32_t *stack;
    int32_t n;
    ZARN_HD void operator()(uint32_t i) const { kernel(i, stack, n); }
};

template <typename Kernel> struct PhaseKernel {
    Kernel kernel;
    int32_t phase;
    int32_t *stack;
    int32_t n;
    ZARN_HD void operator()(uint32_t i) const { kernel(i, phase, stack, n); }
};

/// A kernel that walks the tree as a resumable state (a nested `State`,
/// `start(i, s, stack, n)`, `step(s)`, `finish(i, s)`): on the CPU several
/// items' walks are kept in flight (platform::launch_walks).
template <typename K, typename = void> struct is_walk_kernel : std::false_type {};
template <typename K> struct is_walk_kernel<K, std::void_t<typename K::State>> : std::true_type {};

template <typename Kernel> struct StackWalk {
    using State = typename Kernel::State;
    Kernel kernel;
    int32_t *stack;
    int32_t n;
    ZARN_HD bool start(uint32_t i, State &s) const { return kernel.start(i, s, stack, n); }
    ZARN_HD bool step(State &s) const { return kernel.step(s); }
    ZARN_HD void finish(uint32_t i, State &s) const { kernel.finish(i, s); }
};

/// `cpu_run`: see platform::launch (walk kernels run whole blocks).
template <typename Kernel>
rt::Error start(const char *label, int32_t n, rt::Stream stream, const Kernel &kernel, int32_t *stack,
                uint32_t cpu_run = 0) {
    if constexpr (is_walk_kernel<Kernel>::value)
        return platform::launch_walks(label, (uint64_t) n, kBlock, stream, StackWalk<Kernel>{ kernel, stack, n });
    else
        return platform::launch(label, (uint64_t) n, kBlock, stream, StackKernel<Kernel>{ kernel, stack, n },
                                cpu_run);
}

/// One kernel (reflection trace, accumulation, EPC, segment visibility).
template <typename Kernel>
void launch_one_kernel(const LauncherText &text, const char *label, int32_t n, const Kernel &kernel) {
    if (n <= 0)
        return;
    try {
        LaunchResources run(n);
        check_cuda(start(label, n, run.stream(), kernel, run.stack), text.launch_failed);
        run.synchronize(text.sync_failed);
    } catch (...) {
        rethrow_with_prefix(text.prefix);
    }
}

/// Two kernels in turn on one stream, without a host wait between them.
template <typename First, typename Second>
void launch_two_kernels(const LauncherText &text, const char *first_label, const char *first_failed,
                        const char *second_label, const char *second_failed, int32_t n, const First &first,
                        const Second &second, uint32_t cpu_run = 0) {
    if (n <= 0)
        return;
    try {
        LaunchResources run(n);
        check_cuda(start(first_label, n, run.stream(), first, run.stack, cpu_run), first_failed);
        check_cuda(start(second_label, n, run.stream(), second, run.stack, cpu_run), second_failed);
        run.synchronize(text.sync_failed);
    } catch (...) {
        rethrow_with_prefix(text.prefix);
    }
}

/// Audit labels of the diffraction-accumulation phases 0 to 5.
const char *dfr_accum_phase_label(int32_t phase);

/// One phase of the diffraction accumulation on `stream`.
template <typename Kernel>
void launch_dfr_accum_phase(const Kernel &kernel, int32_t phase, const char *label, int32_t *stack, int32_t n,
                            rt::Stream stream) {
    rt::Error e = platform::launch(label, (uint64_t) n, kBlock, stream, PhaseKernel<Kernel>{ kernel, phase, stack, n });
    check_cuda(e, label);
}

/// The record goes to g_dfr_accum_params, then `phases` (ascending) run in
/// order on one stream.
template <typename Kernel>
void launch_dfr_accum_phases(const LauncherText &text, const DfrAccumParams &params, const int32_t *phases,
                             int phase_count, int32_t n, const Kernel &kernel) {
    if (n <= 0)
        return;
    try {
        std::lock_guard<std::mutex> guard(dfr_accum_params_mutex());
        LaunchResources run(n);
        stage_dfr_accum_params(params, run.stream());
        for (int k = 0; k < phase_count; ++k)
            launch_dfr_accum_phase(kernel, phases[k], dfr_accum_phase_label(phases[k]), run.stack, n, run.stream());
        run.synchronize(text.sync_failed);
    } catch (...) {
        rethrow_with_prefix(text.prefix);
    }
}

/// The phases of launch_dfr_accum_direct_cuda: 0; 1 when no_suffix; 2 and 3
/// when suffix. Returns their number.
inline int dfr_accum_direct_phases(bool no_suffix, bool suffix, int32_t phases[4]) {
    int count = 0;
    phases[count++] = 0;
    if (no_suffix)
        phases[count++] = 1;
    if (suffix) {
        phases[count++] = 2;
        phases[count++] = 3;
    }
    return count;
}

// What each launcher says.
inline constexpr LauncherText kReflectionTraceText{ "launch_reflection_trace_cuda(): ",
                                                    "launch_reflection_trace_cuda(): kernel launch failed",
                                                    "launch_reflection_trace_cuda(): stream sync failed" };
inline constexpr LauncherText kReflectionAccumulationText{
    "launch_reflection_accumulation_cuda(): ", "launch_reflection_accumulation_cuda(): kernel launch failed",
    "launch_reflection_accumulation_cuda(): stream sync failed" };
inline constexpr LauncherText kReflectionEpcText{ "launch_reflection_epc_cuda(): ",
                                                  "launch_reflection_epc_cuda(): kernel launch failed",
                                                  "launch_reflection_epc_cuda(): stream sync failed" };
inline constexpr LauncherText kSegmentVisibilityText{ "launch_segment_visibility_cuda(): ",
                                                      "launch_segment_visibility_cuda(): kernel launch failed",
                                                      "launch_segment_visibility_cuda(): stream sync failed" };
inline constexpr LauncherText kDfrPathsText{ "launch_dfr_paths_cuda(): ", nullptr,
                                             "launch_dfr_paths_cuda(): stream sync failed" };
inline constexpr const char *kDfrPathsSourceFailed = "launch_dfr_paths_cuda(): source-visibility launch failed";
inline constexpr const char *kDfrPathsTargetFailed = "launch_dfr_paths_cuda(): target-export launch failed";
inline constexpr LauncherText kDfrAccumDirectText{ "launch_dfr_accum_direct_cuda(): ", nullptr,
                                                   "launch_dfr_accum_direct_cuda(): stream sync failed" };
inline constexpr LauncherText kDfrAccumCoherentText{ "launch_dfr_accum_coherent_cuda(): ", nullptr,
                                                     "launch_dfr_accum_coherent_cuda(): stream sync failed" };
inline constexpr LauncherText kDfrAccumChainText{ "launch_dfr_accum_chain_cuda(): ", nullptr,
                                                  "launch_dfr_accum_chain_cuda(): stream sync failed" };

// ------------------------------------------------------------ the launchers
// Each launcher of cuda_multipath.h over its kernel type, so that the query
// that owns a kernel binds it in one line and tests can start probe kernels
// through the very same code. Kernel types are default-constructible
// host-device functors: Kernel{}(i, params, bvh, stack, n); the segment
// visibility kernel takes the mode before the stack, a diffraction phase
// kernel is called Kernel{}(i, bvh, phase, stack, n) and reads its record from
// g_dfr_accum_params.

template <typename Kernel, typename Params> struct BoundKernel {
    Params params;
    CudaMultipathBvh bvh;
    ZARN_HD void operator()(uint32_t i, int32_t *stack, int32_t n) const { Kernel{}(i, params, bvh, stack, n); }
};

/// BoundKernel of a walk kernel: Kernel{}.start(i, params, bvh, s, stack, n),
/// .step(params, bvh, s), .finish(i, params, bvh, s).
template <typename Kernel, typename Params> struct BoundWalkKernel {
    using State = typename Kernel::State;
    Params params;
    CudaMultipathBvh bvh;
    ZARN_HD bool start(uint32_t i, State &s, int32_t *stack, int32_t n) const {
        return Kernel{}.start(i, params, bvh, s, stack, n);
    }
    ZARN_HD bool step(State &s) const { return Kernel{}.step(params, bvh, s); }
    ZARN_HD void finish(uint32_t i, State &s) const { Kernel{}.finish(i, params, bvh, s); }
};

template <typename Kernel, typename Params>
using Bound = std::conditional_t<is_walk_kernel<Kernel>::value, BoundWalkKernel<Kernel, Params>,
                                 BoundKernel<Kernel, Params>>;

template <typename Kernel, typename Params> struct BoundModeKernel {
    Params params;
    CudaMultipathBvh bvh;
    int32_t mode;
    ZARN_HD void operator()(uint32_t i, int32_t *stack, int32_t n) const {
        Kernel{}(i, params, bvh, mode, stack, n);
    }
};

template <typename Kernel> struct BoundPhaseKernel {
    CudaMultipathBvh bvh;
    ZARN_HD void operator()(uint32_t i, int32_t phase, int32_t *stack, int32_t n) const {
        Kernel{}(i, bvh, phase, stack, n);
    }
};

template <typename Kernel>
void reflection_trace_launcher(const ReflectionTraceParams &params, const CudaMultipathBvh &bvh, int32_t n) {
    launch_one_kernel(kReflectionTraceText, "reflection_trace_cuda_kernel", n,
                      Bound<Kernel, ReflectionTraceParams>{ params, bvh });
}

template <typename Kernel>
void reflection_accumulation_launcher(const AccumParams &params, const CudaMultipathBvh &bvh, int32_t n) {
    launch_one_kernel(kReflectionAccumulationText, "reflection_accumulation_cuda_kernel", n,
                      Bound<Kernel, AccumParams>{ params, bvh });
}

/// Kernel<direct, primary>: (false, false) when not direct, else (true, primary).
template <template <bool, bool> class Kernel>
void reflection_epc_launcher(const ReflEpcParams &params, const CudaMultipathBvh &bvh, bool direct, bool primary,
                             int32_t n) {
    const char *label = "reflection_epc_cuda_kernel";
    if (!direct)
        launch_one_kernel(kReflectionEpcText, label, n, Bound<Kernel<false, false>, ReflEpcParams>{ params, bvh });
    else if (primary)
        launch_one_kernel(kReflectionEpcText, label, n, Bound<Kernel<true, true>, ReflEpcParams>{ params, bvh });
    else
        launch_one_kernel(kReflectionEpcText, label, n, Bound<Kernel<true, false>, ReflEpcParams>{ params, bvh });
}

template <typename Kernel, typename Params>
void segment_visibility_launcher(const Params &params, const CudaMultipathBvh &bvh, int32_t mode, int32_t n) {
    launch_one_kernel(kSegmentVisibilityText, "segment_visibility_cuda_kernel", n,
                      BoundModeKernel<Kernel, Params>{ params, bvh, mode });
}

/// Path kernel threads per unit of CPU work: a thread takes up to 64 slots,
/// whose hops cost what their edge and receivers make them, and 64 blocks
/// over the pool left its last workers finishing alone.
inline constexpr uint32_t kDfrPathCpuRun = 32;

template <typename SourceKernel, typename TargetKernel>
void dfr_paths_launcher(const DfrPathParams &params, const CudaMultipathBvh &bvh, int32_t n) {
    launch_two_kernels(kDfrPathsText, "dfr_paths_source_visibility_cuda_kernel", kDfrPathsSourceFailed,
                       "dfr_paths_target_export_cuda_kernel", kDfrPathsTargetFailed, n,
                       BoundKernel<SourceKernel, DfrPathParams>{ params, bvh },
                       BoundKernel<TargetKernel, DfrPathParams>{ params, bvh }, kDfrPathCpuRun);
}

template <typename Kernel>
void dfr_accum_direct_launcher(const DfrAccumParams &params, const CudaMultipathBvh &bvh, bool no_suffix,
                               bool suffix, int32_t n) {
    int32_t phases[4];
    const int count = dfr_accum_direct_phases(no_suffix, suffix, phases);
    launch_dfr_accum_phases(kDfrAccumDirectText, params, phases, count, n, BoundPhaseKernel<Kernel>{ bvh });
}

template <typename Kernel>
void dfr_accum_coherent_launcher(const DfrAccumParams &params, const CudaMultipathBvh &bvh, int32_t n) {
    const int32_t phase = 4;
    launch_dfr_accum_phases(kDfrAccumCoherentText, params, &phase, 1, n, BoundPhaseKernel<Kernel>{ bvh });
}

template <typename Kernel>
void dfr_accum_chain_launcher(const DfrAccumParams &params, const CudaMultipathBvh &bvh, int32_t n) {
    const int32_t phase = 5;
    launch_dfr_accum_phases(kDfrAccumChainText, params, &phase, 1, n, BoundPhaseKernel<Kernel>{ bvh });
}

} // namespace multipath
} // namespace zarn
