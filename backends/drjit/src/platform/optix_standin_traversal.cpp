// Traversal of the OptiX stand-in by OptiX's rules (SBT record choice, ray
// and instance flags, culling, any-hit, intersection programs, closest-hit
// and miss), and the device calls of programs that change a trace's state.
#include "optix_standin_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace zarn::optix_standin {

static std::atomic<int> anyhit_calls{ 1 };

void set_anyhit_calls(int calls) { anyhit_calls.store(calls < 1 ? 1 : calls); }

// ------------------------------------------------------------ traversal
namespace {

thread_local TraceState *current_trace = nullptr;

thread_local CommitHintSlot commit_hint;

const InstanceEntry *instance_of(const TraceState &s, unsigned int instance) {
    if (instance == RTC_INVALID_GEOMETRY_ID || !s.root->is_ias() || instance >= s.root->instances.size())
        return nullptr;
    return &s.root->instances[instance];
}

void to_object(const InstanceEntry *inst, const float *p, float w, float *out) {
    if (!inst) {
        out[0] = p[0], out[1] = p[1], out[2] = p[2];
        return;
    }
    const float *m = inst->inverse;
    for (int r = 0; r < 3; ++r)
        out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3] * w;
}

unsigned int sbt_gas_index(const Candidate &c) { return c.geometry->first_sbt_index + c.geometry->local_record(c.primitive); }

/// Hit-group record of a candidate by OptiX's rule: SBT offset + stride x
/// GAS index + the instance's SBT offset. Out of range fails the launch.
CUdeviceptr hit_record(const TraceState &s, const Candidate &c) {
    const LaunchContext *launch = s.launch;
    if (!launch)
        return 0;
    const InstanceEntry *inst = instance_of(s, c.instance);
    uint64_t index = (uint64_t) s.query->sbt_offset + (uint64_t) s.query->sbt_stride * sbt_gas_index(c) +
                     (inst ? inst->instance.sbtOffset : 0u);
    if (index >= launch->sbt.hitgroupRecordCount || !launch->sbt.hitgroupRecordBase) {
        launch->failed->store(true);
        return 0;
    }
    return launch->sbt.hitgroupRecordBase + index * launch->sbt.hitgroupRecordStrideInBytes;
}

void set_hit_state(TraceState &s, const Candidate &c, CUdeviceptr record) {
    DeviceState &d = s.state;
    const InstanceEntry *inst = instance_of(s, c.instance);
    d.primitive_index = c.primitive + c.geometry->primitive_index_offset;
    d.instance_id = inst ? inst->instance.instanceId : 0u;
    d.instance_index = inst ? c.instance : 0u;
    d.sbt_gas_index = sbt_gas_index(c);
    d.hit_kind = c.hit_kind;
    d.barycentrics[0] = c.u;
    d.barycentrics[1] = c.v;
    std::memcpy(d.attributes, c.attributes, sizeof d.attributes);
    d.tmax = c.t;
    to_object(inst, d.world_origin, 1.f, d.object_origin);
    to_object(inst, d.world_direction, 0.f, d.object_direction);
    d.gas_handle = c.geometry->owner->handle;
    d.sbt_data = record ? record + OPTIX_SBT_RECORD_HEADER_SIZE : 0;
}

void run_program(TraceState &s, ProgramFn fn) {
    DeviceState *&current = current_device_state();
    DeviceState *const saved_state = current;
    TraceState *const saved_trace = current_trace;
    current = &s.state;
    current_trace = &s;
    fn();
    current = saved_state;
    current_trace = saved_trace;
}

