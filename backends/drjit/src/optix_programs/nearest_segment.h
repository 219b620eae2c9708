// What the multipath programs share around their closest-hit queries: payload
// registers carry floats by their bits, and a nearest-hit query over the
// primary scene and, in split mode, the dynamic one.
//
// Payloads of a nearest-hit ray (six registers): in 0, bits of 1e8, -, -, -,
// -; out hit flag, distance, barycentrics, primitive index, instance id.
#pragma once

#include "reflection/reflection_trace_device.h"
#include "platform/optix_device.h"

#include <cstring>

namespace zarn::optix_programs {

#if defined(__CUDACC__)
#  define ZARN_PROGRAM_FN __device__ __forceinline__
ZARN_PROGRAM_FN unsigned int float_bits(float f) { return __float_as_uint(f); }
ZARN_PROGRAM_FN float bits_float(unsigned int u) { return __uint_as_float(u); }
#else
#  define ZARN_PROGRAM_FN inline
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
#endif

/// The nearest triangle hit of one scene (any-hit disabled) beyond tmin, or
/// no hit for a null handle.
ZARN_PROGRAM_FN multipath::SegmentHit trace_nearest(OptixTraversableHandle handle, const float o[3], const float d[3],
                                                    float tmax, float tmin = multipath::kReflectionTmin) {
    multipath::SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
    if (handle == 0)
        return h;
    unsigned int p0 = 0, p1 = float_bits(1e8f), p2 = 0, p3 = 0, p4 = 0, p5 = 0;
    optixTrace(handle, make_float3(o[0], o[1], o[2]), make_float3(d[0], d[1], d[2]), tmin, tmax, 0.f,
               (OptixVisibilityMask) 255, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 1u, 0u, p0, p1, p2, p3, p4, p5);
    h.hit = p0 != 0;
    h.t = bits_float(p1);
    h.u = bits_float(p2);
    h.v = bits_float(p3);
    h.prim = (int32_t) p4;
    h.instance = (int32_t) p5;
    return h;
}

/// The primary scene, then in split mode the dynamic one; equal distances
/// keep the primary hit. Searched past `tmax` (multipath::search_past); the
/// caller keeps a hit by its solved distance.
struct NearestInScenes {
    OptixTraversableHandle primary, dynamic;
    bool split;
    ZARN_PROGRAM_FN multipath::SegmentHit operator()(const float o[3], const float d[3], float tmax,
                                                     float tmin = multipath::kReflectionTmin) const {
        const float far = multipath::search_past(tmax, multipath::kReflectionFarDistance);
        multipath::SegmentHit h = trace_nearest(primary, o, d, far, tmin);
        if (split) {
            multipath::SegmentHit g = trace_nearest(dynamic, o, d, far, tmin);
            if (g.hit && (!h.hit || g.t < h.t))
                h = g;
        }
        return h;
    }
};

/// Body of the closest-hit program of a nearest-hit ray.
ZARN_PROGRAM_FN void report_nearest_hit() {
    const float2 b = optixGetTriangleBarycentrics();
    optixSetPayload_0(1u);
    optixSetPayload_1(float_bits(optixGetRayTmax()));
    optixSetPayload_2(float_bits(b.x));
    optixSetPayload_3(float_bits(b.y));
    optixSetPayload_4(optixGetPrimitiveIndex());
    optixSetPayload_5(optixGetInstanceId());
}

} // namespace zarn::optix_programs
