// OptiX programs of the diffraction accumulation module (parameter record
// `DfrAccumParams` as the constant "params"): the first-order and chain raygens
// of the sampled accumulation and the closest-hit and miss programs every ray of
// the module uses. The raygens only supply the ray queries; each thread is
// the source it shares with the software backend's phase kernel
// (diffraction/dfr_accum_device.h).
//
// Payloads: 0 the hit flag (visibility rays preset it to 1 and skip the
// closest-hit program, so only the miss program clears it), 1 the hit
// distance as float bits, 2 the primitive index, 3 the instance id, 4 to 7
// the global ids of the triangles the ray passes through (-1: none) and 8
// the state whose chain faces it passes through too (-1: none;
// dfr_chain_passes), which the any-hit program drops. A ray that names none
// runs without it.
#include "diffraction/dfr_accum_device.h"
#include "diffraction/dfr_coherent_device.h"
#include "shared/optix/dfr_accum_params.h"
#include "platform/optix_device.h"

#include <cstring>

using zarn::shared::optix::DfrAccumParams;

ZARN_OPTIX_LAUNCH_PARAMS(diffraction_accumulation, DfrAccumParams, params);

namespace {

#if defined(__CUDACC__)
__device__ __forceinline__ unsigned int float_bits(float f) { return __float_as_uint(f); }
__device__ __forceinline__ float bits_float(unsigned int u) { return __uint_as_float(u); }
#  define ZARN_DFR_DEVICE __device__ __forceinline__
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
#  define ZARN_DFR_DEVICE inline
#endif

using zarn::multipath::DfrRay;
using zarn::multipath::DfrRayHit;

/// The nearest hit, past the triangles the ray passes through: one trace,
/// whose any-hit program drops them wherever they lie along the ray (a
/// blocker at the same distance as such a face still counts).
ZARN_DFR_DEVICE DfrRayHit closest_in(OptixTraversableHandle handle, const DfrRay &r) {
    if (handle == 0)
        return DfrRayHit{ false, zarn::multipath::kDfrFarDistance, 0, 0 };
    const unsigned int flags =
        zarn::multipath::dfr_ray_names_faces(r) ? OPTIX_RAY_FLAG_NONE : OPTIX_RAY_FLAG_DISABLE_ANYHIT;
    unsigned int p0 = 0u, p1 = float_bits(zarn::multipath::kDfrFarDistance), p2 = 0u, p3 = 0u;
    unsigned int s0 = (unsigned int) r.skip[0], s1 = (unsigned int) r.skip[1], s2 = (unsigned int) r.skip[2],
                 s3 = (unsigned int) r.skip[3], c = (unsigned int) r.chain;
    optixTrace(handle, make_float3(r.o[0], r.o[1], r.o[2]), make_float3(r.d[0], r.d[1], r.d[2]), r.tmin, r.tmax,
               0.f, (OptixVisibilityMask) 255, flags, 0u, 1u, 0u, p0, p1, p2, p3, s0, s1, s2, s3, c);
    return DfrRayHit{ p0 != 0u, bits_float(p1), (int32_t) p2, (int32_t) p3 };
}

/// Whether anything blocks the ray but the triangles it passes through. The
/// ray ends at the first hit it keeps and runs no closest-hit program, so
/// payload 0 keeps its 1 unless the miss program clears it; only a ray that
/// names triangles needs the any-hit program to see its candidates.
ZARN_DFR_DEVICE bool occluded_in(OptixTraversableHandle handle, const DfrRay &r) {
    if (handle == 0)
        return false;
    const unsigned int first = OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    unsigned int p0 = 1u;
    if (!zarn::multipath::dfr_ray_names_faces(r)) {
        optixTrace(handle, make_float3(r.o[0], r.o[1], r.o[2]), make_float3(r.d[0], r.d[1], r.d[2]), r.tmin,
                   r.tmax, 0.f, (OptixVisibilityMask) 255, first | OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 1u, 0u, p0);
        return p0 == 1u;
    }
    unsigned int p1 = 0u, p2 = 0u, p3 = 0u;
    unsigned int s0 = (unsigned int) r.skip[0], s1 = (unsigned int) r.skip[1], s2 = (unsigned int) r.skip[2],
                 s3 = (unsigned int) r.skip[3], c = (unsigned int) r.chain;
    optixTrace(handle, make_float3(r.o[0], r.o[1], r.o[2]), make_float3(r.d[0], r.d[1], r.d[2]), r.tmin, r.tmax,
               0.f, (OptixVisibilityMask) 255, first, 0u, 1u, 0u, p0, p1, p2, p3, s0, s1, s2, s3, c);
    return p0 == 1u;
}

/// The primary scene, and the dynamic one when the launch sees both.
struct OptixDfrTracer {
    OptixTraversableHandle primary, second;
    /// Receivers this close to an edge's line get no field.
    static constexpr float kReceiverMinDistance = 0.05f;

