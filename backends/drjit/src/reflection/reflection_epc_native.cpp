// Scene::trace_refl_epc: one device thread per ray checks one candidate path
// of exactly max_bounces reflections towards its receiver (the OptiX programs
// of the reflection EPC module on the stand-in or the GPU, or the software
// backend's kernel); the host checks the arguments, evaluates the inputs,
// fills the launch record and hands the outputs over to the result.
#include "reflection/reflection_epc.h"

#include "launch/native_query.h"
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

// Prefix of every error message of trace_refl_epc.
constexpr const char *kOp = "Scene::trace_refl_epc()";

constexpr OpError fail{kOp};

using native::ptr;
using native::widen;

} // namespace

// flat_lanes gives n * B under this operation's checks. Per-path arrays get n lanes and per-bounce
// arrays flat lanes, each starting at a sentinel: false, 0, infinity, zero vectors or -1.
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

// Only outputs are set here, so the arrays must stay alive and unchanged until the launch is done.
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

// Reset to a default-constructed object, dropping this object's references to the output arrays.
void ReflEpcOutputs::release() { *this = ReflEpcOutputs(); }

// The one prim_ids array serves as both prim_ids and trace_prim_ids. The final release leaves out
// holding none of the arrays.
void ReflEpcOutputs::into(ReflEpcData<Float> &result) {
    result.valid = valid;
    result.bounce_count = bounce_count;
    result.path_length = path_length;
    result.reflection_points = points;
    result.prim_ids = prim_ids;
    result.trace_prim_ids = prim_ids;
    result.resolved_prim_ids = resolved_prim_ids;
    result.surface_group_ids = surface_group_ids;
    result.plane_normals = plane_normals;
    result.first_blocked_segment = first_blocked_segment;
    result.first_blocked_prim = first_blocked_prim;
    result.first_blocked_group = first_blocked_group;
    release();
}

namespace {

/// The rays as the device reads them: all seven arrays and the mask at R
/// lanes (one lane widened), and the mask of rays it follows.
native::RayLanes epc_rays(const RayData<Float> &ray, const Bool &active, size_t R) {
    // R comes from ray.o.x(), so only the other six fields are checked; each must have R lanes or
    // one.
    for (const Float *x : { &ray.o.y(), &ray.o.z(), &ray.d.x(), &ray.d.y(), &ray.d.z(), &ray.tmax })
        if (x->size() != R && x->size() != 1)
            fail("ray fields must have matching widths.");
    if (active.size() != R && active.size() != 1)
        fail("ray fields must have matching widths.");
    native::RayLanes r;
    // ox already has R lanes, so it is the only field not widened.
    r.ox = ray.o.x(), r.oy = widen(ray.o.y(), R), r.oz = widen(ray.o.z(), R);
    r.dx = widen(ray.d.x(), R), r.dy = widen(ray.d.y(), R), r.dz = widen(ray.d.z(), R);
    r.tmax = widen(ray.tmax, R);
    // The validity mask is built from the widened ray and active, then widened to R in case it
    // came back with one lane.
    r.valid = widen(
        ray_validity_mask(RayData<Float>(Vector3f(r.ox, r.oy, r.oz), Vector3f(r.dx, r.dy, r.dz), r.tmax), active), R);
    return r;
}

} // namespace

void fill_epc_tables(ReflEpcParams &params, EpcTableArrays &a, const EpcGroupTables &t, int64_t expected_count,
                     ReflEpcIgnoreMode mode) {
    // With no expected ids the pointer stays null. Group pointers are set only when tables exist,
    // but every count is always written, zero included.
    params.expected_prim_ids = expected_count > 0 ? a.expected.data() : nullptr;
    params.expected_prim_count = (int32_t) expected_count;
    if (t.present) {
        params.surface_group_id = ptr(a.group_id);
        params.surface_group_size = ptr(a.group_size);
        params.surface_group_members = ptr(a.members);
        params.surface_max_group_size = (int32_t) t.stride;
    }
    params.surface_group_id_count = (int32_t) t.ids;
    params.group_count = (int32_t) t.groups_count;
    params.visibility_mode = mode == ReflEpcIgnoreMode::SurfaceGroup ? 1 : 0;
    params.final_ignore_group_ids = t.finals > 0 ? a.final_groups.data() : nullptr;
    params.final_ignore_count = (int32_t) t.finals;
}

