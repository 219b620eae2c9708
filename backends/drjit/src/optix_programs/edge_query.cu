// OptiX programs of the edge query module (launch record `EdgeQueryParams`
// as the constant "params"). Every custom primitive is one scene edge whose
// box is padded by the stage radius; an edge counts only when its distance to
// the query is at most that radius. Point queries let closest-hit keep the
// smallest distance (reporting shortens the ray), ray and top-k queries visit
// every candidate through an ignoring any-hit.
//
// Degeneracy follows the software walks: an edge or direction is a point only
// when its squared length is 0 or subnormal, and the interior candidate of a
// ray and an edge is skipped when |den| <= 1e-6 a c, so both edge structures
// pick the same edge.
//
// One thread per lane: a lane's outputs are written by its raygen and by the
// any-hit calls of its own trace only, so nothing needs atomics. OptiX may
// call any-hit more than once for one primitive: the top-k insert skips an id
// already in the list. Nothing may follow optixIgnoreIntersection().
#include "platform/optix_device.h"
#include "shared/optix/edge_query_params.h"

#if !defined(__CUDACC__)
#  include <cmath>
#  include <cstring>
#endif

using zarn::shared::optix::EdgeQueryParams;
using zarn::shared::optix::kEdgeQueryMaxK;
using zarn::shared::optix::kEdgeQueryPayloadK;

ZARN_OPTIX_LAUNCH_PARAMS(edge_query, EdgeQueryParams, params);

#if defined(__CUDACC__)
#  define ZARN_EDGE_FN static __forceinline__ __device__
#else
#  define ZARN_EDGE_FN static inline
#endif

namespace {

constexpr float kFloatMax = 3.4028235e38f;
/// Squared lengths below the smallest normal float are degenerate.
constexpr float kMinSquaredLength = 1.17549435e-38f;
constexpr float kParallelTolerance = 1e-6f;
constexpr float kDefaultExtent = 1e8f;
constexpr float kTopKHitDistance = 5e-6f;
constexpr float kTopKTmax = 1e-5f;

#if defined(__CUDACC__)
ZARN_EDGE_FN float f_sqrt(float x) { return sqrtf(x); }
ZARN_EDGE_FN float f_abs(float x) { return fabsf(x); }
ZARN_EDGE_FN bool f_finite(float x) { return isfinite(x); }
ZARN_EDGE_FN unsigned int f_bits(float x) { return __float_as_uint(x); }
ZARN_EDGE_FN float f_from_bits(unsigned int u) { return __uint_as_float(u); }
#else
ZARN_EDGE_FN float f_sqrt(float x) { return std::sqrt(x); }
ZARN_EDGE_FN float f_abs(float x) { return std::fabs(x); }
ZARN_EDGE_FN bool f_finite(float x) { return std::isfinite(x); }
ZARN_EDGE_FN unsigned int f_bits(float x) {
    unsigned int u;
    std::memcpy(&u, &x, 4);
    return u;
}
ZARN_EDGE_FN float f_from_bits(unsigned int u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}
#endif

ZARN_EDGE_FN float f_max(float a, float b) { return a > b ? a : b; }
/// min with 1, then max with 0 (NaN stays NaN).
ZARN_EDGE_FN float clamp01(float t) { return t < 0.f ? 0.f : (t > 1.f ? 1.f : t); }

struct V3 {
    float x, y, z;
};
ZARN_EDGE_FN V3 v3(float x, float y, float z) { return V3{ x, y, z }; }
ZARN_EDGE_FN V3 add(V3 a, V3 b) { return v3(a.x + b.x, a.y + b.y, a.z + b.z); }
ZARN_EDGE_FN V3 sub(V3 a, V3 b) { return v3(a.x - b.x, a.y - b.y, a.z - b.z); }
ZARN_EDGE_FN V3 mul(V3 a, float s) { return v3(a.x * s, a.y * s, a.z * s); }
ZARN_EDGE_FN float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

ZARN_EDGE_FN V3 edge_start(unsigned int e) {
    return v3(params.edge_start_x[e], params.edge_start_y[e], params.edge_start_z[e]);
}
ZARN_EDGE_FN V3 edge_vector(unsigned int e) {
    return v3(params.edge_vector_x[e], params.edge_vector_y[e], params.edge_vector_z[e]);
}

/// The edge takes part in this launch.
ZARN_EDGE_FN bool edge_counts(unsigned int e) {
    if (params.edge_count < 1 || e >= (unsigned int) params.edge_count)
        return false;
    return !params.edge_mask || params.edge_mask[e] != 0;
}

/// Parameter in [0, 1] of the point of base + [0, 1] dir nearest to x; 0 for
/// a degenerate segment.
ZARN_EDGE_FN float segment_param(V3 x, V3 base, V3 dir, float len_sq) {
    if (!(len_sq >= kMinSquaredLength))
        return 0.f;
    return clamp01(dot(sub(x, base), dir) / len_sq);
}

/// Squared distance of p to edge e and the edge parameter of its nearest point.
ZARN_EDGE_FN float point_edge(V3 p, unsigned int e, float &t) {
    const V3 s = edge_start(e), v = edge_vector(e);
    t = segment_param(p, s, v, dot(v, v));
    const V3 d = sub(p, add(s, mul(v, t)));
    return dot(d, d);
}

ZARN_EDGE_FN V3 world_origin() {
    const float3 o = optixGetWorldRayOrigin();
    return v3(o.x, o.y, o.z);
}

/// The lane takes part in this launch (the common raygen gate).
ZARN_EDGE_FN bool lane_active(unsigned int i) {
    if (params.active && params.active[i] == 0)
        return false;
    return params.traversable != 0 && params.edge_count >= 1;
}

ZARN_EDGE_FN void write_no_edge(unsigned int i) {
    params.out_edge_id[i] = -1;
    params.out_distance_sq[i] = kFloatMax;
    params.out_edge_t[i] = 0.f;
    if (params.out_ray_t)
        params.out_ray_t[i] = 0.f;
    if (params.out_found)
        params.out_found[i] = 0;
}

ZARN_EDGE_FN float3 query_point(unsigned int i) {
    return make_float3(params.query_x[i], params.query_y[i], params.query_z[i]);
}

/// The squared distance of the last slot of the lane's top-k list so far
/// (where the any-hit program keeps it).
ZARN_EDGE_FN float topk_last_distance_sq() {
    const int k = params.k;
    if (k >= 1 && k <= kEdgeQueryPayloadK)
        return f_from_bits(zarn_optix_get_payload(8u + (unsigned int) k - 1u));
    if (k > kEdgeQueryPayloadK && k <= kEdgeQueryMaxK)
        return params.out_distance_sq[optixGetLaunchIndex().x * (unsigned int) k + (unsigned int) k - 1u];
    return kFloatMax;
}

/// Squared distance of the candidate pair (w along D from o, u along v from s).
ZARN_EDGE_FN float pair_distance_sq(V3 o, V3 D, V3 s, V3 v, float w, float u) {
    const V3 d = sub(add(o, mul(D, w)), add(s, mul(v, u)));
    return dot(d, d);
}

} // namespace

