// Closest-hit and occlusion queries of the software triangle trace backend:
// Dr.Jit arrays become device pointers and the BVH walk runs before the call
// returns, so these never take part in a recorded Dr.Jit kernel.
#include "scene/trace_cuda.h"

#include "platform/launch_audit.h"
#include "scene/query_lanes.h"
#include "scene/records.h"
#include "scene/scene_optix.h"
#include "shared/bvh/triangle_query.h"

#include <drjit-core/jit.h>

#include <limits>
#include <stdexcept>

namespace zarn {

namespace {

// Hits nearer than this are self-intersections of rays leaving a surface.
constexpr float kMinHitDistance = 0.001f;

/// Device pointer of `array`, whose handle becomes the evaluated variable.
template <typename Array> void *device_data(Array &array) {
    // jit_var_data may evaluate the variable and returns the index holding the data together with
    // a reference, which steal() takes over; the array then owns the variable the pointer belongs
    // to, and the pointer lasts as long as that array is not reassigned.
    void *ptr = nullptr;
    uint32_t evaluated = jit_var_data(array.index(), &ptr);
    array = Array::steal(evaluated);
    return ptr;
}

// Records whether any variable was queued, so the callers run jit_eval only when something is
// pending.
void schedule(bool &any, uint32_t index) { any |= jit_var_schedule(index) != 0; }

void schedule3(bool &any, Vector3f &v) {
    for (int i = 0; i < 3; ++i)
        schedule(any, v.entry(i).index());
}

/// The ray arrays and per-call scratch of one software query.
struct PreparedRays {
    Vector3f o, d;
    Float tmax;
    Int32 lane_flags;
    Int32 overflow;

    PreparedRays(const RayData<Float> &ray, const Bool &active, size_t n) : o(ray.o), d(ray.d) {
        // A NaN or -inf tmax is not searched at all.
        tmax = searched_extent(ray.tmax);
        // A lane walks only when it is active and its extent can be traced; the device reads these
        // flags as its per-lane mask.
        lane_flags = dr::select(active && traceable_extent(ray.tmax), Int32(1), Int32(0));
        // Broadcast so that the device reads n lanes of every array.
        if (tmax.size() != n)
            tmax = tmax + dr::zeros<Float>(n);
        if (lane_flags.size() != n)
            lane_flags = lane_flags + dr::zeros<Int32>(n);
        for (int i = 0; i < 3; ++i) {
            if (o.entry(i).size() != n)
                o.entry(i) = o.entry(i) + dr::zeros<Float>(n);
            if (d.entry(i).size() != n)
                d.entry(i) = d.entry(i) + dr::zeros<Float>(n);
        }
        // Per-lane overflow scratch is filled by the query; its results are not read here.
        overflow = dr::empty<Int32>(n);
    }

    void schedule_all(bool &any) {
        schedule3(any, o);
        schedule3(any, d);
        for (uint32_t index : {tmax.index(), lane_flags.index(), overflow.index()})
            schedule(any, index);
    }

