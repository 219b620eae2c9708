// Sample generation of the sampled diffraction accumulations: effective
// strategy counts, lane decomposition, the hash sequence with its fixed draw
// keys, and the three strategies' geometry (edge point, Keller cone, suffix
// reflection). Every draw is a pure function of (seed, launch index, key), so
// the OptiX programs, the CUDA twins and the AD kernels regenerate the same
// sample from its index. All integer arithmetic is unsigned 32-bit and wraps.
#pragma once

#include "shared/multipath/dfr_math.h"
#include "shared/optix/record_parts.h"

#include <cstdint>
#include <type_traits>

namespace zarn::shared::multipath {

constexpr uint32_t kDfrStrategyDirect = 1u;
constexpr uint32_t kDfrStrategyKeller = 2u;
constexpr uint32_t kDfrStrategySuffix = 4u;

// ---------------------------------------------------------------------------
// Effective counts

struct DfrSampleCounts {
    int32_t direct, keller, suffix;
    int64_t total; // direct + keller + suffix, without overflow; negative counts enter unchanged
};

/// Counts of the enabled strategies. Applying it again to its own result
/// (as the device does with the stored counts) changes nothing.
ZARN_HD inline DfrSampleCounts dfr_sample_counts(uint32_t strategy_mask, int32_t samples, int32_t direct_samples,
                                                 int32_t keller_samples, int32_t suffix_samples) {
    DfrSampleCounts c;
    c.direct = (strategy_mask & kDfrStrategyDirect) ? (direct_samples >= 1 ? direct_samples : samples) : 0;
    c.keller = (strategy_mask & kDfrStrategyKeller) ? keller_samples : 0;
    c.suffix = (strategy_mask & kDfrStrategySuffix) ? suffix_samples : 0;
    c.total = (int64_t) c.direct + (int64_t) c.keller + (int64_t) c.suffix;
    return c;
}

/// The counts a launch record carries (the stored effective counts masked again).
template <typename Record> ZARN_HD inline DfrSampleCounts dfr_sample_counts_of(const Record &r) {
    return dfr_sample_counts(r.strategy_mask, r.samples, r.direct_samples, r.keller_samples, r.suffix_samples);
}

enum class DfrLaneClass : int32_t { Direct = 0, Keller = 1, Suffix = 2 };

/// Class of lane idx: [0, D) direct, [D, D + K) Keller, the rest suffix.
ZARN_HD inline DfrLaneClass dfr_lane_class(uint32_t idx, const DfrSampleCounts &c) {
    int64_t i = (int64_t) idx;
    if (i < (int64_t) c.direct)
        return DfrLaneClass::Direct;
    if (i < (int64_t) c.direct + (int64_t) c.keller)
        return DfrLaneClass::Keller;
    return DfrLaneClass::Suffix;
}

/// N of the lane's class, floored at 1 (it divides the contribution).
ZARN_HD inline float dfr_class_count(DfrLaneClass k, const DfrSampleCounts &c) {
    int32_t n = k == DfrLaneClass::Direct ? c.direct : (k == DfrLaneClass::Keller ? c.keller : c.suffix);
    return (float) (n > 1 ? n : 1);
}

struct DfrLane {
    uint32_t state, cell;
};

/// State idx mod S and default cell (idx div S) mod C; S, C < 1 read as 1.
ZARN_HD inline DfrLane dfr_lane(uint32_t idx, int32_t state_count, int32_t cell_count) {
    uint32_t s = state_count > 0 ? (uint32_t) state_count : 1u;
    uint32_t c = cell_count > 0 ? (uint32_t) cell_count : 1u;
    return { idx % s, (idx / s) % c };
}

// ---------------------------------------------------------------------------
// Hash sequence

/// lowbias32.
ZARN_HD inline uint32_t dfr_hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

/// Uniform in [0, 1) from the low 24 bits of the hash.
ZARN_HD inline float dfr_uniform(uint32_t x) { return (float) (dfr_hash(x) & 0xffffffu) * 5.96046448e-08f; }

constexpr uint32_t kDfrPhi = 0x9e3779b9u;

ZARN_HD inline uint32_t dfr_mod(uint32_t h, int32_t n) { return n > 0 ? h % (uint32_t) n : 0u; }

/// Position on the (initial) edge.
ZARN_HD inline float dfr_draw_u0(uint32_t seed, uint32_t idx) { return dfr_uniform(seed ^ idx); }
/// Keller cone angle, first order.
ZARN_HD inline float dfr_draw_keller_psi(uint32_t seed, uint32_t idx) {
    return kDfrTwoPi * dfr_uniform(idx ^ seed ^ 0x9e3779b9u);
}
/// Suffix face choice, first order.
ZARN_HD inline uint32_t dfr_draw_suffix_face(uint32_t seed, uint32_t idx) { return dfr_hash(idx ^ seed ^ 0x81af1549u); }
/// First recursive state of a chain (rec_count states).
ZARN_HD inline uint32_t dfr_draw_r1(uint32_t seed, uint32_t idx, int32_t rec_count) {
    return dfr_mod(dfr_hash(idx ^ (seed * kDfrPhi) ^ 0x51ed270bu), rec_count);
}
/// Second recursive state (third order).
ZARN_HD inline uint32_t dfr_draw_r2(uint32_t seed, uint32_t idx, int32_t rec_count) {
    return dfr_mod(dfr_hash(idx ^ (seed * 0x85ebca6bu) ^ 0xc2b2ae35u), rec_count);
}
/// Position on the first recursive edge.
ZARN_HD inline float dfr_draw_u1(uint32_t seed, uint32_t idx) { return dfr_uniform(seed ^ idx ^ 0x3c6ef372u); }
/// Position on the second recursive edge (third order).
ZARN_HD inline float dfr_draw_u2(uint32_t seed, uint32_t idx) { return dfr_uniform(idx ^ seed ^ 0x78dde6e4u); }
/// Keller cone angle of a chain of `max_order` edges.
ZARN_HD inline float dfr_draw_chain_keller_psi(uint32_t seed, uint32_t idx, int32_t max_order) {
    return kDfrTwoPi * dfr_uniform(idx ^ seed ^ ((uint32_t) max_order * kDfrPhi + 0x5384540fu));
}
/// Suffix face choice of a chain of `max_order` edges.
ZARN_HD inline uint32_t dfr_draw_chain_suffix_face(uint32_t seed, uint32_t idx, int32_t max_order) {
    return dfr_hash(idx ^ seed ^ ((uint32_t) max_order * kDfrPhi + 0x36fbef9fu));
}

// ---------------------------------------------------------------------------
// Strategy geometry (templates over the scalar type)

/// edge_pos + unit(edge_dir) (t_min + u (t_max - t_min)).
template <typename T>
ZARN_HD inline DfrVec3<T> dfr_edge_point(const DfrVec3<T> &pos, const DfrVec3<T> &dir, const T &t_min,
                                         const T &t_max, const T &u) {
    return pos + dfr_unit(dir) * (t_min + u * (t_max - t_min));
}

/// Keller cone about the unit edge e for the unit incoming direction a.
template <typename T> struct DfrKellerCone {
    DfrVec3<T> d;   // outgoing direction at psi
    DfrVec3<T> dd;  // its derivative in psi
};

template <typename T>
ZARN_HD inline DfrKellerCone<T> dfr_keller_direction(const DfrVec3<T> &e, const DfrVec3<T> &a, const T &psi) {
    T c = dfr_min(dfr_max(dfr_dot(e, a), T(-1.f)), T(1.f));
    T s = dfr_sqrt(dfr_max(T(1.f) - c * c, T(0.f)));
    DfrVec3<T> perp = a - e * dfr_dot(e, a);
    DfrVec3<T> b1 = dfr_value(dfr_dot(perp, perp)) > 1e-12f ? dfr_unit(perp) : dfr_perp_helper(e);
    DfrVec3<T> b2 = dfr_unit(dfr_cross(e, b1));
    T cp = dfr_cos(psi), sp = dfr_sin(psi);
    DfrKellerCone<T> k;
    k.d = dfr_unit(e * c + (b1 * cp + b2 * sp) * s);
    k.dd = (b2 * cp - b1 * sp) * s;
    return k;
}

template <typename T> struct DfrKellerHit {
    bool ok;
    DfrVec3<T> point;
    int32_t cell;
    T jacobian;
};

/// Plane hit of the cone direction from q, its cell and the sampling Jacobian
/// |dH/ds x dH/dpsi| 2 pi / cell_area.
template <typename T>
ZARN_HD inline DfrKellerHit<T> dfr_keller_hit(const DfrVec3<T> &q, const DfrVec3<T> &e, const DfrKellerCone<T> &k,
                                              const DfrGridParams &g) {
    DfrKellerHit<T> h;
    h.ok = false;
    h.cell = -1;
    h.point = q;
    h.jacobian = T(0.f);
    T d_a = dfr_component(k.d, g.axis);
    if (!(dfr_abs(dfr_value(d_a)) > 1e-6f))
        return h;
    T t = (T(g.position) - dfr_component(q, g.axis)) / d_a;
    if (!(dfr_value(t) > 1e-4f) || !dfr_finite(dfr_value(t)))
        return h;
    h.point = q + k.d * t;
    DfrVec3<T> gs = e - k.d * (dfr_component(e, g.axis) / d_a);
    DfrVec3<T> gpsi = (k.dd - k.d * (dfr_component(k.dd, g.axis) / d_a)) * t;
    DfrVec3<T> cr = dfr_cross(gs, gpsi);
    h.jacobian = dfr_sqrt(dfr_dot(cr, cr)) * T(kDfrTwoPi) / T(dfr_max(g.cell_area, 1e-6f));
    if (!dfr_finite(dfr_value(h.jacobian)))
        return h;
    DfrVec3<float> pv = { dfr_value(h.point.x), dfr_value(h.point.y), dfr_value(h.point.z) };
    h.cell = dfr_grid_cell_of_point(g, pv);
    h.ok = h.cell >= 0;
    return h;
}

/// Scene triangles (corner, edge vectors, normals; scene-wide, by global id).
struct DfrTriangles {
    shared::optix::TriangleRows rows;
    int32_t count;
};

template <typename Record> ZARN_HD inline DfrTriangles dfr_triangles_of(const Record &r) {
    return { r.tri, r.triangle_count };
}

/// Material gain table of the sampled model.
struct DfrMaterialGains {
    const float *gain;
    const uint8_t *valid; // null: every entry valid
    int32_t count;
};

template <typename T> struct DfrSuffixReflection {
    bool ok;
    int32_t face;
    DfrVec3<T> point;  // reflection point M
    T factor;          // g_r^2 (lambda / 4 pi)^2 / |P - M|^2 x candidates
    T d_out;           // |M - Q|: the diffraction's outgoing distance
};

/// The face a suffix sample reflects on: the usable candidates among prim0
/// and prim1 (prim1 counted once when equal) and the draw `h` between them.
struct DfrSuffixFace {
    int32_t face;        // -1: no usable candidate
    uint32_t candidates; // 0, 1 or 2
};

ZARN_HD inline DfrSuffixFace dfr_suffix_face(int32_t prim0, int32_t prim1, uint32_t h, const DfrTriangles &tri,
                                             const DfrMaterialGains &mat) {
    auto usable = [&](int32_t f) {
        return f >= 0 && f < tri.count && f < mat.count && (!mat.valid || mat.valid[f] != 0);
    };
    bool u0 = usable(prim0), u1 = prim1 != prim0 && usable(prim1);
    uint32_t c = (u0 ? 1u : 0u) + (u1 ? 1u : 0u);
    if (c == 0)
        return { -1, 0u };
    return { (u0 && (h & (c - 1u)) == 0u) ? prim0 : prim1, c };
}

/// Whether the scene triangle arrays hold `face`.
ZARN_HD inline bool dfr_triangle_present(const DfrTriangles &tri, int32_t face) {
    if (face < 0 || face >= tri.count)
        return false;
    for (int a = 0; a < 3; ++a)
        if (!tri.rows.p0[a] || !tri.rows.e1[a] || !tri.rows.e2[a] || !tri.rows.normal[a])
            return false;
    return true;
}

/// Reflection gain of a face: max(gain, 0) with a valid material, else 1.
ZARN_HD inline float dfr_reflection_gain(int32_t face, const DfrMaterialGains &mat) {
    if (mat.gain && face < mat.count && (!mat.valid || mat.valid[face] != 0))
        return dfr_max(mat.gain[face], 0.f);
    return 1.f;
}

/// The reflection itself, on a face given by its corner p0, edge vectors e1,
/// e2, stored normal n and reflection gain gr (values of T, so that a dual
/// number can carry their derivatives), from the diffraction point q to the
/// cell centre p; `candidates` multiplies the factor.
template <typename T>
ZARN_HD inline DfrSuffixReflection<T>
dfr_suffix_reflection_on(const DfrVec3<T> &q, const DfrVec3<T> &p, int32_t face, uint32_t candidates,
                         const DfrVec3<T> &p0, const DfrVec3<T> &e1, const DfrVec3<T> &e2, DfrVec3<T> n, const T &gr,
                         const T &lambda) {
    DfrSuffixReflection<T> r;
    r.ok = false;
    r.face = face;
    r.point = q;
    r.factor = T(0.f);
    r.d_out = T(0.f);
    if (!(dfr_value(dfr_dot(n, n)) > 1e-12f))
        n = dfr_cross(e1, e2);
    n = dfr_unit(n);
    if (dfr_value(n.x) == 0.f && dfr_value(n.y) == 0.f && dfr_value(n.z) == 0.f)
        return r;
    DfrVec3<T> qi = q - n * (T(2.f) * dfr_dot(q - p0, n));
    DfrVec3<T> to_p = p - qi;
    T len = dfr_sqrt(dfr_dot(to_p, to_p));
    if (!(dfr_value(len) > 1e-4f) || !dfr_finite(dfr_value(len)))
        return r;
    DfrVec3<T> w = to_p * (T(1.f) / len);
    DfrVec3<T> pvec = dfr_cross(w, e2);
    T det = dfr_dot(e1, pvec);
    if (!(dfr_abs(dfr_value(det)) > 1e-7f))
        return r;
    DfrVec3<T> tvec = qi - p0;
    T u = dfr_dot(tvec, pvec) / det;
    if (dfr_value(u) < -1e-5f || dfr_value(u) > 1.00001f)
        return r;
    DfrVec3<T> qvec = dfr_cross(tvec, e1);
    T v = dfr_dot(w, qvec) / det;
    if (dfr_value(v) < -1e-5f || dfr_value(u + v) > 1.00001f)
        return r;
    T t = dfr_dot(e2, qvec) / det;
    if (!(dfr_value(t) > 1e-4f) || !(dfr_value(t) < dfr_value(len) - 1e-4f) || !dfr_finite(dfr_value(t)))
        return r;
    if constexpr (!std::is_same_v<T, float>) {
        // A dual number: the reflection point moves with the face plane
        // (p0, n), so t differentiates as that plane's hit (the triangle's
        // edge vectors only decide whether it is hit).
        t = dfr_with_slope(t, dfr_dot(n, p0 - qi) / dfr_dot(n, w));
    }
    DfrVec3<T> m = qi + w * t;
    DfrVec3<T> d1 = m - q, d2 = p - m;
    T l1 = dfr_sqrt(dfr_dot(d1, d1)), l2 = dfr_sqrt(dfr_dot(d2, d2));
    if (!(dfr_value(l1) > 1e-6f) || !(dfr_value(l2) > 1e-6f))
        return r;
    DfrVec3<T> o = d1 * (T(1.f) / l1);
    DfrVec3<T> nf = dfr_value(dfr_dot(n, o)) > 0.f ? -n : n;
    DfrVec3<T> mirrored = o - nf * (T(2.f) * dfr_dot(o, nf));
    if (!(dfr_value(dfr_dot(mirrored, d2 * (T(1.f) / l2))) > 0.999f))
        return r;
    T factor = gr * gr * dfr_free_space_factor(lambda) / dfr_max(l2 * l2, T(1e-6f)) *
               T((float) (candidates > 1u ? candidates : 1u));
    if (!dfr_finite(dfr_value(factor)))
        return r;
    r.ok = true;
    r.point = m;
    r.factor = factor;
    r.d_out = l1;
    return r;
}

/// One specular reflection on a face of the last edge (prim0 / prim1) from the
/// diffraction point q to the cell centre p; `h` is the suffix face draw.
template <typename T>
ZARN_HD inline DfrSuffixReflection<T> dfr_suffix_reflection(const DfrVec3<T> &q, int32_t prim0, int32_t prim1,
                                                            const DfrVec3<T> &p, uint32_t h, const T &lambda,
                                                            const DfrTriangles &tri, const DfrMaterialGains &mat) {
    DfrSuffixReflection<T> r;
    r.ok = false;
    r.face = -1;
    r.point = q;
    r.factor = T(0.f);
    r.d_out = T(0.f);
    const DfrSuffixFace sf = dfr_suffix_face(prim0, prim1, h, tri, mat);
    if (sf.candidates == 0 || !dfr_triangle_present(tri, sf.face))
        return r;
    const int32_t face = sf.face;
    DfrVec3<T> p0 = { T(tri.rows.p0[0][face]), T(tri.rows.p0[1][face]), T(tri.rows.p0[2][face]) };
    DfrVec3<T> e1 = { T(tri.rows.e1[0][face]), T(tri.rows.e1[1][face]), T(tri.rows.e1[2][face]) };
    DfrVec3<T> e2 = { T(tri.rows.e2[0][face]), T(tri.rows.e2[1][face]), T(tri.rows.e2[2][face]) };
    DfrVec3<T> n = { T(tri.rows.normal[0][face]), T(tri.rows.normal[1][face]), T(tri.rows.normal[2][face]) };
    return dfr_suffix_reflection_on(q, p, face, sf.candidates, p0, e1, e2, n, T(dfr_reflection_gain(face, mat)),
                                    lambda);
}

} // namespace zarn::shared::multipath