// ------------------------------------------------------------------ raygen

ZARN_OPTIX_PROGRAM(edge_query, __raygen__edge_point) {
    const unsigned int i = optixGetLaunchIndex().x;
    if (!lane_active(i)) {
        write_no_edge(i);
        return;
    }
    unsigned int p0 = 0xFFFFFFFFu, p1 = f_bits(kFloatMax), p2 = f_bits(0.f), p3 = 0u;
    optixTrace(params.traversable, query_point(i), make_float3(0.f, 0.f, -1.f), 0.f, f_max(params.radius, 0.f), 0.f,
               (OptixVisibilityMask) 255, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 1u, 0u, p0, p1, p2, p3);
    if (p3 == 0u || (int) p0 == -1) {
        write_no_edge(i);
        return;
    }
    params.out_edge_id[i] = (int) p0;
    params.out_distance_sq[i] = f_from_bits(p1);
    params.out_edge_t[i] = f_from_bits(p2);
    if (params.out_ray_t)
        params.out_ray_t[i] = 0.f;
    if (params.out_found)
        params.out_found[i] = 1;
}

ZARN_OPTIX_PROGRAM(edge_query, __raygen__edge_ray) {
    const unsigned int i = optixGetLaunchIndex().x;
    if (!lane_active(i)) {
        write_no_edge(i);
        return;
    }
    float tmax = params.ray_tmax ? params.ray_tmax[i] : kDefaultExtent;
    if (!(f_finite(tmax) && tmax > 0.f))
        tmax = kDefaultExtent;
    unsigned int p0 = 0xFFFFFFFFu, p1 = f_bits(kFloatMax), p2 = f_bits(0.f), p3 = f_bits(0.f), p4 = 0u;
    optixTrace(params.traversable, query_point(i), make_float3(params.ray_dir_x[i], params.ray_dir_y[i], params.ray_dir_z[i]),
               0.f, tmax, 0.f, (OptixVisibilityMask) 255,
               OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT, 1u, 1u, 0u, p0, p1, p2, p3, p4);
    if (p4 == 0u || (int) p0 == -1) {
        write_no_edge(i);
        return;
    }
    params.out_edge_id[i] = (int) p0;
    params.out_distance_sq[i] = f_from_bits(p1);
    params.out_ray_t[i] = f_from_bits(p2);
    params.out_edge_t[i] = f_from_bits(p3);
    if (params.out_found)
        params.out_found[i] = 1;
}

