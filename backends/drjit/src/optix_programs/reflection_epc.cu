// OptiX programs of the reflection EPC module (parameter record
// `ReflEpcParams` as the constant "params"). The raygen programs supply the
// two ray queries; the rest of each item is the source it shares with the
// software backend's kernel (reflection/reflection_epc_device.h).
//
// Payloads (six registers): a path ray goes in with 0, bits of 1e8, -, -, -,
// 0 and comes back with hit flag, distance, barycentrics, primitive index and
// instance id; a visibility ray goes in with 1, -1, its three ignore ids and
// 1 (the mark of a visibility ray) and comes back with 0 and the blocker's
// global id when a hit was accepted. Visibility rays end at the first hit the
// any-hit program lets through, so the blocker reported is the first accepted
// one, not necessarily the nearest.
#include "reflection/reflection_epc_device.h"
#include "platform/optix_device.h"
#include "shared/optix/refl_epc_params.h"

#include <cfloat>
#include <cstring>

using zarn::multipath::SegmentHit;
using zarn::shared::optix::ReflEpcParams;

ZARN_OPTIX_LAUNCH_PARAMS(reflection_epc, ReflEpcParams, params);

namespace {

#if defined(__CUDACC__)
__device__ __forceinline__ unsigned int float_bits(float f) { return __float_as_uint(f); }
__device__ __forceinline__ float bits_float(unsigned int u) { return __uint_as_float(u); }
#  define ZARN_EPC_DEVICE __device__ __forceinline__
#else
inline unsigned int float_bits(float f) {
    unsigned int u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float bits_float(unsigned int u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
#  define ZARN_EPC_DEVICE inline
#endif

ZARN_EPC_DEVICE SegmentHit trace_path(OptixTraversableHandle handle, const float o[3], const float d[3], float tmin,
                                      float tmax) {
    SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
    if (handle == 0)
        return h;
    unsigned int p0 = 0u, p1 = float_bits(zarn::multipath::kEpcFarDistance), p2 = 0u, p3 = 0u, p4 = 0u, p5 = 0u;
    optixTrace(handle, make_float3(o[0], o[1], o[2]), make_float3(d[0], d[1], d[2]), tmin, tmax,
               0.f, (OptixVisibilityMask) 255, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 1u, 0u, p0, p1, p2, p3, p4, p5);
    h.hit = p0 != 0u;
    h.t = bits_float(p1);
    h.u = bits_float(p2);
    h.v = bits_float(p3);
    h.prim = (int32_t) p4;
    h.instance = (int32_t) p5;
    return h;
}

ZARN_EPC_DEVICE bool trace_visibility(OptixTraversableHandle handle, const float o[3], const float d[3], float tmax,
                                      const int32_t ignore[3], int32_t &blocker) {
    if (handle == 0)
        return false;
    unsigned int p0 = 1u, p1 = 0xffffffffu, p2 = (unsigned int) ignore[0], p3 = (unsigned int) ignore[1],
                 p4 = (unsigned int) ignore[2], p5 = 1u;
    optixTrace(handle, make_float3(o[0], o[1], o[2]), make_float3(d[0], d[1], d[2]), zarn::multipath::kEpcTmin, tmax,
               0.f, (OptixVisibilityMask) 255, OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, 0u, 1u, 0u, p0, p1, p2, p3, p4,
               p5);
    if (p0 != 0u)
        return false;
    blocker = (int32_t) p1;
    return true;
}

/// Closest path hit in the first scene and, in split mode (unless Primary),
/// the second; equal distances keep the first scene's hit. Searched past
/// tmax (search_past): epc_after_path decides on the hit's
/// solved distance whether it lies short of tmax, as the software walk does
/// on its own; OptiX's distance may lie on either side of tmax when the
/// solved one does not.
template <bool Primary> struct PathOptix {
    ZARN_EPC_DEVICE SegmentHit operator()(const float o[3], const float d[3], float tmin, float tmax) const {
        const float far = zarn::multipath::search_past(tmax, zarn::multipath::kEpcFarDistance);
        SegmentHit h = trace_path(params.traversable, o, d, tmin, far);
        if (!Primary && params.trace_dynamic != 0 && params.traversable_dynamic != 0) {
            const SegmentHit g = trace_path(params.traversable_dynamic, o, d, tmin, far);
            if (g.hit && (!h.hit || g.t < h.t))
                h = g;
        }
        return h;
    }
};

/// Whether something not ignored blocks the segment, the second scene
/// tested only when the first is clear.
template <bool Primary> struct BlockedOptix {
    ZARN_EPC_DEVICE bool operator()(const float o[3], const float d[3], float tmax, const int32_t ignore[3],
                                    int32_t &blocker) const {
        if (trace_visibility(params.traversable, o, d, tmax, ignore, blocker))
            return true;
        if (!Primary && params.trace_dynamic != 0 && params.traversable_dynamic != 0)
            return trace_visibility(params.traversable_dynamic, o, d, tmax, ignore, blocker);
        return false;
    }
};

ZARN_EPC_DEVICE int32_t hit_global_id() {
    return zarn::multipath::epc_global_id(params, (int32_t) optixGetInstanceId(), (int32_t) optixGetPrimitiveIndex());
}

} // namespace

ZARN_OPTIX_PROGRAM(reflection_epc, __raygen__reflection_epc) {
    const ReflEpcParams p = params;
    zarn::multipath::epc_item<false>(p, optixGetLaunchIndex().x, PathOptix<false>{}, BlockedOptix<false>{});
}

ZARN_OPTIX_PROGRAM(reflection_epc, __raygen__reflection_epc_direct) {
    const ReflEpcParams p = params;
    zarn::multipath::epc_item<true>(p, optixGetLaunchIndex().x, PathOptix<false>{}, BlockedOptix<false>{});
}

ZARN_OPTIX_PROGRAM(reflection_epc, __raygen__reflection_epc_direct_primary) {
    const ReflEpcParams p = params;
    zarn::multipath::epc_item<true>(p, optixGetLaunchIndex().x, PathOptix<true>{}, BlockedOptix<true>{});
}

ZARN_OPTIX_PROGRAM(reflection_epc, __closesthit__reflection_epc) {
    if (optixGetPayload_5() == 1u) {
        optixSetPayload_0(0u);
        optixSetPayload_1((unsigned int) hit_global_id());
        return;
    }
    const float2 b = optixGetTriangleBarycentrics();
    optixSetPayload_0(1u);
    optixSetPayload_1(float_bits(optixGetRayTmax()));
    optixSetPayload_2(float_bits(b.x));
    optixSetPayload_3(float_bits(b.y));
    optixSetPayload_4(optixGetPrimitiveIndex());
    optixSetPayload_5(optixGetInstanceId());
}

ZARN_OPTIX_PROGRAM(reflection_epc, __anyhit__reflection_epc) {
    if (optixGetPayload_5() != 1u)
        return; // path rays run without any-hit; nothing to decide
    const int32_t ignore[3] = { (int32_t) optixGetPayload_2(), (int32_t) optixGetPayload_3(),
                                (int32_t) optixGetPayload_4() };
    if (zarn::multipath::epc_ignored(params, hit_global_id(), ignore))
        optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(reflection_epc, __miss__reflection_epc) {
    if (optixGetPayload_5() != 1u)
        optixSetPayload_0(0u);
}