/// OptiX's handling of a candidate that passed the primitive test: any-hit
/// enablement by geometry, instance and ray flags (later ones override), the
/// any-hit program, and commitment. True when the candidate is committed.
bool consider(TraceState &s, const Candidate &c) {
    if (s.terminated)
        return false;
    const InstanceEntry *inst = instance_of(s, c.instance);
    unsigned int rf = s.query->ray_flags;
    bool anyhit = !(c.geometry->flags(c.primitive) & OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT);
    if (inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_DISABLE_ANYHIT))
        anyhit = false;
    if (inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_ENFORCE_ANYHIT))
        anyhit = true;
    if (rf & OPTIX_RAY_FLAG_DISABLE_ANYHIT)
        anyhit = false;
    if (rf & OPTIX_RAY_FLAG_ENFORCE_ANYHIT)
        anyhit = true;
    if (((rf & OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT) && !anyhit) || ((rf & OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT) && anyhit))
        return false;
    if (anyhit && s.launch) {
        CUdeviceptr record = hit_record(s, c);
        const SbtHeader *h = sbt_header(record);
        if (h && h->fn[kAnyHit]) {
            const int calls = (c.geometry->flags(c.primitive) & OPTIX_GEOMETRY_FLAG_REQUIRE_SINGLE_ANYHIT_CALL)
                                  ? 1
                                  : std::max(1, anyhit_calls.load());
            for (int call = 0; call < calls; ++call) {
                DeviceState saved = s.state;
                set_hit_state(s, c, record);
                s.anyhit_outcome = kAccept;
                run_program(s, h->fn[kAnyHit]);
                s.state = saved;
                if (s.anyhit_outcome != kIgnore)
                    break;
            }
            if (s.anyhit_outcome == kIgnore)
                return false;
            if (s.anyhit_outcome == kTerminate)
                s.terminated = true;
        }
    }
    s.best = c;
    s.committed = true;
    if (s.hint.fn && c.geometry->triangles)
        s.hint.fn(s.hint.ctx, inst ? inst->instance.instanceId : 0u, c.primitive + c.geometry->primitive_index_offset);
    if (rf & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT)
        s.terminated = true;
    return true;
}

void triangle_filter(const RTCFilterFunctionNArguments *args) {
    if (args->valid[0] == 0)
        return;
    TraceState &s = *((TraceContext *) args->context)->state;
    const GeometryInput &g = *(const GeometryInput *) args->geometryUserPtr;
    if (!g.triangles)
        return;
    const RTCRay &ray = *(const RTCRay *) args->ray;
    const RTCHit &hit = *(const RTCHit *) args->hit;
    Candidate c;
    c.t = ray.tfar;  // Embree sets the candidate distance before filtering
    c.u = hit.u;
    c.v = hit.v;
    c.geometry = &g;
    c.primitive = hit.primID;
    c.instance = s.direct ? s.root->direct_instance : hit.instID[0];
    const InstanceEntry *inst = instance_of(s, c.instance);
    unsigned int rf = s.query->ray_flags;
    constexpr unsigned int kFacingCull =
        OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES;
    // Only programs and culling look at the facing, so a recorded trace
    // without culling flags leaves the hit kind unset.
    if (!s.launch && !(rf & kFacingCull)) {
        if (!consider(s, c))
            args->valid[0] = 0;
        return;
    }

    // Facing: front when the ray meets the counter-clockwise side. Embree's
    // hit holds the face normal, (p1 - p0) x (p2 - p0) up to its length, in
    // the space of the ray it filters (object space inside an instance), so
    // the triangle's vertices need not be read for it.
    bool front = hit.Ng_x * ray.dir_x + hit.Ng_y * ray.dir_y + hit.Ng_z * ray.dir_z < 0.f;
    if (inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING))
        front = !front;
    c.hit_kind = front ? OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE : OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;

    bool may_cull = !(g.flags(c.primitive) & OPTIX_GEOMETRY_FLAG_DISABLE_TRIANGLE_FACE_CULLING) &&
                    !(inst && (inst->instance.flags & OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING));
    if (may_cull && (((rf & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) && !front) ||
                     ((rf & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) && front))) {
        args->valid[0] = 0;
        return;
    }
    if (!consider(s, c))
        args->valid[0] = 0;
}

