// OptiX programs of the surfel trace module (launch record `SurfelTraceParams`
// as the constant "params"). The proxy triangles of the GAS only find
// candidate surfels: every any-hit intersects the ray with the candidate's
// surfel plane analytically, weights it with the Gaussian falloff and ignores
// the intersection, so traversal hands every proxy triangle of the interval
// to the any-hit and never commits a hit. Mode 0 keeps the nearest accepted
// surfel per ray; mode 1 keeps the K nearest in a sorted per-ray buffer that
// the raygen composites front to back, over several trace segments when asked.
//
// One thread per ray: a ray's outputs and slots are written only by its
// raygen and by the any-hit calls of its own traces, which run one after
// another, so nothing here needs atomics. A repeated any-hit call for one
// triangle changes nothing (the strict comparisons in mode 0, the duplicate
// test in mode 1). Nothing may follow optixIgnoreIntersection().
#include "platform/optix_device.h"
#include "shared/optix/surfel_trace_params.h"

#if !defined(__CUDACC__)
#  include <cmath>
#  include <cstring>
#endif

using zarn::shared::optix::SurfelTraceParams;

ZARN_OPTIX_LAUNCH_PARAMS(surfel_trace, SurfelTraceParams, params);

#if defined(__CUDACC__)
#  define ZARN_SURFEL_FN static __forceinline__ __device__
#else
#  define ZARN_SURFEL_FN static inline
#endif

