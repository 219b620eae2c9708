// Ray queries over the software triangle BVH: one thread per ray, each a walk
// of the shared traversal under the query's hit policy, started through the
// launcher's walk form (several rays in flight per CPU thread).
#include "shared/bvh/triangle_query.h"

#include "platform/launch.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "platform/errors.h"

#include <stdexcept>
#include <string>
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

// A query kind: its record, its hit policy, how a ray's outputs start out and
// how the policy's answer is written.
struct ClosestHitQuery {
    using Params = TriangleClosestHitParams;
    using Policy = ClosestHitPolicy;
    ZARN_HD static void clear(const Params &p, uint64_t i) {
        p.hit_t[i] = INFINITY;
        p.hit_u[i] = 0.f;
        p.hit_v[i] = 0.f;
        p.hit_shape_id[i] = -1;
        p.hit_local_prim_id[i] = -1;
    }
    ZARN_HD static Policy policy(const Params &, uint64_t, const RaySetup &r) { return Policy(r.tmax); }
    ZARN_HD static void write(const Params &p, uint64_t i, const Policy &hit) {
        if (hit.best < 0)
            return;
        p.hit_t[i] = hit.best_t;
        p.hit_u[i] = hit.best_u;
        p.hit_v[i] = hit.best_v;
        p.hit_shape_id[i] = hit.best_shape_id;
        p.hit_local_prim_id[i] = hit.best_local_prim_id;
    }
};

struct OccludedQuery {
    using Params = TriangleOccludedParams;
    using Policy = AnyHitPolicy;
    ZARN_HD static void clear(const Params &p, uint64_t i) { p.occluded[i] = 0; }
    ZARN_HD static Policy policy(const Params &, uint64_t, const RaySetup &r) { return Policy(r.tmax); }
    ZARN_HD static void write(const Params &p, uint64_t i, const Policy &any) { p.occluded[i] = any.hit ? 1 : 0; }
};

struct FirstBlockerQuery {
    using Params = TriangleFirstBlockerParams;
    using Policy = IgnoringClosestHitPolicy;
    ZARN_HD static void clear(const Params &p, uint64_t i) { p.first_blocker[i] = -1; }
    ZARN_HD static Policy policy(const Params &p, uint64_t i, const RaySetup &r) {
        const int32_t *ignore =
            p.ignore_list && p.ignore_count > 0 ? p.ignore_list + (int64_t) i * p.ignore_count : nullptr;
        return Policy(r.tmax, ignore, p.ignore_count);
    }
    ZARN_HD static void write(const Params &p, uint64_t i, const Policy &hit) { p.first_blocker[i] = hit.best; }
};

/// One ray's walk under a query kind; a walk that overflows its stack flags
/// the ray for the repair pass and writes nothing.
template <typename Query> struct RayWalk {
    typename Query::Params p;
    using State = TraversalState<typename Query::Policy>;

    ZARN_HD bool start(uint32_t i, State &s) const {
        if (i >= (uint64_t) p.ray_count)
            return false;
        Query::clear(p, i);
        if (p.overflow_flags)
            p.overflow_flags[i] = 0;
        if (ray_skipped(p, i))
            return false;
        const RaySetup r = load_ray(p.rays, i);
        traversal_begin(s, p.bvh, r, p.tmin, Query::policy(p, i, r), p.stack_capacity);
        return true;
    }
    ZARN_HD bool step(State &s) const { return traversal_step(s, p.bvh); }
    ZARN_HD void finish(uint32_t i, const State &s) const {
        if (!traversal_complete(s))
            flag_overflow(p, i);
        else
            Query::write(p, i, s.policy);
    }
};

/// The repair of a flagged ray: every triangle under the query's policy.
template <typename Query> ZARN_HD inline void repair_kernel(uint64_t i, const typename Query::Params &p) {
    if (!p.overflow_flags || i >= (uint64_t) p.ray_count || p.overflow_flags[i] == 0)
        return;
    const RaySetup r = load_ray(p.rays, i);
    typename Query::Policy policy = Query::policy(p, i, r);
    test_every_triangle(p.bvh, r, p.tmin, policy);
    Query::write(p, i, policy);
}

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

/// The repair pass of a query kind, one thread per ray.
template <typename Query> rt::Error launch_repairs(const char *label, const typename Query::Params &params) {
    const typename Query::Params p = params;
    return launch_rays(label, p, [=] ZARN_HD(uint32_t i) { repair_kernel<Query>(i, p); });
}

} // namespace

rt::Error TriangleClosestHitParams::launch_closest_hit() const {
    return launch_walks("triangle_closest_hit_kernel", RayWalk<ClosestHitQuery>{ *this });
}

rt::Error TriangleClosestHitParams::launch_closest_hit_repair() const {
    return launch_repairs<ClosestHitQuery>("triangle_closest_hit_repair_kernel", *this);
}

rt::Error TriangleOccludedParams::launch_occluded() const {
    return launch_walks("triangle_occluded_kernel", RayWalk<OccludedQuery>{ *this });
}