/// Runs the intersection program of a custom primitive, whose reports come
/// back through report_intersection().
void run_intersection(TraceState &s, const GeometryInput &g, unsigned int prim, unsigned int instance,
                      unsigned int geom_id, RTCRay *ray, RTCHit *hit) {
    if (s.terminated || !s.launch)
        return;
    Candidate c;
    c.geometry = &g;
    c.primitive = prim;
    c.instance = instance;
    CUdeviceptr record = hit_record(s, c);
    const SbtHeader *h = sbt_header(record);
    if (!h || !h->fn[kIntersection])
        return;
    DeviceState saved = s.state;
    set_hit_state(s, c, record);
    s.state.tmin = ray->tnear;
    s.state.tmax = ray->tfar;
    s.state.hit_kind = 0;
    s.is_ray = ray;
    s.is_hit = hit;
    s.is_candidate = c;
    s.is_geom_id = geom_id;
    run_program(s, h->fn[kIntersection]);
    s.is_ray = nullptr;
    s.is_hit = nullptr;
    s.state = saved;
}

/// The miss record of a ray by OptiX's rule and its header when it holds a
/// program; an index past the SBT's miss records fails the launch.
const SbtHeader *miss_header(const RayQuery &q, LaunchContext &launch, CUdeviceptr &record) {
    if (q.miss_index >= launch.sbt.missRecordCount || !launch.sbt.missRecordBase) {
        if (launch.sbt.missRecordCount > 0 || q.miss_index > 0)
            launch.failed->store(true);
        return nullptr;
    }
    record = launch.sbt.missRecordBase + (uint64_t) q.miss_index * launch.sbt.missRecordStrideInBytes;
    const SbtHeader *h = sbt_header(record);
    return h && h->fn[0] ? h : nullptr;
}

void run_closest_hit_or_miss(TraceState &s) {
    const RayQuery &q = *s.query;
    LaunchContext &launch = *s.launch;
    if (s.committed) {
        if (q.ray_flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT)
            return;
        CUdeviceptr record = hit_record(s, s.best);
        const SbtHeader *h = sbt_header(record);
        if (h && h->fn[kClosestHit]) {
            set_hit_state(s, s.best, record);
            run_program(s, h->fn[kClosestHit]);
        }
        return;
    }
    CUdeviceptr record;
    if (const SbtHeader *h = miss_header(q, launch, record)) {
        s.state.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
        s.state.tmax = q.tmax;
        run_program(s, h->fn[0]);
    }
}

/// The ray's part of the state its programs read.
void ray_state(DeviceState &d, const RayQuery &q, const DeviceState *caller) {
    if (caller) {
        std::memcpy(d.launch_index, caller->launch_index, sizeof d.launch_index);
        std::memcpy(d.launch_dims, caller->launch_dims, sizeof d.launch_dims);
    }
    std::memcpy(d.world_origin, q.origin, sizeof d.world_origin);
    std::memcpy(d.world_direction, q.direction, sizeof d.world_direction);
    std::memcpy(d.object_origin, q.origin, sizeof d.object_origin);
    std::memcpy(d.object_direction, q.direction, sizeof d.object_direction);
    d.tmin = q.tmin;
    d.tmax = q.tmax;
    d.time = q.time;
    d.ray_flags = q.ray_flags;
    d.ray_mask = q.mask;
    d.payload = q.payload;
    d.payload_count = q.payload_count;
}

/// The state a trace's programs read, before traversal.
void begin_trace(TraceState &s, const RayQuery &q, LaunchContext *launch) {
    s.query = &q;
    s.launch = launch;
    s.hint = commit_hint;
    ray_state(s.state, q, current_device_state());
}

/// The miss program of a launch's ray that met nothing, without the state
/// of a traversal (no hit program can run on a miss).
void run_miss(const RayQuery &q, LaunchContext &launch) {
    CUdeviceptr record;
    const SbtHeader *h = miss_header(q, launch, record);
    if (!h)
        return;
    DeviceState *&current = current_device_state();
    DeviceState *const caller = current;
    DeviceState d{};
    ray_state(d, q, caller);
    d.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
    TraceState *const saved_trace = current_trace;
    current = &d;
    current_trace = nullptr;
    h->fn[0]();
    current = caller;
    current_trace = saved_trace;
}

