// The software backend's reflection trace: the shared thread of
// reflection_trace_device.h over a closest-hit walk of the triangle tree
// (shared/bvh/traversal.h), and the launcher that starts it.
#include "multipath/cuda_multipath_launch.h"
#include "multipath/reflection_trace_device.h"
#include "shared/bvh/traversal.h"

namespace zarn {

/// One thread per ray; on the CPU several rays' walks are in flight at once
/// (each step is one traversal step, and the shared thread's code runs
/// between segments). The walk keeps its stack in the traversal state
/// (shared/bvh/traversal.h), so the launcher's stack buffer is not read.
struct reflection_trace_kernel {
    struct State {
        uint32_t i;
        multipath::ReflectionRay ray;
        shared::bvh::TraversalState<shared::bvh::ClosestHitPolicy> walk;
    };

    static ZARN_HD void begin_walk(const CudaMultipathBvh &bvh, State &s) {
        using namespace shared::bvh;
        const multipath::ReflectionRay &r = s.ray;
        const RaySetup ray = setup_ray(r.o[0], r.o[1], r.o[2], r.d[0], r.d[1], r.d[2], r.extent);
        traversal_begin(s.walk, bvh.traversal, ray, multipath::kReflectionTmin, ClosestHitPolicy(r.extent));
    }

    ZARN_HD bool start(uint32_t i, const ReflectionTraceParams &params, const CudaMultipathBvh &bvh, State &s,
                       int32_t *stack, int32_t n) const {
        (void) stack;
        if (i >= (uint32_t) n || !multipath::reflection_begin(params, i, s.ray))
            return false;
        s.i = i;
        begin_walk(bvh, s);
        return true;
    }

    /// A walk that outgrows its stack keeps the best hit found so far.
    ZARN_HD bool step(const ReflectionTraceParams &params, const CudaMultipathBvh &bvh, State &s) const {
        if (shared::bvh::traversal_step(s.walk, bvh.traversal))
            return true;
        const shared::bvh::ClosestHitPolicy &best = s.walk.policy;
        multipath::SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
        if (best.best >= 0)
            h = multipath::SegmentHit{ true, best.best_t, best.best_u, best.best_v, best.best_local_prim_id,
                                       best.best_shape_id };
        if (!multipath::reflection_after(params, s.i, s.ray, h))
            return false;
        begin_walk(bvh, s);
        return true;
    }

    ZARN_HD void finish(uint32_t, const ReflectionTraceParams &, const CudaMultipathBvh &, State &) const {}
};

void launch_reflection_trace_cuda(const ReflectionTraceParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::reflection_trace_launcher<reflection_trace_kernel>(params, bvh, n);
}

} // namespace zarn
