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
#include <cfloat>
#include <cstring>

namespace zarn::multipath {

struct SegmentHit {
    bool hit;
    float t, u, v;
    int32_t prim;     // index within the hit mesh
    int32_t instance; // mesh (instance) id
};

inline constexpr float kReflectionFarDistance = 1e8f;
inline constexpr float kReflectionTmin = 1e-5f;

/// How far a closest-hit query of the reflection queries searches for a
/// segment that ends at `tmax` (`far` standing for an infinite one): on to
/// the far end, or twice tmax. The caller solves the hit's distance again and
/// keeps the hit where that lies short of tmax, on both backends alike; the
/// walk's own distance may lie far past the solved one (on a triangle 10 km
/// wide met 1 m ahead at 85 degrees, by a few tenths of a percent on OptiX and
/// the other way by a tenth on the software walk; on a sliver, many times the
/// distance), so no margin past tmax is safe. A finite tmax thus saves no
/// time: the segment costs what an unbounded one does.
ZARN_HD inline float search_past(float tmax, float far) {
    return fmaxf(far, fminf(2.f * tmax, FLT_MAX));
}

ZARN_HD inline int32_t reflection_mesh_base(const shared::optix::ReflectionTraceParams &p, int32_t instance) {
    return (instance >= 0 && (uint32_t) instance < p.mesh_count && p.face_offsets) ? p.face_offsets[instance] : 0;
}

/// The triangle global primitive g's record gives (in `records`, else its
/// rows in `tri`; `count` triangles): the first corner c and the edges e1, e2
/// to the others, which are the first plus its float32 edge rounded to
/// float32 (the trees of both backends hold the mesh's corners, which these
/// match to that rounding). In double the differences are exact. False where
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
/// distance from the origin, so that both backends agree, and with the
/// software walk's own distances to the rounding of the corners.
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

/// The same, taking the distance skip_left_surface already solved for this
/// hit (NaN where it solved none), as both solve it alike.
ZARN_HD inline float segment_plane_distance(const shared::optix::TriangleRows &tri,
                                            const shared::multipath::TriangleRecord *records, uint32_t count,
                                            int32_t g, const float o[3], const float d[3], float fallback,
                                            float solved) {
    if (solved == solved)
        return (solved >= 0.f && solved < INFINITY) ? solved : fallback;
    return segment_plane_distance(tri, records, count, g, o, d, fallback);
}

/// The same for a launch record holding `tri`, `tri_records` and
/// `triangle_count`.
template <typename Params>
ZARN_HD inline float segment_plane_distance(const Params &p, int32_t g, const float o[3], const float d[3],
                                            float fallback, float solved = NAN) {
    return segment_plane_distance(p.tri, p.tri_records, p.triangle_count, g, o, d, fallback, solved);
}

/// The surface a segment leaves, as its queries need it. The segment starts
/// at the reflection point (or just past it), which lies on that surface
/// only to its rounding: a query from there may find the surface again, a
/// little ahead when the point rounded to its far side, and much farther as
/// the segment grazes it. Where the segment crosses the plane of the
/// triangle it leaves ahead of its start, its queries start beyond twice
/// that distance. A hit that float32 cannot tell from that surface (the
/// triangle left, or a neighbour whose plane agrees with it to the rounding
/// of their corners, hit where the segment is still within that rounding
/// of the left plane) is passed over: the query runs again from the same
/// start, beyond twice the hit's distance. Any other surface is a hit like
/// any other, however small its triangles and however near the point its
/// plane passes: a wall beside a floor bounce, whose hit lies up the wall.
/// A start lifted off the surface instead would search a line beside the
/// segment, and name the triangle, or find the surface, where that line
/// meets the next one.
struct LeftSurface {
    float height; // the start's height over the left plane, on the side the segment heads for
    float rise;   // the segment's climb from that plane per unit of its distance
    float step;   // a float32 step of the left triangle's largest corner coordinate; 0: no surface is left
    float start;  // where the queries start at the earliest: 0, or past the crossing
    int32_t skips; // queries run again past a hit on it
    int32_t g;     // the global primitive the bounce reflected on; -1: none
};

/// Queries of one segment run again past a hit on the surface it leaves at
/// most this often; then the hit stands.
inline constexpr int32_t kMaxLeftSurfaceSkips = 4;

ZARN_HD inline void leave_no_surface(LeftSurface &s) {
    s.height = 0.f;
    s.rise = 0.f;
    s.step = 0.f;
    s.start = 0.f;
    s.skips = 0;
    s.g = -1;
}

/// The segment that starts at a reflection point on global primitive g;
/// `leave_plane` then sets where it starts and how it leaves g's plane.
ZARN_HD inline void leave_surface(LeftSurface &s, int32_t g) {
    leave_no_surface(s);
    s.g = g;
}

/// One float32 step (unit in the last place) at the largest of the
/// triangle's corner coordinates: how far float32 may round a corner, so
/// the plane through its corners, and a point placed on it; 0 where a
/// corner is not finite.
ZARN_HD inline double held_corner_step(const double c[3], const double e1[3], const double e2[3]) {
    float m = 0.f; // the corners are floats, so is the largest coordinate
    for (int a = 0; a < 3; ++a) {
        const float x = fabsf((float) c[a]), y = fabsf((float) (c[a] + e1[a])), z = fabsf((float) (c[a] + e2[a]));
        m = x > m ? x : m;
        m = y > m ? y : m;
        m = z > m ? z : m;
    }
    if (!(m < INFINITY))
        return 0.0;
    // Its exponent less 23; below 2^-103 the smallest normal float's step.
    uint32_t bits;
    memcpy(&bits, &m, sizeof bits);
    const uint32_t biased = bits >> 23;
    const uint32_t unit = ((biased > 24u ? biased : 24u) - 23u) << 23;
    float step;
    memcpy(&step, &unit, sizeof step);
    return step;
}

/// The segment leaving global primitive g from o along the reflected
/// direction d: where it crosses g's plane ahead of o (o rounded to its far
/// side), its queries start at twice that distance; its start's height
/// over that plane, its climb and the plane's rounding tell the surface
/// left from others.
ZARN_HD inline void leave_plane(const shared::optix::TriangleRows &tri,
                                const shared::multipath::TriangleRecord *records, uint32_t count, int32_t g,
                                const float o[3], const float d[3], LeftSurface &s) {
    double c[3], e1[3], e2[3];
    if (!held_triangle(tri, records, count, g, c, e1, e2))
        return;
    const float ahead = shared::exact_plane_distance(c, e1, e2, o, d);
    if (ahead > 0.f && ahead < INFINITY)
        s.start = 2.f * ahead;
    const double nx = e1[1] * e2[2] - e1[2] * e2[1];
    const double ny = e1[2] * e2[0] - e1[0] * e2[2];
    const double nz = e1[0] * e2[1] - e1[1] * e2[0];
    const double len = sqrt(nx * nx + ny * ny + nz * nz);
    const double den = nx * (double) d[0] + ny * (double) d[1] + nz * (double) d[2];
    const double h = nx * ((double) o[0] - c[0]) + ny * ((double) o[1] - c[1]) + nz * ((double) o[2] - c[2]);
    if (!(len > 0.0) || !(fabs(den) < INFINITY) || !(fabs(h) < INFINITY))
        return; // a triangle of no area holds no plane: nothing is passed over
    s.height = (float) ((den < 0.0 ? -h : h) / len);
    s.rise = (float) (fabs(den) / len);
    s.step = (float) held_corner_step(c, e1, e2);
}

template <typename Params>
ZARN_HD inline void leave_plane(const Params &p, int32_t g, const float o[3], const float d[3], LeftSurface &s) {
    leave_plane(p.tri, p.tri_records, p.triangle_count, g, o, d, s);
}

/// The earliest distance of a query of the segment: tmin, or past the
/// crossing of the plane it leaves.
ZARN_HD inline float left_surface_tmin(const LeftSurface &s, float tmin) { return s.start > tmin ? s.start : tmin; }

/// How far a corner `held_triangle` gives may lie from where its mesh
/// meant it, for rounding alone: the mesh's float32 corner and the record's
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
/// query's start o along d, in d's units) lies on the surface the segment
/// leaves: g is the triangle the bounce reflected on, or a triangle whose
/// plane agrees with it to the rounding of their corners, met where
/// float32 cannot tell the segment from the left plane. Then `tmin` is
/// where the query starts again: twice as far, clear of that crossing and
/// of the other triangles of the surface met beside it. A wall, a face of a
/// box or a slope whose hit lies farther from the left plane than that
/// rounding is a hit, however small its triangles. `solved` holds the
/// distance to the hit's plane where this solved it (else NaN), so the
/// caller need not solve it again.
ZARN_HD inline bool skip_left_surface(const shared::optix::TriangleRows &tri,
                                      const shared::multipath::TriangleRecord *records, uint32_t count, int32_t g,
                                      const float o[3], const float d[3], float t_query, LeftSurface &s,
                                      float &tmin, float &solved) {
    solved = NAN;
    if (!(s.step > 0.f) || s.skips >= kMaxLeftSurfaceSkips || !(t_query > 0.f))
        return false;
    if (g != s.g) {
        double c[3], e1[3], e2[3];
        if (!held_triangle(tri, records, count, g, c, e1, e2))
            return false;
        // Where the segment meets the hit's plane, solved as every route
        // solves its distances; a plane it does not cross ahead is nearest
        // at the start.
        solved = shared::exact_plane_distance(c, e1, e2, o, d);
        const float t = solved > 0.f && solved < INFINITY ? solved : 0.f;
        const double hq = (double) s.height + (double) t * (double) s.rise;
        // Float32 cannot tell the segment from the left plane where it lies
        // within a step of that plane's corners, or of the hit triangle's
        // (asked only where the left one's does not hold the hit already).
        // The segment only climbs from its start, so no lower bound.
        if (!(hq <= (double) s.step) && !(hq <= held_corner_step(c, e1, e2)))
            return false;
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
ZARN_HD inline bool skip_left_surface(const Params &p, int32_t g, const float o[3], const float d[3], float t_query,
                                      LeftSurface &s, float &tmin, float &solved) {
    return skip_left_surface(p.tri, p.tri_records, p.triangle_count, g, o, d, t_query, s, tmin, solved);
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
    float solved = NAN;
    if (h.hit && skip_left_surface(p, g, r.o, r.d, h.t, r.left, r.tmin, solved))
        return true;
    const float t = h.hit ? segment_plane_distance(p, g, r.o, r.d, h.t, solved) : 0.f;
    // The segment ends short of its extent by the distance reported, so
    // that a hit exactly at tmax is none on either backend.
    const bool hit = h.hit && t < r.extent;
    if (r.trailing) {
        if (hit) {
            if (p.out_trailing_t)
                p.out_trailing_t[i] = t;
            if (p.out_trailing_prim)
                p.out_trailing_prim[i] = g;
        }
        reflection_finish(p, i, r);
        return false;
    }
    if (hit) {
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
        leave_surface(r.left, g);
        const float dn = 2.f * (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
        for (int a = 0; a < 3; ++a) {
            d[a] = d[a] - dn * n[a];
            o[a] = P[a] + 1e-5f * d[a];
        }
        leave_plane(p, g, o, d, r.left);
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
