// OptiX programs of the segment-visibility module: one raygen per query
// (launch-pipeline slots 23 to 26) and the any-hit, closest-hit and miss
// programs they share. Rays stop at the first hit the any-hit program lets
// through, so the blocker reported is the first accepted, not the nearest.
//
// Payloads: 0 the visibility flag (1 until a hit is accepted; a ray without
// hit programs starts from 0 and its miss sets it), 1 the blocker's global
// primitive id, 2 where the ray's ignore list starts.
//
// On the cpu target these compile as plain C++ without fast math: the
// finiteness tests must see NaN and infinity as they are.
#include "platform/optix_device.h"
#include "shared/optix/segment_visibility_lanes.h"
#include "shared/optix/segment_visibility_params.h"

#if !defined(ZARN_TARGET_CUDA) || defined(ZARN_OPTIX_PROGRAMS_ONLY)

using zarn::shared::optix::SegmentBlock;
using zarn::shared::optix::SegmentRay;
using zarn::shared::optix::SegmentVisibilityParams;

ZARN_OPTIX_LAUNCH_PARAMS(segment_visibility, SegmentVisibilityParams, params);

namespace {

struct OptixSegmentTracer {
    /// The chain reports its blocker; the other queries only ask whether
    /// anything blocks, and without an ignore list no program needs to see
    /// the hit: such a ray runs neither the any-hit nor the closest-hit
    /// program, and only the miss program tells that it got through.
    bool blocker;

    ZARN_DEVICE SegmentBlock operator()(const SegmentRay &ray, uint64_t ignore_offset) const {
        const bool plain = !blocker && !(params.ignore_prim_ids && params.ignore_count >= 1);
        unsigned int visible = plain ? 0u : 1u, hit = 0xffffffffu, list = (unsigned int) ignore_offset;
        const unsigned int flags =
            OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT |
            (plain ? OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT : 0u);
        optixTrace(params.handle, make_float3(ray.o[0], ray.o[1], ray.o[2]),
                   make_float3(ray.d[0], ray.d[1], ray.d[2]), ray.tmin, ray.tmax, 0.f, 255u, flags, 0u, 1u, 0u,
                   visible, hit, list);
        return { visible == 0u, (int32_t) hit };
    }
};

ZARN_DEVICE void run_lane(int32_t mode) {
    zarn::shared::optix::run_segment_visibility_lane(
        params, mode, optixGetLaunchIndex().x,
        OptixSegmentTracer{ mode == zarn::shared::optix::SegmentVisibilityModeChain });
}

ZARN_DEVICE int32_t hit_global_prim() {
    return zarn::shared::optix::segment_global_prim(params, optixGetInstanceId(), optixGetPrimitiveIndex());
}

} // namespace

ZARN_OPTIX_PROGRAM(segment_visibility, __raygen__segment_visibility) {
    run_lane(zarn::shared::optix::SegmentVisibilityModeSegment);
}
ZARN_OPTIX_PROGRAM(segment_visibility, __raygen__segment_pair_visibility) {
    run_lane(zarn::shared::optix::SegmentVisibilityModePair);
}
ZARN_OPTIX_PROGRAM(segment_visibility, __raygen__axial_edge_visibility) {
    run_lane(zarn::shared::optix::SegmentVisibilityModeAxialEdge);
}
ZARN_OPTIX_PROGRAM(segment_visibility, __raygen__segment_chain_visibility) {
    run_lane(zarn::shared::optix::SegmentVisibilityModeChain);
}

ZARN_OPTIX_PROGRAM(segment_visibility, __anyhit__segment_visibility) {
    if (!params.ignore_prim_ids || params.ignore_count < 1)
        return;
    if (zarn::shared::optix::segment_ignores(params, optixGetPayload_2(), hit_global_prim()))
        optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(segment_visibility, __closesthit__segment_visibility) {
    optixSetPayload_0(0u);
    optixSetPayload_1((unsigned int) hit_global_prim());
}

// Sets what a ray without hit programs starts from 0; the others start from 1.
ZARN_OPTIX_PROGRAM(segment_visibility, __miss__segment_visibility) { optixSetPayload_0(1u); }

#endif
