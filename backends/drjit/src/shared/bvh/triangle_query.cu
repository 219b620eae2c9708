// Ray queries over the software triangle BVH: one thread per ray, each a walk
// of the shared traversal under the query's hit policy, started through the
// launcher's walk form (several rays in flight per CPU thread).
#include "shared/bvh/triangle_query.h"

#include "platform/launch.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "platform/errors.h"

#include <stdexcept>
#include <vector>

namespace zarn::shared::bvh {

namespace {

constexpr uint32_t kQueryBlock = 128;

ZARN_HD inline RaySetup load_ray(const TriangleRayPtrs &rays, uint64_t i) {
    return setup_ray(rays.origin_x[i], rays.origin_y[i], rays.origin_z[i], rays.direction_x[i], rays.direction_y[i],
                     rays.direction_z[i], rays.tmax[i]);
}

template <typename Params> ZARN_HD inline void flag_overflow(const Params &p, uint64_t i) {
    if (p.overflow_flags)
        p.overflow_flags[i] = 1;
}

template <typename Params> ZARN_HD inline bool ray_skipped(const Params &p, uint64_t i) {
    return (p.rays.active && p.rays.active[i] == 0) || p.bvh.node_count == 0;
}

/// The brute force of the repair passes: every leaf under the policy.
template <typename Policy> ZARN_HD inline void test_every_triangle(const TriBvhView &bvh, const RaySetup &r,
                                                                   float tmin, Policy &policy) {
    for (int64_t b = 0; b < bvh.leaf_count; ++b) {
        int32_t count = 0;
        while (count < kTriBvhLeafSize && bvh.leaves[b].index[count] >= 0)
            ++count;
        if (visit_leaf(bvh, (int32_t) b, count, r, tmin, policy))
            return;
    }
}

ZARN_HD inline void write_closest_hit(const TriangleClosestHitParams &p, uint64_t i, const ClosestHitPolicy &hit) {
    if (hit.best < 0)
        return;
    p.hit_t[i] = hit.best_t;
    p.hit_u[i] = hit.best_u;
    p.hit_v[i] = hit.best_v;
    p.hit_shape_id[i] = hit.best_shape_id;
    p.hit_local_prim_id[i] = hit.best_local_prim_id;
}

/// Clears ray i's results; false when the ray needs no walk.
ZARN_HD inline bool begin_closest_hit(uint64_t i, const TriangleClosestHitParams &p) {
    if (i >= (uint64_t) p.ray_count)
        return false;
    p.hit_t[i] = INFINITY;
    p.hit_u[i] = 0.f;
    p.hit_v[i] = 0.f;
    p.hit_shape_id[i] = -1;
    p.hit_local_prim_id[i] = -1;
    if (p.overflow_flags)
        p.overflow_flags[i] = 0;
    return !ray_skipped(p, i);
}

struct ClosestHitWalk {
    TriangleClosestHitParams p;
    using State = TraversalState<ClosestHitPolicy>;

    ZARN_HD bool start(uint32_t i, State &s) const {
        if (!begin_closest_hit(i, p))
            return false;
        const RaySetup r = load_ray(p.rays, i);
        traversal_begin(s, p.bvh, r, p.tmin, ClosestHitPolicy(r.tmax), p.stack_capacity);
        return true;
    }
    ZARN_HD bool step(State &s) const { return traversal_step(s, p.bvh); }
    ZARN_HD void finish(uint32_t i, const State &s) const {
        if (!traversal_complete(s))
            flag_overflow(p, i);
        else
            write_closest_hit(p, i, s.policy);
    }
};

ZARN_HD inline void closest_hit_repair_kernel(uint64_t i, const TriangleClosestHitParams &p) {
    if (!p.overflow_flags || i >= (uint64_t) p.ray_count || p.overflow_flags[i] == 0)
        return;
    const RaySetup r = load_ray(p.rays, i);
    ClosestHitPolicy hit(r.tmax);
    test_every_triangle(p.bvh, r, p.tmin, hit);
    write_closest_hit(p, i, hit);
}

struct OccludedWalk {
    TriangleOccludedParams p;
    using State = TraversalState<AnyHitPolicy>;

