// A software-backend kernel whose rays run as chains of closest-hit segments
// (reflection trace and accumulation): a shared per-ray thread decides where
// each segment starts and what follows its hit, and the triangle tree is
// walked through shared/bvh/traversal.h between them.
#pragma once

#include "launch/cuda_multipath_launch.h"
#include "reflection/reflection_trace_device.h"
#include "shared/bvh/traversal.h"

namespace zarn::multipath {

/// `Thread` supplies the ray type (`Ray`), `begin(params, i, ray)` (false: the
/// ray needs no segment), `after(params, i, ray, hit)` (false: the ray is
/// done), `setup(ray, reach)` and `tmin(ray)`, the segment to walk, and
/// `prefetch(params, hit)`, which asks for the memory `after` will read of the
/// hit. One thread per ray; on the CPU several rays' walks are in flight at
/// once (each step is one traversal step, and the shared thread's code runs
/// between segments). The walk keeps its stack in the traversal state, so the
/// launcher's stack buffer is not read.
template <typename Params, typename Thread> struct SegmentChainKernel {
    struct State {
        uint32_t i;
        typename Thread::Ray ray;
        shared::bvh::TraversalState<shared::bvh::ClosestHitPolicy> walk;
        /// A finished segment whose hit `after` has still to take.
        bool pending;
        SegmentHit hit;
    };

    static ZARN_HD void begin_walk(const CudaMultipathBvh &bvh, State &s) {
        using namespace shared::bvh;
        // Past the segment's extent: `after` keeps a hit by its solved
        // distance (search_past).
        const float reach = search_past(s.ray.extent, kReflectionFarDistance);
        traversal_begin(s.walk, bvh.traversal, Thread::setup(s.ray, reach), Thread::tmin(s.ray),
                        ClosestHitPolicy(reach));
    }

    ZARN_HD bool start(uint32_t i, const Params &params, const CudaMultipathBvh &bvh, State &s, int32_t *stack,
                       int32_t n) const {
        (void) stack;
        if (i >= (uint32_t) n || !Thread::begin(params, i, s.ray))
            return false;
        s.i = i;
        s.pending = false;
        begin_walk(bvh, s);
        return true;
    }

    /// Full-capacity walks of a tree the build accepted never overflow, so
    /// the walk's best hit is the segment's hit.
    ZARN_HD bool step(const Params &params, const CudaMultipathBvh &bvh, State &s) const {
        if (s.pending) {
            s.pending = false;
            return take_hit(params, bvh, s);
        }
        if (shared::bvh::traversal_step(s.walk, bvh.traversal))
            return true;
        const shared::bvh::ClosestHitPolicy &best = s.walk.policy;
        s.hit = SegmentHit{ false, 0.f, 0.f, 0.f, -1, -1 };
        if (best.best >= 0)
            s.hit = SegmentHit{ true, best.best_t, best.best_u, best.best_v, best.best_local_prim_id,
                                best.best_shape_id };
#if defined(__CUDA_ARCH__)
        return take_hit(params, bvh, s);
#else
        // The other walks in flight step once before this one takes its hit,
        // so what `after` reads of the hit triangle (a miss on a large scene)
        // arrives meanwhile instead of stalling the thread.
        Thread::prefetch(params, s.hit);
        s.pending = true;
        return true;
#endif
    }

    ZARN_HD void finish(uint32_t, const Params &, const CudaMultipathBvh &, State &) const {}

private:
    ZARN_HD static bool take_hit(const Params &params, const CudaMultipathBvh &bvh, State &s) {
        if (!Thread::after(params, s.i, s.ray, s.hit))
            return false;
        begin_walk(bvh, s);
        return true;
    }
};

} // namespace zarn::multipath