/// A launch's ray whose outcome is only whether it hits: it ends at its
/// first hit, runs neither an any-hit nor a closest-hit program, and no rule
/// looks at its candidates. Only its miss program can run.
bool launch_ray_hit_only(unsigned int rf) {
    constexpr unsigned int kNeeded =
        OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT | OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    constexpr unsigned int kCandidateRules =
        OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES |
        OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT |
        OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT;
    return (rf & kNeeded) == kNeeded && !(rf & kCandidateRules);
}

/// The GAS of `root`'s one untransformed instance when it holds triangles
/// (no intersection program needs the instance level), else null.
const AccelObject *direct_triangles(const AccelObject &root) {
    const AccelObject *child = root.direct_child;
    return child && child->scene && child->kind == OPTIX_BUILD_INPUT_TYPE_TRIANGLES ? child : nullptr;
}

/// The query's ray as Embree takes it, under Embree's visibility `mask`.
RTCRay embree_ray(const RayQuery &q, unsigned int mask) {
    RTCRay ray;
    ray.org_x = q.origin[0], ray.org_y = q.origin[1], ray.org_z = q.origin[2];
    ray.dir_x = q.direction[0], ray.dir_y = q.direction[1], ray.dir_z = q.direction[2];
    ray.tnear = q.tmin;
    ray.tfar = q.tmax;
    ray.time = q.time;
    ray.mask = mask;
    ray.id = 0;
    ray.flags = 0;
    return ray;
}

} // namespace

void custom_intersect(const RTCIntersectFunctionNArguments *args) {
    if (args->valid[0] == 0)
        return;
    TraceState &s = *((TraceContext *) args->context)->state;
    RTCRayHit *rh = (RTCRayHit *) args->rayhit;
    run_intersection(s, *(const GeometryInput *) args->geometryUserPtr, args->primID, args->context->instID[0],
                     args->geomID, &rh->ray, &rh->hit);
}

void custom_occluded(const RTCOccludedFunctionNArguments *args) {
    if (args->valid[0] == 0)
        return;
    TraceState &s = *((TraceContext *) args->context)->state;
    run_intersection(s, *(const GeometryInput *) args->geometryUserPtr, args->primID, args->context->instID[0],
                     args->geomID, (RTCRay *) args->ray, nullptr);
}