// The checks run in order: scene state, the bounce range, then widths. The check on
// expected_prim_ids accepts 0 or R * B lanes; for example, R = 4 and B = 3 allow 0 or 12.
ReflEpcData<Float> Scene::trace_refl_epc(const RayData<Float> &ray, const Vector3f &receiver, int max_bounces,
                                         const ReflEpcOptions &options, const Bool &active) {
    ScopedAuditGroup group(kAuditTraceReflections);
    native::check_synced(*this, fail);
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
    const size_t receivers = native::shared_width3(receiver, R, fail, "receiver width must be 1 or match ray count.");

    const ReflEpcIgnoreMode mode = options.ignore_mode();
    const int64_t E = (int64_t) options.expected_prim_ids.size();
    if (E != 0 && E != (int64_t) R * B)
        fail("expected_prim_ids width must be n_rays * max_bounces.");
    const EpcGroupTables tables =
        check_epc_group_tables(options, mode, (int64_t) triangle_info_jit.p0.x().size(), (int64_t) R,
                               "final_ignore_group_ids width must be 1 or match ray count.", fail);
    const int64_t F = tables.finals;
    const bool groups = tables.present;

    native::RayLanes in = epc_rays(ray, active, R);
    // With no valid ray there is no launch, and the record keeps its sentinels.
    if (!dr::any(in.valid))
        return result;

    // Backend set-up.
    native::NativeLaunch launch(*this, fail);
    // Only the OptiX path needs a pipeline; the software backend runs the callback given to
    // launch.run.
    if (!launch.software())
        launch.pipeline(LaunchPipelineSlot::ReflectionEpc);

    // Fresh arrays of their own that the device writes into.
    ReflEpcOutputs out(R, B);

    // Inputs, evaluated at once per group and only when something is pending.
    Float rx = widen(receiver.x(), receivers), ry = widen(receiver.y(), receivers),
          rz = widen(receiver.z(), receivers);
    // All ray, receiver and mask arrays are evaluated in one pass, then the optional tables in a
    // second pass, only those that are present.
    dr::schedule(in.ox, in.oy, in.oz, in.dx, in.dy, in.dz, in.tmax, rx, ry, rz, in.valid);
    dr::eval();
    EpcTableArrays tables_in{ options.expected_prim_ids, options.surface_group_id, options.surface_group_size,
                              options.surface_group_members, options.final_ignore_group_ids };
    if (E > 0)
        dr::schedule(tables_in.expected);
    if (groups)
        dr::schedule(tables_in.group_id, tables_in.group_size, tables_in.members);
    if (F > 0)
        dr::schedule(tables_in.final_groups);
    dr::eval();
    ensure_global_geometry_evaluated();
    native::SceneRows rows(*this);

    ReflEpcParams params;
    // Zeroing leaves unset pointers null and unset counts zero for the device.
    std::memset(&params, 0, sizeof params);
    launch.fill_scenes(params);
    rows.fill(params);
    fill_epc_tables(params, tables_in, tables, E, mode);
    in.put(params.source, params.ray_d, params.ray_tmax);
    params.receiver[0] = rx.data();
    params.receiver[1] = ry.data();
    params.receiver[2] = rz.data();
    params.receiver_count = (int32_t) receivers;
    params.active = (const uint8_t *) in.valid.data();
    params.item_count = (uint32_t) R;
    params.max_bounces = B;
    params.plane_tolerance = options.plane_tolerance;
    out.fill(params);
    // The lambda is the software backend's route; otherwise the ReflectionEpc pipeline slot is
    // launched with R threads.
    launch.run(params, (int32_t) R, { LaunchPipelineSlot::ReflectionEpc },
               [&](CudaTraceBackend &b, ReflEpcParams &q) { b.run_reflection_epc(q, false, false, (int32_t) R); });

    // The outputs move into the result and out is released.
    out.into(result);
    return result;
}

} // namespace zarn
