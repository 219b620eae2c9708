// The software backend's reflection trace: the shared thread of
// reflection_trace_device.h over a closest-hit walk of the triangle tree
// (shared/bvh/traversal.h), and the launcher that starts it.
#include "multipath/cuda_multipath_launch.h"
#include "multipath/reflection_trace_device.h"
#include "shared/bvh/traversal.h"

namespace zarn {

namespace {

/// Closest hit in [1e-5, tmax]; equal distances go to the lower triangle.
/// A walk that outgrows its stack keeps the best hit found so far.
struct NearestSoftware {
    const CudaMultipathBvh *bvh;
    ZARN_HD multipath::SegmentHit operator()(const float o[3], const float d[3], float tmax) const {
        using namespace shared::bvh;
        const RaySetup r = setup_ray(o[0], o[1], o[2], d[0], d[1], d[2], tmax);
        ClosestHitPolicy policy(tmax);
        (void) traverse_triangles(bvh->traversal, r, multipath::kReflectionTmin, policy);
        multipath::SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
        if (policy.best >= 0) {
            h.hit = true;
            h.t = policy.best_t;
            h.u = policy.best_u;
            h.v = policy.best_v;
            h.prim = policy.best_local_prim_id;
            h.instance = policy.best_shape_id;
        }
        return h;
    }
};

} // namespace

struct reflection_trace_kernel {
    ZARN_HD void operator()(uint32_t i, const ReflectionTraceParams &params, const CudaMultipathBvh &bvh,
                            int32_t *stack, int32_t n) const {
        (void) stack; // the walk keeps its stack in registers (shared/bvh/traversal.h)
        if (i >= (uint32_t) n)
            return;
        multipath::reflection_trace_thread(params, i, NearestSoftware{ &bvh });
    }
};

void launch_reflection_trace_cuda(const ReflectionTraceParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::reflection_trace_launcher<reflection_trace_kernel>(params, bvh, n);
}

} // namespace zarn