    // Call this only after the eval, since each device_data call replaces the member's handle, and
    // the struct must outlive the query that reads these pointers.
    shared::bvh::TriangleRayPtrs pointers() {
        shared::bvh::TriangleRayPtrs rays;
        rays.origin_x = (const float *) device_data(o.x());
        rays.origin_y = (const float *) device_data(o.y());
        rays.origin_z = (const float *) device_data(o.z());
        rays.direction_x = (const float *) device_data(d.x());
        rays.direction_y = (const float *) device_data(d.y());
        rays.direction_z = (const float *) device_data(d.z());
        rays.tmax = (const float *) device_data(tmax);
        rays.active = (const int32_t *) device_data(lane_flags);
        return rays;
    }
};

// Borrows the value index of each AD component, so only primal values reach the search and the
// derivative graph is not followed.
RayData<Float> primal(const RayData<FloatAD> &ray) {
    auto f = [](const FloatAD &x) { return Float::borrow(x.index()); };
    return RayData<Float>(Vector3f(f(ray.o.x()), f(ray.o.y()), f(ray.o.z())),
                          Vector3f(f(ray.d.x()), f(ray.d.y()), f(ray.d.z())), f(ray.tmax));
}

} // namespace

OptixIntersection CudaTraceBackend::intersect(const RayData<Float> &ray, Bool &active) {
    ScopedAuditGroup audit(kAuditIntersect);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::intersect(): backend is not built.");
    const size_t n = ray_lane_count("CudaTraceBackend::intersect", ray, active);
    OptixIntersection hit;
    // Reserve runs before the empty-batch check, so an empty batch throws after the result arrays
    // have been sized.
    hit.reserve((int64_t) n);
    if (n == 0)
        throw std::runtime_error("CudaTraceBackend::intersect(): empty ray batch.");

    PreparedRays rays(ray, active, n);
    bool any = false;
    rays.schedule_all(any);
    // The packed layout and every hit output are scheduled with the rays, so one jit_eval gives
    // all of them storage before any pointer is taken.
    for (UInt32 *a : {&packed_nodes, &packed_leaves})
        schedule(any, a->index());
    for (Int32 *a : {&hit.shape_id, &hit.prim_id})
        schedule(any, a->index());
    for (Float *a : {&hit.t, &hit.barycentric.x(), &hit.barycentric.y()})
        schedule(any, a->index());
    if (any)
        jit_eval();

    const TriBvhView bvh = traversal_view();
    shared::bvh::TriangleRayPtrs rp = rays.pointers();
    float *ht = (float *) device_data(hit.t), *hu = (float *) device_data(hit.barycentric.x()),
          *hv = (float *) device_data(hit.barycentric.y());
    int *hs = (int *) device_data(hit.shape_id), *hp = (int *) device_data(hit.prim_id);
    int *overflow = (int *) device_data(rays.overflow);
    // The query writes straight into device memory, so pending Dr.Jit work on these arrays must be
    // done first.
    jit_sync_thread();

    shared::bvh::query_triangle_closest_hit_gpu((int) n, &bvh, kMinHitDistance, &rp, ht, hu, hv, hs, hp, overflow);
    // The walk leaves shape_id at -1 for lanes without a hit, which is what turns them inactive
    // here.
    active = hit.shape_id != Int32(-1);
    return hit;
}

OptixIntersection CudaTraceBackend::intersect(const RayData<FloatAD> &ray, Bool &active) {
    // The search is not differentiable; the caller re-solves the hit.
    return intersect(primal(ray), active);
}

Bool CudaTraceBackend::shadow_test(const RayData<Float> &ray, Bool active) {
    ScopedAuditGroup audit(kAuditIntersect);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::shadow_test(): backend is not built.");
    const size_t n = ray_lane_count("CudaTraceBackend::shadow_test", ray, active);
    // Unlike intersect, an empty batch returns an empty mask instead of throwing.
    if (n == 0)
        return Bool();

    PreparedRays rays(ray, active, n);
    Int32 occluded = dr::empty<Int32>(n);
    bool any = false;
    rays.schedule_all(any);
    for (UInt32 *a : {&packed_nodes, &packed_leaves})
        schedule(any, a->index());
    schedule(any, occluded.index());
    if (any)
        jit_eval();

    const TriBvhView bvh = traversal_view();
    shared::bvh::TriangleRayPtrs rp = rays.pointers();
    int *out = (int *) device_data(occluded);
    int *overflow = (int *) device_data(rays.overflow);
    jit_sync_thread();

    // Writes one int per lane, with nonzero meaning some triangle blocks that ray.
    shared::bvh::query_triangle_occluded_gpu((int) n, &bvh, kMinHitDistance, &rp, out, overflow);
    return occluded != Int32(0);
}

Bool CudaTraceBackend::shadow_test(const RayData<FloatAD> &ray, Bool active) {
    return shadow_test(primal(ray), std::move(active));
}

} // namespace zarn