rt::Error TriangleOccludedParams::launch_occluded_repair() const {
    return launch_repairs<OccludedQuery>("triangle_occluded_repair_kernel", *this);
}

rt::Error TriangleFirstBlockerParams::launch_first_blocker() const {
    return launch_walks("triangle_first_blocker_kernel", RayWalk<FirstBlockerQuery>{ *this });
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

namespace {

/// What one entry point launches, with its failure messages: the walk and,
/// when a walk's stack overflows, the brute-force repair (none: the query fails).
template <typename Params> struct QuerySteps {
    rt::Error (Params::*walk)() const;
    const char *walk_launch_failed, *walk_drain_failed;
    rt::Error (Params::*repair)() const;
    const char *repair_launch_failed, *repair_drain_failed;
};

/// One entry point's frame: its own stream, the shared head of the record
/// and the caller's outputs, the steps, failures named after the entry point.
template <typename Params, typename Outputs>
void run_query(const char *entry, const QuerySteps<Params> &steps, int ray_count, const TriBvhView *bvh, float tmin,
               const TriangleRayPtrs *rays, int *overflow_flags, int stack_capacity, Outputs outputs) {
    if (ray_count <= 0)
        return;
    try {
        CudaStreamGuard guard;
        rt::Stream stream = create_query_stream(guard);
        Params p;
        fill_head(p, ray_count, bvh, tmin, rays, overflow_flags, stack_capacity, stream);
        outputs(p);
        check_cuda((p.*steps.walk)(), steps.walk_launch_failed);
        drain(stream, steps.walk_drain_failed);
        if (download_overflow_flags(overflow_flags, ray_count, stream)) {
            if (!steps.repair)
                throw std::runtime_error(std::string(entry) + "(): traversal stack overflow.");
            check_cuda((p.*steps.repair)(), steps.repair_launch_failed);
            drain(stream, steps.repair_drain_failed);
        }
    } catch (...) {
        rethrow_with_entry_name(entry);
    }
}

const QuerySteps<TriangleClosestHitParams> kClosestHitSteps{
    &TriangleClosestHitParams::launch_closest_hit,
    "query_triangle_closest_hit_gpu(): failed to launch closest-hit kernel",
    "query_triangle_closest_hit_gpu(): failed to drain closest-hit kernel",
    &TriangleClosestHitParams::launch_closest_hit_repair,
    "query_triangle_closest_hit_gpu(): failed to launch repair kernel",
    "query_triangle_closest_hit_gpu(): failed to drain repair kernel"
};

const QuerySteps<TriangleOccludedParams> kOccludedSteps{
    &TriangleOccludedParams::launch_occluded, "query_triangle_occluded_gpu(): failed to launch occlusion kernel",
    "query_triangle_occluded_gpu(): failed to drain occlusion kernel", &TriangleOccludedParams::launch_occluded_repair,
    "query_triangle_occluded_gpu(): failed to launch occlusion repair",
    "query_triangle_occluded_gpu(): failed to drain occlusion repair"
};

// No brute-force form: an overflowing walk fails the query.
const QuerySteps<TriangleFirstBlockerParams> kFirstBlockerSteps{
    &TriangleFirstBlockerParams::launch_first_blocker,
    "query_triangle_first_blocker_gpu(): failed to launch first-blocker kernel",
    "query_triangle_first_blocker_gpu(): failed to drain first-blocker kernel", nullptr, nullptr, nullptr
};

} // namespace

void query_triangle_closest_hit_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                    float *hit_t, float *hit_u,
                                    float *hit_v, int *hit_shape_id, int *hit_local_prim_id, int *overflow_flags,
                                    int stack_capacity) {
    run_query("query_triangle_closest_hit_gpu", kClosestHitSteps, ray_count, bvh, tmin, rays, overflow_flags,
              stack_capacity, [&](TriangleClosestHitParams &p) {
                  p.hit_t = hit_t;
                  p.hit_u = hit_u;
                  p.hit_v = hit_v;
                  p.hit_shape_id = hit_shape_id;
                  p.hit_local_prim_id = hit_local_prim_id;
              });
}

void query_triangle_occluded_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                 int *occluded, int *overflow_flags, int stack_capacity) {
    run_query("query_triangle_occluded_gpu", kOccludedSteps, ray_count, bvh, tmin, rays, overflow_flags,
              stack_capacity, [&](TriangleOccludedParams &p) { p.occluded = occluded; });
}

void query_triangle_first_blocker_gpu(int ray_count, const TriBvhView *bvh, float tmin, const TriangleRayPtrs *rays,
                                      const int *ignore_list, int ignore_count, int *first_blocker,
                                      int *overflow_flags, int stack_capacity) {
    run_query("query_triangle_first_blocker_gpu", kFirstBlockerSteps, ray_count, bvh, tmin, rays, overflow_flags,
              stack_capacity, [&](TriangleFirstBlockerParams &p) {
                  p.first_blocker = first_blocker;
                  p.ignore_list = ignore_list;
                  p.ignore_count = ignore_count;
              });
}

} // namespace zarn::shared::bvh
