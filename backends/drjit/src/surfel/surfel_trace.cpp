// The surfel trace pipeline (one module, five programs, one launch record)
// and the single-launch operations of SurfelOptixScene that run on it:
// nearest accepted surfel per ray (mode 0), and front-to-back compositing of
// values or appearance channels (mode 1). Each operation makes its outputs as
// arrays of its own, evaluates everything once, launches once and returns
// plain arrays; nothing here is differentiable.
#include "surfel/surfel_optix.h"

#include "platform/optix_driver.h"
#include "platform/launch_audit.h"
#include "platform/cuda_utils.h"
#include "platform/optix_common.h"
#include "platform/optix_target.h"

#include <drjit-core/jit.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zarn::optix_modules {
// Program module image and its size in bytes, handed to create_module.
extern const char surfel_trace[];
extern const size_t surfel_trace_size;
} // namespace zarn::optix_modules

namespace zarn {

using shared::optix::SurfelTraceParams;

namespace {

// The depth and t reported for a ray that accepts nothing.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Dr.Jit lane counts are 32-bit; every output array size is checked against this limit.
constexpr uint64_t kMaxLanes = std::numeric_limits<uint32_t>::max();

// Turns a host-visible device pointer into the integer form that OptiX records expect.
CUdeviceptr dev(void *p) { return (CUdeviceptr) (uintptr_t) p; }

// Fills every OptiX object of the surfel trace in s. The pipeline handle is stored last, through
// the guard, so a non-null pipeline means that every group, record and the params buffer exist as
// well.
void create_trace_pipeline(SurfelOptixState &s) {
    load_optix_api();
    s.context = platform::optix_device_context();

    // Two payloads: a continued compositing segment hands its any-hit the
    // surfel id and distance of the last slot of the segment before.
    const OptixPipelineCompileOptions options = pipeline_options(
        OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS, 2, 2, (unsigned int) OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE);
    // One module holds all five programs, so all the groups below come from the same module.
    s.module = create_module(s.context, options, optix_modules::surfel_trace, optix_modules::surfel_trace_size,
                             "surfel trace");

    s.raygen_trace_group = create_raygen_program_group(s.context, s.module, "__raygen__surfel_trace");
    s.raygen_composite_group = create_raygen_program_group(s.context, s.module, "__raygen__surfel_composite");
    s.miss_group = create_miss_program_group(s.context, s.module, "__miss__surfel_trace");
    // The two hit groups have any-hit programs only. Their records follow this order: composite at
    // index 0, intersect at index 1.
    s.hit_composite_group =
        create_hitgroup_program_group(s.context, s.module, nullptr, "__anyhit__surfel_composite", nullptr);
    s.hit_intersect_group =
        create_hitgroup_program_group(s.context, s.module, nullptr, "__anyhit__surfel_intersect", nullptr);

    const OptixProgramGroup groups[5] = { s.raygen_trace_group, s.raygen_composite_group, s.miss_group,
                                          s.hit_composite_group, s.hit_intersect_group };
    // Set only once the whole set exists: a non-null pipeline means ready.
    OptixPipelineGuard guard;
    create_pipeline(s.context, options, groups, 5, 1, "surfel trace", guard);

    // One packed shader-table record per raygen and miss group. surfel_optix_launch picks the
    // raygen record by mode.
    s.raygen_trace_record = pack_sbt_record_to_device(s.raygen_trace_group);
    s.raygen_composite_record = pack_sbt_record_to_device(s.raygen_composite_group);
    s.miss_record = pack_sbt_record_to_device(s.miss_group);
    s.hitgroup_records = pack_hitgroup_records_to_device(
        { { s.hit_composite_group, "optixSbtRecordPackHeader(surfel composite hitgroup)" },
          { s.hit_intersect_group, "optixSbtRecordPackHeader(surfel intersect hitgroup)" } });

    // Room for exactly one SurfelTraceParams; each launch copies its record into it.
    s.params_buffer = dev(optix_target::malloc_device(sizeof(SurfelTraceParams)));
    s.pipeline = guard.release();
}

// Raw device pointer of an array. It is only meaningful after the array has been evaluated, which
// each operation does before it fills a record.
template <typename Array> auto *address(Array &a) { return a.data(); }

/// The launch's view of a ray: the seven arrays and the mask broadcast to
/// n lanes.
struct LaunchRay {
    Float ox, oy, oz, dx, dy, dz, tmax;
    Bool active;
};

// Adding zeros of width n widens one-lane fields, such as a single origin shared by all rays, to n
// lanes. This way the programs can read every field at ray index i; the mask is widened the same
// way.
LaunchRay broadcast_ray(const RayData<Float> &ray, const Bool &active, size_t n) {
    Float zero = dr::zeros<Float>(n);
    return { ray.o.x() + zero, ray.o.y() + zero, ray.o.z() + zero, ray.d.x() + zero,
             ray.d.y() + zero, ray.d.z() + zero, ray.tmax + zero, active && dr::full<Bool>(true, n) };
}

// Differentiable rays are detached, so the launch only ever sees plain arrays.
template <typename F> RayData<Float> primal_ray(const RayData<F> &ray) {
    if constexpr (dr::is_diff_v<F>)
        return detached(ray);
    else
        return ray;
}

/// The per-surfel arrays every launch reads.
struct LaunchSurfels {
    // Proxy-triangle-to-surfel table plus the surfel data the programs gather by surfel id.
    Int32 triangle_surfel;
    Vector3f center, tangent_u, tangent_v;
    Float opacity;
};

// Only queues the arrays; the dr::eval that follows materialises them together with any output
// arrays in one pass.
void schedule(LaunchRay &r, LaunchSurfels &s) {
    dr::schedule(r.ox, r.oy, r.oz, r.dx, r.dy, r.dz, r.tmax, r.active, s.triangle_surfel, s.center, s.tangent_u,
                 s.tangent_v, s.opacity);
}

/// The record fields every operation fills alike.
SurfelTraceParams base_record(const SurfelOptixState &state, LaunchRay &r, LaunchSurfels &s, size_t n,
                              float alpha_min, float alpha_cap, int32_t max_candidate_hits, bool face_forward) {
    // Fills the ray and surfel pointers and the shared scalars. Surfel count comes from the
    // centre's lanes, t_min is fixed at 0.001 and a ray without tmax is traced to 1e8.
    SurfelTraceParams p;
    p.handle = state.gas_handle;
    p.origin_x = address(r.ox);
    p.origin_y = address(r.oy);
    p.origin_z = address(r.oz);
    p.direction_x = address(r.dx);
    p.direction_y = address(r.dy);
    p.direction_z = address(r.dz);
    p.tmax = address(r.tmax);
    p.active = (const uint8_t *) address(r.active);
    p.ray_count = (uint32_t) n;
    p.triangle_surfel = address(s.triangle_surfel);
    p.triangle_count = state.triangle_count;
    p.surfel_count = (int32_t) s.center.x().size();
    p.center_x = address(s.center.x());
    p.center_y = address(s.center.y());
    p.center_z = address(s.center.z());
    p.tangent_u_x = address(s.tangent_u.x());
    p.tangent_u_y = address(s.tangent_u.y());
    p.tangent_u_z = address(s.tangent_u.z());
    p.tangent_v_x = address(s.tangent_v.x());
    p.tangent_v_y = address(s.tangent_v.y());
    p.tangent_v_z = address(s.tangent_v.z());
    p.opacity = address(s.opacity);
    p.t_min = 0.001f;
    p.default_tmax = 1e8f;
    p.alpha_min = alpha_min;
    p.alpha_cap = alpha_cap;
    p.max_candidate_hits = max_candidate_hits;
    p.face_forward = face_forward ? 1u : 0u;
    return p;
}

/// The programs read every per-surfel array at the surfel ids that the
/// proxy table holds, below the centre's lane count: every other per-surfel
/// array must have at least that many lanes.
void check_surfel_arrays(const char *caller, const LaunchSurfels &s, const Float *value) {
    size_t m = s.center.x().size();
    bool ok = s.center.y().size() == m && s.center.z().size() == m;
    for (const Vector3f *v : { &s.tangent_u, &s.tangent_v })
        for (size_t k = 0; k < 3; ++k)
            ok = ok && v->entry(k).size() == m;
    // A one-lane opacity or value shared by every surfel is rejected too: the programs index each
    // array by surfel id rather than broadcasting.
    ok = ok && s.opacity.size() == m && (!value || value->size() == m);
    if (!ok)
        throw std::runtime_error(std::string(caller) +
                                 "(): every per-surfel array must have one lane per surfel (the centre's lanes).");
}

/// What distinguishes the two compositing operations.
struct CompositeRequest {
    // Request fields; value is used by composite_alpha and values by render, and the caller string
    // labels error messages.
    const char *caller;
    bool render = false;
    const Float *value = nullptr;   // composite_alpha: one value per surfel
    const Float *values = nullptr;  // render: the appearance's values
    int32_t channel_count = 1;
    int32_t color_model = 2;
    int32_t sh_degree = 0;
    int32_t render_sh_degree = 0;
    int32_t render_channel_count = 1;
    bool render_normal = false;
    float background[3] = { 0.f, 0.f, 0.f };
    // No default: composite_request sets these and the remaining fields for both operations.
    float alpha_min, alpha_cap;
    int32_t max_candidate_hits;
    bool collect_candidate_stats, continue_after_full_buffer;
    float transmittance_min;
    int32_t max_trace_segments;
    bool face_forward;
};

/// A request with the settings both compositing operations take alike.
CompositeRequest composite_request(const char *caller, float alpha_min, float alpha_cap, int32_t max_candidate_hits,
                                   bool collect_candidate_stats, bool continue_after_full_buffer,
                                   float transmittance_min, int32_t max_trace_segments, bool face_forward) {
    CompositeRequest q;
    q.caller = caller;
    q.alpha_min = alpha_min;
    q.alpha_cap = alpha_cap;
    q.max_candidate_hits = max_candidate_hits;
    q.collect_candidate_stats = collect_candidate_stats;
    q.continue_after_full_buffer = continue_after_full_buffer;
    q.transmittance_min = transmittance_min;
    q.max_trace_segments = max_trace_segments;
    q.face_forward = face_forward;
    return q;
}

// Checks the request and the array sizes, makes the output arrays, evaluates everything in one
// pass, then builds the pipeline if needed. It fills one record and runs a single mode-1 launch;
// outputs come back as plain arrays.
SurfelOptixComposite run_composite(SurfelOptixState *state, const RayData<Float> &ray, LaunchSurfels surfels,
                                   const CompositeRequest &q, Bool active) {
    std::string caller(q.caller);
    if (!state)
        throw std::runtime_error(caller + "(): scene is not built.");
    if (q.max_candidate_hits < 1)
        throw std::runtime_error(caller + "(): max_candidate_hits must be positive.");
    if (q.render && q.render_channel_count < 0)
        throw std::runtime_error(caller + "(): render_channel_count must be non-negative.");
    size_t n = ray.o.x().size();
    // K·N candidate slots and C·N channels are Dr.Jit arrays, whose lane
    // counts (and the programs' slot index K·i + j) are 32-bit.
    uint64_t K = (uint64_t) q.max_candidate_hits;
    // For example, 2^30 rays with max_candidate_hits 8 need about 8.6e9 slots and throw here,
    // while 1e6 rays need 8e6 and pass.
    if ((uint64_t) n * K > kMaxLanes)
        throw std::runtime_error(caller + "(): " + std::to_string(n) + " rays with max_candidate_hits " +
                                 std::to_string(K) + " need " + std::to_string((uint64_t) n * K) +
                                 " candidate slots, more than the " + std::to_string(kMaxLanes) +
                                 " lanes of one array.");
    // composite_alpha always has one channel. A render may ask for 0, and then no channels array
    // is made.
    uint64_t C = q.render ? (uint64_t) q.render_channel_count : 1;
    if ((uint64_t) n * C > kMaxLanes)
        throw std::runtime_error(caller + "(): " + std::to_string(n) + " rays with render_channel_count " +
                                 std::to_string(C) + " need " + std::to_string((uint64_t) n * C) +
                                 " channel lanes, more than the " + std::to_string(kMaxLanes) + " lanes of one array.");
    check_surfel_arrays(q.caller, surfels, q.value);
    if (q.render && q.values && q.values->size() > 0) {
        // The programs read each surfel's row of the appearance values.
        int32_t d = std::min(std::max(q.sh_degree, 0), 3);
        // sh_degree is clamped to 0..3 for this check. Color model 1 reads rows of 3·(d+1)²
        // values, so d = 2 gives 27 per surfel; other models read max(channel_count, 1).
        uint64_t per = q.color_model == 1 ? 3u * (uint64_t) ((d + 1) * (d + 1)) : (uint64_t) std::max(q.channel_count, 1);
        if ((uint64_t) q.values->size() < (uint64_t) surfels.center.x().size() * per)
            throw std::runtime_error(caller + "(): values must hold a row of appearance values for every surfel.");
    }

    SurfelOptixComposite out;
    out.reserve((int64_t) n);
    // An empty batch returns the reserved defaults without building or launching the pipeline, but
    // only after every check above has passed.
    if (n == 0)
        return out;

    LaunchRay r = broadcast_ray(ray, active, n);
    // Arrays for the launch to write, one lane per ray, or K per ray for the candidate slots.
    Bool hit = fresh_array<Bool>(n);
    size_t slots = (size_t) (n * K);
    Int32 cid = fresh_array<Int32>(slots);
    Float ct = fresh_array<Float>(slots), ca = fresh_array<Float>(slots), cv = fresh_array<Float>(slots);
    Float intensity = fresh_array<Float>(n), alpha = fresh_array<Float>(n), transmittance = fresh_array<Float>(n),
          depth = fresh_array<Float>(n);
    Float channels = C > 0 ? fresh_array<Float>((size_t) (n * C)) : Float();
    bool normals = q.render && q.render_normal;
    // Normals not requested: the reserved zeros are passed through and no normal pointer is set in
    // the record.
    Vector3f normal = normals ? Vector3f(fresh_array<Float>(n), fresh_array<Float>(n), fresh_array<Float>(n))
                              : out.normal;
    // Without stats these stay the reserved arrays, and they are replaced by zeros and false after
    // the launch.
    Int32 count = q.collect_candidate_stats ? fresh_array<Int32>(n) : out.candidate_count;
    Bool full = q.collect_candidate_stats ? fresh_array<Bool>(n) : out.candidate_buffer_full;
    Float value = q.value ? *q.value : Float();
    Float values = q.values ? *q.values : Float();

    schedule(r, surfels);
    dr::schedule(value, values);
    // Single evaluation of rays, surfels, inputs and outputs; every address() taken below points
    // at live device memory.
    dr::eval();

    // Built lazily on the first launch that needs it, and reused afterwards.
    ensure_surfel_trace_pipeline(state);

    SurfelTraceParams p = base_record(*state, r, surfels, n, q.alpha_min, q.alpha_cap, q.max_candidate_hits,
                                      q.face_forward);
    if (q.render) {
        // Render passes the appearance rows through both pointers; an empty values array gives
        // null.
        p.value = dr::width(values) > 0 ? address(values) : nullptr;
        p.values = p.value;
        p.channel_count = q.channel_count;
        p.color_model = q.color_model;
        p.sh_degree = q.sh_degree;
        p.render_sh_degree = q.render_sh_degree;
        p.render_channel_count = q.render_channel_count;
        p.render_normal = normals ? 1u : 0u;
        for (int k = 0; k < 3; ++k)
            p.background_rgb[k] = q.background[k];
    } else {
        // composite_alpha reads one value per surfel as a single channel, with SH and normals off.
        p.value = address(value);
        p.values = p.value;
        p.channel_count = 1;
        p.color_model = (int32_t) 2;
        p.render_sh_degree = 0;
        p.render_channel_count = 1;
        p.render_normal = 0;
    }
    p.collect_candidate_stats = q.collect_candidate_stats ? 1u : 0u;
    p.continue_after_full_buffer = q.continue_after_full_buffer ? 1u : 0u;
    p.transmittance_min = q.transmittance_min;
    p.max_trace_segments = q.max_trace_segments;
    // Each ray i owns candidate slots K·i to K·i + K - 1 in the four candidate arrays.
    p.candidate_capacity = q.max_candidate_hits;
    p.candidate_id = address(cid);
    p.candidate_t = address(ct);
    p.candidate_alpha = address(ca);
    p.candidate_value = address(cv);
    p.intensity = address(intensity);
    p.channels = C > 0 ? address(channels) : nullptr;
    if (normals) {
        p.normal_x = address(normal.x());
        p.normal_y = address(normal.y());
        p.normal_z = address(normal.z());
    }
    p.alpha = address(alpha);
    p.transmittance = address(transmittance);
    p.depth = address(depth);
    p.hit = (uint8_t *) address(hit);
    if (q.collect_candidate_stats) {
        p.candidate_count = address(count);
        p.candidate_buffer_full = (uint8_t *) address(full);
    }
    {
        ScopedAuditGroup group(kAuditSurfelTrace);
        // Mode 1 selects the composite raygen program.
        surfel_optix_launch(state, 1, p);
    }

    out.candidate_capacity = q.max_candidate_hits;
    out.intensity = intensity;
    out.channels = channels;
    out.normal = normal;
    out.alpha = alpha;
    out.transmittance = transmittance;
    out.depth = depth;
    out.candidate_id = cid;
    out.candidate_t = ct;
    out.candidate_alpha = ca;
    out.candidate_value = cv;
    if (q.collect_candidate_stats) {
        out.candidate_count = count;
        out.candidate_buffer_full = full;
    } else {
        // Zeros and false keep both statistics at n lanes whether or not they were collected.
        out.candidate_count = dr::zeros<Int32>(n);
        out.candidate_buffer_full = dr::full<Bool>(false, n);
    }
    return out;
}

} // namespace

// ------------------------------------------------------------ pipeline and launch

void release_surfel_trace_pipeline(SurfelOptixState &s) {
    // Destroys the pipeline before its program groups and the module, then frees the device
    // buffers. create_trace_pipeline calls it on a partly made state after a failure.
    destroy_optix_objects(s.pipeline,
                          { &s.hit_intersect_group, &s.hit_composite_group, &s.miss_group, &s.raygen_trace_group,
                            &s.raygen_composite_group },
                          s.module);
    optix_target::free_device(s.params_buffer);
    optix_target::free_device(s.hitgroup_records);
    optix_target::free_device(s.miss_record);
    optix_target::free_device(s.raygen_composite_record);
    optix_target::free_device(s.raygen_trace_record);
}

// Builds the pipeline at most once per state; later calls return at once while the pipeline handle
// is set.
void ensure_surfel_trace_pipeline(SurfelOptixState *state) {
    if (!state)
        throw std::runtime_error("ensure_surfel_trace_pipeline(): state is null.");
    if (state->pipeline)
        return;
    // Whatever an earlier attempt left (it cleans up after itself, but a
    // state is never trusted to be half-made) goes before starting over.
    release_surfel_trace_pipeline(*state);
    try {
        create_trace_pipeline(*state);
    } catch (...) {
        // Clearing again before rethrowing leaves the state empty, so the next call starts over.
        release_surfel_trace_pipeline(*state);
        throw;
    }
}

// One launch of record.ray_count threads. Mode 1 uses the composite raygen, any other mode the
// trace raygen, and both hit groups are always in the table.
void surfel_optix_launch(SurfelOptixState *state, int mode, const SurfelTraceParams &record) {
    if (!state || !state->pipeline)
        throw std::runtime_error("surfel_optix_launch(): the surfel trace pipeline is not built.");
    const OptixShaderBindingTable sbt =
        launch_sbt(mode == 1 ? state->raygen_composite_record : state->raygen_trace_record, state->miss_record,
                   state->hitgroup_records, 2);
    launch_with_record(state->pipeline, state->params_buffer, &record, sizeof record, sbt, record.ray_count,
                       "optixLaunch(surfel trace)");
}

// ------------------------------------------------------------ buffers

void SurfelOptixComposite::reserve(int64_t n) {
    // When take_reserved_size reports nothing to do, the arrays are left as they are.
    if (!take_reserved_size(size, n, "SurfelOptixComposite::reserve()"))
        return;
    candidate_capacity = 0;
    size_t m = (size_t) n;
    // Defaults match a ray that accepts nothing: intensity and alpha 0, transmittance 1 and
    // infinite depth. The candidate arrays start empty.
    intensity = dr::zeros<Float>(m);
    channels = Float();
    normal = Vector3f(dr::zeros<Float>(m), dr::zeros<Float>(m), dr::zeros<Float>(m));
    alpha = dr::zeros<Float>(m);
    transmittance = dr::full<Float>(1.f, m);
    depth = dr::full<Float>(kInf, m);
    candidate_id = Int32();
    candidate_t = Float();
    candidate_alpha = Float();
    candidate_value = Float();
    candidate_count = dr::zeros<Int32>(m);
    candidate_buffer_full = dr::full<Bool>(false, m);
}

// ------------------------------------------------------------ operations

template <typename F>
SurfelOptixIntersection SurfelOptixScene::trace_analytic_candidates(
    const RayData<F> &ray_in, const Int32 &triangle_surfel, const Vector3f &center, const Vector3f &tangent_u,
    const Vector3f &tangent_v, const Float &opacity, float alpha_min, float alpha_cap, int32_t max_candidate_hits,
    bool face_forward, Bool &active) {
    // Finds the nearest accepted surfel per ray with one mode-0 launch. active is in and out: on
    // return it holds only the rays with an accepted hit.
    const char *caller = "SurfelOptixScene::trace_analytic_candidates";
    if (!state_)
        throw std::runtime_error(std::string(caller) + "(): scene is not built.");
    if (max_candidate_hits < 1)
        throw std::runtime_error(std::string(caller) + "(): max_candidate_hits must be positive.");
    LaunchSurfels surfels{ triangle_surfel, center, tangent_u, tangent_v, opacity };
    check_surfel_arrays(caller, surfels, nullptr);
    RayData<Float> ray = primal_ray(ray_in);
    size_t n = ray.o.x().size();

    SurfelOptixIntersection out;
    out.reserve((int64_t) n);
    // The barycentric coordinates stay zero; only t and triangle_id are filled from the launch.
    out.triangle_id = dr::full<Int32>(-1, n);
    out.barycentric = Vector2f(dr::zeros<Float>(n), dr::zeros<Float>(n));
    out.t = dr::full<Float>(kInf, n);
    if (n == 0) {
        // No rays means no active lanes.
        active = Bool(false);
        return out;
    }

    LaunchRay r = broadcast_ray(ray, active, n);
    Int32 best_triangle = fresh_array<Int32>(n);
    Float best_t = fresh_array<Float>(n);
    Bool hit = fresh_array<Bool>(n);
    schedule(r, surfels);
    dr::eval();

    ensure_surfel_trace_pipeline(state_);
    SurfelTraceParams p =
        base_record(*state_, r, surfels, n, alpha_min, alpha_cap, max_candidate_hits, face_forward);
    p.best_triangle = address(best_triangle);
    p.best_t = address(best_t);
    p.hit = (uint8_t *) address(hit);
    {
        ScopedAuditGroup group(kAuditSurfelTrace);
        surfel_optix_launch(state_, 0, p);
    }

    // A hit counts only if the flag is set and a triangle was recorded. Every other ray keeps t =
    // ∞ and triangle_id -1.
    Bool found = hit && (best_triangle >= 0);
    out.t = dr::select(found, best_t, Float(kInf));
    out.triangle_id = dr::select(found, best_triangle, Int32(-1));
    active = r.active && found;
    return out;
}

// Composites one value per surfel along each ray; differentiable rays are detached first, so the
// result is plain.
template <typename F>
SurfelOptixComposite SurfelOptixScene::composite_alpha(const RayData<F> &ray, const Int32 &triangle_surfel,
                                                       const Vector3f &center, const Vector3f &tangent_u,
                                                       const Vector3f &tangent_v, const Float &opacity,
                                                       const Float &value, float alpha_min, float alpha_cap,
                                                       int32_t max_candidate_hits, bool collect_candidate_stats,
                                                       bool continue_after_full_buffer, float transmittance_min,
                                                       int32_t max_trace_segments, bool face_forward, Bool active) {
    CompositeRequest q =
        composite_request("SurfelOptixScene::composite_alpha", alpha_min, alpha_cap, max_candidate_hits,
                          collect_candidate_stats, continue_after_full_buffer, transmittance_min, max_trace_segments,
                          face_forward);
    q.value = &value;
    return run_composite(state_, primal_ray(ray), { triangle_surfel, center, tangent_u, tangent_v, opacity }, q,
                         std::move(active));
}

// Composites appearance channels, colour over the background and optionally normals, in one launch
// on the detached ray.
template <typename F>
SurfelOptixComposite SurfelOptixScene::render(
    const RayData<F> &ray, const Int32 &triangle_surfel, const Vector3f &center, const Vector3f &tangent_u,
    const Vector3f &tangent_v, const Float &opacity, const Float &values, int32_t channel_count, int32_t color_model,
    int32_t sh_degree, int32_t render_sh_degree, int32_t render_channel_count, bool render_normal,
    const dr::Array<float, 3> &background_rgb, float alpha_min, float alpha_cap, int32_t max_candidate_hits,
    bool collect_candidate_stats, bool continue_after_full_buffer, float transmittance_min,
    int32_t max_trace_segments, bool face_forward, Bool active) {
    CompositeRequest q = composite_request("SurfelOptixScene::render", alpha_min, alpha_cap, max_candidate_hits,
                                           collect_candidate_stats, continue_after_full_buffer, transmittance_min,
                                           max_trace_segments, face_forward);
    q.render = true;
    q.values = &values;
    q.channel_count = channel_count;
    q.color_model = color_model;
    q.sh_degree = sh_degree;
    q.render_sh_degree = render_sh_degree;
    q.render_channel_count = render_channel_count;
    q.render_normal = render_normal;
    for (int k = 0; k < 3; ++k)
        q.background[k] = background_rgb[k];
    return run_composite(state_, primal_ray(ray), { triangle_surfel, center, tangent_u, tangent_v, opacity }, q,
                         std::move(active));
}

// Explicit instantiations of the three operations for plain and differentiable rays; both run the
// same detached launch.
#define ZARN_SURFEL_OPTIX_OPS(F)                                                                                    \
    template SurfelOptixIntersection SurfelOptixScene::trace_analytic_candidates<F>(                               \
        const RayData<F> &, const Int32 &, const Vector3f &, const Vector3f &, const Vector3f &, const Float &,     \
        float, float, int32_t, bool, Bool &);                                                                      \
    template SurfelOptixComposite SurfelOptixScene::composite_alpha<F>(                                            \
        const RayData<F> &, const Int32 &, const Vector3f &, const Vector3f &, const Vector3f &, const Float &,     \
        const Float &, float, float, int32_t, bool, bool, float, int32_t, bool, Bool);                             \
    template SurfelOptixComposite SurfelOptixScene::render<F>(                                                     \
        const RayData<F> &, const Int32 &, const Vector3f &, const Vector3f &, const Vector3f &, const Float &,     \
        const Float &, int32_t, int32_t, int32_t, int32_t, int32_t, bool, const dr::Array<float, 3> &, float,     \
        float, int32_t, bool, bool, float, int32_t, bool, Bool);
ZARN_SURFEL_OPTIX_OPS(Float)
ZARN_SURFEL_OPTIX_OPS(FloatAD)
#undef ZARN_SURFEL_OPTIX_OPS

} // namespace zarn
