// One thread of the reflection trace: everything after the closest-hit query
// (mesh base, reflection point, normal, image source, mirroring, outputs,
// trailing segment), shared by the OptiX raygen program and the software
// backend's kernel; only the segment query differs. It is written as steps
// between queries (reflection_begin, reflection_after) so that a CPU thread
// can keep several rays' walks in flight.
#pragma once

#include "platform/hd.h"
#include "shared/optix/reflection_trace_params.h"
#include "shared/plane_distance.h"
#include "shared/segment_margin.h"

#include <cmath>
#include <cstdint>

namespace zarn::multipath {

struct SegmentHit {
    bool hit;
    float t, u, v;
    int32_t prim;     // index within the hit mesh
    int32_t instance; // mesh (instance) id
};

inline constexpr float kReflectionFarDistance = 1e8f;
inline constexpr float kReflectionTmin = 1e-5f;

ZARN_HD inline int32_t reflection_mesh_base(const shared::optix::ReflectionTraceParams &p, int32_t instance) {
    return (instance >= 0 && (uint32_t) instance < p.mesh_count && p.face_offsets) ? p.face_offsets[instance] : 0;
}

/// Distance from o along d to the plane of global primitive g (its record
/// in `records`, else its rows in `tri`; `count` triangles), or `fallback`
/// where there is none. A segment that leaves a reflection is queried from a
/// start lifted off the surface it leaves, so the hit the query finds lies on
/// a line beside the segment: on g's plane, but by the lift over the tangent
/// of the incidence away from where the segment meets it. Solved again from
/// the segment's own start, in double as the software walk solves its hit
/// distances: the corner differences are exact and the plane's offset keeps
/// its digits at any distance from the origin. The triangle is the one the
/// software tree holds (first corner, and the others as it plus its float32
/// edge, rounded to float32), so that both backends and the software walk's
/// own distances agree.
ZARN_HD inline float segment_plane_distance(const shared::optix::TriangleRows &tri,
                                            const shared::multipath::TriangleRecord *records, uint32_t count,
                                            int32_t g, const float o[3], const float d[3], float fallback) {
    if (g < 0 || (uint32_t) g >= count)
        return fallback;
    double c[3], e1[3], e2[3];
    for (int a = 0; a < 3; ++a) {
        float p0, u, v;
        if (records) {
            const shared::multipath::TriangleRecord &t = records[g];
            p0 = t.p0[a], u = t.e1[a], v = t.e2[a];
        } else {
            p0 = tri.p0[a][g], u = tri.e1[a][g], v = tri.e2[a][g];
        }
        const float p1 = p0 + u, p2 = p0 + v;
        c[a] = p0;
        e1[a] = (double) p1 - (double) p0;
        e2[a] = (double) p2 - (double) p0;
    }
    const float s = shared::exact_plane_distance(c, e1, e2, o, d);
    // A plane the segment runs along, or one behind its start, keeps the
    // query's answer.
    return (s >= 0.f && s < INFINITY) ? s : fallback;
}

/// The same for a launch record holding `tri`, `tri_records` and
/// `triangle_count`.
template <typename Params>
ZARN_HD inline float segment_plane_distance(const Params &p, int32_t g, const float o[3], const float d[3],
                                            float fallback) {
    return segment_plane_distance(p.tri, p.tri_records, p.triangle_count, g, o, d, fallback);
}

/// Where the query of a segment leaving reflection point P along d starts:
/// off the surface (unit normal n) on d's side by the rounding of P's
/// coordinates, never less than the 1e-5 the first query starts from. Its
/// crossing of that surface is known only to that rounding, and an offset
/// along d alone (lost to the rounding from a few hundred metres out) would
/// have to grow as d grazes the surface.
ZARN_HD inline void lifted_query_start(const float P[3], const float n[3], const float d[3], float q[3]) {
    const float lift = shared::segment_margin(1e-5f, P[0], P[1], P[2], P[0], P[1], P[2]);
    const float side = n[0] * d[0] + n[1] * d[1] + n[2] * d[2] >= 0.f ? lift : -lift;
    for (int a = 0; a < 3; ++a)
        q[a] = P[a] + n[a] * side;
}

/// One ray between its segment queries: the segment to trace next leaves o
/// along d up to extent, its query starts at q (o itself, or lifted off the
/// surface o lies on); `trailing` once the bounces are done and the segment
/// that leaves the last one is being traced.
struct ReflectionRay {
    float o[3], q[3], d[3], I[3];
    float extent, tmin;
    int32_t k;
    bool track_image;
    bool trailing;
};

ZARN_HD inline void reflection_finish(const shared::optix::ReflectionTraceParams &p, uint32_t i,
                                      const ReflectionRay &r) {
    if (p.out_bounce_count)
        p.out_bounce_count[i] = r.k;
}

/// Starts ray i; false when it needs no segment query (then its outputs are
/// written already).
ZARN_HD inline bool reflection_begin(const shared::optix::ReflectionTraceParams &p, uint32_t i, ReflectionRay &r) {
    if (i >= p.ray_count)
        return false;
    if (p.ray_active && p.ray_active[i] == 0) {
        if (p.out_bounce_count)
            p.out_bounce_count[i] = 0;
        return false;
    }
    for (int a = 0; a < 3; ++a) {
        r.o[a] = p.ray_o[a][i];
        r.q[a] = r.o[a];
        r.d[a] = p.ray_d[a][i];
        r.I[a] = r.o[a];
    }
    r.track_image = p.out_image_source[0] && p.out_image_source[1] && p.out_image_source[2];
    r.k = 0;
    r.trailing = false;
    r.tmin = kReflectionTmin;
    if (p.max_bounces < 1) {
        reflection_finish(p, i, r);
        return false;
    }
    r.extent = p.ray_tmax[i];
    if (!(fabsf(r.extent) < INFINITY))
        r.extent = kReflectionFarDistance; // infinite or NaN
    return true;
}

/// Asks for the record reflection_after will read of hit h (a hint, host
/// only).
ZARN_HD inline void reflection_prefetch(const shared::optix::ReflectionTraceParams &p, const SegmentHit &h) {
    const int32_t g = reflection_mesh_base(p, h.instance) + h.prim;
    if (h.hit && p.tri_records && g >= 0 && (uint32_t) g < p.triangle_count)
        shared::multipath::prefetch_record(p.tri_records + g);
}

/// Takes the answer of the segment query; true when another segment is to
/// be traced (r holds it), false when ray i is done and written.
ZARN_HD inline bool reflection_after(const shared::optix::ReflectionTraceParams &p, uint32_t i, ReflectionRay &r,
                                     const SegmentHit &h) {
    const int32_t g = reflection_mesh_base(p, h.instance) + h.prim;
    // Measured from the segment's start o, not from its query's start q.
    const float t = h.hit ? segment_plane_distance(p, g, r.o, r.d, h.t) : 0.f;
    if (r.trailing) {
        if (h.hit) {
            if (p.out_trailing_t)
                p.out_trailing_t[i] = t;
            if (p.out_trailing_prim)
                p.out_trailing_prim[i] = g;
        }
        reflection_finish(p, i, r);
        return false;
    }
    if (h.hit) {
        float *o = r.o, *d = r.d, *I = r.I;
        // The point from the distance, which is exact, while corner plus
        // weighted edges rounds at the size of the triangle, which on a
        // ground kilometres wide is millimetres.
        float P[3], n[3];
        for (int a = 0; a < 3; ++a)
            P[a] = fmaf(t, d[a], o[a]);
        if (g >= 0 && (uint32_t) g < p.triangle_count) {
            float nx, ny, nz;
            if (p.tri_records) {
                const shared::multipath::TriangleRecord &t = p.tri_records[g];
                nx = t.normal[0], ny = t.normal[1], nz = t.normal[2];
            } else {
                nx = p.tri.normal[0][g], ny = p.tri.normal[1][g], nz = p.tri.normal[2][g];
            }
            const float len2 = nx * nx + ny * ny + nz * nz;
            const float s = 1.f / sqrtf(len2 > 1e-12f ? len2 : 1e-12f);
            n[0] = nx * s;
            n[1] = ny * s;
            n[2] = nz * s;
        } else {
            n[0] = 0.f;
            n[1] = 0.f;
            n[2] = 1.f;
        }
        if (d[0] * n[0] + d[1] * n[1] + d[2] * n[2] > 0.f)
            for (int a = 0; a < 3; ++a)
                n[a] = -n[a];
        if (r.track_image) {
            const float w = 2.f * ((I[0] - P[0]) * n[0] + (I[1] - P[1]) * n[1] + (I[2] - P[2]) * n[2]);
            for (int a = 0; a < 3; ++a)
                I[a] = I[a] - w * n[a];
        }
        const uint64_t e = (uint64_t) i * (uint64_t) p.max_bounces + (uint64_t) r.k;
        if (p.out_shape_ids)
            p.out_shape_ids[e] = h.instance;
        if (p.out_local_prim_ids)
            p.out_local_prim_ids[e] = h.prim;
        if (p.out_global_prim_ids)
            p.out_global_prim_ids[e] = g;
        if (p.out_t)
            p.out_t[e] = t;
        if (p.out_bary_u)
            p.out_bary_u[e] = h.u;
        if (p.out_bary_v)
            p.out_bary_v[e] = h.v;
        for (int a = 0; a < 3; ++a) {
            if (p.out_hit[a])
                p.out_hit[a][e] = P[a];
            if (p.out_normal[a])
                p.out_normal[a][e] = n[a];
            if (r.track_image)
                p.out_image_source[a][e] = I[a];
        }
        const float dn = 2.f * (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
        for (int a = 0; a < 3; ++a) {
            d[a] = d[a] - dn * n[a];
            o[a] = P[a] + 1e-5f * d[a];
        }
        lifted_query_start(P, n, d, r.q);
        ++r.k;
        if (r.k < p.max_bounces) {
            r.extent = kReflectionFarDistance;
            return true;
        }
    }
    // The bounces end at the first miss or after max_bounces.
    if (p.return_trailing && r.k > 0) {
        for (int a = 0; a < 3; ++a) {
            if (p.out_trailing_dir[a])
                p.out_trailing_dir[a][i] = r.d[a];
            if (p.out_trailing_origin[a])
                p.out_trailing_origin[a][i] = r.o[a];
        }
        r.trailing = true;
        r.extent = kReflectionFarDistance;
        if (p.trailing_tmin > 0.f)
            r.tmin = p.trailing_tmin;
        return true;
    }
    reflection_finish(p, i, r);
    return false;
}

/// The whole thread of ray i over `nearest(o, d, tmax)`.
template <typename Nearest>
ZARN_HD inline void reflection_trace_thread(const shared::optix::ReflectionTraceParams &p, uint32_t i,
                                            Nearest &&nearest) {
    ReflectionRay r;
    if (!reflection_begin(p, i, r))
        return;
    SegmentHit h;
    do
        h = nearest(r.q, r.d, r.extent, r.tmin);
    while (reflection_after(p, i, r, h));
}

} // namespace zarn::multipath
