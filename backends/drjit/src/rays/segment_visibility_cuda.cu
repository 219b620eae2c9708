// segment_visibility_kernel: the software backend's segment test for the
// four visibility queries. Each segment walks the triangle tree through the
// shared traversal routine with a policy that passes over the segment's
// ignore list: a chain segment searches for its nearest blocker (equal
// distances: the lower triangle index), which the chain reports; the other
// queries only need to know whether anything blocks, so their walk ends at
// the first hit.
#include "launch/cuda_multipath.h"
#include "launch/cuda_multipath_launch.h"
#include "shared/bvh/traversal.h"
#include "shared/optix/segment_visibility_lanes.h"

namespace zarn {

namespace {

using shared::optix::SegmentBlock;
using shared::optix::SegmentRay;
using shared::optix::SegmentVisibilityParams;

/// Any hit not in the segment's ignore list ends the walk. As in the
/// closest-hit search, a hit exactly at tmax does not block.
struct IgnoringAnyHitPolicy : shared::bvh::AnyHitPolicy {
    const int32_t *ignore;
    int32_t ignore_count;

    ZARN_HD IgnoringAnyHitPolicy() : ignore(nullptr), ignore_count(0) {}
    ZARN_HD IgnoringAnyHitPolicy(float tmax, const int32_t *ignore_, int32_t count)
        : AnyHitPolicy(tmax), ignore(ignore_), ignore_count(ignore_ ? count : 0) {}
    ZARN_HD bool skip(const TriBvhLeaf &leaf, int lane) const {
        const int32_t k = leaf.index[lane];
        for (int32_t j = 0; j < ignore_count; ++j)
            if (ignore[j] == k)
                return true;
        return false;
    }
    ZARN_HD bool accept(const TriBvhLeaf &, int, float t, float, float) {
        hit = hit || t < tmax;
        return hit;
    }
};

struct SoftwareSegmentTracer {
    const SegmentVisibilityParams *params;
    const CudaMultipathBvh *bvh;
    bool nearest;  // the blocker is reported: find the nearest one

    ZARN_HD SegmentBlock operator()(const SegmentRay &ray, uint64_t ignore_offset) const {
        const SegmentVisibilityParams &p = *params;
        const bool lists = p.ignore_prim_ids && p.ignore_count >= 1;
        const int32_t *list = lists ? p.ignore_prim_ids + ignore_offset : nullptr;
        const int32_t count = lists ? p.ignore_count : 0;
        const shared::bvh::RaySetup r =
            shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
        // Full-capacity walks of a tree the build accepted never overflow.
        if (!nearest) {
            IgnoringAnyHitPolicy policy(ray.tmax, list, count);
            (void) shared::bvh::traverse_triangles(bvh->traversal, r, ray.tmin, policy);
            return { policy.hit, -1 };
        }
        shared::bvh::IgnoringClosestHitPolicy policy(ray.tmax, list, count);
        (void) shared::bvh::traverse_triangles(bvh->traversal, r, ray.tmin, policy);
        if (policy.best < 0)
            return { false, -1 };
        return { true, shared::optix::segment_global_prim(p, (uint32_t) policy.best_shape_id,
                                                          (uint32_t) policy.best_local_prim_id) };
    }
};

struct SegmentVisibilityKernel {
    ZARN_HD void operator()(uint32_t i, const SegmentVisibilityParams &params, const CudaMultipathBvh &bvh,
                            int32_t mode, int32_t *, int32_t n) const {
        if ((int64_t) i >= (int64_t) n)
            return;
        const bool nearest = mode == shared::optix::SegmentVisibilityModeChain;
        shared::optix::run_segment_visibility_lane(params, mode, i, SoftwareSegmentTracer{ &params, &bvh, nearest });
    }
};

/// Mode Segment (one segment per lane, the common query) as resumable walks,
/// so that a CPU thread keeps several segments in flight.
struct SegmentWalk {
    SegmentVisibilityParams p;
    CudaMultipathBvh bvh;
    using State = shared::bvh::TraversalState<IgnoringAnyHitPolicy>;

    ZARN_HD bool start(uint32_t i, State &s) const {
        if (i >= p.item_count)
            return false;
        p.visible[i] = 0;
        if (!p.active || p.active[i] == 0 || p.handle == 0)
            return false;
        SegmentRay ray;
        switch (shared::optix::prepare_segment(p.start[0][i], p.start[1][i], p.start[2][i], p.end[0][i], p.end[1][i],
                                               p.end[2][i], ray)) {
            case shared::optix::SegmentStart::Blocked: return false;
            case shared::optix::SegmentStart::Visible: p.visible[i] = 1; return false;
            default: break;
        }
        const bool lists = p.ignore_prim_ids && p.ignore_count >= 1;
        const IgnoringAnyHitPolicy policy(ray.tmax, lists ? p.ignore_prim_ids + (uint64_t) i * p.ignore_count : nullptr,
                                          lists ? p.ignore_count : 0);
        const shared::bvh::RaySetup r =
            shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
        shared::bvh::traversal_begin(s, bvh.traversal, r, ray.tmin, policy);
        return true;
    }
    ZARN_HD bool step(State &s) const { return shared::bvh::traversal_step(s, bvh.traversal); }
    // Full-capacity walks of a tree the build accepted never overflow.
    ZARN_HD void finish(uint32_t i, const State &s) const { p.visible[i] = s.policy.hit ? 0 : 1; }
};

} // namespace

void launch_segment_visibility_cuda(const SegmentVisibilityParams &params, CudaMultipathBvh bvh, int32_t mode,
                                    int32_t n) {
    if (mode != shared::optix::SegmentVisibilityModeSegment) {
        multipath::segment_visibility_launcher<SegmentVisibilityKernel>(params, bvh, mode, n);
        return;
    }
    const multipath::LauncherText &text = multipath::kSegmentVisibilityText;
    if (n <= 0)
        return;
    try {
        multipath::LaunchResources run(n);
        check_cuda(platform::launch_walks("segment_visibility_cuda_kernel", (uint64_t) n, multipath::kBlock,
                                          run.stream(), SegmentWalk{ params, bvh }),
                   text.launch_failed);
        run.synchronize(text.sync_failed);
    } catch (...) {
        rethrow_with_prefix(text.prefix);
    }
}

} // namespace zarn
