// The software backend's diffraction path kernels: source visibility, then
// target export, each over the path slots of its thread (one on the GPU, a
// run of them on the CPU) with the triangle tree. The record comes by value;
// the stack argument is not read (the shared traversal keeps its own).
//
// On the CPU a thread takes its slots across the receivers of one state
// (dfr_path_thread_tile), keeps several of their hops in flight
// (platform::walk_items), as the ray queries do, and the export computes the
// fields of the slots found clear eight lanes at a time.
#include "launch/cuda_multipath_launch.h"
#include "diffraction/dfr_paths_device.h"
#include "diffraction/dfr_software_tracer.h"

namespace zarn {
namespace multipath {
namespace {

#if !defined(__CUDACC__)
using HopWalk = shared::bvh::TraversalState<DfrSkipAnyHitPolicy>;

ZARN_INLINE void begin_hop(HopWalk &w, const CudaMultipathBvh &bvh, const DfrRay &ray, const int32_t *chain_faces) {
    const shared::bvh::RaySetup r =
        shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
    shared::bvh::traversal_begin(w, bvh.traversal, r, ray.tmin, DfrSkipAnyHitPolicy(ray, chain_faces));
}

/// Pass 1's traced hops as walks. A walk that runs out of stack keeps what
/// it found (not blocked), as SoftwareDfrTracer does.
struct SourceHops {
    const DfrPathParams &p;
    const CudaMultipathBvh &bvh;
    const DfrHopRun &run;
    using State = HopWalk;

    bool start(uint32_t k, State &w) const {
        if (run.hop[k] != DfrHop::Trace)
            return false;
        begin_hop(w, bvh, run.ray[k], p.chain_faces);
        return true;
    }
    bool step(State &w) const { return shared::bvh::traversal_step(w, bvh.traversal); }
    void finish(uint32_t k, const State &w) const { p.source_visible[run.index[k]] = w.policy.hit ? 0 : 1; }
};

/// Pass 2's traced hops as walks: a slot whose hop is clear keeps it for
/// its field.
struct TargetHops {
    const DfrPathParams &p;
    const CudaMultipathBvh &bvh;
    DfrHopRun &run;
    using State = HopWalk;

    bool start(uint32_t k, State &w) const {
        if (run.hop[k] != DfrHop::Trace)
            return false;
        begin_hop(w, bvh, run.ray[k], p.chain_faces);
        return true;
    }
    bool step(State &w) const { return shared::bvh::traversal_step(w, bvh.traversal); }
    void finish(uint32_t k, const State &w) const { run.hop[k] = w.policy.hit ? DfrHop::Done : DfrHop::Clear; }
};
#endif

struct DfrPathsSourceVisibilityKernel {
    ZARN_HD void operator()(uint32_t i, const DfrPathParams &p, const CudaMultipathBvh &bvh, int32_t *,
                            int32_t n) const {
        if ((int64_t) i >= (int64_t) n)
            return;
#if defined(__CUDACC__) && !defined(__CUDA_ARCH__)
        (void) p, (void) bvh; // host pass of the cuda target: never runs
#elif defined(__CUDACC__)
        dfr_paths_source_visibility(p, i, SoftwareDfrTracer{ &bvh, p.chain_faces });
#else
        dfr_path_clear_thread_lanes(p, i);
        DfrHopRun run;
        dfr_source_run(p, dfr_path_thread_span(p, i), run);
        platform::walk_items(SourceHops{ p, bvh, run }, 0, run.count);
        dfr_source_copy_same(p, run);
#endif
    }
};

struct DfrPathsTargetExportKernel {
    ZARN_HD void operator()(uint32_t i, const DfrPathParams &p, const CudaMultipathBvh &bvh, int32_t *,
                            int32_t n) const {
        if ((int64_t) i >= (int64_t) n)
            return;
#if defined(__CUDACC__) && !defined(__CUDA_ARCH__)
        (void) p, (void) bvh;
#elif defined(__CUDACC__)
        dfr_paths_target_export(p, i, true, SoftwareDfrTracer{ &bvh, p.chain_faces });
#else
        DfrHopRun run;
        dfr_target_run(p, dfr_path_thread_span(p, i), run);
        platform::walk_items(TargetHops{ p, bvh, run }, 0, run.count);
        dfr_run_fields(p, run, true);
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
