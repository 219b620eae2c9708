// The software backend's reflection accumulation: the shared thread of
// reflection_accumulation_device.h over a closest-hit walk of the triangle tree
// (shared/bvh/traversal.h), and the launcher that starts it.
#include "multipath/cuda_multipath_launch.h"
#include "multipath/reflection_accumulation_device.h"
#include "shared/bvh/traversal.h"

namespace zarn {

/// One thread per ray; on the CPU several rays' walks are in flight at once
/// (each step is one traversal step, and the shared thread's code runs
/// between segments). The walk keeps its stack in the traversal state
/// (shared/bvh/traversal.h), so the launcher's stack buffer is not read.
struct reflection_accumulation_kernel {
    struct State {
        uint32_t i;
        multipath::AccumRay ray;
        shared::bvh::TraversalState<shared::bvh::ClosestHitPolicy> walk;
    };

    static ZARN_HD void begin_walk(const CudaMultipathBvh &bvh, State &s) {
        using namespace shared::bvh;
        const multipath::AccumRay &r = s.ray;
        const RaySetup ray = setup_ray(r.o.x, r.o.y, r.o.z, r.d.x, r.d.y, r.d.z, r.extent);
        traversal_begin(s.walk, bvh.traversal, ray, multipath::kReflectionTmin, ClosestHitPolicy(r.extent));
    }

    ZARN_HD bool start(uint32_t i, const AccumParams &params, const CudaMultipathBvh &bvh, State &s,
                       int32_t *stack, int32_t n) const {
        (void) stack;
        if (i >= (uint32_t) n || !multipath::accum_begin(params, i, s.ray))
            return false;
        s.i = i;
        begin_walk(bvh, s);
        return true;
    }

    /// A walk that outgrows its stack keeps the best hit found so far.
    ZARN_HD bool step(const AccumParams &params, const CudaMultipathBvh &bvh, State &s) const {
        if (shared::bvh::traversal_step(s.walk, bvh.traversal))
            return true;
        const shared::bvh::ClosestHitPolicy &best = s.walk.policy;
        multipath::SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
        if (best.best >= 0)
            h = multipath::SegmentHit{ true, best.best_t, best.best_u, best.best_v, best.best_local_prim_id,
                                       best.best_shape_id };
        if (!multipath::accum_after(params, s.i, s.ray, h))
            return false;
        begin_walk(bvh, s);
        return true;
    }

    ZARN_HD void finish(uint32_t, const AccumParams &, const CudaMultipathBvh &, State &) const {}
};

void launch_reflection_accumulation_cuda(const AccumParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::reflection_accumulation_launcher<reflection_accumulation_kernel>(params, bvh, n);
}

} // namespace zarn