ZARN_OPTIX_PROGRAM(edge_query, __raygen__edge_topk_point) {
    const unsigned int i = optixGetLaunchIndex().x;
    const int k = params.k;
    if (i >= params.query_count || k < 1 || k > kEdgeQueryMaxK)
        return;
    const unsigned int base = i * (unsigned int) k;
    for (int j = 0; j < k; ++j) {
        params.out_edge_id[base + j] = -1;
        params.out_distance_sq[base + j] = kFloatMax;
        params.out_edge_t[base + j] = 0.f;
        params.out_found[base + j] = 0;
    }
    if (!lane_active(i))
        return;
    const unsigned int flags = OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    const float3 dir = make_float3(0.f, 0.f, -1.f);
    if (k <= kEdgeQueryPayloadK) {
        unsigned int p[16];
        for (int j = 0; j < 8; ++j) {
            p[j] = 0xFFFFFFFFu;
            p[8 + j] = f_bits(kFloatMax);
        }
        optixTrace(params.traversable, query_point(i), dir, 0.f, kTopKTmax, 0.f, (OptixVisibilityMask) 255, flags, 2u,
                   1u, 0u, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13],
                   p[14], p[15]);
        for (int j = 0; j < k; ++j) {
            const int id = (int) p[j];
            params.out_edge_id[base + j] = id;
            params.out_distance_sq[base + j] = id == -1 ? kFloatMax : f_from_bits(p[8 + j]);
            params.out_edge_t[base + j] = 0.f;
            params.out_found[base + j] = id != -1 ? 1 : 0;
        }
    } else {
        unsigned int p0 = 0u;
        optixTrace(params.traversable, query_point(i), dir, 0.f, kTopKTmax, 0.f, (OptixVisibilityMask) 255, flags, 2u,
                   1u, 0u, p0);
    }
}

// ------------------------------------------------------------ intersection

ZARN_OPTIX_PROGRAM(edge_query, __intersection__edge_point) {
    const unsigned int e = optixGetPrimitiveIndex();
    if (!edge_counts(e))
        return;
    float t;
    const float d = f_sqrt(f_max(point_edge(world_origin(), e, t), 0.f));
    // Written to reject a NaN distance as well.
    if (!(d <= optixGetRayTmax() && d <= f_max(params.radius, 0.f)))
        return;
    optixReportIntersection(d, 0u, f_bits(t));
}

ZARN_OPTIX_PROGRAM(edge_query, __intersection__edge_topk_point) {
    const unsigned int e = optixGetPrimitiveIndex();
    if (!edge_counts(e))
        return;
    float t;
    const float d2 = point_edge(world_origin(), e, t);
    const float d = f_sqrt(f_max(d2, 0.f));
    if (!(d <= f_max(params.radius, 0.f)))
        return;
    // Any-hit would drop an edge no nearer than the lane's k-th: such an edge
    // is not reported (which spares the any-hit call).
    if (!(d2 < topk_last_distance_sq()))
        return;
    optixReportIntersection(kTopKHitDistance, 0u, f_bits(d2), f_bits(t));
}

