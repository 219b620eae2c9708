// Scene::trace_refl_epc: one device thread per ray checks one candidate path
// of exactly max_bounces reflections towards its receiver (the OptiX programs
// of the reflection EPC module on the stand-in or the GPU, or the software
// backend's kernel); the host checks the arguments, evaluates the inputs,
// fills the launch record and hands the outputs over to the result.
#include "reflection/reflection_epc.h"

#include "launch/cuda_multipath.h"
#include "reflection/reflection_epc_device.h"
#include "reflection/reflection_trace.h"
#include "platform/launch_audit.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

using record_detail::owned_filled;
using shared::optix::ReflEpcParams;

constexpr const char *kOp = "Scene::trace_refl_epc()";

[[noreturn]] void fail(const char *what) { throw std::runtime_error(std::string(kOp) + ": " + what); }

template <typename T> auto *ptr(T &a) { return a.size() == 0 ? nullptr : a.data(); }

/// `x` at `width` lanes: a one-lane array is broadcast.
template <typename T> T widen(const T &x, size_t width) { return x.size() == width ? x : x + dr::zeros<T>(width); }

} // namespace

ReflEpcOutputs::ReflEpcOutputs(size_t n_, int B_) : n(n_), B(B_) {
    const size_t flat = record_detail::flat_lanes(kOp, (int64_t) n, B);
    // Every entry of every item is written by the device; the fill keeps a
    // lane it never reached (a failed launch) from showing stale memory.
    valid = owned_filled<Bool>(false, n);
    bounce_count = owned_filled<Int32>(0, n);
    path_length = owned_filled<Float>(record_detail::kInf, n);
    points = record_detail::owned_zero3<Float>(flat);
    prim_ids = owned_filled<Int32>(-1, flat);
    resolved_prim_ids = owned_filled<Int32>(-1, flat);
    surface_group_ids = owned_filled<Int32>(-1, flat);
    plane_normals = record_detail::owned_zero3<Float>(flat);
    first_blocked_segment = owned_filled<Int32>(-1, n);
    first_blocked_prim = owned_filled<Int32>(-1, n);
    first_blocked_group = owned_filled<Int32>(-1, n);
}

void ReflEpcOutputs::fill(ReflEpcParams &p) {
    p.out_valid = (uint8_t *) valid.data();
    p.out_bounce_count = bounce_count.data();
    p.out_path_length = path_length.data();
    for (size_t a = 0; a < 3; ++a) {
        p.out_points[a] = points.entry(a).data();
        p.out_plane_normals[a] = plane_normals.entry(a).data();
    }
    p.out_prim_ids = prim_ids.data();
    p.out_resolved_prim_ids = resolved_prim_ids.data();
    p.out_surface_group_ids = surface_group_ids.data();
    p.out_first_blocked_segment = first_blocked_segment.data();
    p.out_first_blocked_prim = first_blocked_prim.data();
    p.out_first_blocked_group = first_blocked_group.data();
}

void ReflEpcOutputs::release() { *this = ReflEpcOutputs(); }

