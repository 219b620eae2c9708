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

/// The triangle the software tree holds as global primitive g (its record
/// in `records`, else its rows in `tri`; `count` triangles): the first corner
/// c and the edges e1, e2 to the others, which are the first plus its float32
/// edge rounded to float32. In double the differences are exact. False where
/// g names none.
ZARN_HD inline bool held_triangle(const shared::optix::TriangleRows &tri,
                                  const shared::multipath::TriangleRecord *records, uint32_t count, int32_t g,
                                  double c[3], double e1[3], double e2[3]) {
    if (g < 0 || (uint32_t) g >= count)
        return false;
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
    return true;
}

/// Distance from o along d to the plane of global primitive g, or
/// `fallback` where there is none. Solved again from the segment's own start,
/// in double as the software walk solves its hit distances: the corner
/// differences are exact and the plane's offset keeps its digits at any
/// distance from the origin, so that both backends and the software walk's
/// own distances agree.
ZARN_HD inline float segment_plane_distance(const shared::optix::TriangleRows &tri,
                                            const shared::multipath::TriangleRecord *records, uint32_t count,
                                            int32_t g, const float o[3], const float d[3], float fallback) {
    double c[3], e1[3], e2[3];
    if (!held_triangle(tri, records, count, g, c, e1, e2))
        return fallback;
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

/// How far a reflection point P may lie off the surface it was placed on for
/// rounding alone: its coordinates round at their magnitude, by up to a unit
/// in the last place; this allows 4 to 8 of them, and never less than the
/// 1e-5 every segment query starts from.
inline constexpr float kReflectionPointRoundingScale = 0x1p-21f;

ZARN_HD inline float reflection_point_rounding(const float P[3]) {
    float m = fabsf(P[0]) > fabsf(P[1]) ? fabsf(P[0]) : fabsf(P[1]);
    m = fabsf(P[2]) > m ? fabsf(P[2]) : m;
    const float r = kReflectionPointRoundingScale * m;
    return r > 1e-5f ? r : 1e-5f; // a NaN gives the floor
}

/// The surface a segment leaves, as its queries need it. The segment starts
/// at the reflection point P itself (or just past it), where it crosses the
/// surface only to the rounding of P: a query from there may find that
/// surface again, a little ahead when P rounded to its far side, and much
/// farther as the segment grazes it. Where the segment crosses the plane of
/// the triangle it leaves ahead of its start, its queries start beyond twice
/// that distance. A hit that still lies on that surface (a neighbour in
/// the same plane to the rounding of its corners, or the OptiX backend's
/// distance off by its rounding) is a triangle coplanar with the one left
/// whose plane holds P within P's rounding; the query then runs again from
/// the same start, beyond twice the hit's distance. Another surface that
/// merely passes near P (a wall meeting the floor at an edge) is a hit like
/// any other. A start lifted off the surface instead would search a line
/// beside the segment, and name the triangle, or find the surface, where
/// that line meets the next one.
struct LeftSurface {
    float P[3];
    float rounding; // reflection_point_rounding of P; 0: no surface is left
    float start;    // where the queries start at the earliest: 0, or past the crossing
    int32_t skips;  // queries run again past a hit on it
    int32_t g;      // the global primitive the bounce reflected on; -1: none
};

/// Queries of one segment run again past a hit on the surface it leaves at
/// most this often; then the hit stands.
inline constexpr int32_t kMaxLeftSurfaceSkips = 4;

ZARN_HD inline void leave_no_surface(LeftSurface &s) {
    s.P[0] = s.P[1] = s.P[2] = 0.f;
    s.rounding = 0.f;
    s.start = 0.f;
    s.skips = 0;
    s.g = -1;
}

/// The segment that starts at reflection point P on global primitive g.
ZARN_HD inline void leave_surface(LeftSurface &s, const float P[3], int32_t g) {
    for (int a = 0; a < 3; ++a)
        s.P[a] = P[a];
    s.rounding = reflection_point_rounding(P);
    s.start = 0.f;
    s.skips = 0;
    s.g = g;
}

/// The segment leaving global primitive g from o along the reflected
/// direction d: where it crosses g's plane ahead of o (o rounded to its far
/// side), its queries start at twice that distance.
ZARN_HD inline void start_past_left_plane(const shared::optix::TriangleRows &tri,
                                          const shared::multipath::TriangleRecord *records, uint32_t count,
                                          int32_t g, const float o[3], const float d[3], LeftSurface &s) {
    double c[3], e1[3], e2[3];
    if (!held_triangle(tri, records, count, g, c, e1, e2))
        return;
    const float ahead = shared::exact_plane_distance(c, e1, e2, o, d);
    if (ahead > 0.f && ahead < INFINITY)
        s.start = 2.f * ahead;
}

template <typename Params>
ZARN_HD inline void start_past_left_plane(const Params &p, int32_t g, const float o[3], const float d[3],
                                          LeftSurface &s) {
    start_past_left_plane(p.tri, p.tri_records, p.triangle_count, g, o, d, s);
}

/// The earliest distance of a query of the segment: tmin, or past the
/// crossing of the plane it leaves.
ZARN_HD inline float left_surface_tmin(const LeftSurface &s, float tmin) { return s.start > tmin ? s.start : tmin; }

/// How far a corner the software tree holds may lie from where its mesh
/// meant it, for rounding alone: the mesh's float32 corner and the tree's
/// corner plus edge each round by half a unit in the last place; this
/// allows two units of the largest coordinate.
inline constexpr double kCornerRoundingScale = 0x1p-22;

/// The normal n (of any length) of the triangle (c, e1, e2) and how far it
/// may tilt for the rounding of its corners, as a sine: moving each corner
/// by r turns e1 x e2 by at most 2 r (|e1| + |e2|) over its length, and the
/// perimeter bounds that sum whichever corner is first. Infinite or NaN for
/// a triangle of no area.
ZARN_HD inline double held_tilt(const double c[3], const double e1[3], const double e2[3], double n[3]) {
    n[0] = e1[1] * e2[2] - e1[2] * e2[1];
    n[1] = e1[2] * e2[0] - e1[0] * e2[2];
    n[2] = e1[0] * e2[1] - e1[1] * e2[0];
    double m = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double x = fabs(c[a]), y = fabs(c[a] + e1[a]), z = fabs(c[a] + e2[a]);
        m = x > m ? x : m;
        m = y > m ? y : m;
        m = z > m ? z : m;
        l1 += e1[a] * e1[a];
        l2 += e2[a] * e2[a];
        l3 += (e2[a] - e1[a]) * (e2[a] - e1[a]);
    }
    const double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    return 2.0 * kCornerRoundingScale * m * (sqrt(l1) + sqrt(l2) + sqrt(l3)) / len;
}

