// Point-to-edge and ray-to-edge geometry shared by the software edge walks
// and the scene's recomputation of the answer. Written once over the float
// array type: the walks use the JIT arrays, the scene's AD queries the AD
// arrays, so the chosen edge and its fields come from the same formulas.
//
// Degeneracy: an edge or a direction is treated as a point only when its
// squared length is 0 or subnormal. A fixed threshold on unnormalised lengths
// would measure short edges from their start and answer half-lines with
// short directions from their origin, changing the answer with the scale of
// the input.
#pragma once

#include "platform/target.h"

#include <limits>

namespace zarn::edge_math {

template <typename F> using Vec3 = dr::Array<F, 3>;

/// The smallest normal float: squared lengths below it are degenerate.
inline constexpr float kMinSquaredLength = std::numeric_limits<float>::min();
/// The interior candidate of a ray and an edge is skipped when
/// |a c - b^2| <= kParallelTolerance * a * c (nearly parallel: the solve is noise).
inline constexpr float kParallelTolerance = 1e-6f;

template <typename F> F dot3(const Vec3<F> &a, const Vec3<F> &b) { return a.x() * b.x() + a.y() * b.y() + a.z() * b.z(); }

template <typename F> mask_like_t<F> usable_length_sq(const F &sq) { return sq >= kMinSquaredLength; }

/// min with 1, then max with 0 (a NaN stays NaN through neither; callers mask it).
template <typename F> F clamp01(const F &t) { return dr::maximum(dr::minimum(t, F(1.f)), F(0.f)); }

/// Parameter in [0, 1] of the point of segment base + [0, 1] * dir nearest to
/// x; 0 for a degenerate segment. `len_sq` = |dir|^2, `ok` its usability.
template <typename F>
F segment_param(const Vec3<F> &x, const Vec3<F> &base, const Vec3<F> &dir, const F &len_sq, const mask_like_t<F> &ok) {
    const F t = dot3<F>(x - base, dir) / dr::select(ok, len_sq, F(1.f));
    return dr::select(ok, clamp01(t), F(0.f));
}

template <typename F> struct PointEdgeProjection {
    F t;
    Vec3<F> point;
    F distance_sq;
};

/// Nearest point of the edge s + [0, 1] * e to p.
template <typename F> PointEdgeProjection<F> project_point_on_edge(const Vec3<F> &p, const Vec3<F> &s, const Vec3<F> &e) {
    const F len_sq = dot3<F>(e, e);
    const F t = segment_param<F>(p, s, e, len_sq, usable_length_sq(len_sq));
    const Vec3<F> c = s + e * t;
    const Vec3<F> diff = p - c;
    return {t, c, dot3<F>(diff, diff)};
}

/// Running best of the candidate pairs of one ray (parameter vector D from
/// origin o) and one edge (start s, vector e).
template <typename F> struct RayEdgeBest {
    F distance_sq;
    F u;
    F v;
    Vec3<F> ray_point;
    Vec3<F> edge_point;
};

/// Tries the pair (ray parameter u, edge parameter v): where `mask` holds and
/// the squared distance of o + u D and s + v e is strictly smaller than the
/// best one, the best takes all five values. Among equal distances the pair
/// tried first stays. In the AD flavour the test acts on primal values.
template <typename F> struct UpdateBestRayEdgeCandidate {
    using Mask = mask_like_t<F>;
    const Vec3<F> &D;
    const Vec3<F> &o;
    const Vec3<F> &e;
    const Vec3<F> &s;
    RayEdgeBest<F> &best;

    void operator()(const Mask &mask, const F &u, const F &v) const {
        const Vec3<F> rp = o + D * u;
        const Vec3<F> ep = s + e * v;
        const Vec3<F> diff = rp - ep;
        const F d2 = dot3<F>(diff, diff);
        const Mask take = mask && (d2 < best.distance_sq);
        best.distance_sq = dr::select(take, d2, best.distance_sq);
        best.u = dr::select(take, u, best.u);
        best.v = dr::select(take, v, best.v);
        best.ray_point = dr::select(take, rp, best.ray_point);
        best.edge_point = dr::select(take, ep, best.edge_point);
    }
};

/// The quantities both candidate lists share.
template <typename F> struct RayEdgeTerms {
    F a, b, c, dd, ee, den;
    mask_like_t<F> a_ok, c_ok, interior_ok;

    RayEdgeTerms(const Vec3<F> &o, const Vec3<F> &D, const Vec3<F> &s, const Vec3<F> &e) {
        const Vec3<F> w = o - s;
        a = dot3<F>(D, D);
        b = dot3<F>(D, e);
        c = dot3<F>(e, e);
        dd = dot3<F>(D, w);
        ee = dot3<F>(e, w);
        den = a * c - b * b;
        a_ok = usable_length_sq(a);
        c_ok = usable_length_sq(c);
        interior_ok = a_ok && c_ok && (dr::abs(den) > kParallelTolerance * a * c);
    }
};

template <typename F> RayEdgeBest<F> initial_best(const Vec3<F> &o, const Vec3<F> &s, size_t) {
    return RayEdgeBest<F>{F(std::numeric_limits<float>::infinity()), F(0.f), F(0.f), o, s};
}

/// Closest approach of the line o + u d and the edge s + v e (v in [0, 1]),
/// for u in [0, 1] (a segment) or, with `HalfLine`, u >= 0: the line's
/// start, the line's end or the edge ends' projections onto the half-line,
/// the edge ends onto the segment, then the interior solution where it lies
/// inside both.
template <typename F, bool HalfLine>
RayEdgeBest<F> closest_line_edge(const Vec3<F> &o, const Vec3<F> &d, const Vec3<F> &s, const Vec3<F> &e) {
    using Mask = mask_like_t<F>;
    const RayEdgeTerms<F> q(o, d, s, e);
    RayEdgeBest<F> best = initial_best<F>(o, s, 0);
    const UpdateBestRayEdgeCandidate<F> update{d, o, e, s, best};
    const Mask all(true);
    const F zero(0.f), one(1.f);
    F a;
    if constexpr (HalfLine)
        a = dr::select(q.a_ok, q.a, one);
    update(all, zero, segment_param<F>(o, s, e, q.c, q.c_ok));
    if constexpr (HalfLine) {
        update(all, dr::select(q.a_ok, dr::maximum(-q.dd / a, zero), zero), zero);
        update(all, dr::select(q.a_ok, dr::maximum((q.b - q.dd) / a, zero), zero), one);
    } else {
        update(all, one, segment_param<F>(o + d, s, e, q.c, q.c_ok));
        update(all, segment_param<F>(s, o, d, q.a, q.a_ok), zero);
        update(all, segment_param<F>(s + e, o, d, q.a, q.a_ok), one);
    }
    const F den = dr::select(q.interior_ok, q.den, one);
    const F u = (q.b * q.ee - q.c * q.dd) / den;
    const F v = (q.a * q.ee - q.b * q.dd) / den;
    Mask inside = q.interior_ok && u >= 0.f;
    if constexpr (!HalfLine)
        inside = inside && u <= 1.f;
    update(inside && v >= 0.f && v <= 1.f, u, v);
    return best;
}

/// The segment o + u D (u in [0, 1]) against the edge.
template <typename F>
RayEdgeBest<F> closest_segment_edge(const Vec3<F> &o, const Vec3<F> &D, const Vec3<F> &s, const Vec3<F> &e) {
    return closest_line_edge<F, false>(o, D, s, e);
}

/// The half-line o + t d (t >= 0, no upper bound) against the edge.
template <typename F>
RayEdgeBest<F> closest_halfline_edge(const Vec3<F> &o, const Vec3<F> &d, const Vec3<F> &s, const Vec3<F> &e) {
    return closest_line_edge<F, true>(o, d, s, e);
}

} // namespace zarn::edge_math
