// OptiX programs of the diffraction path module (parameter record
// `DfrPathParams` as the constant "params"): the two staged raygens of the
// primary scene, the one-launch raygen over both scenes, and the any-hit and
// miss programs of their hops. Each thread is the path slot it shares with
// the software backend's kernels (diffraction/dfr_paths_device.h); the
// raygens only supply the hop question.
//
// A hop only asks whether anything blocks it: payload 0 the hit flag, which
// the hop presets to 1 and only the miss program clears; 1 to 4 the global
// ids of the triangles the hop passes through (-1: none) and 5 the state
// whose chain faces it passes through too (-1: none; dfr_chain_passes),
// which the any-hit program drops. A hop that names none runs without it.
#include "diffraction/dfr_paths_device.h"
#include "shared/optix/dfr_path_params.h"
#include "platform/optix_device.h"

using zarn::shared::optix::DfrPathParams;

ZARN_OPTIX_LAUNCH_PARAMS(diffraction_paths, DfrPathParams, params);

namespace {

#if defined(__CUDACC__)
#  define ZARN_DFR_DEVICE __device__ __forceinline__
#else
#  define ZARN_DFR_DEVICE inline
#endif

using zarn::multipath::DfrRay;

/// Whether anything blocks the hop but the triangles it passes through (the
/// faces of the state's edge): one ray that ends at the first hit it keeps
/// and runs no closest-hit program. Only a hop that names triangles needs
/// the any-hit program to see its candidates.
ZARN_DFR_DEVICE bool blocked_in(OptixTraversableHandle handle, const DfrRay &r) {
    if (handle == 0)
        return false;
    const unsigned int first = OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    unsigned int p0 = 1u;
    if (!zarn::multipath::dfr_ray_names_faces(r)) {
        optixTrace(handle, make_float3(r.o[0], r.o[1], r.o[2]), make_float3(r.d[0], r.d[1], r.d[2]), r.tmin,
                   r.tmax, 0.f, (OptixVisibilityMask) 255, first | OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 1u, 0u, p0);
        return p0 == 1u;
    }
    unsigned int s0 = (unsigned int) r.skip[0], s1 = (unsigned int) r.skip[1], s2 = (unsigned int) r.skip[2],
                 s3 = (unsigned int) r.skip[3], c = (unsigned int) r.chain;
    optixTrace(handle, make_float3(r.o[0], r.o[1], r.o[2]), make_float3(r.d[0], r.d[1], r.d[2]), r.tmin, r.tmax,
               0.f, (OptixVisibilityMask) 255, first, 0u, 1u, 0u, p0, s0, s1, s2, s3, c);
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
    const OptixPathTracer tracer{ p.traversable, 0 };
    zarn::multipath::dfr_paths_source_visibility(p, optixGetLaunchIndex().x, tracer);
}
ZARN_OPTIX_PROGRAM(diffraction_paths, __raygen__diffraction_paths_order1_target_export_primary) {
    ZARN_DFR_PARAMS(p);
    const OptixPathTracer tracer{ p.traversable, 0 };
    zarn::multipath::dfr_paths_target_export(p, optixGetLaunchIndex().x, false, tracer);
}
ZARN_OPTIX_PROGRAM(diffraction_paths, __raygen__diffraction_paths_order1) {
    uint32_t first, end;
    slots(first, end);
    ZARN_DFR_PARAMS(p);
    const OptixPathTracer tracer{ p.traversable, p.traversable_dynamic };
    zarn::multipath::dfr_paths_one_launch(p, first, end, tracer);
}

// Runs only for hops that name triangles (payloads 1 to 5).
ZARN_OPTIX_PROGRAM(diffraction_paths, __anyhit__diffraction_paths) {
    const int32_t g = zarn::multipath::dfr_global_prim(params.mesh_face_offsets, params.mesh_count,
                                                       (int32_t) optixGetInstanceId(),
                                                       (int32_t) optixGetPrimitiveIndex());
    if (g >= 0 && (g == (int32_t) optixGetPayload_1() || g == (int32_t) optixGetPayload_2() ||
                   g == (int32_t) optixGetPayload_3() || g == (int32_t) optixGetPayload_4() ||
                   zarn::multipath::dfr_chain_passes(params.chain_faces, (int32_t) optixGetPayload_5(), g)))
        optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(diffraction_paths, __miss__diffraction_paths) { optixSetPayload_0(0u); }
