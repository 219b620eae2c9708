// OptiX programs of the diffraction path module (parameter record
// `DfrPathParams` as the constant "params"): the two staged raygens of the
// primary scene, the one-launch raygen over both scenes, and the closest-hit
// and miss programs of their hops. Each thread is the path slot it shares
// with the software backend's kernels (diffraction/dfr_paths_device.h); the
// raygens only supply the hop question.
//
// A hop is one ray with four payloads: 0 the hit flag, 1 the hit distance as
// float bits, 2 the primitive index, 3 the instance id. The closest-hit
// program fills them; the hops themselves only need the flag (see
// blocked_in).
#include "diffraction/dfr_paths_device.h"
#include "shared/optix/dfr_path_params.h"
#include "platform/optix_device.h"

#include <cstring>

using zarn::shared::optix::DfrPathParams;

ZARN_OPTIX_LAUNCH_PARAMS(diffraction_paths, DfrPathParams, params);

namespace {

#if defined(__CUDACC__)
__device__ __forceinline__ unsigned int float_bits(float f) { return __float_as_uint(f); }
#  define ZARN_DFR_DEVICE __device__ __forceinline__
#else
inline unsigned int float_bits(float f) {
    unsigned int u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
#  define ZARN_DFR_DEVICE inline
#endif

using zarn::multipath::DfrRay;

/// A hop only asks whether anything blocks: the ray ends at its first hit
/// and runs no hit program, so payload 0 keeps its 1 unless the miss program
/// clears it (the other payloads keep their preset values).
ZARN_DFR_DEVICE bool blocked_in(OptixTraversableHandle handle, const DfrRay &r) {
    if (handle == 0)
        return false;
    unsigned int p0 = 1u, p1 = float_bits(zarn::multipath::kDfrFarDistance), p2 = 0u, p3 = 0u;
    optixTrace(handle, make_float3(r.o[0], r.o[1], r.o[2]), make_float3(r.d[0], r.d[1], r.d[2]), r.tmin, r.tmax, 0.f,
               (OptixVisibilityMask) 255,
               OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT |
                   OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
               0u, 1u, 0u, p0, p1, p2, p3);
    return p0 == 1u;
}

/// The primary scene, and the dynamic one when the launch sees both.
struct OptixPathTracer {
    OptixTraversableHandle primary, second;
    ZARN_DFR_DEVICE bool occluded(const DfrRay &r) const { return blocked_in(primary, r) || blocked_in(second, r); }
};

/// The path slots of this launch index in the one-launch program: one on the GPU, a run on the CPU
/// (the host launches dfr_path_threads(capacity) indices).
ZARN_DFR_DEVICE void slots(uint32_t &first, uint32_t &end) {
    zarn::multipath::dfr_path_thread_slots(params, optixGetLaunchIndex().x, first, end);
}

/// The record the raygens read. On the CPU "params" is a thread-local
/// variable of the stand-in, whose address the compiler asks the runtime
/// for again after every call (every hop): a run of slots reads a copy on
/// its stack instead.
#if defined(__CUDACC__)
#  define ZARN_DFR_PARAMS(p) const DfrPathParams &p = params
#else
#  define ZARN_DFR_PARAMS(p) const DfrPathParams p = params
#endif

} // namespace

ZARN_OPTIX_PROGRAM(diffraction_paths, __raygen__diffraction_paths_order1_source_visibility_primary) {
    ZARN_DFR_PARAMS(p);
    zarn::multipath::dfr_paths_source_visibility(p, optixGetLaunchIndex().x, OptixPathTracer{ p.traversable, 0 });
}
ZARN_OPTIX_PROGRAM(diffraction_paths, __raygen__diffraction_paths_order1_target_export_primary) {
    ZARN_DFR_PARAMS(p);
    zarn::multipath::dfr_paths_target_export(p, optixGetLaunchIndex().x, false, OptixPathTracer{ p.traversable, 0 });
}
ZARN_OPTIX_PROGRAM(diffraction_paths, __raygen__diffraction_paths_order1) {
    uint32_t first, end;
    slots(first, end);
    ZARN_DFR_PARAMS(p);
    zarn::multipath::dfr_paths_one_launch(p, first, end, OptixPathTracer{ p.traversable, p.traversable_dynamic });
}

ZARN_OPTIX_PROGRAM(diffraction_paths, __closesthit__diffraction_paths) {
    optixSetPayload_0(1u);
    optixSetPayload_1(float_bits(optixGetRayTmax()));
    optixSetPayload_2(optixGetPrimitiveIndex());
    optixSetPayload_3(optixGetInstanceId());
}

ZARN_OPTIX_PROGRAM(diffraction_paths, __miss__diffraction_paths) { optixSetPayload_0(0u); }
