// A software-backend kernel whose rays run as chains of closest-hit segments
// (reflection trace and accumulation): a shared per-ray thread decides where
// each segment starts and what follows its hit, and the triangle tree is
// walked through shared/bvh/traversal.h between them.
#pragma once

#include "multipath/cuda_multipath_launch.h"
#include "multipath/reflection_trace_device.h"
#include "shared/bvh/traversal.h"

namespace zarn::multipath {

/// `Thread` supplies the ray type (`Ray`), `begin(params, i, ray)` (false: the
/// ray needs no segment), `after(params, i, ray, hit)` (false: the ray is
/// done) and `setup(ray)`, the segment to walk. One thread per ray; on the CPU
/// several rays' walks are in flight at once (each step is one traversal
/// step, and the shared thread's code runs between segments). The walk keeps
/// its stack in the traversal state, so the launcher's stack buffer is not
/// read.
template <typename Params, typename Thread> struct SegmentChainKernel {
    struct State {
        uint32_t i;
        typename Thread::Ray ray;
        shared::bvh::TraversalState<shared::bvh::ClosestHitPolicy> walk;
    };

    static ZARN_HD void begin_walk(const CudaMultipathBvh &bvh, State &s) {
        using namespace shared::bvh;
        traversal_begin(s.walk, bvh.traversal, Thread::setup(s.ray), kReflectionTmin,
                        ClosestHitPolicy(s.ray.extent));
    }

    ZARN_HD bool start(uint32_t i, const Params &params, const CudaMultipathBvh &bvh, State &s, int32_t *stack,
                       int32_t n) const {
        (void) stack;
        if (i >= (uint32_t) n || !Thread::begin(params, i, s.ray))
            return false;
        s.i = i;
        begin_walk(bvh, s);
        return true;
    }

    /// Full-capacity walks of a tree the build accepted never overflow, so
    /// the walk's best hit is the segment's hit.
    ZARN_HD bool step(const Params &params, const CudaMultipathBvh &bvh, State &s) const {
        if (shared::bvh::traversal_step(s.walk, bvh.traversal))
            return true;
        const shared::bvh::ClosestHitPolicy &best = s.walk.policy;
        SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
        if (best.best >= 0)
            h = SegmentHit{ true, best.best_t, best.best_u, best.best_v, best.best_local_prim_id, best.best_shape_id };
        if (!Thread::after(params, s.i, s.ray, h))
            return false;
        begin_walk(bvh, s);
        return true;
    }

    ZARN_HD void finish(uint32_t, const Params &, const CudaMultipathBvh &, State &) const {}
};

} // namespace zarn::multipath
