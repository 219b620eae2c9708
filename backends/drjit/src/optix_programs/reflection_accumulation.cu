// OptiX programs of the reflection accumulation module (parameter record
// `AccumParams` as the constant "params"). The raygen program only supplies
// the closest-hit query; the rest of the thread is the source it shares with
// the software backend's kernel.
#include "multipath/reflection_accumulation_device.h"
#include "shared/optix/accum_params.h"
#include "shared/optix/optix_device.h"

#include <cstring>

using zarn::shared::optix::AccumParams;

ZARN_OPTIX_LAUNCH_PARAMS(reflection_accumulation, AccumParams, params);

namespace {

#if defined(__CUDACC__)
__device__ __forceinline__ unsigned int float_bits(float f) { return __float_as_uint(f); }
__device__ __forceinline__ float bits_float(unsigned int u) { return __uint_as_float(u); }
#  define ZARN_ACCUM_DEVICE __device__ __forceinline__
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
#  define ZARN_ACCUM_DEVICE inline
#endif

ZARN_ACCUM_DEVICE zarn::multipath::SegmentHit trace_one(OptixTraversableHandle handle, const float o[3],
                                                        const float d[3], float tmax) {
    zarn::multipath::SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
    if (handle == 0)
        return h;
    unsigned int p0 = 0, p1 = float_bits(1e8f), p2 = 0, p3 = 0, p4 = 0, p5 = 0;
    optixTrace(handle, make_float3(o[0], o[1], o[2]), make_float3(d[0], d[1], d[2]), zarn::multipath::kReflectionTmin,
               tmax, 0.f, (OptixVisibilityMask) 255, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 1u, 0u, p0, p1, p2, p3, p4,
               p5);
    h.hit = p0 != 0;
    h.t = bits_float(p1);
    h.u = bits_float(p2);
    h.v = bits_float(p3);
    h.prim = (int32_t) p4;
    h.instance = (int32_t) p5;
    return h;
}

/// The primary scene, then in split mode the dynamic one; equal distances
/// keep the primary hit.
struct NearestOptix {
    ZARN_ACCUM_DEVICE zarn::multipath::SegmentHit operator()(const float o[3], const float d[3], float tmax) const {
        zarn::multipath::SegmentHit h = trace_one(params.traversable, o, d, tmax);
        if (params.trace_dynamic != 0) {
            zarn::multipath::SegmentHit g = trace_one(params.traversable_dynamic, o, d, tmax);
            if (g.hit && (!h.hit || g.t < h.t))
                h = g;
        }
        return h;
    }
};

} // namespace

ZARN_OPTIX_PROGRAM(reflection_accumulation, __raygen__reflection_accumulation) {
    const AccumParams p = params;
    zarn::multipath::accum_thread(p, optixGetLaunchIndex().x, NearestOptix{});
}

ZARN_OPTIX_PROGRAM(reflection_accumulation, __closesthit__reflection_accumulation) {
    const float2 b = optixGetTriangleBarycentrics();
    optixSetPayload_0(1u);
    optixSetPayload_1(float_bits(optixGetRayTmax()));
    optixSetPayload_2(float_bits(b.x));
    optixSetPayload_3(float_bits(b.y));
    optixSetPayload_4(optixGetPrimitiveIndex());
    optixSetPayload_5(optixGetInstanceId());
}

ZARN_OPTIX_PROGRAM(reflection_accumulation, __miss__reflection_accumulation) { optixSetPayload_0(0u); }
