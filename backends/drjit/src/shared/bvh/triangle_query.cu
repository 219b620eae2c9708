// Ray queries over the collapsed triangle BVH: one thread per ray, a
// level-major traversal stack in device memory, and the watertight
// ray-triangle test of Woop, Benthin and Wald so that a ray through a shared
// edge or vertex cannot slip between the triangles that meet there.
#include "shared/bvh/triangle_query.h"

#include "platform/launch.h"
#include "scene/cuda_utils.h"
#include "scene/launch_audit.h"
#include "shared/bvh/entry_errors.h"

#include <vector>

namespace zarn::shared::bvh {

namespace {

constexpr uint32_t kQueryBlock = 128;

/// 1 + 2 * gamma(3), gamma(n) = n * eps / (1 - n * eps) with eps = 2^-24.
constexpr float kBoxFarScale = 1.0f + 2.0f * (3.0f * 5.9604645e-8f / (1.0f - 3.0f * 5.9604645e-8f));

// Products that must not be fused with a following add: the test's rounding
// is part of what makes it watertight, and it must agree on both targets.
ZARN_HD inline float mul_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

/// a * b - c * d with one correction term (Kahan's difference of products).
ZARN_HD inline float difference_of_products(float a, float b, float c, float d) {
    float w = mul_rn(c, d);
    float e = fmaf(-c, d, w);
    float f = fmaf(a, b, -w);
    return f + e;
}

// fminf / fmaxf semantics (a NaN operand yields the other one). On the host
// these stay inline instead of becoming libm calls in the hot box test.
ZARN_HD inline float min_num(float a, float b) {
#if defined(__CUDA_ARCH__)
    return fminf(a, b);
#else
    return (a < b || b != b) ? a : b;
#endif
}

ZARN_HD inline float max_num(float a, float b) {
#if defined(__CUDA_ARCH__)
    return fmaxf(a, b);
#else
    return (a > b || b != b) ? a : b;
#endif
}

// Host only: a CPU thread walks one ray at a time and nothing else hides the
// latency of a far child's entries, read when the walk turns there or pops
// it. A hint never changes what is read; the GPU hides latency across warps.
ZARN_HD inline void prefetch(const void *p) {
#if !defined(__CUDA_ARCH__)
    __builtin_prefetch(p);
#else
    (void) p;
#endif
}

/// The child entries of node `n`, read next if the walk goes there.
template <typename Params> ZARN_HD inline void prefetch_children(const Params &p, int n) {
    prefetch(p.left_child + n);
    prefetch(p.right_child + n);
}

struct RaySetup {
    float o[3];
    float d[3];
    float inv[3];
    float tmax;
    int kx, ky, kz;
    float sx, sy, sz;
    bool degenerate; // d[kz] == 0: no triangle can be hit
};

ZARN_HD inline float safe_inverse(float d) {
    if (fabsf(d) < 1e-20f)
        return d < 0.f ? -1e20f : 1e20f; // -0.0 counts as not negative
    return 1.f / d;
}

ZARN_HD inline RaySetup setup_ray(const TriangleRayPtrs &rays, int64_t i) {
    RaySetup r;
    r.o[0] = rays.origin_x[i];
    r.o[1] = rays.origin_y[i];
    r.o[2] = rays.origin_z[i];
    r.d[0] = rays.direction_x[i];
    r.d[1] = rays.direction_y[i];
    r.d[2] = rays.direction_z[i];
    r.tmax = rays.tmax[i];
    for (int a = 0; a < 3; ++a)
        r.inv[a] = safe_inverse(r.d[a]);
    float ax = fabsf(r.d[0]), ay = fabsf(r.d[1]), az = fabsf(r.d[2]);
    int kz = ay > ax ? 1 : 0;
    if (az > (kz == 1 ? ay : ax))
        kz = 2;
    int kx = (kz + 1) % 3;
    int ky = (kx + 1) % 3;
    if (r.d[kz] < 0.f) {
        int tmp = kx;
        kx = ky;
        ky = tmp;
    }
    r.kx = kx;
    r.ky = ky;
    r.kz = kz;
    r.degenerate = r.d[kz] == 0.f;
    if (!r.degenerate) {
        r.sx = r.d[kx] / r.d[kz];
        r.sy = r.d[ky] / r.d[kz];
        r.sz = 1.f / r.d[kz];
    } else {
        r.sx = r.sy = r.sz = 0.f;
    }
    return r;
}

// min_num / max_num for operands that are not NaN (equal operands give b).
ZARN_HD inline float min_plain(float a, float b) { return a < b ? a : b; }
ZARN_HD inline float max_plain(float a, float b) { return a > b ? a : b; }

/// Slab test of node `node`; `near` receives the entry distance.
ZARN_HD inline bool box_hit(const MutableAabbSoAView &b, int node, const RaySetup &r, float tmin, float limit,
                            float &near) {
    float t1x = mul_rn(b.min_x[node] - r.o[0], r.inv[0]), t2x = mul_rn(b.max_x[node] - r.o[0], r.inv[0]);
    float t1y = mul_rn(b.min_y[node] - r.o[1], r.inv[1]), t2y = mul_rn(b.max_y[node] - r.o[1], r.inv[1]);
    float t1z = mul_rn(b.min_z[node] - r.o[2], r.inv[2]), t2z = mul_rn(b.max_z[node] - r.o[2], r.inv[2]);
    float far;
#if !defined(__CUDA_ARCH__)
    // Without a NaN among the operands the NaN-aware min and max reduce to
    // plain minss / maxss. The probe is NaN whenever an operand is (and on
    // inf - inf, which only sends the box down the general path).
    const float probe = ((t1x + t2x) + (t1y + t2y)) + ((t1z + t2z) + (tmin + limit));
    if (probe == probe) {
        near = max_plain(max_plain(min_plain(t1x, t2x), min_plain(t1y, t2y)), max_plain(min_plain(t1z, t2z), tmin));
        far = min_plain(min_plain(max_plain(t1x, t2x), max_plain(t1y, t2y)), min_plain(max_plain(t1z, t2z), limit));
        far = mul_rn(far, kBoxFarScale);
        return near <= far;
    }
#endif
    near = max_num(max_num(min_num(t1x, t2x), min_num(t1y, t2y)), max_num(min_num(t1z, t2z), tmin));
    far = min_num(min_num(max_num(t1x, t2x), max_num(t1y, t2y)), min_num(max_num(t1z, t2z), limit));
    // Each slab distance carries up to three roundings, so a ray through a
    // box's edge or corner (a vertex shared by triangles of neighbouring
    // leaves, a flat box) can find near a hair above far and skip geometry
    // it hits. Widening far by 1 + 2 * gamma(3) keeps the test conservative.
    far = mul_rn(far, kBoxFarScale);
    return near <= far; // a NaN is a miss
}

/// Watertight test of triangle k; on a hit in [tmin, limit] gives t and the
/// weights u (of p0 + e1) and v (of p0 + e2).
ZARN_HD inline bool triangle_hit(const TriBvhTrianglePtrs &tri, int k, const RaySetup &r, float tmin, float limit,
                                 float &t_out, float &u_out, float &v_out) {
    if (r.degenerate)
        return false;
    const float p0[3] = { tri.p0_x[k], tri.p0_y[k], tri.p0_z[k] };
    const float e1[3] = { tri.e1_x[k], tri.e1_y[k], tri.e1_z[k] };
    const float e2[3] = { tri.e2_x[k], tri.e2_y[k], tri.e2_z[k] };
    float A[3], B[3], C[3];
    for (int a = 0; a < 3; ++a) {
        A[a] = p0[a] - r.o[a];
        B[a] = (p0[a] + e1[a]) - r.o[a];
        C[a] = (p0[a] + e2[a]) - r.o[a];
    }
    const int kx = r.kx, ky = r.ky, kz = r.kz;
    const float Ax = A[kx] - mul_rn(r.sx, A[kz]), Ay = A[ky] - mul_rn(r.sy, A[kz]);
    const float Bx = B[kx] - mul_rn(r.sx, B[kz]), By = B[ky] - mul_rn(r.sy, B[kz]);
    const float Cx = C[kx] - mul_rn(r.sx, C[kz]), Cy = C[ky] - mul_rn(r.sy, C[kz]);

    float U = difference_of_products(Cx, By, Cy, Bx);
    float V = difference_of_products(Ax, Cy, Ay, Cx);
    float W = difference_of_products(Bx, Ay, By, Ax);
    if (U == 0.f || V == 0.f || W == 0.f) {
        // On an edge the sign decides which triangle owns the hit: settle it
        // with the exact products.
        U = (float) ((double) Cx * (double) By - (double) Cy * (double) Bx);
        V = (float) ((double) Ax * (double) Cy - (double) Ay * (double) Cx);
        W = (float) ((double) Bx * (double) Ay - (double) By * (double) Ax);
    }
    if ((U < 0.f || V < 0.f || W < 0.f) && (U > 0.f || V > 0.f || W > 0.f))
        return false;
    const float det = U + V + W;
    if (det == 0.f)
        return false;
    const float Az = mul_rn(r.sz, A[kz]), Bz = mul_rn(r.sz, B[kz]), Cz = mul_rn(r.sz, C[kz]);
    const float T = fmaf(W, Cz, fmaf(U, Az, mul_rn(V, Bz)));
    const float rcp = 1.f / det;
    const float t = mul_rn(T, rcp);
    if (!(t >= tmin && t <= limit)) // also rejects a NaN distance
        return false;
    t_out = t;
    u_out = mul_rn(V, rcp);
    v_out = mul_rn(W, rcp);
    return true;
}

/// The per-ray traversal stack of a query record.
template <typename Params> struct RayStack {
    const Params &p;
    uint64_t ray;
    int64_t sp = 0;

    ZARN_HD bool push(int node) {
        if (!p.stack || sp >= p.stack_capacity || (int64_t) ray >= p.stack_stride ||
            sp * p.stack_stride + (int64_t) ray >= p.stack_size)
            return false;
        p.stack[sp * p.stack_stride + ray] = node;
        ++sp;
        return true;
    }
    ZARN_HD bool pop(int &node) {
        if (sp == 0)
            return false;
        --sp;
        node = p.stack[sp * p.stack_stride + ray];
        return true;
    }
};

template <typename Params> ZARN_HD inline void flag_overflow(const Params &p, uint64_t i) {
    if (p.overflow_flags)
        p.overflow_flags[i] = 1;
}

ZARN_HD inline bool ignored(const TriangleClosestHitParams &, uint64_t, int) { return false; }

ZARN_HD inline bool ignored(const TriangleFirstBlockerParams &p, uint64_t i, int k) {
    if (!p.ignore_list || p.ignore_count < 1)
        return false;
    const int32_t *entries = p.ignore_list + (int64_t) i * p.ignore_count;
    for (int e = 0; e < p.ignore_count; ++e)
        if (entries[e] == k)
            return true;
    return false;
}

/// Nearest accepted triangle of ray i (skipping the ray's ignored ones): the best starts at (tmax, -1); equal
/// distances keep the lower triangle index, so a hit at exactly tmax is never
/// taken. Returns false when the stack overflowed.
template <typename Params>
ZARN_HD inline bool traverse_nearest(const Params &p, uint64_t i, const RaySetup &r, float &best_t,
                                     int &best, float &best_u, float &best_v) {
    best_t = r.tmax;
    best = -1;
    best_u = best_v = 0.f;
    RayStack<Params> stack{ p, i };
    int node = 0;
    while (true) {
        int l = p.left_child[node];
        bool descend = false;
        if (l < 0) {
            int first = ~l, count = p.right_child[node];
            for (int j = 0; j < count; ++j) {
                int k = p.primitive_list[first + j];
                if (ignored(p, i, k))
                    continue;
                float t, u, v;
                if (!triangle_hit(p.triangles, k, r, p.tmin, best_t, t, u, v))
                    continue;
                if (t < best_t || (t == best_t && k < best)) {
                    best_t = t;
                    best = k;
                    best_u = u;
                    best_v = v;
                }
            }
        } else {
            int rc = p.right_child[node];
            prefetch_children(p, rc);
            float near_l, near_r;
            bool hit_l = box_hit(p.node_bounds, l, r, p.tmin, best_t, near_l);
            bool hit_r = box_hit(p.node_bounds, rc, r, p.tmin, best_t, near_r);
            if (hit_l && hit_r) {
                bool left_first = near_l < near_r || (near_l == near_r && l < rc);
                if (!stack.push(left_first ? rc : l))
                    return false;
                node = left_first ? l : rc;
                descend = true;
            } else if (hit_l || hit_r) {
                node = hit_l ? l : rc;
                descend = true;
            }
        }
        if (!descend && !stack.pop(node))
            return true;
    }
}

/// Whether ray i hits any triangle in [tmin, tmax]; false in `completed` when
/// the stack overflowed.
ZARN_HD inline bool traverse_any(const TriangleOccludedParams &p, uint64_t i, const RaySetup &r, bool &completed) {
    completed = true;
    RayStack<TriangleOccludedParams> stack{ p, i };
    int node = 0;
    while (true) {
        int l = p.left_child[node];
        bool descend = false;
        if (l < 0) {
            int first = ~l, count = p.right_child[node];
            for (int j = 0; j < count; ++j) {
                float t, u, v;
                if (triangle_hit(p.triangles, p.primitive_list[first + j], r, p.tmin, r.tmax, t, u, v))
                    return true;
            }
        } else {
            int rc = p.right_child[node];
            prefetch_children(p, rc);
            float near_l, near_r;
            bool hit_l = box_hit(p.node_bounds, l, r, p.tmin, r.tmax, near_l);
            bool hit_r = box_hit(p.node_bounds, rc, r, p.tmin, r.tmax, near_r);
            if (hit_l && hit_r) {
                if (!stack.push(rc)) {
                    completed = false;
                    return false;
                }
                node = l;
                descend = true;
            } else if (hit_l || hit_r) {
                node = hit_l ? l : rc;
                descend = true;
            }
        }
        if (!descend && !stack.pop(node))
            return false;
    }
}

template <typename Params> ZARN_HD inline bool ray_skipped(const Params &p, uint64_t i) {
    return (p.rays.active && p.rays.active[i] == 0) || p.node_count == 0;
}

ZARN_HD inline void closest_hit_kernel(uint64_t i, const TriangleClosestHitParams &p) {
    if (i >= (uint64_t) p.ray_count)
        return;
    p.hit_t[i] = INFINITY;
    p.hit_u[i] = 0.f;
    p.hit_v[i] = 0.f;
    p.hit_shape_id[i] = -1;
    p.hit_local_prim_id[i] = -1;
    if (p.overflow_flags)
        p.overflow_flags[i] = 0;
    if (ray_skipped(p, i))
        return;
    RaySetup r = setup_ray(p.rays, (int64_t) i);
    float t, u, v;
    int best;
    if (!traverse_nearest(p, i, r, t, best, u, v)) {
        flag_overflow(p, i);
        return;
    }
    if (best >= 0) {
        p.hit_t[i] = t;
        p.hit_u[i] = u;
        p.hit_v[i] = v;
        p.hit_shape_id[i] = p.shape_ids[best];
        p.hit_local_prim_id[i] = p.local_prim_ids[best];
    }
}

ZARN_HD inline void closest_hit_repair_kernel(uint64_t i, const TriangleClosestHitParams &p) {
    if (!p.overflow_flags || i >= (uint64_t) p.ray_count || p.overflow_flags[i] == 0)
        return;
    RaySetup r = setup_ray(p.rays, (int64_t) i);
    float best_t = r.tmax, best_u = 0.f, best_v = 0.f;
    int best = -1;
    const int count = (int) (uint32_t) p.triangle_count;
    for (int k = 0; k < count; ++k) {
        float t, u, v;
        if (!triangle_hit(p.triangles, k, r, p.tmin, best_t, t, u, v))
            continue;
        if (t < best_t || (t == best_t && k < best)) {
            best_t = t;
            best = k;
            best_u = u;
            best_v = v;
        }
    }
    if (best >= 0) {
        p.hit_t[i] = best_t;
        p.hit_u[i] = best_u;
        p.hit_v[i] = best_v;
        p.hit_shape_id[i] = p.shape_ids[best];
        p.hit_local_prim_id[i] = p.local_prim_ids[best];
    }
}

ZARN_HD inline void occluded_kernel(uint64_t i, const TriangleOccludedParams &p) {
    if (i >= (uint64_t) p.ray_count)
        return;
    p.occluded[i] = 0;
    if (p.overflow_flags)
        p.overflow_flags[i] = 0;
    if (ray_skipped(p, i))
        return;
    RaySetup r = setup_ray(p.rays, (int64_t) i);
    bool completed;
    bool hit = traverse_any(p, i, r, completed);
    if (!completed) {
        flag_overflow(p, i);
        return;
    }
    p.occluded[i] = hit ? 1 : 0;
}

ZARN_HD inline void occluded_repair_kernel(uint64_t i, const TriangleOccludedParams &p) {
    if (!p.overflow_flags || i >= (uint64_t) p.ray_count || p.overflow_flags[i] == 0)
        return;
    RaySetup r = setup_ray(p.rays, (int64_t) i);
    const int count = (int) (uint32_t) p.triangle_count;
    int hit = 0;
    for (int k = 0; k < count && !hit; ++k) {
        float t, u, v;
        hit = triangle_hit(p.triangles, k, r, p.tmin, r.tmax, t, u, v) ? 1 : 0;
    }
    p.occluded[i] = hit;
}

ZARN_HD inline void first_blocker_kernel(uint64_t i, const TriangleFirstBlockerParams &p) {
    if (i >= (uint64_t) p.ray_count)
        return;
    p.first_blocker[i] = -1;
    if (p.overflow_flags)
        p.overflow_flags[i] = 0;
    if (ray_skipped(p, i))
        return;
    RaySetup r = setup_ray(p.rays, (int64_t) i);
    float t, u, v;
    int best;
    if (!traverse_nearest(p, i, r, t, best, u, v)) {
        flag_overflow(p, i);
        return;
    }
    p.first_blocker[i] = best;
}

template <typename Params, typename Kernel>
rt::Error launch_rays(const char *label, const Params &p, Kernel kernel) {
    if (p.ray_count <= 0)
        return rt::kSuccess;
    return platform::launch(label, (uint64_t) p.ray_count, kQueryBlock, p.stream, kernel);
}

template <typename Params> void fill_head(Params &p, int ray_count, int triangle_count, int node_count,
                                          int primitive_list_size, float tmin, const TriBvhTrianglePtrs *triangles,
                                          const MutableAabbSoAView *node_bounds, const int *left_child,
                                          const int *right_child, const int *primitive_list,
                                          const TriangleRayPtrs *rays, int *stack, int *overflow_flags,
                                          int stack_capacity, rt::Stream stream) {
    p.triangles = *triangles;
    p.triangle_count = triangle_count;
    p.node_bounds = *node_bounds;
    p.node_bounds.count = node_count;
    p.left_child = left_child;
    p.right_child = right_child;
    p.primitive_list = primitive_list;
    p.node_count = node_count;
    p.bvh_triangle_count = triangle_count;
    p.primitive_list_size = primitive_list_size;
    p.rays = *rays;
    p.ray_count = ray_count;
    p.stack = stack;
    p.overflow_flags = overflow_flags;
    p.stack_stride = ray_count;
    p.stack_capacity = stack_capacity;
    p.stack_size = (int64_t) kTraversalStackCapacity * ray_count;
    p.stack_ray_count = ray_count;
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
    TriangleClosestHitParams p = *this;
    return launch_rays("triangle_closest_hit_kernel", p, [=] ZARN_HD(uint32_t i) { closest_hit_kernel(i, p); });
}

rt::Error TriangleClosestHitParams::launch_closest_hit_repair() const {
    TriangleClosestHitParams p = *this;
    return launch_rays("triangle_closest_hit_repair_kernel", p,
                       [=] ZARN_HD(uint32_t i) { closest_hit_repair_kernel(i, p); });
}

rt::Error TriangleOccludedParams::launch_occluded() const {
    TriangleOccludedParams p = *this;
    return launch_rays("triangle_occluded_kernel", p, [=] ZARN_HD(uint32_t i) { occluded_kernel(i, p); });
}

rt::Error TriangleOccludedParams::launch_occluded_repair() const {
    TriangleOccludedParams p = *this;
    return launch_rays("triangle_occluded_repair_kernel", p, [=] ZARN_HD(uint32_t i) { occluded_repair_kernel(i, p); });
}

rt::Error TriangleFirstBlockerParams::launch_first_blocker() const {
    TriangleFirstBlockerParams p = *this;
    return launch_rays("triangle_first_blocker_kernel", p, [=] ZARN_HD(uint32_t i) { first_blocker_kernel(i, p); });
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

void query_triangle_closest_hit_gpu(int ray_count, int triangle_count, int node_count, int primitive_list_size,
                                    float tmin, const TriBvhTrianglePtrs *triangles,
                                    const MutableAabbSoAView *node_bounds, const int *left_child,
                                    const int *right_child, const int *primitive_list, const TriangleRayPtrs *rays,
                                    const int *shape_ids, const int *local_prim_ids, float *hit_t, float *hit_u,
                                    float *hit_v, int *hit_shape_id, int *hit_local_prim_id, int *stack,
                                    int *overflow_flags, int stack_capacity) {
    if (ray_count <= 0)
        return;
    try {
        CudaStreamGuard guard;
        rt::Stream stream = create_query_stream(guard);
        TriangleClosestHitParams p;
        fill_head(p, ray_count, triangle_count, node_count, primitive_list_size, tmin, triangles, node_bounds,
                  left_child, right_child, primitive_list, rays, stack, overflow_flags, stack_capacity, stream);
        p.shape_ids = shape_ids;
        p.local_prim_ids = local_prim_ids;
        p.prim_id_count = triangle_count;
        p.hit_t = hit_t;
        p.hit_u = hit_u;
        p.hit_v = hit_v;
        p.hit_shape_id = hit_shape_id;
        p.hit_local_prim_id = hit_local_prim_id;
        p.hit_count = ray_count;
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

void query_triangle_occluded_gpu(int ray_count, int triangle_count, int node_count, int primitive_list_size,
                                 float tmin, const TriBvhTrianglePtrs *triangles,
                                 const MutableAabbSoAView *node_bounds, const int *left_child, const int *right_child,
                                 const int *primitive_list, const TriangleRayPtrs *rays, int *occluded, int *stack,
                                 int *overflow_flags, int stack_capacity) {
    if (ray_count <= 0)
        return;
    try {
        CudaStreamGuard guard;
        rt::Stream stream = create_query_stream(guard);
        TriangleOccludedParams p;
        fill_head(p, ray_count, triangle_count, node_count, primitive_list_size, tmin, triangles, node_bounds,
                  left_child, right_child, primitive_list, rays, stack, overflow_flags, stack_capacity, stream);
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

void query_triangle_first_blocker_gpu(int ray_count, int triangle_count, int node_count, int primitive_list_size,
                                      float tmin, const TriBvhTrianglePtrs *triangles,
                                      const MutableAabbSoAView *node_bounds, const int *left_child,
                                      const int *right_child, const int *primitive_list, const TriangleRayPtrs *rays,
                                      const int *ignore_list, int ignore_count, int *first_blocker, int *stack,
                                      int *overflow_flags, int stack_capacity) {
    if (ray_count <= 0)
        return;
    try {
        CudaStreamGuard guard;
        rt::Stream stream = create_query_stream(guard);
        TriangleFirstBlockerParams p;
        fill_head(p, ray_count, triangle_count, node_count, primitive_list_size, tmin, triangles, node_bounds,
                  left_child, right_child, primitive_list, rays, stack, overflow_flags, stack_capacity, stream);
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