    ZARN_HD bool start(uint32_t i, State &s) const {
        if (i >= (uint64_t) p.ray_count)
            return false;
        p.occluded[i] = 0;
        if (p.overflow_flags)
            p.overflow_flags[i] = 0;
        if (ray_skipped(p, i))
            return false;
        const RaySetup r = load_ray(p.rays, i);
        traversal_begin(s, p.bvh, r, p.tmin, AnyHitPolicy(r.tmax), p.stack_capacity);
        return true;
    }
    ZARN_HD bool step(State &s) const { return traversal_step(s, p.bvh); }
    ZARN_HD void finish(uint32_t i, const State &s) const {
        if (!traversal_complete(s))
            flag_overflow(p, i);
        else
            p.occluded[i] = s.policy.hit ? 1 : 0;
    }
};

ZARN_HD inline void occluded_repair_kernel(uint64_t i, const TriangleOccludedParams &p) {
    if (!p.overflow_flags || i >= (uint64_t) p.ray_count || p.overflow_flags[i] == 0)
        return;
    const RaySetup r = load_ray(p.rays, i);
    AnyHitPolicy any(r.tmax);
    test_every_triangle(p.bvh, r, p.tmin, any);
    p.occluded[i] = any.hit ? 1 : 0;
}

struct FirstBlockerWalk {
    TriangleFirstBlockerParams p;
    using State = TraversalState<IgnoringClosestHitPolicy>;

    ZARN_HD bool start(uint32_t i, State &s) const {
        if (i >= (uint64_t) p.ray_count)
            return false;
        p.first_blocker[i] = -1;
        if (p.overflow_flags)
            p.overflow_flags[i] = 0;
        if (ray_skipped(p, i))
            return false;
        const RaySetup r = load_ray(p.rays, i);
        const int32_t *ignore =
            p.ignore_list && p.ignore_count > 0 ? p.ignore_list + (int64_t) i * p.ignore_count : nullptr;
        traversal_begin(s, p.bvh, r, p.tmin, IgnoringClosestHitPolicy(r.tmax, ignore, p.ignore_count),
                        p.stack_capacity);
        return true;
    }
    ZARN_HD bool step(State &s) const { return traversal_step(s, p.bvh); }
    ZARN_HD void finish(uint32_t i, const State &s) const {
        if (!traversal_complete(s))
            flag_overflow(p, i);
        else
            p.first_blocker[i] = s.policy.best;
    }
};

template <typename Params, typename Kernel>
rt::Error launch_rays(const char *label, const Params &p, Kernel kernel) {
    if (p.ray_count <= 0)
        return rt::kSuccess;
    return platform::launch(label, (uint64_t) p.ray_count, kQueryBlock, p.stream, kernel);
}

template <typename Walk> rt::Error launch_walks(const char *label, const Walk &walk) {
    if (walk.p.ray_count <= 0)
        return rt::kSuccess;
    return platform::launch_walks(label, (uint64_t) walk.p.ray_count, kQueryBlock, walk.p.stream, walk);
}

template <typename Params>
void fill_head(Params &p, int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
               int *overflow_flags, int stack_capacity, rt::Stream stream) {
    p.bvh = *bvh;
    p.rays = *rays;
    p.ray_count = ray_count;
    p.overflow_flags = overflow_flags;
    p.stack_capacity = stack_capacity;
    p.tmin = tmin;
    p.stream = stream;
}

rt::Stream create_query_stream(CudaStreamGuard &guard) {
    check_cuda(rt::stream_create_nonblocking(&guard.stream), "triangle_bvh(): failed to create CUDA stream");
    return guard.stream;
}

void drain(rt::Stream stream, const char *message) {
    launch_audit_count_cuda_stream_synchronize();
    check_cuda(rt::stream_synchronize(stream), message);
}

} // namespace

rt::Error TriangleClosestHitParams::launch_closest_hit() const {
    return launch_walks("triangle_closest_hit_kernel", ClosestHitWalk{ *this });
}

rt::Error TriangleClosestHitParams::launch_closest_hit_repair() const {
    TriangleClosestHitParams p = *this;
    return launch_rays("triangle_closest_hit_repair_kernel", p,
                       [=] ZARN_HD(uint32_t i) { closest_hit_repair_kernel(i, p); });
}

rt::Error TriangleOccludedParams::launch_occluded() const {
    return launch_walks("triangle_occluded_kernel", OccludedWalk{ *this });
}

rt::Error TriangleOccludedParams::launch_occluded_repair() const {
    TriangleOccludedParams p = *this;
    return launch_rays("triangle_occluded_repair_kernel", p, [=] ZARN_HD(uint32_t i) { occluded_repair_kernel(i, p); });
}

rt::Error TriangleFirstBlockerParams::launch_first_blocker() const {
    return launch_walks("triangle_first_blocker_kernel", FirstBlockerWalk{ *this });
}

bool download_overflow_flags(const int *flags, int count, rt::Stream stream) {
    if (!flags || count <= 0)
        return false;
    std::vector<int> host((size_t) count, 0);
    launch_audit_count_cuda_memcpy_async();
    check_cuda(rt::memcpy_async(host.data(), flags, (size_t) count * sizeof(int), rt::CopyKind::DeviceToHost, stream),
               "triangle_bvh(): failed to copy overflow flags");
    launch_audit_count_cuda_stream_synchronize();
    check_cuda(rt::stream_synchronize(stream), "triangle_bvh(): failed to drain overflow copy");
    for (int f : host)
        if (f != 0)
            return true;
    return false;
}

void query_triangle_closest_hit_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                    float *hit_t, float *hit_u,
                                    float *hit_v, int *hit_shape_id, int *hit_local_prim_id, int *overflow_flags,
                                    int stack_capacity) {
    if (ray_count <= 0)
        return;
    try {
        CudaStreamGuard guard;
        rt::Stream stream = create_query_stream(guard);
        TriangleClosestHitParams p;
        fill_head(p, ray_count, bvh, tmin, rays, overflow_flags, stack_capacity, stream);
        p.hit_t = hit_t;
        p.hit_u = hit_u;
        p.hit_v = hit_v;
        p.hit_shape_id = hit_shape_id;
        p.hit_local_prim_id = hit_local_prim_id;
        check_cuda(p.launch_closest_hit(), "query_triangle_closest_hit_gpu(): failed to launch closest-hit kernel");
        drain(stream, "query_triangle_closest_hit_gpu(): failed to drain closest-hit kernel");
        if (download_overflow_flags(overflow_flags, ray_count, stream)) {
            check_cuda(p.launch_closest_hit_repair(), "query_triangle_closest_hit_gpu(): failed to launch repair kernel");
            drain(stream, "query_triangle_closest_hit_gpu(): failed to drain repair kernel");
        }
    } catch (...) {
        rethrow_with_entry_name("query_triangle_closest_hit_gpu");
    }
}

