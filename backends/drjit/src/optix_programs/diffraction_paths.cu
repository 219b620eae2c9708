// OptiX programs of the diffraction path module (parameter record
// `DfrPathParams` as the constant "params"): the two staged raygens of the
// primary scene, the one-launch raygen over both scenes, and the closest-hit
// and miss programs of their hops. Each thread is the path slot it shares
// with the software backend's kernels (diffraction/dfr_paths_device.h); the
// raygens only supply the hop question.
//
// A hop is one ray with four payloads: 0 the hit flag, 1 the hit distance as
// float bits, 2 the primitive index, 3 the instance id. The closest-hit
// program fills them; a hop that passes through no triangle only needs the
// flag, one that passes through the faces of its edge the hit's triangle
// (see blocked_in).
#include "diffraction/dfr_paths_device.h"
#include "shared/optix/dfr_path_params.h"
#include "platform/optix_device.h"

#include <cstring>

using zarn::shared::optix::DfrPathParams;

ZARN_OPTIX_LAUNCH_PARAMS(diffraction_paths, DfrPathParams, params);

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

/// The scene's first global triangle of each mesh (by instance id).
struct FaceOffsets {
    const int32_t *first;
    int32_t count;
};

/// One trace of a hop from tmin: whether it hit, where, and the global id
/// of the triangle hit.
struct HopHit {
    bool hit;
    float t;
    int32_t prim;
};
ZARN_DFR_DEVICE HopHit trace_hop(OptixTraversableHandle handle, const FaceOffsets &f, const DfrRay &r, float tmin,
                                 unsigned int flags) {
    unsigned int p0 = 1u, p1 = float_bits(zarn::multipath::kDfrFarDistance), p2 = 0u, p3 = 0u;
    optixTrace(handle, make_float3(r.o[0], r.o[1], r.o[2]), make_float3(r.d[0], r.d[1], r.d[2]), tmin, r.tmax, 0.f,
               (OptixVisibilityMask) 255, flags, 0u, 1u, 0u, p0, p1, p2, p3);
    return { p0 == 1u, bits_float(p1),
             zarn::multipath::dfr_global_prim(f.first, f.count, (int32_t) p3, (int32_t) p2) };
}

/// Whether anything blocks the hop but the triangles it passes through (the
/// faces of the state's edge). A hop that names none only asks whether
/// anything blocks: the ray ends at its first hit and runs no hit program,
/// so payload 0 keeps its 1 unless the miss program clears it. Otherwise
/// the first hit found blocks unless the hop passes through it; then the
/// nearest hits decide, each named triangle met at most once.
ZARN_DFR_DEVICE bool blocked_in(OptixTraversableHandle handle, const FaceOffsets &f, const DfrRay &r) {
    if (handle == 0)
        return false;
    const unsigned int any = OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT;
    if (!zarn::multipath::dfr_ray_names_faces(r))
        return trace_hop(handle, f, r, r.tmin, any | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT).hit;
    HopHit h = trace_hop(handle, f, r, r.tmin, any);
    if (!h.hit || !zarn::multipath::dfr_ray_skips(r, h.prim))
        return h.hit;
    h = trace_hop(handle, f, r, r.tmin, OPTIX_RAY_FLAG_DISABLE_ANYHIT);
    for (int i = 0; i < 4 && h.hit && zarn::multipath::dfr_ray_skips(r, h.prim); ++i)
        h = trace_hop(handle, f, r, nextafterf(h.t, zarn::multipath::kDfrFarDistance), OPTIX_RAY_FLAG_DISABLE_ANYHIT);
    return h.hit && !zarn::multipath::dfr_ray_skips(r, h.prim);
}

/// The primary scene, and the dynamic one when the launch sees both.
struct OptixPathTracer {
    OptixTraversableHandle primary, second;
    FaceOffsets faces;
    ZARN_DFR_DEVICE bool occluded(const DfrRay &r) const {
        return blocked_in(primary, faces, r) || blocked_in(second, faces, r);
    }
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
    const OptixPathTracer tracer{ p.traversable, 0, { p.mesh_face_offsets, p.mesh_count } };
    zarn::multipath::dfr_paths_source_visibility(p, optixGetLaunchIndex().x, tracer);
}
ZARN_OPTIX_PROGRAM(diffraction_paths, __raygen__diffraction_paths_order1_target_export_primary) {
    ZARN_DFR_PARAMS(p);
    const OptixPathTracer tracer{ p.traversable, 0, { p.mesh_face_offsets, p.mesh_count } };
    zarn::multipath::dfr_paths_target_export(p, optixGetLaunchIndex().x, false, tracer);
}
ZARN_OPTIX_PROGRAM(diffraction_paths, __raygen__diffraction_paths_order1) {
    uint32_t first, end;
    slots(first, end);
    ZARN_DFR_PARAMS(p);
    const OptixPathTracer tracer{ p.traversable, p.traversable_dynamic, { p.mesh_face_offsets, p.mesh_count } };
    zarn::multipath::dfr_paths_one_launch(p, first, end, tracer);
}

ZARN_OPTIX_PROGRAM(diffraction_paths, __closesthit__diffraction_paths) {
    optixSetPayload_0(1u);
    optixSetPayload_1(float_bits(optixGetRayTmax()));
    optixSetPayload_2(optixGetPrimitiveIndex());
    optixSetPayload_3(optixGetInstanceId());
}

ZARN_OPTIX_PROGRAM(diffraction_paths, __miss__diffraction_paths) { optixSetPayload_0(0u); }