namespace {

constexpr float kFloatMax = 3.4028235e38f;
constexpr float kTie = 1e-6f;
/// Ray flags of every trace: enforce any-hit, disable closest-hit.
constexpr unsigned int kTraceFlags = OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
/// Payload 0 of a mode-1 trace without a skip bound.
constexpr unsigned int kNoSkip = 0xFFFFFFFFu;

#if defined(__CUDACC__)
ZARN_SURFEL_FN float f_exp(float x) { return expf(x); }
ZARN_SURFEL_FN float f_sqrt(float x) { return sqrtf(x); }
ZARN_SURFEL_FN float f_abs(float x) { return fabsf(x); }
ZARN_SURFEL_FN unsigned int f_bits(float x) { return __float_as_uint(x); }
ZARN_SURFEL_FN float f_from_bits(unsigned int u) { return __uint_as_float(u); }
#else
ZARN_SURFEL_FN float f_exp(float x) { return std::exp(x); }
ZARN_SURFEL_FN float f_sqrt(float x) { return std::sqrt(x); }
ZARN_SURFEL_FN float f_abs(float x) { return std::fabs(x); }
ZARN_SURFEL_FN unsigned int f_bits(float x) {
    unsigned int u;
    std::memcpy(&u, &x, 4);
    return u;
}
ZARN_SURFEL_FN float f_from_bits(unsigned int u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}
#endif

/// False for NaN and both infinities.
ZARN_SURFEL_FN bool finite(float x) { return f_abs(x) <= kFloatMax; }
ZARN_SURFEL_FN float f_max(float a, float b) { return a > b ? a : b; }
ZARN_SURFEL_FN float f_min(float a, float b) { return a < b ? a : b; }
ZARN_SURFEL_FN float dot3(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
ZARN_SURFEL_FN float3 cross3(float3 a, float3 b) {
    return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

ZARN_SURFEL_FN unsigned int ray_index() { return optixGetLaunchIndex().x; }

/// End of ray i's interval: its own tmax when positive and finite, else the
/// record's default.
ZARN_SURFEL_FN float ray_end(unsigned int i) {
    float e = params.tmax ? params.tmax[i] : params.default_tmax;
    if (!(e > 0.f) || !finite(e))
        e = params.default_tmax;
    return e;
}

ZARN_SURFEL_FN float3 surfel_center(int s) {
    return make_float3(params.center_x[s], params.center_y[s], params.center_z[s]);
}
ZARN_SURFEL_FN float3 surfel_tangent_u(int s) {
    return make_float3(params.tangent_u_x[s], params.tangent_u_y[s], params.tangent_u_z[s]);
}
ZARN_SURFEL_FN float3 surfel_tangent_v(int s) {
    return make_float3(params.tangent_v_x[s], params.tangent_v_y[s], params.tangent_v_z[s]);
}

struct Candidate {
    int surfel;
    float t;
    float alpha;
};

/// The candidate of proxy triangle p for ray i, evaluated on its surfel:
/// true when the surfel accepts the ray.
ZARN_SURFEL_FN bool evaluate_candidate(unsigned int i, unsigned int p, Candidate &out) {
    if (!(i < params.ray_count) || !params.triangle_surfel || params.triangle_count < 0 ||
        !(p < (unsigned int) params.triangle_count))
        return false;
    int s = params.triangle_surfel[p];
    float e = ray_end(i);
    if (s < 0 || s >= params.surfel_count)
        return false;
    float3 o = optixGetWorldRayOrigin(), d = optixGetWorldRayDirection();
    float3 c = surfel_center(s), u = surfel_tangent_u(s), v = surfel_tangent_v(s);
    float3 m = cross3(u, v);
    float m2 = dot3(m, m);
    if (!(m2 > 1e-16f))
        return false;
    float inv = 1.f / f_sqrt(m2);
    float3 n = make_float3(m.x * inv, m.y * inv, m.z * inv);
    if (params.face_forward && dot3(d, n) > 0.f)
        n = make_float3(-n.x, -n.y, -n.z);
    float den = dot3(d, n);
    if (!(f_abs(den) > 1e-8f))
        return false;
    float t = dot3(make_float3(c.x - o.x, c.y - o.y, c.z - o.z), n) / den;
    if (!finite(t) || !(t > params.t_min) || !(t < e))
        return false;
    float3 q = make_float3(o.x + t * d.x - c.x, o.y + t * d.y - c.y, o.z + t * d.z - c.z);
    float uu = dot3(u, u), uv = dot3(u, v), vv = dot3(v, v), qu = dot3(u, q), qv = dot3(v, q);
    float det = uu * vv - uv * uv;
    if (!(f_abs(det) > 1e-16f))
        return false;
    float a = (vv * qu - uv * qv) / det, b = (uu * qv - uv * qu) / det;
    float raw = params.opacity[s] * f_exp(-(a * a + b * b) * 0.5f);
    if (!(raw + f_max(1.f, params.alpha_min) * 1e-6f >= params.alpha_min))
        return false;
    out.surfel = s;
    out.t = t;
    out.alpha = f_min(params.alpha_cap, f_max(0.f, raw));
    return true;
}

/// Mode 0: the nearest accepted surfel so far, ties within 1e-6 to the
/// smaller surfel id, then the smaller proxy triangle id.
ZARN_SURFEL_FN void keep_nearest(unsigned int i, unsigned int p, const Candidate &c) {
    if (!params.best_triangle || !params.best_t)
        return;
    int bt = params.best_triangle[i];
    float bd = params.best_t[i];
    int bs = (bt >= 0 && bt < params.triangle_count) ? params.triangle_surfel[bt] : -1;
    bool replace;
    if (bt < 0 || bd - kTie > c.t)
        replace = true;
    else if (f_abs(c.t - bd) > kTie)
        replace = false;
    else
        replace = bs < 0 || bs > c.surfel || (bs == c.surfel && bt > (int) p);
    if (replace) {
        params.best_triangle[i] = (int) p;
        params.best_t[i] = c.t;
    }
}

/// Mode 1: inserts the candidate into ray i's K sorted slots (distance
/// ascending, ties within 1e-6 by surfel id, empty slots last), once per
/// surfel. A continued segment passes the last slot of the segment before
/// as (skip_id, skip_t) in its payload: only surfels after it in that order
/// enter, so those already composited never come back and those tied with it
/// or just behind it are not lost.
ZARN_SURFEL_FN void insert_candidate(unsigned int i, const Candidate &c) {
    int s = c.surfel;
    float val = params.value ? params.value[s] : 1.f;
    int K = params.candidate_capacity;
    if (K < 1 || !params.candidate_id || !params.candidate_t || !params.candidate_alpha || !params.candidate_value)
        return;
    unsigned int skip_id = optixGetPayload_0();
    if (skip_id != kNoSkip) {
        float skip_t = f_from_bits(optixGetPayload_1());
        bool after = c.t > skip_t + kTie || (f_abs(c.t - skip_t) <= kTie && s > (int) skip_id);
        if (!after)
            return;
    }
    size_t b = (size_t) K * i;
    int32_t *id = params.candidate_id + b;
    float *ts = params.candidate_t + b, *as = params.candidate_alpha + b, *vs = params.candidate_value + b;
    // Both tests only reject; the cheap one first, since behind a full
    // buffer most candidates go.
    int last = K - 1;
    if (id[last] >= 0 && ts[last] - kTie <= c.t) {
        if (!(f_abs(c.t - ts[last]) <= kTie && id[last] > s))
            return;
    }
    for (int j = 0; j < K; ++j)
        if (id[j] == s)
            return;
    int j = last;
    while (j > 0) {
        int pid = id[j - 1];
        float pt = ts[j - 1];
        bool move = pid < 0 || pt - kTie > c.t || (f_abs(pt - c.t) <= kTie && pid > s);
        if (!move)
            break;
        id[j] = pid;
        ts[j] = pt;
        as[j] = as[j - 1];
        vs[j] = vs[j - 1];
        --j;
    }
    id[j] = s;
    ts[j] = c.t;
    as[j] = c.alpha;
    vs[j] = val;
}

ZARN_SURFEL_FN bool ray_arrays_present() {
    return params.origin_x && params.origin_y && params.origin_z && params.direction_x && params.direction_y &&
           params.direction_z;
}

ZARN_SURFEL_FN bool surfel_arrays_present() {
    return params.center_x && params.center_y && params.center_z && params.tangent_u_x && params.tangent_u_y &&
           params.tangent_u_z && params.tangent_v_x && params.tangent_v_y && params.tangent_v_z && params.opacity;
}

ZARN_SURFEL_FN bool ray_active(unsigned int i) {
    return (!params.active || params.active[i] != 0) && params.handle != 0 && params.triangle_count >= 1 &&
           params.surfel_count >= 1 && params.triangle_surfel && ray_arrays_present() && surfel_arrays_present();
}

ZARN_SURFEL_FN float3 ray_origin(unsigned int i) {
    return make_float3(params.origin_x[i], params.origin_y[i], params.origin_z[i]);
}
ZARN_SURFEL_FN float3 ray_direction(unsigned int i) {
    return make_float3(params.direction_x[i], params.direction_y[i], params.direction_z[i]);
}

/// The 16 SH basis values at the unit direction w.
ZARN_SURFEL_FN void sh_basis16(float3 w, float *Y) {
    float x = w.x, y = w.y, z = w.z;
    Y[0] = 0.2820948f;
    Y[1] = 0.48860252f * y;
    Y[2] = 0.48860252f * z;
    Y[3] = 0.48860252f * x;
    Y[4] = 1.0925485f * x * y;
    Y[5] = 1.0925485f * y * z;
    Y[6] = 0.31539157f * (3.f * z * z - 1.f);
    Y[7] = 1.0925485f * x * z;
    Y[8] = 0.54627424f * (x * x - y * y);
    Y[9] = 0.5900436f * y * (3.f * x * x - y * y);
    Y[10] = 2.8906114f * x * y * z;
    Y[11] = 0.4570458f * y * (5.f * z * z - 1.f);
    Y[12] = 0.37317634f * z * (5.f * z * z - 3.f);
    Y[13] = 0.4570458f * x * (5.f * z * z - 1.f);
    Y[14] = 1.4453057f * z * (x * x - y * y);
    Y[15] = 0.5900436f * x * (x * x - 3.f * y * y);
}

ZARN_SURFEL_FN int clamp_degree(int d) { return d < 0 ? 0 : (d > 3 ? 3 : d); }

/// Channel c of surfel s (c < 0: the first-channel value of the intensity).
ZARN_SURFEL_FN float surfel_channel(int s, int c, const float *Y) {
    if (!params.values || s >= params.surfel_count)
        return c <= 0 ? 1.f : 0.f;
    if (params.color_model == 1) {
        int ka = (clamp_degree(params.sh_degree) + 1) * (clamp_degree(params.sh_degree) + 1);
        int kr = (clamp_degree(params.render_sh_degree) + 1) * (clamp_degree(params.render_sh_degree) + 1);
        // The row holds ka coefficients per colour: never read past it.
        kr = kr < ka ? kr : ka;
        int colour = (c >= 0 && c < 3) ? c : 0;
        const float *row = params.values + (size_t) s * (size_t) ka * 3u;
        float sum = 0.f;
        for (int k = 0; k < kr; ++k)
            sum += row[(size_t) k * 3u + (size_t) colour] * Y[k];
        return sum;
    }
    int cc = params.channel_count > 1 ? params.channel_count : 1;
    int h = c <= 0 ? 0 : (c < cc - 1 ? c : cc - 1);
    return params.values[(size_t) s * (size_t) cc + (size_t) h];
}

ZARN_SURFEL_FN void clear_slots(size_t b, int K) {
    for (int j = 0; j < K; ++j) {
        params.candidate_id[b + j] = -1;
        params.candidate_t[b + j] = kFloatMax;
        params.candidate_alpha[b + j] = 0.f;
        params.candidate_value[b + j] = 0.f;
    }
}

} // namespace

ZARN_OPTIX_PROGRAM(surfel_trace, __anyhit__surfel_intersect) {
    unsigned int i = ray_index(), p = optixGetPrimitiveIndex();
    Candidate c;
    if (evaluate_candidate(i, p, c))
        keep_nearest(i, p, c);
    optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(surfel_trace, __anyhit__surfel_composite) {
    unsigned int i = ray_index(), p = optixGetPrimitiveIndex();
    Candidate c;
    if (evaluate_candidate(i, p, c))
        insert_candidate(i, c);
    optixIgnoreIntersection();
}

ZARN_OPTIX_PROGRAM(surfel_trace, __miss__surfel_trace) {}

ZARN_OPTIX_PROGRAM(surfel_trace, __raygen__surfel_trace) {
    unsigned int i = ray_index();
    if (!(i < params.ray_count))
        return;
    bool active = ray_active(i) && params.best_triangle && params.best_t;
    if (params.best_triangle)
        params.best_triangle[i] = -1;
    if (params.best_t)
        params.best_t[i] = kFloatMax;
    if (params.hit)
        params.hit[i] = 0;
    if (!active)
        return;
    float e = ray_end(i);
    float t0 = f_max(params.t_min, 0.f);
    if (t0 >= e)
        return;
    unsigned int unused = 0;
    optixTrace(params.handle, ray_origin(i), ray_direction(i), t0, e, 0.f, 255u, kTraceFlags, 1u, 1u, 0u, unused);
    int bt = params.best_triangle[i];
    float bd = params.best_t[i];
    bool found = bt >= 0 && bt < params.triangle_count && finite(bd) && bd < e;
    if (params.hit)
        params.hit[i] = found ? 1 : 0;
    if (!found) {
        params.best_triangle[i] = -1;
        params.best_t[i] = kFloatMax;
    }
}

ZARN_OPTIX_PROGRAM(surfel_trace, __raygen__surfel_composite) {
    unsigned int i = ray_index();
    int K = params.candidate_capacity;
    if (K < 1 || !(i < params.ray_count))
        return;
    size_t b = (size_t) K * i;
    if (params.candidate_count)
        params.candidate_count[i] = 0;
    if (params.candidate_buffer_full)
        params.candidate_buffer_full[i] = 0;
    bool slots = params.candidate_id && params.candidate_t && params.candidate_alpha && params.candidate_value;
    if (slots)
        clear_slots(b, K);
    int C = params.render_channel_count > 0 ? params.render_channel_count : 0;
    float *channels = (params.channels && C >= 1) ? params.channels + (size_t) C * i : nullptr;
    if (channels)
        for (int c = 0; c < C; ++c)
            channels[c] = 0.f;
    bool active = ray_active(i);

    float A = 0.f, T = 1.f, D = 0.f, I = 0.f;
    float3 N = make_float3(0.f, 0.f, 0.f);
    if (active) {
        float3 o = ray_origin(i), d = ray_direction(i);
        float d2 = dot3(d, d);
        float3 w = make_float3(0.f, 0.f, 1.f);
        if (d2 > 1e-16f) {
            float inv = -1.f / f_sqrt(d2);
            w = make_float3(d.x * inv, d.y * inv, d.z * inv);
        }
        float Y[16];
        sh_basis16(w, Y);

        float e = ray_end(i);
        float t0 = f_max(params.t_min, 0.f);
        int S = (params.continue_after_full_buffer && params.max_trace_segments > 1) ? params.max_trace_segments : 1;
        bool run = !(params.transmittance_min >= 1.f) && t0 < e;
        int total = 0;
        bool full = false, stopped = false;
        float start = t0;
        unsigned int skip_id = kNoSkip, skip_t = 0u;
        for (int segment = 0; run; ) {
            if (slots)
                clear_slots(b, K);
            unsigned int p0 = skip_id, p1 = skip_t;
            optixTrace(params.handle, o, d, start, e, 0.f, 255u, kTraceFlags, 0u, 1u, 0u, p0, p1);
            int n = 0;
            if (params.candidate_id)
                for (int j = 0; j < K; ++j)
                    n += params.candidate_id[b + j] >= 0 ? 1 : 0;
            total += n;
            full = full || n == K;
            if (params.candidate_count)
                params.candidate_count[i] = total;
            if (params.candidate_buffer_full)
                params.candidate_buffer_full[i] = full ? 1 : 0;

            if (params.candidate_id && params.candidate_t && params.candidate_alpha) {
                for (int j = 0; j < K && !stopped; ++j) {
                    int s = params.candidate_id[b + j];
                    float a = params.candidate_alpha[b + j];
                    if (s < 0 || !(a > 0.f))
                        continue;
                    float wt = T * a;
                    I += wt * surfel_channel(s, -1, Y);
                    if (channels)
                        for (int c = 0; c < C; ++c)
                            channels[c] += wt * surfel_channel(s, c, Y);
                    if (params.render_normal && s < params.surfel_count) {
                        float3 m = cross3(surfel_tangent_u(s), surfel_tangent_v(s));
                        float m2 = dot3(m, m);
                        float3 nn = make_float3(0.f, 0.f, 0.f);
                        if (m2 > 1e-16f) {
                            float inv = 1.f / f_sqrt(m2);
                            nn = make_float3(m.x * inv, m.y * inv, m.z * inv);
                        }
                        if (params.face_forward && dot3(d, nn) > 0.f)
                            nn = make_float3(-nn.x, -nn.y, -nn.z);
                        N = make_float3(N.x + wt * nn.x, N.y + wt * nn.y, N.z + wt * nn.z);
                    }
                    A += wt;
                    D += wt * params.candidate_t[b + j];
                    T *= 1.f - a;
                    if (T <= params.transmittance_min)
                        stopped = true;
                }
            }

            // A further segment starts where this one's buffer ended: at its
            // last slot, skipping every surfel up to it in (distance, id)
            // order. The trace itself starts a little earlier, since a proxy
            // triangle's hit distance and its surfel's plane distance differ
            // by rounding, and the skip bound decides exactly.
            if (stopped || n != K || !params.continue_after_full_buffer || !params.candidate_id ||
                !params.candidate_t)
                break;
            float tl = params.candidate_t[b + K - 1];
            int sl = params.candidate_id[b + K - 1];
            if (!finite(tl) || sl < 0)
                break;
            ++segment;
            if (segment >= S || !(T > params.transmittance_min) || !(tl < e))
                break;
            skip_id = (unsigned int) sl;
            skip_t = f_bits(tl);
            start = f_max(t0, tl - 1e-4f * (1.f + f_abs(tl)));
        }
    }

    if (channels && C >= 3 && (!params.active || params.active[i] != 0))
        for (int k = 0; k < 3; ++k)
            channels[k] += T * params.background_rgb[k];
    if (params.intensity)
        params.intensity[i] = I;
    if (params.alpha)
        params.alpha[i] = A;
    if (params.transmittance)
        params.transmittance[i] = T;
    if (params.depth)
        params.depth[i] = A > 0.f ? D / A : f_from_bits(0x7F800000u);
    if (params.render_normal && params.normal_x && params.normal_y && params.normal_z) {
        float inv = A > 0.f ? 1.f / A : 0.f;
        params.normal_x[i] = A > 0.f ? N.x * inv : 0.f;
        params.normal_y[i] = A > 0.f ? N.y * inv : 0.f;
        params.normal_z[i] = A > 0.f ? N.z * inv : 0.f;
    }
    if (params.hit)
        params.hit[i] = A > 0.f ? 1 : 0;
}
