// One item of the EPC reflection paths, shared by the OptiX programs of the
// reflection EPC module and the software backend's kernel; only the two ray
// queries differ (a closest hit along the path, and whether anything not
// ignored blocks a segment). The item is a chain of steps between queries
// (epc_begin, epc_after_path, epc_after_visibility): each leaves the next
// query in the item or writes the item's outputs, so that a CPU thread can
// keep several items' walks in flight.
//
// An item builds its path by tracing the ray (traced mode) or from the given
// planes (plane mode), places the reflection points by image sources from the
// receiver backwards, checks that each lies on its triangle (or on a member
// of its surface group), then tests the B + 1 segments in order.
#pragma once

#include "reflection/reflection_trace_device.h"
#include "platform/hd.h"
#include "shared/optix/refl_epc_params.h"
#include "shared/segment_margin.h"

#include <cmath>
#include <cstdint>

namespace zarn::multipath {

/// The per-item arrays hold this many bounces; every caller refuses more.
inline constexpr int kEpcMaxBounces = 8;
inline constexpr float kEpcTmin = 1e-5f;
inline constexpr float kEpcFarDistance = 1e8f;

using shared::optix::ReflEpcParams;

/// Whether the group tables can be read: all three present, at least one
/// group and a positive row stride.
ZARN_HD ZARN_INLINE bool epc_tables_usable(const ReflEpcParams &p) {
    return p.surface_group_id && p.surface_group_size && p.surface_group_members && p.group_count >= 1 &&
           p.surface_max_group_size >= 1;
}

/// Group of triangle t, -1 for none (or unusable tables).
ZARN_HD ZARN_INLINE int32_t epc_group_of(const ReflEpcParams &p, int32_t t) {
    if (!epc_tables_usable(p) || t < 0 || t >= p.surface_group_id_count)
        return -1;
    const int32_t g = p.surface_group_id[t];
    return (g >= 0 && g < p.group_count) ? g : -1;
}

/// The id the visibility rule compares: the global id, or its group in
/// visibility mode 1.
ZARN_HD ZARN_INLINE int32_t epc_visibility_id(const ReflEpcParams &p, int32_t global_id) {
    return p.visibility_mode == 1 ? epc_group_of(p, global_id) : global_id;
}

/// Whether a candidate hit of a visibility ray is ignored: its id equals one
/// of the ray's three ignore ids that is not -1.
ZARN_HD ZARN_INLINE bool epc_ignored(const ReflEpcParams &p, int32_t global_id, const int32_t ignore[3]) {
    const int32_t id = epc_visibility_id(p, global_id);
    for (int a = 0; a < 3; ++a)
        if (ignore[a] != -1 && ignore[a] == id)
            return true;
    return false;
}

ZARN_HD ZARN_INLINE int32_t epc_mesh_base(const ReflEpcParams &p, int32_t instance) {
    return (instance >= 0 && instance < p.mesh_count && p.face_offsets) ? p.face_offsets[instance] : 0;
}

ZARN_HD ZARN_INLINE int32_t epc_global_id(const ReflEpcParams &p, int32_t instance, int32_t prim) {
    return (int32_t) ((uint32_t) epc_mesh_base(p, instance) + (uint32_t) prim);
}

ZARN_HD ZARN_INLINE float epc_dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/// v / sqrt(max(|v|^2, 1e-12)).
ZARN_HD ZARN_INLINE void epc_normalize(float v[3]) {
    const float l2 = epc_dot(v, v);
    const float s = 1.f / sqrtf(l2 > 1e-12f ? l2 : 1e-12f);
    v[0] *= s;
    v[1] *= s;
    v[2] *= s;
}

ZARN_HD ZARN_INLINE float epc_distance(const float a[3], const float b[3]) {
    const float d[3] = { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
    return sqrtf(epc_dot(d, d));
}

ZARN_HD ZARN_INLINE bool epc_finite(float x) { return fabsf(x) < INFINITY; }

/// Image of `I` in the plane through `P` with unit normal `N`.
ZARN_HD ZARN_INLINE void epc_mirror(const float I[3], const float P[3], const float N[3], float out[3]) {
    const float w[3] = { I[0] - P[0], I[1] - P[1], I[2] - P[2] };
    const float k = 2.f * epc_dot(w, N);
    for (int a = 0; a < 3; ++a)
        out[a] = I[a] - k * N[a];
}

/// How far a reflection point may lie off its triangle for rounding alone,
/// per unit of the coordinates' magnitude: 2^-20, 8 to 16 units in the last
/// place. A reflection point comes from image sources (mirrors) and a
/// line-plane crossing, each rounded at the magnitude of the coordinates it
/// is computed from, and the triangle's corners are rounded at theirs. Far
/// from the origin a tile of a metre is only some hundred units in the last
/// place wide, so a fixed barycentric tolerance rejects, at random, points on
/// the side two tiles share.
inline constexpr float kEpcRoundingScale = 0x1p-20f;

/// Whether q lies on triangle t within tolerance tau (>= 0) and the rounding
/// of the coordinates: `across` is how far the computation of q may have put
/// it off its plane, `along` how far in the plane (the crossing that placed
/// it slides along the ray as the ray grazes the plane). The rounding of q
/// itself and of the triangle's corners is added here.
ZARN_HD ZARN_INLINE bool epc_contains(const ReflEpcParams &p, int32_t t, const float q[3], float tau, float across,
                                      float along) {
    const float p0[3] = { p.tri.p0[0][t], p.tri.p0[1][t], p.tri.p0[2][t] };
    const float e1[3] = { p.tri.e1[0][t], p.tri.e1[1][t], p.tri.e1[2][t] };
    const float e2[3] = { p.tri.e2[0][t], p.tri.e2[1][t], p.tri.e2[2][t] };
    const float w[3] = { q[0] - p0[0], q[1] - p0[1], q[2] - p0[2] };
    const float a = epc_dot(e1, e1), b = epc_dot(e1, e2), c = epc_dot(e2, e2);
    const float det = a * c - b * b;
    if (!(fabsf(det) > 1e-12f))
        return false;
    float magnitude = 0.f;
    for (int k = 0; k < 3; ++k) {
        magnitude = fabsf(q[k]) > magnitude ? fabsf(q[k]) : magnitude;
        magnitude = fabsf(p0[k]) > magnitude ? fabsf(p0[k]) : magnitude;
    }
    const float own = kEpcRoundingScale * magnitude;
    const float cr[3] = { e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0] };
    const float h = epc_dot(w, cr);
    float longest = a > c ? a : c;
    if (longest < 1.f)
        longest = 1.f;
    // The distance to the plane, |h| / sqrt(det), against tau times the
    // longer edge (or tau itself for short edges), plus the rounding.
    const float reach = tau * sqrtf(longest) + across + own;
    if (h * h > det * reach * reach)
        return false;
    const float we1 = epc_dot(w, e1), we2 = epc_dot(w, e2);
    const float u = (c * we1 - b * we2) / det;
    const float v = (a * we2 - b * we1) / det;
    // A displacement r of q moves a barycentric coordinate by at most r over
    // the triangle's smallest height, that is r |longest side| / sqrt(det).
    const float a3 = a + c - 2.f * b;
    float side2 = a > c ? a : c;
    side2 = a3 > side2 ? a3 : side2;
    const float slack = 1e-4f + (along + own) * sqrtf(side2 / det);
    return u >= -slack && v >= -slack && u + v <= 1.f + slack;
}

/// One item between its queries. The query to run next is (qo, qd,
/// [qtmin, qtmax]): a path ray (closest hit) or, when `visibility`, a
/// segment test over [kEpcTmin, qtmax] that ignores the hits `ignore` names
/// (epc_ignored).
struct EpcItem {
    float s[3], r[3];
    float I[kEpcMaxBounces + 1][3];
    float P[kEpcMaxBounces][3];
    float N[kEpcMaxBounces][3];
    float Q[kEpcMaxBounces][3];
    int32_t F[kEpcMaxBounces];
    int32_t S[kEpcMaxBounces];
    int32_t G[kEpcMaxBounces];
    float o[3], d[3];  // the traced path's ray
    LeftSurface left;  // the surface it leaves
    float length;
    int32_t k; // bounce being traced
    int32_t j; // segment being tested
    int32_t final_group;
    bool group_mode;
    // The next query.
    bool visibility;
    float qo[3], qd[3], qtmin, qtmax;
    int32_t ignore[3];
};

ZARN_HD ZARN_INLINE uint64_t epc_entry(const ReflEpcParams &p, uint32_t i, int32_t k) {
    return (uint64_t) i * (uint64_t) p.max_bounces + (uint64_t) k;
}

ZARN_HD ZARN_INLINE void epc_write_failure(const ReflEpcParams &p, uint32_t i, int32_t bounce_count) {
    p.out_valid[i] = 0;
    p.out_bounce_count[i] = bounce_count;
    p.out_path_length[i] = INFINITY;
    p.out_first_blocked_segment[i] = -1;
    p.out_first_blocked_prim[i] = -1;
    p.out_first_blocked_group[i] = -1;
}

/// Expected primitive of (item, bounce) entry `e`, -1 when none is given.
ZARN_HD ZARN_INLINE int32_t epc_expected(const ReflEpcParams &p, uint64_t e) {
    return (p.expected_prim_ids && e < (uint64_t) (p.expected_prim_count > 0 ? p.expected_prim_count : 0))
               ? p.expected_prim_ids[e]
               : -1;
}

ZARN_HD ZARN_INLINE bool epc_plane_mode(const ReflEpcParams &p) {
    for (int a = 0; a < 3; ++a)
        if (!p.plane_point[a] || !p.plane_normal[a])
            return false;
    return true;
}

/// Sets up the test of segment it.j, skipping segments too short to be
/// blocked; after the last one writes the path. True when a visibility
/// query is left in `it`.
ZARN_HD inline bool epc_next_segment(const ReflEpcParams &p, uint32_t i, EpcItem &it) {
    const int32_t B = p.max_bounces;
    for (; it.j <= B; ++it.j) {
        const int32_t j = it.j;
        const float *A = j == 0 ? it.s : it.Q[j - 1];
        const float *E = j == B ? it.r : it.Q[j];
        int32_t first = -1, second = -1, third = -1;
        if (j > 0)
            first = it.group_mode ? it.G[j - 1] : it.S[j - 1];
        if (j < B)
            second = it.group_mode ? it.G[j] : it.S[j];
        if (j == B && it.group_mode)
            third = it.final_group;
        it.ignore[0] = first > -1 ? first : -1;
        it.ignore[1] = second > -1 ? second : -1;
        it.ignore[2] = third > -1 ? third : -1;
        const float len = epc_distance(E, A);
        // A reflection point near a side of its triangle also touches the
        // neighbour, which no ignore id names: the margin must outgrow the
        // rounding at the coordinates' magnitude.
        const float m = shared::segment_margin(1e-5f, A[0], A[1], A[2], E[0], E[1], E[2]);
        if (len <= 2.f * m)
            continue;
        for (int a = 0; a < 3; ++a) {
            it.qd[a] = (E[a] - A[a]) / len;
            it.qo[a] = A[a] + m * it.qd[a];
        }
        const float reach = len - 2.f * m;
        it.qtmax = reach > 0.f ? reach : 0.f;
        it.visibility = true;
        return true;
    }
    // Every segment is clear.
    p.out_valid[i] = 1;
    p.out_bounce_count[i] = B;
    p.out_path_length[i] = it.length;
    p.out_first_blocked_segment[i] = -1;
    p.out_first_blocked_prim[i] = -1;
    p.out_first_blocked_group[i] = -1;
    for (int32_t k = 0; k < B; ++k) {
        const uint64_t e = epc_entry(p, i, k);
        for (int a = 0; a < 3; ++a) {
            p.out_points[a][e] = it.Q[k][a];
            p.out_plane_normals[a][e] = it.N[k][a];
        }
        p.out_prim_ids[e] = it.F[k];
        p.out_resolved_prim_ids[e] = it.S[k];
        p.out_surface_group_ids[e] = it.G[k];
    }
    return false;
}

/// The path is built: reflection points by image sources, length,
/// resolution on triangles, then the first segment. False when the item is
/// written (a failure here reports bounce count B).
ZARN_HD inline bool epc_complete_path(const ReflEpcParams &p, uint32_t i, EpcItem &it) {
    const int32_t B = p.max_bounces;
    // Reflection points from the receiver backwards, each with how far
    // rounding may have put it off its plane (across) and along it.
    float T[3] = { it.r[0], it.r[1], it.r[2] };
    float across[kEpcMaxBounces], along[kEpcMaxBounces];
    for (int32_t k = B; k >= 1; --k) {
        const float *Ik = it.I[k], *Pk = it.P[k - 1], *Nk = it.N[k - 1];
        const float w[3] = { T[0] - Ik[0], T[1] - Ik[1], T[2] - Ik[2] };
        const float den = epc_dot(w, Nk);
        if (!(fabsf(den) > 1e-7f)) {
            epc_write_failure(p, i, B);
            return false;
        }
        const float pi[3] = { Pk[0] - Ik[0], Pk[1] - Ik[1], Pk[2] - Ik[2] };
        const float lambda = epc_dot(pi, Nk) / den;
        if (!(lambda >= -1e-4f && lambda <= 1.0001f)) {
            epc_write_failure(p, i, B);
            return false;
        }
        // lambda's two dot products with N round at the magnitude of the
        // coordinates they read, weighted by N: a plane along an axis only
        // sees that axis. An error e in them moves Q by e off the plane and
        // by e |w| / |w.N| along the ray, far more as the path grazes.
        float magnitude = 0.f;
        for (int a = 0; a < 3; ++a) {
            float m = fabsf(Ik[a]) > fabsf(T[a]) ? fabsf(Ik[a]) : fabsf(T[a]);
            m = fabsf(Pk[a]) > m ? fabsf(Pk[a]) : m;
            magnitude += m * fabsf(Nk[a]);
        }
        across[k - 1] = kEpcRoundingScale * magnitude;
        along[k - 1] = across[k - 1] * (sqrtf(epc_dot(w, w)) / fabsf(den));
        for (int a = 0; a < 3; ++a) {
            it.Q[k - 1][a] = Ik[a] + lambda * w[a];
            if (!epc_finite(it.Q[k - 1][a])) {
                epc_write_failure(p, i, B);
                return false;
            }
            T[a] = it.Q[k - 1][a];
        }
    }
    float L = epc_distance(it.Q[0], it.s);
    for (int32_t k = 0; k + 1 < B; ++k)
        L += epc_distance(it.Q[k + 1], it.Q[k]);
    L += epc_distance(it.r, it.Q[B - 1]);
    it.length = L;

    // Resolution: the triangle that holds each reflection point.
    const float tau = p.plane_tolerance > 0.f ? p.plane_tolerance : 0.f;
    const bool usable = epc_tables_usable(p);
    for (int32_t k = B - 1; k >= 0; --k) {
        int32_t taken = -1;
        if (usable && it.G[k] > -1) {
            const int32_t g = it.G[k];
            const int32_t stride = p.surface_max_group_size;
            if (g < p.group_count && stride >= 1) {
                int32_t m = p.surface_group_size[g];
                m = m < 0 ? 0 : (m > stride ? stride : m);
                const uint64_t row = (uint64_t) g * (uint64_t) stride;
                for (int32_t q = 0; q < m; ++q) {
                    const int32_t t = p.surface_group_members[row + (uint64_t) q];
                    if (t < 0 || t >= p.triangle_count)
                        continue;
                    if (epc_contains(p, t, it.Q[k], tau, across[k], along[k])) {
                        taken = t;
                        break;
                    }
                }
            }
        } else {
            const int32_t e = epc_expected(p, epc_entry(p, i, k));
            const int32_t t = e >= 0 ? e : it.F[k];
            if (t >= 0 && t < p.triangle_count && epc_contains(p, t, it.Q[k], tau, across[k], along[k]))
                taken = t;
        }
        if (taken < 0) {
            epc_write_failure(p, i, B);
            return false;
        }
        it.S[k] = taken;
    }

    it.group_mode = p.visibility_mode == 1 && usable;
    it.final_group = -1;
    if (p.final_ignore_group_ids && p.final_ignore_count >= 1) {
        if (p.final_ignore_count == 1)
            it.final_group = p.final_ignore_group_ids[0];
        else if (i < (uint32_t) p.final_ignore_count)
            it.final_group = p.final_ignore_group_ids[i];
    }
    it.j = 0;
    return epc_next_segment(p, i, it);
}

/// The path ray of bounce it.k from (it.o, it.d).
ZARN_HD ZARN_INLINE void epc_path_query(const ReflEpcParams &p, uint32_t i, EpcItem &it) {
    float tmax = kEpcFarDistance;
    if (it.k == 0 && p.ray_tmax) {
        tmax = p.ray_tmax[i];
        if (!epc_finite(tmax))
            tmax = kEpcFarDistance;
    }
    for (int a = 0; a < 3; ++a) {
        it.qo[a] = it.o[a];
        it.qd[a] = it.d[a];
    }
    it.qtmin = left_surface_tmin(it.left, kEpcTmin);
    it.qtmax = tmax;
    it.visibility = false;
}

/// Starts item i (Direct: plane mode only). True when a query is left in
/// `it`; false when the item is written.
template <bool Direct> ZARN_HD inline bool epc_begin(const ReflEpcParams &p, uint32_t i, EpcItem &it) {
    if (i >= p.item_count)
        return false;
    const int32_t B = p.max_bounces;
    for (int32_t k = 0; k < B; ++k) {
        const uint64_t e = epc_entry(p, i, k);
        for (int a = 0; a < 3; ++a) {
            p.out_points[a][e] = 0.f;
            p.out_plane_normals[a][e] = 0.f;
        }
        p.out_prim_ids[e] = -1;
        p.out_resolved_prim_ids[e] = -1;
        p.out_surface_group_ids[e] = -1;
    }
    if (p.active && p.active[i] == 0) {
        epc_write_failure(p, i, 0);
        return false;
    }
    const uint32_t ri = p.receiver_count == 1 ? 0u : i;
    for (int a = 0; a < 3; ++a) {
        it.s[a] = p.source[a][i];
        it.r[a] = p.receiver[a][ri];
        it.I[0][a] = it.s[a];
    }
    const bool planes = epc_plane_mode(p);
    if (planes) {
        if (!p.expected_prim_ids) {
            epc_write_failure(p, i, 0);
            return false;
        }
        const bool usable = epc_tables_usable(p);
        for (int32_t k = 0; k < B; ++k) {
            const uint64_t e = epc_entry(p, i, k);
            const int32_t ex = epc_expected(p, e);
            const int32_t eg = (ex >= 0 && usable) ? epc_group_of(p, ex) : -1;
            if (ex < 0 || ex >= p.triangle_count) {
                epc_write_failure(p, i, k);
                return false;
            }
            float P[3], N[3];
            bool finite = true;
            for (int a = 0; a < 3; ++a) {
                P[a] = p.plane_point[a][e];
                N[a] = p.plane_normal[a][e];
                finite = finite && epc_finite(P[a]) && epc_finite(N[a]);
            }
            if (!finite) {
                epc_write_failure(p, i, k);
                return false;
            }
            // A normal too short to normalise is no plane: below |n|^2 = 1e-12
            // the floor would scale it to less than unit length and mirror
            // the image off the plane, and the field kernel reads no normal.
            if (!(epc_dot(N, N) > 1e-12f)) {
                epc_write_failure(p, i, k);
                return false;
            }
            epc_normalize(N);
            epc_mirror(it.I[k], P, N, it.I[k + 1]);
            for (int a = 0; a < 3; ++a) {
                it.P[k][a] = P[a];
                it.N[k][a] = N[a];
            }
            it.F[k] = ex;
            it.S[k] = -1;
            it.G[k] = eg;
        }
        return epc_complete_path(p, i, it);
    }
    if constexpr (!Direct) {
        if (p.ray_d[0] && p.ray_d[1] && p.ray_d[2]) {
            for (int a = 0; a < 3; ++a) {
                it.o[a] = it.s[a];
                it.d[a] = p.ray_d[a][i];
            }
            leave_no_surface(it.left);
            epc_normalize(it.d);
            it.k = 0;
            epc_path_query(p, i, it);
            return true;
        }
    }
    // Plane mode only, and no planes (or no ray to trace).
    epc_write_failure(p, i, 0);
    return false;
}

/// Takes the answer to the path ray of bounce it.k. True when a query is
/// left in `it`.
ZARN_HD inline bool epc_after_path(const ReflEpcParams &p, uint32_t i, EpcItem &it, const SegmentHit &h) {
    const int32_t k = it.k;
    if (!h.hit) {
        epc_write_failure(p, i, k);
        return false;
    }
    const int32_t g = epc_global_id(p, h.instance, h.prim);
    const uint32_t count = (uint32_t) (p.triangle_count > 0 ? p.triangle_count : 0);
    float solved;
    if (skip_left_surface(p.tri, nullptr, count, g, it.o, it.d, h.t, it.left, it.qtmin, solved))
        return true;
    // The point from the distance, which is exact; corner plus weighted
    // edges rounds at the size of the triangle. The path ray ends short of
    // its extent by that distance, so that a hit exactly at tmax is none on
    // either backend.
    const float t = segment_plane_distance(p.tri, nullptr, count, g, it.o, it.d, h.t, solved);
    if (!(t < it.qtmax)) {
        epc_write_failure(p, i, k);
        return false;
    }
    const int32_t hg = epc_group_of(p, g);
    const int32_t e = epc_expected(p, epc_entry(p, i, k));
    const int32_t eg = e >= 0 ? epc_group_of(p, e) : -1;
    if (e >= 0) {
        const bool accepted = epc_tables_usable(p) ? (hg > -1 && hg == eg) : g == e;
        if (!accepted) {
            epc_write_failure(p, i, k);
            return false;
        }
    }
    float P[3], n[3];
    for (int a = 0; a < 3; ++a)
        P[a] = fmaf(t, it.d[a], it.o[a]);
    if (g >= 0 && g < p.triangle_count) {
        for (int a = 0; a < 3; ++a)
            n[a] = p.tri.normal[a][g];
        epc_normalize(n);
    } else {
        n[0] = 0.f;
        n[1] = 0.f;
        n[2] = 1.f;
    }
    if (epc_dot(it.d, n) > 0.f)
        for (int a = 0; a < 3; ++a)
            n[a] = -n[a];
    epc_mirror(it.I[k], P, n, it.I[k + 1]);
    for (int a = 0; a < 3; ++a) {
        it.P[k][a] = P[a];
        it.N[k][a] = n[a];
    }
    it.F[k] = g;
    it.S[k] = -1;
    it.G[k] = eg > -1 ? eg : hg;
    leave_surface(it.left, g);
    const float dn = 2.f * epc_dot(it.d, n);
    for (int a = 0; a < 3; ++a)
        it.d[a] -= dn * n[a];
    epc_normalize(it.d);
    for (int a = 0; a < 3; ++a)
        it.o[a] = P[a] + 1e-5f * it.d[a];
    leave_plane(p.tri, nullptr, count, g, it.o, it.d, it.left);
    it.k = k + 1;
    if (it.k < p.max_bounces) {
        epc_path_query(p, i, it);
        return true;
    }
    return epc_complete_path(p, i, it);
}

/// Takes the answer to the test of segment it.j (`blocker`: the blocking
/// triangle's global id). True when a query is left in `it`.
ZARN_HD inline bool epc_after_visibility(const ReflEpcParams &p, uint32_t i, EpcItem &it, bool blocked,
                                         int32_t blocker) {
    if (blocked) {
        epc_write_failure(p, i, p.max_bounces);
        p.out_first_blocked_segment[i] = it.j;
        p.out_first_blocked_prim[i] = blocker;
        p.out_first_blocked_group[i] = epc_group_of(p, blocker);
        return false;
    }
    ++it.j;
    return epc_next_segment(p, i, it);
}

/// The whole item over two queries: `path(o, d, tmin, tmax)` gives the
/// closest SegmentHit, `blocked(o, d, tmax, ignore, blocker)` whether a hit that is
/// not ignored lies in [kEpcTmin, tmax] (and the blocker's global id).
template <bool Direct, typename Path, typename Blocked>
ZARN_HD inline void epc_item(const ReflEpcParams &p, uint32_t i, Path &&path, Blocked &&blocked) {
    EpcItem it;
    bool more = epc_begin<Direct>(p, i, it);
    while (more) {
        if (it.visibility) {
            int32_t blocker = -1;
            const bool b = blocked(it.qo, it.qd, it.qtmax, it.ignore, blocker);
            more = epc_after_visibility(p, i, it, b, blocker);
        } else {
            more = epc_after_path(p, i, it, path(it.qo, it.qd, it.qtmin, it.qtmax));
        }
    }
}

} // namespace zarn::multipath
