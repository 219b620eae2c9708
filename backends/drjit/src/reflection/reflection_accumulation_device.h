// One thread of the reflection accumulation: everything after the
// closest-hit query (receiver crossing, Fresnel reflection of the field,
// wedge events, image source, roulette, power stop), shared by the OptiX
// raygen program and the software backend's kernel; only the segment query
// differs. It is written as steps between queries (accum_begin, accum_after)
// so that a CPU thread can keep several rays' walks in flight.
#pragma once

#include "reflection/reflection_trace_device.h"
#include "platform/hd.h"
#include "shared/multipath/fresnel.h"
#include "shared/multipath/triangle_record.h"
#include "shared/optix/accum_params.h"

#include <cmath>
#include <cstdint>

namespace zarn::multipath {

namespace accum {

struct V3 {
    float x, y, z;
};

ZARN_HD inline V3 v3(float x, float y, float z) { return V3{ x, y, z }; }
ZARN_HD inline V3 operator+(V3 a, V3 b) { return v3(a.x + b.x, a.y + b.y, a.z + b.z); }
ZARN_HD inline V3 operator-(V3 a, V3 b) { return v3(a.x - b.x, a.y - b.y, a.z - b.z); }
ZARN_HD inline V3 operator*(V3 a, float s) { return v3(a.x * s, a.y * s, a.z * s); }
ZARN_HD inline V3 operator-(V3 a) { return v3(-a.x, -a.y, -a.z); }
ZARN_HD inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
ZARN_HD inline V3 cross(V3 a, V3 b) {
    return v3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
ZARN_HD inline float comp(V3 a, int k) { return k == 0 ? a.x : (k == 1 ? a.y : a.z); }
ZARN_HD inline float maxf(float a, float b) { return a > b ? a : b; }
ZARN_HD inline float minf(float a, float b) { return a < b ? a : b; }

ZARN_HD inline V3 normalize(V3 v) { return v * (1.f / sqrtf(maxf(dot(v, v), 1e-12f))); }

/// The unit vector perpendicular to w derived from v.
ZARN_HD inline V3 perpendicular(V3 v, V3 w) {
    const V3 u = normalize(w);
    const V3 q = v - u * dot(u, v);
    if (dot(q, q) > 1e-12f)
        return normalize(q);
    const V3 a = fabsf(u.z) < 0.9f ? v3(0.f, 0.f, 1.f) : v3(0.f, 1.f, 0.f);
    return normalize(a - u * dot(u, a));
}

struct C {
    float re, im;
};
ZARN_HD inline C cmul(C a, C b) { return C{ a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re }; }
ZARN_HD inline bool finite(float x) { return fabsf(x) < INFINITY; }
ZARN_HD inline C finite_or_zero(C a) { return finite(a.re) && finite(a.im) ? a : C{ 0.f, 0.f }; }

/// Complex field vector: real and imaginary parts.
struct Field {
    V3 re, im;
};
ZARN_HD inline float power(const Field &E) { return dot(E.re, E.re) + dot(E.im, E.im); }

/// 2 pi times the speed of light, rounded to a 32-bit float (bits 0x4EE08C7C).
inline constexpr float kOmegaScale = 1883651584.f;
inline constexpr float kVacuumPermittivity = 8.854188e-12f;
inline constexpr float kPi = 3.14159265358979f;

/// Uniform draw in [0, 1) of bounce b of ray i.
ZARN_HD inline float random(uint32_t b, uint32_t i, uint32_t seed) {
    uint32_t x = (b * 0x9E3779B9u) ^ i ^ seed;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    return (float) ((x >> 16) ^ (x & 0xFFFFFFu)) * (1.f / 16777216.f);
}

/// In-plane coordinates of x on the plane normal to `axis`.
ZARN_HD inline void plane_coords(int axis, V3 x, float &c0, float &c1) {
    c0 = axis == 0 ? x.y : x.x;
    c1 = axis == 2 ? x.y : x.z;
}
ZARN_HD inline V3 plane_point(int axis, float position, float c0, float c1) {
    if (axis == 0)
        return v3(position, c0, c1);
    if (axis == 1)
        return v3(c0, position, c1);
    return v3(c0, c1, position);
}
ZARN_HD inline int32_t cell_index(float c, float lo, float hi, int32_t res) {
    int32_t k = (int32_t) ((c - lo) / (hi - lo) * (float) res);
    return k < 0 ? 0 : (k > res - 1 ? res - 1 : k);
}

} // namespace accum

/// One ray between its segment queries. The segment leaves o along d, and
/// is queried from o beyond tmin up to extent; `left` is the surface it
/// leaves.
struct AccumRay {
    accum::V3 o, d, d0, s;
    accum::Field E;
    float L;
    float extent, tmin;
    LeftSurface left;
    int32_t b;
};
/// Starts ray i; false when it needs no segment query.
ZARN_HD inline bool accum_begin(const shared::optix::AccumParams &p, uint32_t i, AccumRay &r) {
    using namespace accum;
    if (i >= p.ray_count || (p.ray_active && p.ray_active[i] == 0))
        return false;
    r.o = v3(p.ray_o[0][i], p.ray_o[1][i], p.ray_o[2][i]);
    r.d = normalize(v3(p.ray_d[0][i], p.ray_d[1][i], p.ray_d[2][i]));
    r.d0 = r.d;
    r.tmin = kReflectionTmin;
    leave_no_surface(r.left);
    r.s = v3(p.tx_position[0][i], p.tx_position[1][i], p.tx_position[2][i]);
    const V3 P = v3(p.tx_polarization[0][i], p.tx_polarization[1][i], p.tx_polarization[2][i]);
    const V3 q = P - r.d * dot(r.d, P);
    const V3 e = dot(q, q) > 1e-12f ? normalize(q) : perpendicular(P, r.d);
    r.E = Field{ e, v3(0.f, 0.f, 0.f) };
    r.L = 0.f;
    r.b = 0;
    if (p.max_bounces < 0)
        return false;
    r.extent = p.ray_tmax ? p.ray_tmax[i] : kReflectionFarDistance;
    if (!(fabsf(r.extent) < INFINITY))
        r.extent = kReflectionFarDistance;
    return true;
}

/// Adds the field of the segment leaving the last reflection where it
/// crosses the receiver plane before t_seg.
ZARN_HD inline void accum_crossing(const shared::optix::AccumParams &p, const AccumRay &r, float t_seg) {
    using namespace accum;
    if (!(power(r.E) > 0.f))
        return;
    const int axis = p.grid.axis;
    // A segment within 1e-6 of the plane's direction does not cross it. The
    // crossing is divided by the slope itself: a divisor pushed off zero by
    // b moves it back along the segment by tc b / |a|, which a grazing ray
    // makes large (slope 3e-3, 250 m on: 0.08 m for b = 1e-6, 0.8 m for
    // 1e-5) and a short wavelength turns into phase. It counts from the
    // trace's least query distance past the reflection point on, up to the
    // segment's next hit.
    const float a = comp(r.d, axis);
    if (!(fabsf(a) > 1e-6f))
        return;
    const float tc = (p.grid.position - comp(r.o, axis)) / a;
    if (!(tc > kReflectionTmin && tc < t_seg))
        return;
    float c0, c1;
    plane_coords(axis, r.o + r.d * tc, c0, c1);
    if (!(c0 >= p.grid.coord0_min && c0 < p.grid.coord0_max && c1 >= p.grid.coord1_min && c1 < p.grid.coord1_max))
        return;
    if (p.grid.resolution0 < 1 || p.grid.resolution1 < 1 || !(p.grid.coord0_max - p.grid.coord0_min > 0.f) ||
        !(p.grid.coord1_max - p.grid.coord1_min > 0.f))
        return;
    const int32_t ix = cell_index(c0, p.grid.coord0_min, p.grid.coord0_max, p.grid.resolution0);
    const int32_t iy = cell_index(c1, p.grid.coord1_min, p.grid.coord1_max, p.grid.resolution1);
    const uint64_t cell = (uint64_t) ix + (uint64_t) iy * (uint64_t) p.grid.resolution0;
    const V3 xp = plane_point(axis, p.grid.position, c0, c1);
    const V3 sx = xp - r.s;
    const float dist = sqrtf(maxf(dot(sx, sx), 0.f));
    // The cell area is positive (the call refuses others) and may be far
    // below 1 mm^2 at the short wavelengths: no floor.
    const float amp = p.wavelength / (4.f * kPi * maxf(dist, 1e-6f)) *
                      sqrtf(maxf(dist * dist * (p.solid_angle_per_ray / p.cell_area) / maxf(fabsf(a), 1e-6f), 0.f));
    const float kk = p.k != 0.f ? p.k : 2.f * kPi / p.wavelength;
    const float phi = (float) fmod((double) dist * (double) kk, 6.283185307179586);
    const float cs = cosf(phi), sn = sinf(phi);
    // c = E * amp * (cos phi - i sin phi)
    const float Er[3] = { r.E.re.x, r.E.re.y, r.E.re.z }, Ei[3] = { r.E.im.x, r.E.im.y, r.E.im.z };
    float cr[3], ci[3];
    float pw = 0.f;
    for (int j = 0; j < 3; ++j) {
        cr[j] = amp * (Er[j] * cs + Ei[j] * sn);
        ci[j] = amp * (Ei[j] * cs - Er[j] * sn);
        if (!finite(cr[j]) || !finite(ci[j]))
            return;
        pw += cr[j] * cr[j] + ci[j] * ci[j];
    }
    if (!(pw > 0.f && pw < INFINITY))
        return;
    for (int j = 0; j < 3; ++j) {
        hd::atomic_add(&p.out_field[j][0][cell], cr[j]);
        hd::atomic_add(&p.out_field[j][1][cell], ci[j]);
    }
    hd::atomic_add(&p.out_power[cell], pw);
    hd::atomic_add(p.out_reflection_count, 1u);
}

/// Fresnel coefficients of global primitive g at incidence cosine cos_i;
/// false when the surface does not reflect.
ZARN_HD inline bool accum_coefficients(const shared::optix::AccumParams &p, int32_t g, float cos_i, accum::C &te,
                                       accum::C &tm) {
    using namespace accum;
    te = C{ 0.f, 0.f };
    tm = C{ 0.f, 0.f };
    if (g < 0 || g >= p.material_count || !p.mat.valid)
        return false;
    float eta_r, sigma_in, mu_r, gain;
    if (p.tri_records && (uint32_t) g < p.triangle_count) {
        // An invalid entry has gain 0 here: its coefficients come out 0.
        const shared::multipath::TriangleRecord &t = p.tri_records[g];
        eta_r = t.eta_r, sigma_in = t.sigma, mu_r = t.mu_r, gain = t.gain;
    } else {
        if (p.mat.valid[g] == 0)
            return false;
        eta_r = p.mat.eta_r[g], sigma_in = p.mat.sigma[g], mu_r = p.mat.mu_r[g], gain = p.mat.gain[g];
    }
    const float omega = kOmegaScale / p.wavelength;
    const float eps_r = maxf(eta_r, 1e-6f);
    const float sigma = maxf(sigma_in, 0.f);
    const float mu = maxf(mu_r, 1e-6f);
    const float cs = minf(maxf(fabsf(cos_i), 1e-6f), 1.f);
    const shared::multipath::FresnelCoefficients f =
        shared::multipath::fresnel_reflection(eps_r, -sigma / (omega * kVacuumPermittivity), mu, cs);
    te = finite_or_zero(C{ gain * f.te.re, gain * f.te.im });
    tm = finite_or_zero(C{ gain * f.tm.re, gain * f.tm.im });
    return te.re * te.re + te.im * te.im > 0.f || tm.re * tm.re + tm.im * tm.im > 0.f;
}

/// Global primitive id of a hit.
ZARN_HD inline int32_t accum_global_prim(const shared::optix::AccumParams &p, const SegmentHit &h) {
    return (h.instance >= 0 && (uint32_t) h.instance < p.mesh_count && p.face_offsets) ? p.face_offsets[h.instance] + h.prim
                                                                                       : h.prim;
}

/// Asks for the record accum_after will read of hit h (a hint, host only).
ZARN_HD inline void accum_prefetch(const shared::optix::AccumParams &p, const SegmentHit &h) {
    const int32_t g = accum_global_prim(p, h);
    if (h.hit && p.tri_records && g >= 0 && (uint32_t) g < p.triangle_count)
        shared::multipath::prefetch_record(p.tri_records + g);
}

/// Takes the answer of the segment query; true when another segment is to
/// be traced (r holds it), false when ray i is done.
ZARN_HD inline bool accum_after(const shared::optix::AccumParams &p, uint32_t i, AccumRay &r, const SegmentHit &h) {
    using namespace accum;
    const int32_t g = accum_global_prim(p, h);
    const float o[3] = { r.o.x, r.o.y, r.o.z }, d[3] = { r.d.x, r.d.y, r.d.z };
    float solved = NAN;
    if (h.hit && skip_left_surface(p, g, o, d, h.t, r.left, r.tmin, solved))
        return true;
    // The segment ends short of its extent by the distance solved, so that a
    // hit exactly at tmax is none on either backend.
    const float t_seg = h.hit ? segment_plane_distance(p, g, o, d, h.t, solved) : kReflectionFarDistance;
    const bool hit = h.hit && t_seg < r.extent;
    if (r.b > 0)
        accum_crossing(p, r, t_seg);
    if (!hit || r.b >= p.max_bounces)
        return false;

    // Hit geometry, the normal facing the incoming segment. The point from
    // the distance, which is exact; corner plus weighted edges rounds at the
    // size of the triangle.
    const V3 hp = v3(fmaf(t_seg, r.d.x, r.o.x), fmaf(t_seg, r.d.y, r.o.y), fmaf(t_seg, r.d.z, r.o.z));
    V3 n = v3(0.f, 0.f, 1.f);
    if (g >= 0 && (uint32_t) g < p.triangle_count) {
        if (p.tri_records) {
            const shared::multipath::TriangleRecord &t = p.tri_records[g];
            n = normalize(v3(t.normal[0], t.normal[1], t.normal[2]));
        } else {
            n = normalize(v3(p.tri.normal[0][g], p.tri.normal[1][g], p.tri.normal[2][g]));
        }
    }
    if (dot(r.d, n) > 0.f)
        n = -n;

    // Local frame.
    const V3 dn = normalize(r.d);
    const float cos_i = dot(dn, n);
    const V3 rd = normalize(dn - n * (2.f * cos_i));
    const V3 nxd = cross(n, dn);
    const V3 sv = dot(nxd, nxd) > 1e-12f ? normalize(nxd) : perpendicular(n, dn);
    const V3 sxd = cross(sv, dn);
    const V3 p_in = dot(sxd, sxd) > 1e-12f ? normalize(sxd) : perpendicular(n, dn);
    const V3 sxr = cross(sv, rd);
    const V3 p_out = dot(sxr, sxr) > 1e-12f ? normalize(sxr) : perpendicular(n, rd);

    float P_in = power(r.E) * p.solid_angle_per_ray;

    C te, tm;
    Field E2{ v3(0.f, 0.f, 0.f), v3(0.f, 0.f, 0.f) };
    if (accum_coefficients(p, g, cos_i, te, tm)) {
        const C ate = cmul(te, C{ dot(r.E.re, sv), dot(r.E.im, sv) });
        const C atm = cmul(tm, C{ dot(r.E.re, p_in), dot(r.E.im, p_in) });
        E2.re = sv * ate.re + p_out * atm.re;
        E2.im = sv * ate.im + p_out * atm.im;
    }
    if (!(power(E2) > 0.f))
        return false;

    // Wedge event.
    if (p.collect_wedges != 0 && p.out_wedge_count && (r.b == 0 || p.collect_wedge_prefixes != 0)) {
        bool keep = true;
        if (p.wedge_sample_stride > 1 && p.collect_wedge_prefixes != 0) {
            const uint32_t S = (uint32_t) p.wedge_sample_stride;
            const uint32_t key = (p.seed % S) + (uint32_t) r.b + (uint32_t) (p.max_bounces > 1 ? p.max_bounces : 1) * i;
            keep = key % S == 0;
            P_in *= (float) S;
        }
        if (keep) {
            const uint32_t slot = hd::atomic_add(p.out_wedge_count, 1u);
            if (slot < (uint32_t) (p.wedge_capacity > 0 ? p.wedge_capacity : 0)) {
                p.out_wedge_ray_index[slot] = (int32_t) i;
                const V3 rows[5] = { hp, n, r.d, r.s, r.d0 };
                float *const *outs[5] = { p.out_wedge_hit, p.out_wedge_normal, p.out_wedge_dir, p.out_wedge_source,
                                          p.out_wedge_initial_dir };
                for (int k = 0; k < 5; ++k) {
                    outs[k][0][slot] = rows[k].x;
                    outs[k][1][slot] = rows[k].y;
                    outs[k][2][slot] = rows[k].z;
                }
                p.out_wedge_prim_id[slot] = g;
                p.out_wedge_src_power[slot] = P_in;
                p.out_wedge_bounce_depth[slot] = r.b;
            }
        }
    }

    // Image source, path length, next segment. The reflected segment leaves
    // the hit point itself: its receiver crossing and its image source are
    // exact there, and its queries pass over the surface it leaves.
    r.s = r.s - n * (2.f * dot(r.s - hp, n));
    r.L = r.L + t_seg;
    leave_surface(r.left, g);
    r.o = hp;
    r.d = rd;
    const float ro[3] = { hp.x, hp.y, hp.z }, rdd[3] = { rd.x, rd.y, rd.z };
    leave_plane(p, g, ro, rdd, r.left);
    r.tmin = left_surface_tmin(r.left, kReflectionTmin);
    r.b = r.b + 1;

    if (p.rr_depth >= 1 && r.b >= p.rr_depth && p.rr_prob < 1.f) {
        const float q = minf(maxf(power(E2), 1e-8f), maxf(p.rr_prob, 1e-8f));
        const float u = random((uint32_t) r.b, i, p.seed);
        if (u >= q)
            return false;
        const float inv = 1.f / sqrtf(maxf(q, 1e-8f));
        E2.re = E2.re * inv;
        E2.im = E2.im * inv;
    }
    r.E = E2;
    if (p.stop_threshold > 0.f) {
        const float f = p.wavelength / (4.f * kPi * maxf(r.L, 1e-6f));
        const float estimate = power(r.E) * f * f;
        if (estimate <= p.stop_threshold)
            return false;
    }
    r.extent = kReflectionFarDistance;
    return true;
}

/// The whole thread of ray i over `nearest(o, d, tmax, tmin)`.
template <typename Nearest>
ZARN_HD inline void accum_thread(const shared::optix::AccumParams &p, uint32_t i, Nearest &&nearest) {
    AccumRay r;
    if (!accum_begin(p, i, r))
        return;
    SegmentHit h;
    do {
        const float o[3] = { r.o.x, r.o.y, r.o.z }, d[3] = { r.d.x, r.d.y, r.d.z };
        h = nearest(o, d, r.extent, r.tmin);
    } while (accum_after(p, i, r, h));
}

} // namespace zarn::multipath
