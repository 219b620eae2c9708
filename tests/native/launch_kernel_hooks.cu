// Probe kernels of the multipath launch shapes: every launcher of
// cuda_multipath.h, started over kernels that record what they saw.
#include "launch_hooks.h"

#include "diffraction/dfr_accum_device.h"
#include "launch/cuda_multipath_launch.h"
#include "platform/hd.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace zarn::testing {

namespace {

using multipath::kBlock;

// The probe's output buffer travels in the BVH view (the only argument every
// kernel shares): kLauncherProbeWords words per item.
ZARN_HD inline uint32_t *probe_out(const CudaMultipathBvh &bvh) { return (uint32_t *) (uintptr_t) bvh.shape_id; }

template <typename Record> ZARN_HD inline uint32_t record_tail(const Record &r) {
    uint32_t t;
    memcpy(&t, (const unsigned char *) &r + sizeof(Record) - 4, 4);
    return t;
}

template <typename Record>
ZARN_HD inline void probe_item(uint32_t i, uint32_t tag, const Record *record, const CudaMultipathBvh &bvh,
                               int32_t *stack, int32_t n, int32_t mode) {
    if (i >= (uint32_t) n)
        return;
    uint32_t *out = probe_out(bvh) + (uint64_t) i * kLauncherProbeWords;
    hd::atomic_add(out + 0, 1u);
    uint32_t step = hd::atomic_add(out + 1, 1u);
    if (step < 8)
        out[2 + step] = tag;
    if (record) {
        out[10] = (uint32_t) record->traversable;
        out[11] = record_tail(*record);
    }
    // The deepest level of this item's stack is its own.
    const uint64_t deepest = multipath_stack_index(kMultipathStackDepth - 1, n, i);
    stack[deepest] = (int32_t) i;
    stack[multipath_stack_index(0, n, i)] = -1;
    out[12] = stack[deepest] == (int32_t) i ? 1u : 0u;
    out[13] = (uint32_t) mode;
}

template <uint32_t Tag> struct Probe {
    template <typename Record>
    ZARN_HD void operator()(uint32_t i, const Record &r, const CudaMultipathBvh &bvh, int32_t *stack, int32_t n) const {
        probe_item(i, Tag, &r, bvh, stack, n, 0);
    }
    template <typename Record>
    ZARN_HD void operator()(uint32_t i, const Record &r, const CudaMultipathBvh &bvh, int32_t mode, int32_t *stack,
                            int32_t n) const {
        probe_item(i, Tag, &r, bvh, stack, n, mode);
    }
};

template <bool Direct, bool Primary> struct EpcProbe {
    ZARN_HD void operator()(uint32_t i, const ReflEpcParams &r, const CudaMultipathBvh &bvh, int32_t *stack,
                            int32_t n) const {
        probe_item(i, 10u + (Direct ? 2u : 0u) + (Primary ? 1u : 0u), &r, bvh, stack, n, 0);
    }
};

struct PhaseProbe {
    ZARN_HD void operator()(uint32_t i, const CudaMultipathBvh &bvh, int32_t phase, int32_t *stack, int32_t n) const {
#if defined(__CUDACC__)
        // Only dfr_accum_kernel.cu sees the constant on the cuda target.
        const DfrAccumParams *record = nullptr;
#else
        const DfrAccumParams *record = &g_dfr_accum_params;
#endif
        probe_item(i, 100u + (uint32_t) phase, record, bvh, stack, n, 0);
    }
};

/// The visibility record as far as the launch shape cares: its size.
struct alignas(8) ProbeVisibilityParams {
    OptixTraversableHandle traversable;
    unsigned char reserved[336 - 8];
};

template <typename Record> Record probe_record(const LauncherProbeRun &run) {
    Record r;
    std::memset(&r, 0, sizeof r);
    r.traversable = run.traversable;
    std::memcpy((unsigned char *) &r + sizeof r - 4, &run.tail, 4);
    return r;
}

void dispatch(const LauncherProbeRun &run, const CudaMultipathBvh &bvh) {
    const std::string &l = run.launcher;
    if (l == "reflection_trace")
        multipath::reflection_trace_launcher<Probe<1>>(probe_record<ReflectionTraceParams>(run), bvh, run.n);
    else if (l == "reflection_accumulation")
        multipath::reflection_accumulation_launcher<Probe<1>>(probe_record<AccumParams>(run), bvh, run.n);
    else if (l == "reflection_epc")
        multipath::reflection_epc_launcher<EpcProbe>(probe_record<ReflEpcParams>(run), bvh, run.flag_a, run.flag_b,
                                                     run.n);
    else if (l == "segment_visibility")
        multipath::segment_visibility_launcher<Probe<1>>(probe_record<ProbeVisibilityParams>(run), bvh, run.mode,
                                                         run.n);
    else if (l == "dfr_paths")
        multipath::dfr_paths_launcher<Probe<1>, Probe<2>>(probe_record<DfrPathParams>(run), bvh, run.n);
    else if (l == "dfr_accum_direct")
        multipath::dfr_accum_direct_launcher<PhaseProbe>(probe_record<DfrAccumParams>(run), bvh, run.flag_a,
                                                         run.flag_b, run.n);
    else if (l == "dfr_accum_coherent")
        multipath::dfr_accum_coherent_launcher<PhaseProbe>(probe_record<DfrAccumParams>(run), bvh, run.n);
    else if (l == "dfr_accum_chain")
        multipath::dfr_accum_chain_launcher<PhaseProbe>(probe_record<DfrAccumParams>(run), bvh, run.n);
    else
        throw std::invalid_argument("run_launcher_probe: unknown launcher " + l);
}

} // namespace