    ZARN_DFR_DEVICE bool occluded(const DfrRay &r) const { return occluded_in(primary, r) || occluded_in(second, r); }
    ZARN_DFR_DEVICE DfrRayHit closest(const DfrRay &r) const {
        DfrRayHit h = closest_in(primary, r);
        if (second != 0) {
            const DfrRayHit g = closest_in(second, r);
            if (g.hit && (!h.hit || g.t < h.t))
                h = g;
        }
        return h;
    }
};

ZARN_DFR_DEVICE OptixDfrTracer both_scenes() {
    return { params.traversable, params.split != 0u ? params.traversable_dynamic : (OptixTraversableHandle) 0 };
}
ZARN_DFR_DEVICE OptixDfrTracer primary_scene() { return { params.traversable, (OptixTraversableHandle) 0 }; }

ZARN_DFR_DEVICE uint32_t lane() { return optixGetLaunchIndex().x; }

using zarn::multipath::DfrLanes;

} // namespace

ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_accumulation) {
    zarn::multipath::dfr_order1_one_launch(params, lane(), DfrLanes::All, both_scenes());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_accumulation_no_suffix) {
    zarn::multipath::dfr_order1_one_launch(params, lane(), DfrLanes::NoSuffix, both_scenes());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_accumulation_suffix) {
    zarn::multipath::dfr_order1_one_launch(params, lane(), DfrLanes::SuffixOnly, both_scenes());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_accumulation_primary) {
    zarn::multipath::dfr_order1_one_launch(params, lane(), DfrLanes::All, primary_scene());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_accumulation_no_suffix_primary) {
    zarn::multipath::dfr_order1_one_launch(params, lane(), DfrLanes::NoSuffix, primary_scene());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_accumulation_suffix_primary) {
    zarn::multipath::dfr_order1_one_launch(params, lane(), DfrLanes::SuffixOnly, primary_scene());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_source_visibility_primary) {
    zarn::multipath::dfr_order1_source_visibility(params, lane(), primary_scene());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_no_suffix_target_accumulation_primary) {
    zarn::multipath::dfr_order1_no_suffix_target(params, lane(), primary_scene());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_suffix_first_visibility_primary) {
    zarn::multipath::dfr_order1_suffix_first_visibility(params, lane(), primary_scene());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_suffix_target_accumulation_primary) {
    zarn::multipath::dfr_order1_suffix_target(params, lane(), primary_scene());
}

ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_chain_accumulation) {
    zarn::multipath::dfr_chain_sample(params, lane(), both_scenes());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_chain_accumulation_primary) {
    zarn::multipath::dfr_chain_sample(params, lane(), primary_scene());
}

ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_coherent_accumulation) {
    zarn::multipath::dfr_coherent_lane(params, lane(), zarn::multipath::DfrCoherentForm::Programs, both_scenes());
}
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __raygen__diffraction_order1_coherent_accumulation_primary) {
    zarn::multipath::dfr_coherent_lane(params, lane(), zarn::multipath::DfrCoherentForm::Programs, primary_scene());
}

ZARN_OPTIX_PROGRAM(diffraction_accumulation, __closesthit__diffraction_accumulation) {
    optixSetPayload_0(1u);
    optixSetPayload_1(float_bits(optixGetRayTmax()));
    optixSetPayload_2(optixGetPrimitiveIndex());
    optixSetPayload_3(optixGetInstanceId());
}

// Runs only for rays that name triangles (payloads 4 to 8).
ZARN_OPTIX_PROGRAM(diffraction_accumulation, __anyhit__diffraction_accumulation) {
    const int32_t g = zarn::multipath::dfr_hit_global_prim(params, (int32_t) optixGetInstanceId(),
                                                           (int32_t) optixGetPrimitiveIndex());
    if (g >= 0 && (g == (int32_t) optixGetPayload_4() || g == (int32_t) optixGetPayload_5() ||
                   g == (int32_t) optixGetPayload_6() || g == (int32_t) optixGetPayload_7() ||
                   zarn::multipath::dfr_chain_passes(params.chain_faces, (int32_t) optixGetPayload_8(), g)))
        optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(diffraction_accumulation, __miss__diffraction_accumulation) { optixSetPayload_0(0u); }