void query_triangle_occluded_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                 int *occluded, int *overflow_flags, int stack_capacity) {
    if (ray_count <= 0)
        return;
    try {
        CudaStreamGuard guard;
        rt::Stream stream = create_query_stream(guard);
        TriangleOccludedParams p;
        fill_head(p, ray_count, bvh, tmin, rays, overflow_flags, stack_capacity, stream);
        p.occluded = occluded;
        check_cuda(p.launch_occluded(), "query_triangle_occluded_gpu(): failed to launch occlusion kernel");
        drain(stream, "query_triangle_occluded_gpu(): failed to drain occlusion kernel");
        if (download_overflow_flags(overflow_flags, ray_count, stream)) {
            check_cuda(p.launch_occluded_repair(), "query_triangle_occluded_gpu(): failed to launch occlusion repair");
            drain(stream, "query_triangle_occluded_gpu(): failed to drain occlusion repair");
        }
    } catch (...) {
        rethrow_with_entry_name("query_triangle_occluded_gpu");
    }
}

void query_triangle_first_blocker_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                      const int *ignore_list, int ignore_count, int *first_blocker,
                                      int *overflow_flags, int stack_capacity) {
    if (ray_count <= 0)
        return;
    try {
        CudaStreamGuard guard;
        rt::Stream stream = create_query_stream(guard);
        TriangleFirstBlockerParams p;
        fill_head(p, ray_count, bvh, tmin, rays, overflow_flags, stack_capacity, stream);
        p.first_blocker = first_blocker;
        p.ignore_list = ignore_list;
        p.ignore_count = ignore_count;
        check_cuda(p.launch_first_blocker(), "query_triangle_first_blocker_gpu(): failed to launch first-blocker kernel");
        drain(stream, "query_triangle_first_blocker_gpu(): failed to drain first-blocker kernel");
        if (download_overflow_flags(overflow_flags, ray_count, stream))
            throw std::runtime_error("query_triangle_first_blocker_gpu(): traversal stack overflow.");
    } catch (...) {
        rethrow_with_entry_name("query_triangle_first_blocker_gpu");
    }
}

} // namespace zarn::shared::bvh