std::vector<uint32_t> run_launcher_probe(const LauncherProbeRun &run) {
    const size_t words = (size_t) (run.n > 0 ? run.n : 0) * kLauncherProbeWords;
    std::vector<uint32_t> host(words, 0);
    void *out = nullptr;
    if (words) {
        check_cuda(rt::malloc(&out, words * 4), "run_launcher_probe: allocation");
        check_cuda(rt::memset(out, 0, words * 4), "run_launcher_probe: clear");
    }
    CudaMultipathBvh bvh;
    bvh.shape_id = (const int32_t *) out;
    try {
#if !defined(ZARN_TARGET_CUDA)
        if (run.fault_call >= 0)
            rt::inject_fault((rt::FaultCall) run.fault_call, run.fault_skip, (rt::Error) run.fault_error);
#endif
        dispatch(run, bvh);
    } catch (...) {
#if !defined(ZARN_TARGET_CUDA)
        rt::clear_faults();
#endif
        rt::free(out);
        throw;
    }
#if !defined(ZARN_TARGET_CUDA)
    rt::clear_faults();
#endif
    if (words)
        check_cuda(rt::memcpy(host.data(), out, words * 4, rt::CopyKind::DeviceToHost), "run_launcher_probe: copy");
    rt::free(out);
    return host;
}

int launcher_probe_from_threads(const LauncherProbeRun &run, int threads, int runs) {
    std::vector<int> mixed((size_t) threads, 0);
    std::vector<std::exception_ptr> errors((size_t) threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            try {
                for (int k = 0; k < runs; ++k) {
                    LauncherProbeRun mine = run;
                    mine.traversable = (uint64_t) (t * runs + k + 1);
                    mine.tail = (uint32_t) mine.traversable;
                    std::vector<uint32_t> out = run_launcher_probe(mine);
                    for (int32_t i = 0; i < mine.n; ++i) {
                        const uint32_t *w = out.data() + (size_t) i * kLauncherProbeWords;
                        if (w[10] != (uint32_t) mine.traversable || w[11] != mine.tail) {
                            ++mixed[(size_t) t];
                            break;
                        }
                    }
                }
            } catch (...) {
                errors[(size_t) t] = std::current_exception();
            }
        });
    for (std::thread &th : pool)
        th.join();
    for (auto &e : errors)
        if (e)
            std::rethrow_exception(e);
    int total = 0;
    for (int m : mixed)
        total += m;
    return total;
}

uint64_t multipath_stack_index_probe(int level, int32_t n, uint32_t item) {
    return multipath_stack_index(level, n, item);
}

uint64_t multipath_stack_entries_probe(int32_t n) { return multipath_stack_entries(n); }

} // namespace zarn::testing