ZARN_OPTIX_PROGRAM(edge_query, __intersection__edge_ray) {
    const unsigned int e = optixGetPrimitiveIndex();
    if (!edge_counts(e))
        return;
    const float tmax = optixGetRayTmax();
    const float3 dir = optixGetWorldRayDirection();
    const V3 o = world_origin(), D = mul(v3(dir.x, dir.y, dir.z), tmax);
    const V3 s = edge_start(e), v = edge_vector(e);
    const V3 w0 = sub(o, s);
    const float a = dot(D, D), b = dot(D, v), c = dot(v, v), dd = dot(D, w0), ee = dot(v, w0);
    const float den = a * c - b * b;
    const bool a_ok = a >= kMinSquaredLength, c_ok = c >= kMinSquaredLength;

    float best_w = 0.f, best_u = segment_param(o, s, v, c);
    float best = pair_distance_sq(o, D, s, v, best_w, best_u);
    if (!(best < kFloatMax)) {
        best_u = 0.f;
        best = kFloatMax;
    }
    const auto consider = [&](float w, float u) {
        const float d2 = pair_distance_sq(o, D, s, v, w, u);
        if (d2 < best) {
            best = d2;
            best_w = w;
            best_u = u;
        }
    };
    consider(1.f, segment_param(add(o, D), s, v, c));
    consider(segment_param(s, o, D, a), 0.f);
    consider(segment_param(add(s, v), o, D, a), 1.f);
    if (a_ok && c_ok && f_abs(den) > kParallelTolerance * a * c) {
        const float w = (b * ee - dd * c) / den, u = (a * ee - dd * b) / den;
        if (w >= 0.f && w <= 1.f && u >= 0.f && u <= 1.f)
            consider(w, u);
    }
    const float ray_t = tmax * best_w;
    if (!(ray_t >= optixGetRayTmin() && ray_t <= tmax))
        return;
    if (!(f_sqrt(f_max(best, 0.f)) <= f_max(params.radius, 0.f)))
        return;
    // Any-hit keeps an edge only when it is strictly nearer than the best so
    // far: others are not reported (which spares the any-hit call).
    if (!(best < f_from_bits(optixGetPayload_1())))
        return;
    optixReportIntersection(ray_t, 0u, f_bits(best), f_bits(ray_t), f_bits(best_u));
}

// ------------------------------------------------------ closest / any hit

ZARN_OPTIX_PROGRAM(edge_query, __closesthit__edge_point) {
    const float d = optixGetRayTmax();
    optixSetPayload_0(optixGetPrimitiveIndex());
    optixSetPayload_1(f_bits(d * d));
    optixSetPayload_2(optixGetAttribute_0());
    optixSetPayload_3(1u);
}

ZARN_OPTIX_PROGRAM(edge_query, __anyhit__edge_ray) {
    const float d2 = f_from_bits(optixGetAttribute_0());
    if (d2 < f_from_bits(optixGetPayload_1())) {
        optixSetPayload_0(optixGetPrimitiveIndex());
        optixSetPayload_1(f_bits(d2));
        optixSetPayload_2(optixGetAttribute_1());
        optixSetPayload_3(optixGetAttribute_2());
        optixSetPayload_4(1u);
    }
    optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(edge_query, __anyhit__edge_topk_point) {
    const int k = params.k;
    const float d2 = f_from_bits(optixGetAttribute_0());
    const unsigned int id = optixGetPrimitiveIndex();
    if (k >= 1 && k <= kEdgeQueryPayloadK) {
        bool insert = !(f_from_bits(zarn_optix_get_payload(8u + (unsigned int) k - 1u)) <= d2);
        // A repeated call for one primitive must not enter it twice.
        for (int j = 0; insert && j < k; ++j)
            insert = zarn_optix_get_payload((unsigned int) j) != id;
        if (insert) {
            int j = k;
            while (j >= 2 && f_from_bits(zarn_optix_get_payload(8u + (unsigned int) j - 2u)) > d2) {
                zarn_optix_set_payload((unsigned int) j - 1u, zarn_optix_get_payload((unsigned int) j - 2u));
                zarn_optix_set_payload(8u + (unsigned int) j - 1u, zarn_optix_get_payload(8u + (unsigned int) j - 2u));
                --j;
            }
            zarn_optix_set_payload((unsigned int) j - 1u, id);
            zarn_optix_set_payload(8u + (unsigned int) j - 1u, f_bits(d2));
        }
    } else if (k > kEdgeQueryPayloadK && k <= kEdgeQueryMaxK) {
        const unsigned int base = optixGetLaunchIndex().x * (unsigned int) k;
        int32_t *ids = params.out_edge_id + base;
        float *dist = params.out_distance_sq + base;
        float *edge_t = params.out_edge_t + base;
        uint8_t *found = params.out_found + base;
        bool insert = !(dist[k - 1] <= d2);
        for (int j = 0; insert && j < k; ++j)
            insert = ids[j] != (int32_t) id;
        if (insert) {
            int j = k;
            while (j >= 2 && dist[j - 2] > d2) {
                dist[j - 1] = dist[j - 2];
                ids[j - 1] = ids[j - 2];
                edge_t[j - 1] = edge_t[j - 2];
                found[j - 1] = found[j - 2];
                --j;
            }
            dist[j - 1] = d2;
            ids[j - 1] = (int32_t) id;
            edge_t[j - 1] = f_from_bits(optixGetAttribute_1());
            found[j - 1] = 1;
        }
    }
    optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(edge_query, __miss__edge_query) {}