ReflEpcData<Float> Scene::trace_refl_epc(const RayData<Float> &ray, const Vector3f &receiver, int max_bounces,
                                         const ReflEpcOptions &options, const Bool &active) {
    ScopedAuditGroup group(kAuditTraceReflections);
    if (!is_ready())
        fail("scene is not built.");
    if (pending_updates)
        fail("scene has pending updates. Call Scene::sync() first.");
    const int B = max_bounces;
    if (B < 1)
        fail("max_bounces must be positive.");
    if (B > multipath::kEpcMaxBounces)
        fail("max_bounces exceeds the native EPC limit.");

    const size_t R = ray.o.x().size();
    ReflEpcData<Float> result(R, B, kOp);
    if (R == 0)
        return result;

    // The device reads every receiver component at the receiver count.
    size_t receivers = 1;
    for (size_t a = 0; a < 3; ++a) {
        const size_t w = receiver.entry(a).size();
        if (w != 1 && w != R)
            fail("receiver width must be 1 or match ray count.");
        if (w == R)
            receivers = R;
    }

    const ReflEpcIgnoreMode mode = options.ignore_mode();
    const int64_t E = (int64_t) options.expected_prim_ids.size();
    if (E != 0 && E != (int64_t) R * B)
        fail("expected_prim_ids width must be n_rays * max_bounces.");
    const EpcGroupTables tables =
        check_epc_group_tables(options, mode, (int64_t) triangle_info_jit.p0.x().size(), (int64_t) R,
                               "final_ignore_group_ids width must be 1 or match ray count.", fail);
    const int64_t I = tables.ids, G = tables.groups_count, F = tables.finals, stride = tables.stride;
    const bool groups = tables.present;

    // The device reads all seven ray arrays at R lanes.
    for (const Float *x : { &ray.o.y(), &ray.o.z(), &ray.d.x(), &ray.d.y(), &ray.d.z(), &ray.tmax })
        if (x->size() != R && x->size() != 1)
            fail("ray fields must have matching widths.");
    // The mask is read at R lanes as well.
    if (active.size() != R && active.size() != 1)
        fail("ray fields must have matching widths.");
    Float ox = ray.o.x(), oy = widen(ray.o.y(), R), oz = widen(ray.o.z(), R);
    Float dx = widen(ray.d.x(), R), dy = widen(ray.d.y(), R), dz = widen(ray.d.z(), R);
    Float tmax = widen(ray.tmax, R);
    Bool valid = widen(ray_validity_mask(RayData<Float>(Vector3f(ox, oy, oz), Vector3f(dx, dy, dz), tmax), active), R);
    if (!dr::any(valid))
        return result;

    // Backend set-up.
    const bool cuda = trace_backend_kind == TraceBackendKind::cuda;
    OptixLaunchScenes launch_scenes;
    std::shared_ptr<OptixLaunchPipeline> *slot = nullptr;
    if (!cuda) {
        launch_scenes = optix_launch_scenes();
        check_launch_ready(launch_scenes, fail);
        slot = &launch_pipelines[(size_t) LaunchPipelineSlot::ReflectionEpc];
        ensure_launch_pipeline(*slot, launch_scenes.primary->context(), launch_scenes.mesh_count,
                               reflection_epc_config());
    }

    // Fresh arrays of their own that the device writes into.
    ReflEpcOutputs out(R, B);

    // Inputs, evaluated at once per group and only when something is pending.
    Float rx = widen(receiver.x(), receivers), ry = widen(receiver.y(), receivers),
          rz = widen(receiver.z(), receivers);
    dr::schedule(ox, oy, oz, dx, dy, dz, tmax, rx, ry, rz, valid);
    dr::eval();
    Int32 expected = options.expected_prim_ids, group_id = options.surface_group_id,
          group_size = options.surface_group_size, members = options.surface_group_members,
          final_groups = options.final_ignore_group_ids;
    if (E > 0)
        dr::schedule(expected);
    if (groups)
        dr::schedule(group_id, group_size, members);
    if (F > 0)
        dr::schedule(final_groups);
    dr::eval();
    ensure_global_geometry_evaluated();
    Vector3f p0 = triangle_info_jit.p0, e1 = triangle_info_jit.e1, e2 = triangle_info_jit.e2,
             fn = triangle_info_jit.face_normal;
    Int32 face_offsets = mesh_face_offsets;

    ReflEpcParams params;
    std::memset(&params, 0, sizeof params);
    if (!cuda) {
        params.traversable = launch_scenes.primary->ias_handle();
        if (launch_scenes.dynamic && launch_scenes.dynamic->is_built())
            params.traversable_dynamic = launch_scenes.dynamic->ias_handle();
        params.trace_dynamic = launch_scenes.split ? 1 : 0;
    }
    for (size_t a = 0; a < 3; ++a) {
        params.tri.p0[a] = ptr(p0.entry(a));
        params.tri.e1[a] = ptr(e1.entry(a));
        params.tri.e2[a] = ptr(e2.entry(a));
        params.tri.normal[a] = ptr(fn.entry(a));
    }
    params.face_offsets = ptr(face_offsets);
    params.mesh_count = num_meshes;
    params.triangle_count = (int32_t) p0.x().size();
    params.expected_prim_ids = E > 0 ? expected.data() : nullptr;
    params.expected_prim_count = (int32_t) E;
    if (groups) {
        params.surface_group_id = ptr(group_id);
        params.surface_group_size = ptr(group_size);
        params.surface_group_members = ptr(members);
        params.surface_max_group_size = (int32_t) stride;
    }
    params.surface_group_id_count = (int32_t) I;
    params.group_count = (int32_t) G;
    params.visibility_mode = mode == ReflEpcIgnoreMode::SurfaceGroup ? 1 : 0;
    params.final_ignore_group_ids = F > 0 ? final_groups.data() : nullptr;
    params.final_ignore_count = (int32_t) F;
    params.source[0] = ox.data();
    params.source[1] = oy.data();
    params.source[2] = oz.data();
    params.ray_d[0] = dx.data();
    params.ray_d[1] = dy.data();
    params.ray_d[2] = dz.data();
    params.ray_tmax = tmax.data();
    params.receiver[0] = rx.data();
    params.receiver[1] = ry.data();
    params.receiver[2] = rz.data();
    params.receiver_count = (int32_t) receivers;
    params.active = (const uint8_t *) valid.data();
    params.item_count = (uint32_t) R;
    params.max_bounces = B;
    params.plane_tolerance = options.plane_tolerance;
    out.fill(params);
    // Native code reads the inputs and writes the cleared outputs by raw
    // pointer: both must be complete first.
    jit_sync_thread();

    if (cuda)
        cuda_backend().run_reflection_epc(params, false, false, (int32_t) R);
    else
        (*slot)->launch(0, &params, sizeof(ReflEpcParams), (int32_t) R);

    result.valid = out.valid;
    result.bounce_count = out.bounce_count;
    result.path_length = out.path_length;
    result.reflection_points = out.points;
    result.prim_ids = out.prim_ids;
    result.trace_prim_ids = out.prim_ids;
    result.resolved_prim_ids = out.resolved_prim_ids;
    result.surface_group_ids = out.surface_group_ids;
    result.plane_normals = out.plane_normals;
    result.first_blocked_segment = out.first_blocked_segment;
    result.first_blocked_prim = out.first_blocked_prim;
    result.first_blocked_group = out.first_blocked_group;
    out.release();
    return result;
}

} // namespace zarn
