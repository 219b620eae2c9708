// Derivatives of one recorded sample of a sampled diffraction accumulation.
// A thread recomputes the sample's power P from the operation's detached
// inputs with the numeric core's own generic functions, evaluated on a dual
// number: a value plus the partial derivatives in a fixed set of input
// scalars ("slots"). The forward kernels carry one partial, the tangent of
// every input at once; the reverse kernels carry one partial per slot and
// add G dP/dx into each slot's gradient. The values follow the accumulation
// operation for operation, so the recomputed sample takes the same branches,
// cells and faces as the one that was added to the grid.
//
// Keller samples are recomputed as the accumulation made them (incoming
// direction from the previous path point, strategy factor J) and J is
// differentiated too: their gradients are those of the accumulated power.
#pragma once

#include "platform/hd.h"
#include "shared/multipath/dfr_math.h"
#include "shared/multipath/dfr_sampling.h"
#include "shared/optix/dfr_accum_ad_params.h"

#include <cmath>
#include <cstdint>

namespace zarn::multipath {

namespace dfr = shared::multipath;
using shared::optix::DfrChainAccumADParams;
using shared::optix::DfrDirectAccumADParams;

// ---------------------------------------------------------------------------
// Dual number with N partials. Its operators and the numeric core's scalar
// helpers are hidden friends, found by the core's unqualified calls.

template <int N> struct DfrDual {
    float v;
    float d[N];

    ZARN_HD DfrDual() : v(0.f) {
        for (int i = 0; i < N; ++i)
            d[i] = 0.f;
    }
    ZARN_HD DfrDual(float x) : v(x) {
        for (int i = 0; i < N; ++i)
            d[i] = 0.f;
    }

    friend ZARN_HD DfrDual operator+(const DfrDual &a, const DfrDual &b) {
        DfrDual r(a.v + b.v);
        for (int i = 0; i < N; ++i)
            r.d[i] = a.d[i] + b.d[i];
        return r;
    }
    friend ZARN_HD DfrDual operator-(const DfrDual &a, const DfrDual &b) {
        DfrDual r(a.v - b.v);
        for (int i = 0; i < N; ++i)
            r.d[i] = a.d[i] - b.d[i];
        return r;
    }
    friend ZARN_HD DfrDual operator-(const DfrDual &a) {
        DfrDual r(-a.v);
        for (int i = 0; i < N; ++i)
            r.d[i] = -a.d[i];
        return r;
    }
    friend ZARN_HD DfrDual operator*(const DfrDual &a, const DfrDual &b) {
        DfrDual r(a.v * b.v);
        for (int i = 0; i < N; ++i)
            r.d[i] = a.d[i] * b.v + a.v * b.d[i];
        return r;
    }
    friend ZARN_HD DfrDual operator/(const DfrDual &a, const DfrDual &b) {
        const float q = a.v / b.v;
        DfrDual r(q);
        for (int i = 0; i < N; ++i)
            r.d[i] = (a.d[i] - q * b.d[i]) / b.v;
        return r;
    }
    /// A square root at or below 1e-6 passes no derivative (its slope is
    /// unbounded there; every such value is floored or rejected downstream).
    friend ZARN_HD DfrDual dfr_sqrt(const DfrDual &a) {
        const float s = sqrtf(a.v);
        DfrDual r(s);
        const float k = s > 1e-6f ? 0.5f / s : 0.f;
        for (int i = 0; i < N; ++i)
            r.d[i] = a.d[i] * k;
        return r;
    }
    friend ZARN_HD DfrDual dfr_sin(const DfrDual &a) {
        DfrDual r(sinf(a.v));
        const float k = cosf(a.v);
        for (int i = 0; i < N; ++i)
            r.d[i] = a.d[i] * k;
        return r;
    }
    friend ZARN_HD DfrDual dfr_cos(const DfrDual &a) {
        DfrDual r(cosf(a.v));
        const float k = -sinf(a.v);
        for (int i = 0; i < N; ++i)
            r.d[i] = a.d[i] * k;
        return r;
    }
    friend ZARN_HD DfrDual dfr_abs(const DfrDual &a) { return a.v < 0.f ? -a : a; }
    // The float helpers' branch rules, so the same operand is chosen.
    friend ZARN_HD DfrDual dfr_max(const DfrDual &a, const DfrDual &b) { return a.v > b.v ? a : b; }
    friend ZARN_HD DfrDual dfr_min(const DfrDual &a, const DfrDual &b) { return a.v < b.v ? a : b; }
    friend ZARN_HD float dfr_value(const DfrDual &a) { return a.v; }
    /// The value of `value` with the derivatives of `slope`.
    friend ZARN_HD DfrDual dfr_with_slope(const DfrDual &value, const DfrDual &slope) {
        DfrDual r = slope;
        r.v = value.v;
        return r;
    }
};

/// Slots of one kernel: the forward kernels seed every slot with its tangent
/// in one partial; the reverse kernels give slot k the unit partial k and
/// remember where its gradient goes.
template <int N, bool Reverse> struct DfrAdSeeds {
    static constexpr int kSlots = N;
    using D = DfrDual<Reverse ? N : 1>;
    float *grad[N];
    int32_t index[N];

    ZARN_HD DfrAdSeeds() {
        for (int k = 0; k < N; ++k) {
            grad[k] = nullptr;
            index[k] = -1;
        }
    }

    ZARN_HD D operator()(float v, int k, const float *tangent, float *g, int32_t i) {
        D r(v);
        if constexpr (Reverse) {
            r.d[k] = 1.f;
            grad[k] = g;
            index[k] = i;
        } else {
            r.d[0] = tangent ? tangent[i] : 0.f;
        }
        return r;
    }
};

/// An edge state's differentiable scalars (the edge part and the exterior
/// angle), their tangents and gradients.
struct DfrAdEdgeArrays {
    shared::optix::EdgeArrays<const float> v, d;
    shared::optix::EdgeArrays<float> g;
    const float *alpha, *d_alpha;
    float *g_alpha;
};

template <typename P> ZARN_HD inline DfrAdEdgeArrays dfr_ad_initial_edge(const P &p) {
    return { p.edge, p.d.edge, p.g.edge, p.exterior_angle, p.d.exterior_angle, p.g.exterior_angle };
}

ZARN_HD inline DfrAdEdgeArrays dfr_ad_recursive_edge(const DfrChainAccumADParams &p) {
    return { p.rec_edge, p.d.rec_edge, p.g.rec_edge, p.rec_exterior_angle, p.d.rec_exterior_angle,
             p.g.rec_exterior_angle };
}

/// Nine slots from `base`: position, direction, t_min, t_max, exterior angle.
template <typename D> struct DfrAdEdge {
    dfr::DfrVec3<D> pos, dir;
    D t_min, t_max, alpha;
};
inline constexpr int kDfrEdgeSlots = 9;

template <typename Seeds>
ZARN_HD inline DfrAdEdge<typename Seeds::D> dfr_ad_load_edge(Seeds &seeds, const DfrAdEdgeArrays &a, int base,
                                                             int32_t s) {
    DfrAdEdge<typename Seeds::D> e;
    e.pos = { seeds(a.v.pos[0][s], base + 0, a.d.pos[0], a.g.pos[0], s),
              seeds(a.v.pos[1][s], base + 1, a.d.pos[1], a.g.pos[1], s),
              seeds(a.v.pos[2][s], base + 2, a.d.pos[2], a.g.pos[2], s) };
    e.dir = { seeds(a.v.dir[0][s], base + 3, a.d.dir[0], a.g.dir[0], s),
              seeds(a.v.dir[1][s], base + 4, a.d.dir[1], a.g.dir[1], s),
              seeds(a.v.dir[2][s], base + 5, a.d.dir[2], a.g.dir[2], s) };
    e.t_min = seeds(a.v.t_min[s], base + 6, a.d.t_min, a.g.t_min, s);
    e.t_max = seeds(a.v.t_max[s], base + 7, a.d.t_max, a.g.t_max, s);
    e.alpha = seeds(a.alpha[s], base + 8, a.d_alpha, a.g_alpha, s);
    return e;
}

/// The edge's direction must have a usable length for its derivative.
ZARN_HD inline bool dfr_ad_edge_ok(const DfrAdEdgeArrays &a, int32_t s) {
    const dfr::DfrVec3<float> d = { a.v.dir[0][s], a.v.dir[1][s], a.v.dir[2][s] };
    const float l = sqrtf(dfr::dfr_max(dfr::dfr_dot(d, d), 0.f));
    return l > 1e-6f && dfr::dfr_finite(l);
}

template <typename D> ZARN_HD inline dfr::DfrVec3<D> dfr_ad_const(const dfr::DfrVec3<float> &v) {
    return { D(v.x), D(v.y), D(v.z) };
}

template <typename D> ZARN_HD inline D dfr_ad_distance(const dfr::DfrVec3<D> &a, const dfr::DfrVec3<D> &b) {
    const dfr::DfrVec3<D> v = b - a;
    return dfr_sqrt(dfr::dfr_dot(v, v));
}

/// Gain of a face in the material table as the accumulation weights with it:
/// differentiable where the gain is positive ("live"), else a constant.
template <typename Seeds>
ZARN_HD inline typename Seeds::D dfr_ad_gain(Seeds &seeds, int k, const float *gain, const float *d_gain,
                                             float *g_gain, int32_t face, float value) {
    using D = typename Seeds::D;
    if (face < 0 || !gain || !(gain[face] > 0.f))
        return D(value);
    return seeds(gain[face], k, d_gain, g_gain, face);
}

/// Suffix reflection of the path's last point q towards the cell centre,
/// with the face corner and normal differentiable (tangents, gradients in
/// the record's triangle and material blocks).
template <typename Seeds, typename P>
ZARN_HD inline dfr::DfrSuffixReflection<typename Seeds::D>
dfr_ad_suffix(Seeds &seeds, const P &p, int slot_gain, int slot_tri, const dfr::DfrVec3<typename Seeds::D> &q,
              const dfr::DfrVec3<float> &centre, int32_t prim0, int32_t prim1, uint32_t h) {
    using D = typename Seeds::D;
    dfr::DfrSuffixReflection<D> r;
    r.ok = false;
    const dfr::DfrTriangles tri = dfr::dfr_triangles_of(p);
    const dfr::DfrMaterialGains mat{ p.mat_gain, p.mat_valid, p.material_count };
    const dfr::DfrSuffixFace sf = dfr::dfr_suffix_face(prim0, prim1, h, tri, mat);
    if (sf.candidates == 0 || !dfr::dfr_triangle_present(tri, sf.face))
        return r;
    const int32_t f = sf.face;
    const dfr::DfrVec3<D> p0 = { seeds(tri.rows.p0[0][f], slot_tri + 0, p.d.tri_p0[0], p.g.tri_p0[0], f),
                                 seeds(tri.rows.p0[1][f], slot_tri + 1, p.d.tri_p0[1], p.g.tri_p0[1], f),
                                 seeds(tri.rows.p0[2][f], slot_tri + 2, p.d.tri_p0[2], p.g.tri_p0[2], f) };
    const dfr::DfrVec3<D> n = { seeds(tri.rows.normal[0][f], slot_tri + 3, p.d.tri_normal[0], p.g.tri_normal[0], f),
                                seeds(tri.rows.normal[1][f], slot_tri + 4, p.d.tri_normal[1], p.g.tri_normal[1], f),
                                seeds(tri.rows.normal[2][f], slot_tri + 5, p.d.tri_normal[2], p.g.tri_normal[2], f) };
    const dfr::DfrVec3<D> e1 = { D(tri.rows.e1[0][f]), D(tri.rows.e1[1][f]), D(tri.rows.e1[2][f]) };
    const dfr::DfrVec3<D> e2 = { D(tri.rows.e2[0][f]), D(tri.rows.e2[1][f]), D(tri.rows.e2[2][f]) };
    const D gr = dfr_ad_gain(seeds, slot_gain, p.mat_gain, p.d.mat_gain, p.g.mat_gain, f,
                             dfr::dfr_reflection_gain(f, mat));
    return dfr::dfr_suffix_reflection_on(q, dfr_ad_const<D>(centre), f, sf.candidates, p0, e1, e2, n, gr,
                                         D(p.wavelength));
}

/// Class counts of the record (already the effective ones).
template <typename P> ZARN_HD inline dfr::DfrSampleCounts dfr_ad_counts(const P &p) {
    dfr::DfrSampleCounts c;
    c.direct = p.direct_samples > 0 ? p.direct_samples : 0;
    c.keller = p.keller_samples > 0 ? p.keller_samples : 0;
    c.suffix = p.suffix_samples > 0 ? p.suffix_samples : 0;
    c.total = (int64_t) c.direct + (int64_t) c.keller + (int64_t) c.suffix;
    return c;
}

ZARN_HD inline int32_t dfr_ad_class_count(dfr::DfrLaneClass cls, const dfr::DfrSampleCounts &c) {
    return cls == dfr::DfrLaneClass::Direct ? c.direct : (cls == dfr::DfrLaneClass::Keller ? c.keller : c.suffix);
}

// ---------------------------------------------------------------------------
// First order

enum DfrDirectSlot : int {
    kDfrDirectEdge = 0,        // nine edge slots
    kDfrDirectSrc = 9,         // three
    kDfrDirectSrcPower = 12,
    kDfrDirectEdgeGain = 13,
    kDfrDirectFaceGain = 14,
    kDfrDirectTriangle = 15,   // corner and normal, six
    kDfrDirectSlots = 21
};

/// The power of recorded sample idx with its derivatives, and its cell;
/// false: the sample is skipped (nothing recorded, or a test fails).
template <typename Seeds>
ZARN_HD inline bool dfr_direct_ad_sample(const DfrDirectAccumADParams &p, uint32_t idx, Seeds &seeds,
                                         typename Seeds::D &power, int32_t &cell) {
    using D = typename Seeds::D;
    const int32_t s = p.capture_state ? p.capture_state[idx] : -1;
    const int32_t c = p.capture_cell ? p.capture_cell[idx] : -1;
    const int32_t m = p.capture_material ? p.capture_material[idx] : -1;
    const float u = p.capture_u ? p.capture_u[idx] : 0.f;
    const int64_t cells = (int64_t) p.grid.resolution0 * (int64_t) p.grid.resolution1;
    if (s < 0 || c < 0 || s >= p.state_count || (int64_t) c >= cells)
        return false;
    const dfr::DfrSampleCounts counts = dfr_ad_counts(p);
    const dfr::DfrLaneClass cls = dfr::dfr_lane_class(idx, counts);
    const int32_t n = dfr_ad_class_count(cls, counts);
    if (n < 1)
        return false;
    const DfrAdEdgeArrays ea = dfr_ad_initial_edge(p);
    if (!dfr_ad_edge_ok(ea, s))
        return false;
    const DfrAdEdge<D> edge = dfr_ad_load_edge(seeds, ea, kDfrDirectEdge, s);
    const dfr::DfrVec3<D> src = { seeds(p.src[0][s], kDfrDirectSrc + 0, p.d.src[0], p.g.src[0], s),
                                  seeds(p.src[1][s], kDfrDirectSrc + 1, p.d.src[1], p.g.src[1], s),
                                  seeds(p.src[2][s], kDfrDirectSrc + 2, p.d.src[2], p.g.src[2], s) };
    const D src_power = seeds(p.src_power[s], kDfrDirectSrcPower, p.d.src_power, p.g.src_power, s);
    const dfr::DfrVec3<D> q = dfr::dfr_edge_point(edge.pos, edge.dir, edge.t_min, edge.t_max, D(u));

    // The wedge face the accumulation weighted the edge with.
    float g_value = 1.f;
    int32_t g_face = -1;
    if (m >= 0 && m < p.material_count && p.mat_gain && (!p.mat_valid || p.mat_valid[m] != 0)) {
        g_value = dfr::dfr_max(p.mat_gain[m], 0.f);
        g_face = m;
    }
    const D g = dfr_ad_gain(seeds, kDfrDirectEdgeGain, p.mat_gain, p.d.mat_gain, p.g.mat_gain, g_face, g_value);

    const dfr::DfrGridParams grid = p.grid;
    const dfr::DfrVec3<float> centre = dfr::dfr_grid_cell_point(grid, (uint32_t) c);
    dfr::DfrVec3<D> r = dfr_ad_const<D>(centre);
    D factor(1.f), d_out;
    if (cls == dfr::DfrLaneClass::Keller) {
        const dfr::DfrVec3<D> e = dfr::dfr_unit(edge.dir);
        const dfr::DfrKellerCone<D> cone =
            dfr::dfr_keller_direction(e, dfr::dfr_unit(q - src), D(dfr::dfr_draw_keller_psi(p.seed, idx)));
        const dfr::DfrKellerHit<D> h = dfr::dfr_keller_hit(q, e, cone, grid);
        if (!h.ok)
            return false;
        r = h.point;
        factor = h.jacobian;
    } else if (cls == dfr::DfrLaneClass::Suffix) {
        if (p.triangle_count < 1)
            return false;
        const dfr::DfrSuffixReflection<D> sr =
            dfr_ad_suffix(seeds, p, kDfrDirectFaceGain, kDfrDirectTriangle, q, centre, p.prim0 ? p.prim0[s] : -1,
                          p.prim1 ? p.prim1[s] : -1, dfr::dfr_draw_suffix_face(p.seed, idx));
        if (!sr.ok)
            return false;
        factor = sr.factor;
        d_out = sr.d_out;
    }
    if (cls != dfr::DfrLaneClass::Suffix)
        d_out = dfr_ad_distance(q, r);
    const D d_in = dfr_ad_distance(src, q);
    const D w = src_power * dfr::dfr_edge_weight(edge.t_max - edge.t_min, edge.alpha, g, d_in, d_out);
    power = dfr::dfr_sample_power(D(p.wavelength), 1, p.grid.cell_area, w, n, factor);
    if (!dfr::dfr_power_contributes(power.v))
        return false;
    cell = c;
    return true;
}

// ---------------------------------------------------------------------------
// Chains of two or three edges

enum DfrChainSlot : int {
    kDfrChainFirstEdge = 0,    // nine slots of the initial state
    kDfrChainSrc = 9,          // three
    kDfrChainSrcPower = 12,
    kDfrChainSecondEdge = 13,  // nine slots of recursive state b
    kDfrChainThirdEdge = 22,   // nine slots of recursive state c3
    kDfrChainGain = 31,        // three edge gains
    kDfrChainFaceGain = 34,
    kDfrChainTriangle = 35,    // six
    kDfrChainSlots = 41
};

template <typename Seeds>
ZARN_HD inline typename Seeds::D dfr_chain_ad_edge_gain(Seeds &seeds, const DfrChainAccumADParams &p, int k,
                                                        int32_t prim0, int32_t prim1) {
    const dfr::DfrFaceGain fg = dfr::dfr_face_gain(prim0, prim1, p.mat_gain, p.mat_valid, p.material_count);
    return dfr_ad_gain(seeds, k, p.mat_gain, p.d.mat_gain, p.g.mat_gain, fg.face, fg.gain);
}

template <typename Seeds>
ZARN_HD inline bool dfr_chain_ad_sample(const DfrChainAccumADParams &p, uint32_t idx, Seeds &seeds,
                                        typename Seeds::D &power, int32_t &cell) {
    using D = typename Seeds::D;
    const int32_t c = p.capture_cell ? p.capture_cell[idx] : 0;
    const int64_t cells = (int64_t) p.grid.resolution0 * (int64_t) p.grid.resolution1;
    const int32_t order = p.max_order;
    if (c < 0 || (int64_t) c >= cells || p.state_count < 1 || p.rec_state_count < 1 || (order != 2 && order != 3))
        return false;
    const dfr::DfrSampleCounts counts = dfr_ad_counts(p);
    const dfr::DfrLaneClass cls = dfr::dfr_lane_class(idx, counts);
    const int32_t n = dfr_ad_class_count(cls, counts);
    if (n < 1)
        return false;

    const int32_t a = (int32_t) (idx % (uint32_t) p.state_count);
    const int32_t b = (int32_t) dfr::dfr_draw_r1(p.seed, idx, p.rec_state_count);
    const int32_t c3 = order == 3 ? (int32_t) dfr::dfr_draw_r2(p.seed, idx, p.rec_state_count) : b;
    const DfrAdEdgeArrays ia = dfr_ad_initial_edge(p), ra = dfr_ad_recursive_edge(p);
    if (!dfr_ad_edge_ok(ia, a) || !dfr_ad_edge_ok(ra, b) || (order == 3 && !dfr_ad_edge_ok(ra, c3)))
        return false;

    const DfrAdEdge<D> e1 = dfr_ad_load_edge(seeds, ia, kDfrChainFirstEdge, a);
    const DfrAdEdge<D> e2 = dfr_ad_load_edge(seeds, ra, kDfrChainSecondEdge, b);
    DfrAdEdge<D> e3 = e2;
    if (order == 3)
        e3 = dfr_ad_load_edge(seeds, ra, kDfrChainThirdEdge, c3);
    const dfr::DfrVec3<D> src = { seeds(p.src[0][a], kDfrChainSrc + 0, p.d.src[0], p.g.src[0], a),
                                  seeds(p.src[1][a], kDfrChainSrc + 1, p.d.src[1], p.g.src[1], a),
                                  seeds(p.src[2][a], kDfrChainSrc + 2, p.d.src[2], p.g.src[2], a) };
    const D src_power = seeds(p.src_power[a], kDfrChainSrcPower, p.d.src_power, p.g.src_power, a);

    const dfr::DfrVec3<D> p1 =
        dfr::dfr_edge_point(e1.pos, e1.dir, e1.t_min, e1.t_max, D(dfr::dfr_draw_u0(p.seed, idx)));
    const dfr::DfrVec3<D> p2 =
        dfr::dfr_edge_point(e2.pos, e2.dir, e2.t_min, e2.t_max, D(dfr::dfr_draw_u1(p.seed, idx)));
    const dfr::DfrVec3<D> p3 =
        order == 3 ? dfr::dfr_edge_point(e3.pos, e3.dir, e3.t_min, e3.t_max, D(dfr::dfr_draw_u2(p.seed, idx))) : p2;
    const int32_t last = order == 3 ? c3 : b;
    const dfr::DfrVec3<D> &q = p3;
    const dfr::DfrVec3<D> &before = order == 3 ? p2 : p1;
    const DfrAdEdge<D> &last_edge = order == 3 ? e3 : e2;

    const dfr::DfrGridParams grid = p.grid;
    const dfr::DfrVec3<float> centre = dfr::dfr_grid_cell_point(grid, (uint32_t) c);
    dfr::DfrVec3<D> receiver = dfr_ad_const<D>(centre);
    D factor(1.f);
    if (cls == dfr::DfrLaneClass::Keller) {
        const dfr::DfrVec3<D> e = dfr::dfr_unit(last_edge.dir);
        const dfr::DfrKellerCone<D> cone = dfr::dfr_keller_direction(
            e, dfr::dfr_unit(q - before), D(dfr::dfr_draw_chain_keller_psi(p.seed, idx, order)));
        const dfr::DfrKellerHit<D> h = dfr::dfr_keller_hit(q, e, cone, grid);
        if (!h.ok)
            return false;
        receiver = h.point;
        factor = h.jacobian;
    } else if (cls == dfr::DfrLaneClass::Suffix) {
        if (p.triangle_count < 1)
            return false;
        const dfr::DfrSuffixReflection<D> sr =
            dfr_ad_suffix(seeds, p, kDfrChainFaceGain, kDfrChainTriangle, q, centre, p.rec_prim0 ? p.rec_prim0[last] : -1,
                          p.rec_prim1 ? p.rec_prim1[last] : -1, dfr::dfr_draw_chain_suffix_face(p.seed, idx, order));
        if (!sr.ok)
            return false;
        receiver = sr.point;
        factor = sr.factor;
    }

    auto prim = [](const int32_t *a_, int32_t i) { return a_ ? a_[i] : -1; };
    const D g1 = dfr_chain_ad_edge_gain(seeds, p, kDfrChainGain + 0, prim(p.prim0, a), prim(p.prim1, a));
    const D g2 = dfr_chain_ad_edge_gain(seeds, p, kDfrChainGain + 1, prim(p.rec_prim0, b), prim(p.rec_prim1, b));
    const D d01 = dfr_ad_distance(src, p1), d12 = dfr_ad_distance(p1, p2);
    D weights = src_power * dfr::dfr_edge_weight(e1.t_max - e1.t_min, e1.alpha, g1, d01, d12);
    if (order == 3) {
        const D g3 =
            dfr_chain_ad_edge_gain(seeds, p, kDfrChainGain + 2, prim(p.rec_prim0, c3), prim(p.rec_prim1, c3));
        const D d23 = dfr_ad_distance(p2, p3);
        weights = weights * (dfr::dfr_edge_weight(e2.t_max - e2.t_min, e2.alpha, g2, d12, d23) *
                             dfr::dfr_edge_weight(e3.t_max - e3.t_min, e3.alpha, g3, d23,
                                                  dfr_ad_distance(p3, receiver)));
    } else {
        weights = weights * dfr::dfr_edge_weight(e2.t_max - e2.t_min, e2.alpha, g2, d12, dfr_ad_distance(p2, receiver));
    }
    power = dfr::dfr_sample_power(D(p.wavelength), order - 1, p.grid.cell_area, weights, n, factor);
    if (!dfr::dfr_power_contributes(power.v))
        return false;
    cell = c;
    return true;
}

// ---------------------------------------------------------------------------
// Outputs

/// Forward: dP into the cell's power tangent, dP / (2 sqrt P) into the real
/// part of its field_x tangent (the accumulation adds P and sqrt P there).
template <typename P> ZARN_HD inline void dfr_ad_push_tangent(const P &p, int32_t cell, float value, float dp) {
    if (p.out_d_power)
        hd::atomic_add(p.out_d_power + cell, dp);
    const float root = sqrtf(dfr::dfr_max(value, 0.f));
    if (p.out_d_field_x_re && root > 1e-6f)
        hd::atomic_add(p.out_d_field_x_re + cell, 0.5f * dp / root);
}

/// Reverse: G of the cell from both output gradients; 0 skips the sample.
template <typename P> ZARN_HD inline float dfr_ad_cell_gradient(const P &p, int32_t cell, float value) {
    float g = p.g_power ? p.g_power[cell] : 0.f;
    const float root = sqrtf(dfr::dfr_max(value, 0.f));
    if (p.g_field_x_re && root > 1e-6f)
        g = g + 0.5f * p.g_field_x_re[cell] / root;
    return g;
}

template <typename Seeds, typename D> ZARN_HD inline void dfr_ad_pull(const Seeds &seeds, const D &power, float g) {
    for (int k = 0; k < Seeds::kSlots; ++k)
        if (seeds.grad[k] && seeds.index[k] >= 0)
            hd::atomic_add(seeds.grad[k] + seeds.index[k], g * power.d[k]);
}

struct DfrDirectAdSample {
    template <typename Seeds>
    ZARN_HD bool operator()(const DfrDirectAccumADParams &p, uint32_t idx, Seeds &seeds, typename Seeds::D &power,
                            int32_t &cell) const {
        return dfr_direct_ad_sample(p, idx, seeds, power, cell);
    }
};

struct DfrChainAdSample {
    template <typename Seeds>
    ZARN_HD bool operator()(const DfrChainAccumADParams &p, uint32_t idx, Seeds &seeds, typename Seeds::D &power,
                            int32_t &cell) const {
        return dfr_chain_ad_sample(p, idx, seeds, power, cell);
    }
};

/// One thread of any of the four kernels.
template <bool Reverse, int Slots, typename P, typename Sample>
ZARN_HD inline void dfr_ad_thread(const P &p, uint32_t idx, Sample sample) {
    if (idx >= (uint32_t) p.sample_count || !p.capture_valid || p.capture_valid[idx] == 0)
        return;
    DfrAdSeeds<Slots, Reverse> seeds;
    typename DfrAdSeeds<Slots, Reverse>::D power;
    int32_t cell = -1;
    if (!sample(p, idx, seeds, power, cell))
        return;
    if constexpr (Reverse) {
        const float g = dfr_ad_cell_gradient(p, cell, power.v);
        if (g == 0.f || !dfr::dfr_finite(g))
            return;
        dfr_ad_pull(seeds, power, g);
    } else {
        dfr_ad_push_tangent(p, cell, power.v, power.d[0]);
    }
}

} // namespace zarn::multipath