HitResult trace_ray(const RayQuery &q, LaunchContext *launch) {
    const AccelObject *root = accel_from_handle(q.handle);
    // A launch's hit-only ray into an IAS of one untransformed triangle GAS
    // is Embree's occlusion query in that GAS, as in recorded traces, with
    // the instance's visibility mask applied here; the state its miss
    // program reads is made only when it misses.
    const AccelObject *direct = root ? direct_triangles(*root) : nullptr;
    if (launch && direct && launch_ray_hit_only(q.ray_flags) &&
        embree_accepts(*root, q.origin[0], q.origin[1], q.origin[2], q.direction[0], q.direction[1],
                       q.direction[2], q.tmin, q.tmax)) {
        bool hit = false;
        if ((q.mask & root->direct_mask) != 0) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRay ray = embree_ray(q, 0xFFFFFFFFu);
            rtcOccluded1(direct->scene, &ctx, &ray);
            // A negative extent reads as occluded to Embree: it meets nothing.
            hit = q.tmax >= 0.f && ray.tfar < 0.f;
        }
        if (!hit)
            run_miss(q, *launch);
        return HitResult{ hit };
    }
    TraceState s;
    begin_trace(s, q, launch);

    if (q.handle && !root && launch)
        launch->failed->store(true);
    // A ray Embree refuses is a miss: no any-hit or closest-hit program runs
    // for it, the miss program does (as for any ray that hits nothing).
    bool accepted = root && embree_accepts(*root, q.origin[0], q.origin[1], q.origin[2], q.direction[0],
                                           q.direction[1], q.direction[2], q.tmin, q.tmax);
    // An IAS of one untransformed instance over triangles is traced in the
    // instance's GAS (Embree's instance level would only move the ray into
    // the same space), its visibility mask tested here and the instance
    // named by the filter.
    const AccelObject *gas = root && accepted ? direct_triangles(*root) : nullptr;
    if (gas && !(q.mask & root->direct_mask))
        accepted = false;
    if (root && root->scene && accepted) {
        s.root = root;
        s.direct = gas != nullptr;
        s.occluded_mode = (q.ray_flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT) != 0;
        TraceContext ctx;
        rtcInitIntersectContext(&ctx.rtc);
        ctx.state = &s;
        constexpr unsigned int kCullFlags =
            OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES |
            OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT | OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT;
        // Without programs and culling every candidate is accepted, so a query
        // that only asks whether something was hit needs no call per
        // candidate (a launch's hit-only ray included). Closest-hit queries
        // keep the filter even then: Embree breaks ties between equal
        // distances differently without one.
        const bool hit_only = launch ? launch_ray_hit_only(q.ray_flags) : q.hit_only;
        bool filter = (q.ray_flags & kCullFlags) || !s.occluded_mode || !hit_only;
        ctx.rtc.filter = filter ? &triangle_filter : nullptr;
        // Visibility masks apply to instances only.
        RTCRay ray = embree_ray(q, root->is_ias() && !gas ? q.mask : 0xFFFFFFFFu);
        RTCScene target = gas ? gas->scene : root->scene;
        if (s.occluded_mode) {
            rtcOccluded1(target, &ctx.rtc, &ray);
            // Embree leaves a ray with a negative extent alone (it reads it
            // as occluded already): it meets nothing.
            if (!filter) {
                const bool hit = q.tmax >= 0.f && ray.tfar < 0.f;
                if (launch && !hit)
                    run_closest_hit_or_miss(s);
                return HitResult{ hit };
            }
        } else {
            RTCRayHit rh;
            rh.ray = ray;
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
            rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(target, &ctx.rtc, &rh);
        }
    }
    HitResult r;
    if (s.committed) {
        const InstanceEntry *inst = instance_of(s, s.best.instance);
        r.hit = true;
        r.t = s.best.t;
        r.u = s.best.u;
        r.v = s.best.v;
        r.primitive = s.best.primitive + s.best.geometry->primitive_index_offset;
        r.geometry = s.best.geometry->input_index;
        r.instance_index = inst ? s.best.instance : ~0u;
    }
    if (launch)
        run_closest_hit_or_miss(s);
    return r;
}

// ------------------------------------------------------------ device calls of programs
void set_commit_hint(CommitHint fn, const void *ctx) { commit_hint = CommitHintSlot{ fn, ctx }; }

bool report_intersection(float t, unsigned int hit_kind, const unsigned int *attributes, unsigned int count) {
    TraceState *s = current_trace;
    if (!s || !s->is_ray || s->terminated)
        return false;
    RTCRay &ray = *s->is_ray;
    if (!(t >= ray.tnear && t <= ray.tfar))
        return false;
    Candidate c = s->is_candidate;
    c.t = t;
    c.hit_kind = hit_kind;
    std::memset(c.attributes, 0, sizeof c.attributes);
    for (unsigned int i = 0; i < count && i < 8; ++i)
        c.attributes[i] = attributes[i];
    DeviceState saved = s->state;
    bool committed = consider(*s, c);
    s->state = saved;
    if (!committed)
        return false;
    if (s->is_hit) {
        ray.tfar = t;
        s->is_hit->u = 0.f;
        s->is_hit->v = 0.f;
        s->is_hit->Ng_x = 0.f;
        s->is_hit->Ng_y = 0.f;
        s->is_hit->Ng_z = 1.f;
        s->is_hit->primID = c.primitive;
        s->is_hit->geomID = s->is_geom_id;
        s->is_hit->instID[0] = c.instance;
    } else {
        ray.tfar = -std::numeric_limits<float>::infinity();
    }
    s->state.tmax = t;
    return true;
}

void ignore_intersection() {
    if (current_trace)
        current_trace->anyhit_outcome = kIgnore;
}

void terminate_ray() {
    if (current_trace)
        current_trace->anyhit_outcome = kTerminate;
}

} // namespace zarn::optix_standin
