// segment_visibility_kernel: the software backend's segment test for the
// four visibility queries. Each segment walks the triangle tree through the
// shared traversal routine with a closest-hit policy that passes over the
// segment's ignore list, so a blocked chain reports its nearest blocker
// (equal distances: the lower triangle index).
#include "multipath/segment_visibility_cuda.h"

#include "multipath/cuda_multipath_launch.h"
#include "shared/bvh/traversal.h"
#include "shared/optix/segment_visibility_lanes.h"

namespace zarn {

namespace {

using shared::optix::SegmentBlock;
using shared::optix::SegmentRay;
using shared::optix::SegmentVisibilityParams;

struct SoftwareSegmentTracer {
    const SegmentVisibilityParams *params;
    const CudaMultipathBvh *bvh;

    ZARN_HD SegmentBlock operator()(const SegmentRay &ray, uint64_t ignore_offset) const {
        const SegmentVisibilityParams &p = *params;
        const bool lists = p.ignore_prim_ids && p.ignore_count >= 1;
        shared::bvh::IgnoringClosestHitPolicy policy(ray.tmax, lists ? p.ignore_prim_ids + ignore_offset : nullptr,
                                                     lists ? p.ignore_count : 0);
        const shared::bvh::RaySetup r =
            shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
        // A stack overflow ends the walk: the lane keeps the best hit so far.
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
        shared::optix::run_segment_visibility_lane(params, mode, i, SoftwareSegmentTracer{ &params, &bvh });
    }
};

} // namespace

void launch_segment_visibility_cuda(const SegmentVisibilityParams &params, CudaMultipathBvh bvh, int32_t mode,
                                    int32_t n) {
    multipath::segment_visibility_launcher<SegmentVisibilityKernel>(params, bvh, mode, n);
}

} // namespace zarn