/// Whether the triangles (c, e1, e2) and (lc, le1, le2) lie in one plane to
/// the rounding of their corners: their normals parallel (either way round)
/// within the sum of the tilts that rounding gives them.
ZARN_HD inline bool held_coplanar_normals(const double c[3], const double e1[3], const double e2[3],
                                          const double lc[3], const double le1[3], const double le2[3]) {
    double n[3], ln[3];
    const double tilt = held_tilt(c, e1, e2, n) + held_tilt(lc, le1, le2, ln);
    const double x = n[1] * ln[2] - n[2] * ln[1];
    const double y = n[2] * ln[0] - n[0] * ln[2];
    const double z = n[0] * ln[1] - n[1] * ln[0];
    const double n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const double l2 = ln[0] * ln[0] + ln[1] * ln[1] + ln[2] * ln[2];
    // |n x ln| <= tilt |n| |ln|; false on NaN.
    return x * x + y * y + z * z <= tilt * tilt * n2 * l2;
}

/// Whether the hit of global primitive g at distance `t_query` (from the
/// query's start, in its units) lies on the surface the segment leaves: g
/// is the triangle the bounce reflected on, or one coplanar with it, and
/// its plane holds P within P's rounding. Then `tmin` is where the query
/// starts again: twice as far, clear of that crossing and of the other
/// triangles of the surface met beside it.
ZARN_HD inline bool skip_left_surface(const shared::optix::TriangleRows &tri,
                                      const shared::multipath::TriangleRecord *records, uint32_t count, int32_t g,
                                      float t_query, LeftSurface &s, float &tmin) {
    if (!(s.rounding > 0.f) || s.skips >= kMaxLeftSurfaceSkips || !(t_query > 0.f))
        return false;
    double c[3], e1[3], e2[3];
    if (!held_triangle(tri, records, count, g, c, e1, e2))
        return false;
    const double nx = e1[1] * e2[2] - e1[2] * e2[1];
    const double ny = e1[2] * e2[0] - e1[0] * e2[2];
    const double nz = e1[0] * e2[1] - e1[1] * e2[0];
    const double len2 = nx * nx + ny * ny + nz * nz;
    const double h = nx * ((double) s.P[0] - c[0]) + ny * ((double) s.P[1] - c[1]) + nz * ((double) s.P[2] - c[2]);
    const double r = (double) s.rounding;
    // |h| / |n| <= rounding; a triangle of no area holds no plane.
    if (!(len2 > 0.0) || !(h * h <= r * r * len2))
        return false;
    if (g != s.g) {
        double lc[3], le1[3], le2[3];
        if (!held_triangle(tri, records, count, s.g, lc, le1, le2) || !held_coplanar_normals(c, e1, e2, lc, le1, le2))
            return false;
    }
    ++s.skips;
    tmin = 2.f * t_query;
    return true;
}

/// The same for a launch record holding `tri`, `tri_records` and
/// `triangle_count`.
template <typename Params>
ZARN_HD inline bool skip_left_surface(const Params &p, int32_t g, float t_query, LeftSurface &s, float &tmin) {
    return skip_left_surface(p.tri, p.tri_records, p.triangle_count, g, t_query, s, tmin);
}

/// One ray between its segment queries: the segment to trace next leaves o
/// along d up to extent, and is queried from o beyond tmin; `left` the
/// surface it leaves; `trailing` once the bounces are done and the segment
/// that leaves the last one is being traced.
struct ReflectionRay {
    float o[3], d[3], I[3];
    float extent, tmin;
    LeftSurface left;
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
        r.d[a] = p.ray_d[a][i];
        r.I[a] = r.o[a];
    }
    r.track_image = p.out_image_source[0] && p.out_image_source[1] && p.out_image_source[2];
    r.k = 0;
    r.trailing = false;
    r.tmin = kReflectionTmin;
    leave_no_surface(r.left);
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
    if (h.hit && skip_left_surface(p, g, h.t, r.left, r.tmin))
        return true;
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
        leave_surface(r.left, P, g);
        const float dn = 2.f * (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
        for (int a = 0; a < 3; ++a) {
            d[a] = d[a] - dn * n[a];
            o[a] = P[a] + 1e-5f * d[a];
        }
        start_past_left_plane(p, g, o, d, r.left);
        r.tmin = left_surface_tmin(r.left, kReflectionTmin);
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
        r.tmin = left_surface_tmin(r.left, p.trailing_tmin > 0.f ? p.trailing_tmin : kReflectionTmin);
        r.left.skips = 0;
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
        h = nearest(r.o, r.d, r.extent, r.tmin);
    while (reflection_after(p, i, r, h));
}

} // namespace zarn::multipath
