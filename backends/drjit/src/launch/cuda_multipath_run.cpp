// The software backend's run entry points of the multipath queries: each
// marks the record for the one scene this backend traces, makes the tree's
// arrays resident and hands the record to its CUDA launcher.
#include "launch/cuda_multipath.h"
#include "platform/launch_audit.h"
#include "scene/trace_cuda.h"

#include <stdexcept>
#include <string>
#include <type_traits>

namespace zarn {

namespace {

template <typename P, typename = void> struct names_split : std::false_type {};
template <typename P> struct names_split<P, std::void_t<decltype(P::split)>> : std::true_type {};

/// The software backend traces one scene: no OptiX handles in the record.
template <typename P> void mark_software_scene(P &p) {
    p.traversable = 0;
    p.traversable_dynamic = 0;
    if constexpr (names_split<P>::value)
        p.split = 0;
    else
        p.trace_dynamic = 0;
}

/// The segment-visibility record only needs to know that a scene is present.
void mark_software_scene(shared::optix::SegmentVisibilityParams &p) { p.handle = 1; }

/// Every run entry point: audit group, built check, record marked, tree
/// arrays resident, then `launcher(p, view, args...)`.
template <typename P, typename Launcher, typename... Args>
void run_on_bvh(CudaTraceBackend &b, const char *entry, LaunchAuditGroupId group, Launcher launcher, P &p,
                Args... args) {
    ScopedAuditGroup audit(group);
    if (!b.built)
        throw std::runtime_error(std::string("CudaTraceBackend::") + entry + "(): backend is not built.");
    mark_software_scene(p);
    b.prepare_device_arrays();
    launcher(p, b.make_multipath_bvh_view(), args...);
}

} // namespace

void CudaTraceBackend::run_reflection_trace(ReflectionTraceParams &p, int32_t n) {
    run_on_bvh(*this, __func__, kAuditTraceReflections, launch_reflection_trace_cuda, p, n);
}

void CudaTraceBackend::run_reflection_epc(ReflEpcParams &p, bool direct, bool primary, int32_t n) {
    run_on_bvh(*this, __func__, kAuditTraceReflections, launch_reflection_epc_cuda, p, direct, primary, n);
}

void CudaTraceBackend::run_reflection_accumulation(AccumParams &p, int32_t n) {
    run_on_bvh(*this, __func__, kAuditAccumulateReflections, launch_reflection_accumulation_cuda, p, n);
}

void CudaTraceBackend::run_segment_visibility(shared::optix::SegmentVisibilityParams &p, int32_t mode, int32_t n) {
    run_on_bvh(*this, __func__, kAuditTraceReflections, launch_segment_visibility_cuda, p, mode, n);
}

void CudaTraceBackend::run_dfr_accum_coherent(DfrAccumParams &p, int32_t n) {
    run_on_bvh(*this, __func__, kAuditAccumDfr, launch_dfr_accum_coherent_cuda, p, n);
}

void CudaTraceBackend::run_dfr_accum_direct(DfrAccumParams &p, bool no_suffix, bool suffix, int32_t n) {
    run_on_bvh(*this, __func__, kAuditAccumDfr, launch_dfr_accum_direct_cuda, p, no_suffix, suffix, n);
}

void CudaTraceBackend::run_dfr_accum_chain(DfrAccumParams &p, int32_t n) {
    run_on_bvh(*this, __func__, kAuditAccumDfr, launch_dfr_accum_chain_cuda, p, n);
}

// Only caller: Scene::trace_dfr_paths, under the same audit group.
void CudaTraceBackend::run_dfr_paths(DfrPathParams &p, int32_t n) {
    run_on_bvh(*this, __func__, kAuditAccumDfr, launch_dfr_paths_cuda, p, n);
}

} // namespace zarn
