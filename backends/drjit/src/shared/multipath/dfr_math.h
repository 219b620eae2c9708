// Numeric core of the diffraction programs: grid mapping, the sampled power
// model, UTD wedge geometry and coefficients, Fresnel integrals, face
// reflection and finite-edge factors. One definition serves the OptiX
// programs, their CUDA twins and the AD kernels; all of them are compiled
// with the same floating-point flags (see CMakeLists.txt), so a draw, a point
// or a cell comes out bit-identical whichever of them computes it.
//
// Single precision throughout, with the accurate library functions. The
// power model and the geometry are templates over the scalar type so that the
// AD kernels can run the same code on a dual number: they call the scalar
// helpers below unqualified (dfr_sqrt, dfr_max, dfr_value, ...), which a dual
// type overloads next to its own definition (and constructs from a float).
// The UTD functions are templates over the lane type in the same way: a
// float, or eight CPU lanes at once (DfrLanes, dfr_lanes.h), with conditions
// as masks and selects.
#pragma once

#include "platform/hd.h"
#include "shared/multipath/dfr_lanes.h"
#include "shared/multipath/fresnel.h"
#include "shared/optix/record_parts.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace zarn::shared::multipath {

// ---------------------------------------------------------------------------
// Scalar helpers (float versions; a dual number brings its own overloads)

ZARN_HD inline float dfr_sqrt(float x) { return sqrtf(x); }
ZARN_HD inline float dfr_sin(float x) { return sinf(x); }
ZARN_HD inline float dfr_cos(float x) { return cosf(x); }
ZARN_HD inline float dfr_abs(float x) { return fabsf(x); }
ZARN_HD inline float dfr_max(float a, float b) { return a > b ? a : b; }
ZARN_HD inline float dfr_min(float a, float b) { return a < b ? a : b; }
ZARN_HD inline float dfr_value(float x) { return x; }
ZARN_HD inline bool dfr_finite(float x) { return fabsf(x) <= 3.40282347e38f; }
ZARN_HD inline float dfr_clamp(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// The same functions for the UTD code that also runs on eight CPU lanes at
// once (dfr_lanes.h): a condition is a mask, "if" a select, and an early
// exit is taken when it holds for every lane (for a float: when it holds).
ZARN_HD inline float dfr_sel(bool m, float a, float b) { return m ? a : b; }
ZARN_HD inline bool dfr_sel(bool m, bool a, bool b) { return m ? a : b; }
ZARN_HD inline bool dfr_any(bool m) { return m; }
ZARN_HD inline bool dfr_all(bool m) { return m; }
/// sin x and cos x from one argument reduction.
ZARN_HD inline void dfr_sincos(float x, float &s, float &c) { sincosf(x, &s, &c); }
ZARN_HD inline float dfr_exp(float x) { return expf(x); }
ZARN_HD inline float dfr_exp2(float x) { return exp2f(x); }
ZARN_HD inline float dfr_atan2(float y, float x) { return atan2f(y, x); }
ZARN_HD inline float dfr_floor(float x) { return floorf(x); }
ZARN_HD inline float dfr_round(float x) { return roundf(x); }

constexpr float kDfrPi = 3.14159274f;
constexpr float kDfrTwoPi = 6.28318548f;
constexpr float kDfrQuarterPi = 0.785398185f;
constexpr float kDfrInvFourPi = 0.0795774683f;
constexpr float kDfrLog2E = 1.44269502f;
constexpr float kDfrVacuumPermittivity = 8.85418822e-12f;

template <typename T> struct DfrVec3 {
    T x, y, z;
};

template <typename T> ZARN_HD inline DfrVec3<T> dfr_vec(T x, T y, T z) { return DfrVec3<T>{ x, y, z }; }
template <typename T> ZARN_HD inline DfrVec3<T> operator+(const DfrVec3<T> &a, const DfrVec3<T> &b) {
    return { a.x + b.x, a.y + b.y, a.z + b.z };
}
template <typename T> ZARN_HD inline DfrVec3<T> operator-(const DfrVec3<T> &a, const DfrVec3<T> &b) {
    return { a.x - b.x, a.y - b.y, a.z - b.z };
}
template <typename T> ZARN_HD inline DfrVec3<T> operator-(const DfrVec3<T> &a) { return { -a.x, -a.y, -a.z }; }
template <typename T, typename S> ZARN_HD inline DfrVec3<T> operator*(const DfrVec3<T> &a, const S &s) {
    return { a.x * s, a.y * s, a.z * s };
}
template <typename T, typename S> ZARN_HD inline DfrVec3<T> operator*(const S &s, const DfrVec3<T> &a) {
    return { s * a.x, s * a.y, s * a.z };
}
template <typename T> ZARN_HD inline T dfr_dot(const DfrVec3<T> &a, const DfrVec3<T> &b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <typename T> ZARN_HD inline DfrVec3<T> dfr_cross(const DfrVec3<T> &a, const DfrVec3<T> &b) {
    return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}
/// Component `axis` (0, 1, anything else = z).
template <typename T> ZARN_HD inline T dfr_component(const DfrVec3<T> &v, int32_t axis) {
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

/// v / sqrt(max(|v|^2, 1e-12)): a zero vector stays zero.
template <typename T> ZARN_HD inline DfrVec3<T> dfr_unit(const DfrVec3<T> &v) {
    T inv = T(1.f) / dfr_sqrt(dfr_max(dfr_dot(v, v), T(1e-12f)));
    return v * inv;
}

/// A unit vector perpendicular to the unit vector a.
template <typename T> ZARN_HD inline DfrVec3<T> dfr_perp_helper(const DfrVec3<T> &a) {
    DfrVec3<T> h = dfr_abs(dfr_value(a.z)) < 0.9f ? dfr_vec(T(0.f), T(0.f), T(1.f)) : dfr_vec(T(0.f), T(1.f), T(0.f));
    return dfr_unit(h - a * dfr_dot(a, h));
}

#if defined(ZARN_DFR_LANES)
/// dfr_perp_helper lane by lane.
inline DfrVec3<DfrLanes> dfr_perp_helper(const DfrVec3<DfrLanes> &a) {
    const DfrLaneMask z = dfr_abs(a.z) < 0.9f;
    const DfrVec3<DfrLanes> h{ DfrLanes(0.f), dfr_sel(z, DfrLanes(0.f), DfrLanes(1.f)),
                               dfr_sel(z, DfrLanes(1.f), DfrLanes(0.f)) };
    return dfr_unit(h - a * dfr_dot(a, h));
}
#endif

// ---------------------------------------------------------------------------
// Complex numbers (real, imaginary), of floats or of lanes

template <typename T> struct DfrCx {
    T re, im;
};
using DfrComplex = DfrCx<float>;

/// The mask type of a lane type: bool for a float.
template <typename T> using DfrMask = decltype(std::declval<T>() < std::declval<T>());

template <typename T> ZARN_HD inline DfrCx<T> operator+(const DfrCx<T> &a, const DfrCx<T> &b) {
    return { a.re + b.re, a.im + b.im };
}
template <typename T> ZARN_HD inline DfrCx<T> operator-(const DfrCx<T> &a, const DfrCx<T> &b) {
    return { a.re - b.re, a.im - b.im };
}
template <typename T> ZARN_HD inline DfrCx<T> operator*(const DfrCx<T> &a, const DfrCx<T> &b) {
    return { a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re };
}
template <typename S, typename T> ZARN_HD inline DfrCx<T> operator*(const S &s, const DfrCx<T> &a) {
    return { s * a.re, s * a.im };
}
/// a / b with `floor` added to |b|^2.
template <typename T> ZARN_HD inline DfrCx<T> dfr_cdiv(const DfrCx<T> &a, const DfrCx<T> &b, float floor) {
    const T den = b.re * b.re + b.im * b.im + floor;
    return { (a.re * b.re + a.im * b.im) / den, (a.im * b.re - a.re * b.im) / den };
}
/// exp(j x).
template <typename T> ZARN_HD inline DfrCx<T> dfr_cis(const T &x) {
    DfrCx<T> r;
    dfr_sincos(x, r.im, r.re);
    return r;
}

template <typename M, typename T> ZARN_HD inline DfrCx<T> dfr_sel(const M &m, const DfrCx<T> &a, const DfrCx<T> &b) {
    return { dfr_sel(m, a.re, b.re), dfr_sel(m, a.im, b.im) };
}
template <typename M, typename T>
ZARN_HD inline DfrVec3<T> dfr_sel(const M &m, const DfrVec3<T> &a, const DfrVec3<T> &b) {
    return { dfr_sel(m, a.x, b.x), dfr_sel(m, a.y, b.y), dfr_sel(m, a.z, b.z) };
}
// ---------------------------------------------------------------------------
// Receiver grid (the launch records carry it as their `grid` part)

using shared::optix::DfrGridParams;

/// Centre of cell c = iy * resolution0 + ix, in world coordinates.
ZARN_HD inline DfrVec3<float> dfr_grid_cell_point(const DfrGridParams &g, uint32_t c) {
    uint32_t r0 = g.resolution0 > 0 ? (uint32_t) g.resolution0 : 1u;
    uint32_t ix = c % r0, iy = c / r0;
    float c0 = g.coord0_min + ((float) ix + 0.5f) / (float) (g.resolution0 > 1 ? g.resolution0 : 1) *
                                  (g.coord0_max - g.coord0_min);
    float c1 = g.coord1_min + ((float) iy + 0.5f) / (float) (g.resolution1 > 1 ? g.resolution1 : 1) *
                                  (g.coord1_max - g.coord1_min);
    if (g.axis == 0)
        return { g.position, c0, c1 };
    if (g.axis == 1)
        return { c0, g.position, c1 };
    return { c0, c1, g.position };
}

/// Cell of a plane point, or -1 outside (upper bounds exclusive).
ZARN_HD inline int32_t dfr_grid_cell_of_point(const DfrGridParams &g, const DfrVec3<float> &p) {
    float c0 = g.axis == 0 ? p.y : p.x;
    float c1 = (g.axis == 0 || g.axis == 1) ? p.z : p.y;
    if (!(c0 >= g.coord0_min && c0 < g.coord0_max && c1 >= g.coord1_min && c1 < g.coord1_max))
        return -1;
    if (g.resolution0 < 1 || g.resolution1 < 1)
        return -1;
    float f0 = (c0 - g.coord0_min) / dfr_max(g.coord0_max - g.coord0_min, 1e-6f) * (float) g.resolution0;
    float f1 = (c1 - g.coord1_min) / dfr_max(g.coord1_max - g.coord1_min, 1e-6f) * (float) g.resolution1;
    int32_t ix = (int32_t) dfr_clamp(truncf(f0), 0.f, (float) (g.resolution0 - 1));
    int32_t iy = (int32_t) dfr_clamp(truncf(f1), 0.f, (float) (g.resolution1 - 1));
    return iy * g.resolution0 + ix;
}

// ---------------------------------------------------------------------------
// Sampled power model

struct DfrFaceGain {
    float gain;
    int32_t face; // -1: none
};

ZARN_HD inline bool dfr_material_usable(int32_t face, const float *gain, const uint8_t *valid, int32_t count) {
    return face >= 0 && face < count && (!valid || valid[face] != 0);
}

/// Gain of the edge's face: the first of prim0, prim1 with a valid material.
ZARN_HD inline DfrFaceGain dfr_face_gain(int32_t prim0, int32_t prim1, const float *gain, const uint8_t *valid,
                                         int32_t count) {
    if (!gain || count < 1)
        return { 1.f, -1 };
    int32_t face = dfr_material_usable(prim0, gain, valid, count)   ? prim0
                   : dfr_material_usable(prim1, gain, valid, count) ? prim1
                                                                    : -1;
    if (face < 0)
        return { 1.f, -1 };
    return { dfr_max(gain[face], 0.f), face };
}

/// W(alpha): 0.125 up to pi/4, alpha / 2 pi above, capped at 2.
template <typename T> ZARN_HD inline T dfr_wedge_factor(const T &alpha) {
    return dfr_min(dfr_max(alpha, T(kDfrQuarterPi)) / T(kDfrTwoPi), T(2.f));
}

/// Per-edge power weight; distances are floored at 1e-6.
template <typename T>
ZARN_HD inline T dfr_edge_weight(const T &length, const T &alpha, const T &gain, const T &d_in, const T &d_out) {
    T di = dfr_max(d_in, T(1e-6f)), dout = dfr_max(d_out, T(1e-6f));
    return dfr_max(length, T(0.f)) * gain * dfr_wedge_factor(alpha) / (di * di * (dout * dout));
}

/// (lambda / 4 pi)^2.
template <typename T> ZARN_HD inline T dfr_free_space_factor(const T &lambda) {
    T f = lambda * T(kDfrInvFourPi);
    return f * f;
}

/// Cell power of a sample: K^m cell_area (product of its edge weights) / N x
/// strategy factor, with K the free-space factor, m = 1 for first and second
/// order and 2 for third, N the class count (floored at 1).
template <typename T>
ZARN_HD inline T dfr_sample_power(const T &lambda, int32_t m, float cell_area, const T &weights, int32_t class_count,
                                  const T &strategy_factor) {
    T k = dfr_free_space_factor(lambda);
    T km = m >= 2 ? k * k : k;
    return km * T(cell_area) * weights / T((float) (class_count > 1 ? class_count : 1)) * strategy_factor;
}

/// Whether a sample's power is added: positive and finite.
ZARN_HD inline bool dfr_power_contributes(float p) { return p > 0.f && dfr_finite(p); }

// ---------------------------------------------------------------------------
// Fresnel integrals, Boersma's normalisation: C(x) = int_0^x cos t / sqrt(2 pi t) dt

template <typename T> struct DfrFresnelT {
    T c, s;
};
using DfrFresnel = DfrFresnelT<float>;

namespace detail {
// J. Boersma, Computation of Fresnel integrals, Math. Comp. 14 (1960) 380:
// a_n, b_n below 4, c_n, d_n from 4 on. Returned by value from a function
// rather than kept as namespace-scope arrays, which device code cannot read.
struct BoersmaTable {
    float c[12];
};
ZARN_HD inline BoersmaTable boersma_table(int which) {
    switch (which) {
        case 0:
            return { { 1.595769140f, -0.000001702f, -6.808568854f, -0.000576361f, 6.920691902f, -0.016898657f,
                       -3.050485660f, -0.075752419f, 0.850663781f, -0.025639041f, -0.150230960f, 0.034404779f } };
        case 1:
            return { { -0.000000033f, 4.255387524f, -0.000092810f, -7.780020400f, -0.009520895f, 5.075161298f,
                       -0.138341947f, -1.363729124f, -0.403349276f, 0.702222016f, -0.216195929f, 0.019547031f } };
        case 2:
            return { { 0.000000000f, -0.024933975f, 0.000003936f, 0.005770956f, 0.000689892f, -0.009497136f,
                       0.011948809f, -0.006748873f, 0.000246420f, 0.002102967f, -0.001217930f, 0.000233939f } };
        default:
            return { { 0.199471140f, 0.000000023f, -0.009351341f, 0.000023006f, 0.004851466f, 0.001903218f,
                       -0.017122914f, 0.029064067f, -0.027928955f, 0.016497308f, -0.005598515f, 0.000838386f } };
    }
}

template <typename T> ZARN_HD inline T horner12(const BoersmaTable &t, const T &y) {
    T acc = T(t.c[11]);
    for (int i = 10; i >= 0; --i)
        acc = acc * y + t.c[i];
    return acc;
}
/// Derivative of the twelve-term polynomial.
ZARN_HD inline float horner12_slope(const BoersmaTable &t, float y) {
    float acc = 11.f * t.c[11];
    for (int i = 10; i >= 1; --i)
        acc = acc * y + (float) i * t.c[i];
    return acc;
}

/// The variable y of Boersma's expansion at a = |x|: a / 4 below 4, else 4 / a.
template <typename T> ZARN_HD inline T boersma_y(const T &a, const DfrMask<T> &large, bool floored) {
    return dfr_sel(large, 4.f / (floored ? dfr_max(a, T(1e-12f)) : a), a * 0.25f);
}

/// P, Q of Boersma's expansion at a = |x|; `large`: a >= 4 (or NaN).
template <typename T> ZARN_HD inline void boersma_pq(const T &a, bool floored, T &p, T &q, DfrMask<T> &large) {
    large = !(a < 4.f);
    const T y = boersma_y(a, large, floored);
    const T sy = dfr_sqrt(floored ? dfr_max(y, T(1e-12f)) : y);
    T pp, qq;
    if (dfr_all(large)) {
        pp = horner12(boersma_table(2), y);
        qq = horner12(boersma_table(3), y);
    } else if (!dfr_any(large)) {
        pp = horner12(boersma_table(0), y);
        qq = horner12(boersma_table(1), y);
    } else {
        pp = dfr_sel(large, horner12(boersma_table(2), y), horner12(boersma_table(0), y));
        qq = dfr_sel(large, horner12(boersma_table(3), y), horner12(boersma_table(1), y));
    }
    p = sy * pp;
    q = sy * qq;
}

/// P, Q at a = |x| and their derivatives in a.
struct BoersmaPQ {
    float p, q, dp, dq;
    bool large;
};
ZARN_HD inline BoersmaPQ boersma_pq_slopes(float a, bool floored) {
    BoersmaPQ r;
    boersma_pq(a, floored, r.p, r.q, r.large);
    const float y = boersma_y(a, r.large, floored);
    const BoersmaTable pc = boersma_table(r.large ? 2 : 0);
    const BoersmaTable qc = boersma_table(r.large ? 3 : 1);
    // d(sqrt(y) poly)/dy = poly / (2 sqrt y) + sqrt(y) poly'
    float sd = sqrtf(dfr_max(y, 1e-12f));
    float dpdy = horner12(pc, y) / (2.f * sd) + sd * horner12_slope(pc, y);
    float dqdy = horner12(qc, y) / (2.f * sd) + sd * horner12_slope(qc, y);
    float dyda = r.large ? -4.f / (dfr_max(a, 1e-12f) * dfr_max(a, 1e-12f)) : 0.25f;
    r.dp = dpdy * dyda;
    r.dq = dqdy * dyda;
    return r;
}
} // namespace detail

/// C(x), S(x); odd in x, exactly 0 at 0. `floored`: the finite-edge variant
/// (square roots of max(y, 1e-12), division by max(a, 1e-12)). Also gives
/// cos |x| and sin |x|, which the transition function shares.
template <typename T>
ZARN_HD inline DfrFresnelT<T> fresnel_boersma_cs(const T &x, bool floored, T &cos_a, T &sin_a) {
    const T a = dfr_abs(x);
    T p, q;
    DfrMask<T> large;
    detail::boersma_pq(a, floored, p, q, large);
    dfr_sincos(a, sin_a, cos_a);
    const T half = dfr_sel(large, T(0.5f), T(0.f));
    const T c = half + p * cos_a + q * sin_a;
    const T s = half + p * sin_a - q * cos_a;
    const T sgn = dfr_sel(x > 0.f, T(1.f), dfr_sel(x < 0.f, T(-1.f), T(0.f)));
    return { sgn * c, sgn * s };
}

template <typename T> ZARN_HD inline DfrFresnelT<T> fresnel_boersma(const T &x, bool floored = false) {
    T ca, sa;
    return fresnel_boersma_cs(x, floored, ca, sa);
}

/// C(w), S(w) of the edge's Fresnel variable w = nu t, whose integrals are
/// int_0^w cos(pi u^2 / 2) du and likewise with sin (the finite-edge variant).
/// In Boersma's normalisation that is the point pi w^2 / 2, the sign kept;
/// the square saturates below infinity, so a far end still gives C, S near
/// +-1/2, and a NaN stays NaN.
template <typename T> ZARN_HD inline DfrFresnelT<T> fresnel_edge(const T &w) {
    const T x = 0.5f * kDfrPi * w * dfr_abs(w);
    return fresnel_boersma(dfr_sel(dfr_abs(x) > 3.0e38f, dfr_sel(x > 0.f, T(3.0e38f), T(-3.0e38f)), x), true);
}

/// dC/dx, dS/dx from Boersma's expressions at a = |x| (not sign-flipped).
ZARN_HD inline DfrFresnel fresnel_boersma_slope(float x) {
    float a = fabsf(x);
    detail::BoersmaPQ pq = detail::boersma_pq_slopes(a, true);
    float ca, sa;
    dfr_sincos(a, sa, ca);
    return { ca * (pq.q + pq.dp) - sa * (pq.p - pq.dq), sa * (pq.q + pq.dp) + ca * (pq.p - pq.dq) };
}

// ---------------------------------------------------------------------------
// UTD transition function F(X) = 2 j sqrt(X) e^{jX} int_{sqrt X}^inf e^{-j t^2} dt

template <typename T> ZARN_HD inline DfrCx<T> utd_transition(const T &x) {
    T ca, sa;
    const DfrFresnelT<T> f = fresnel_boersma_cs(x, false, ca, sa);
    const T u = 1.f - 2.f * f.s, w = 1.f - 2.f * f.c;
    const T amp = dfr_sqrt(dfr_max(x, T(0.f)) * kDfrPi * 0.5f);
    // cos x and sin x from those of |x|.
    const T cx = ca, sx = dfr_sel(x < 0.f, -sa, sa);
    return { amp * (u * cx - w * sx), amp * (u * sx + w * cx) };
}

/// dF/dX (the slope terms; X floored at 1e-6).
ZARN_HD inline DfrComplex utd_transition_slope(float x) {
    float xf = dfr_max(x, 1e-6f);
    DfrFresnel f = fresnel_boersma(x);
    DfrFresnel df = fresnel_boersma_slope(x);
    float u = 1.f - 2.f * f.s, w = 1.f - 2.f * f.c;
    float du = -2.f * df.s, dw = -2.f * df.c;
    float amp = sqrtf(kDfrPi * xf * 0.5f);
    DfrComplex e = dfr_cis(x);
    DfrComplex uw = { u, w };
    DfrComplex t1 = (amp / (2.f * xf)) * (e * uw);
    DfrComplex t2 = amp * (DfrComplex{ 0.f, 1.f } * (e * uw));
    DfrComplex t3 = amp * (e * DfrComplex{ du, dw });
    return t1 + t2 + t3;
}

// ---------------------------------------------------------------------------
// Wedge-local geometry

template <typename T> struct UtdWedgeAnglesT {
    T phi_i, phi;   // phi', phi in [0, 2 pi)
    T s_i, s;       // s', s (1e-10 added)
    T rho_i, rho;   // rho', rho (1e-10 added)
    T sin_beta0;
    DfrMask<T> accept;           // source outside the wedge, off the edge line, both distances above the minimum
    DfrMask<T> receiver_inside;  // receiver inside the wedge or on the edge line: use the folded angle
};
using UtdWedgeAngles = UtdWedgeAnglesT<float>;

namespace detail {
template <typename T> ZARN_HD inline T utd_len(const DfrVec3<T> &v) { return dfr_sqrt(dfr_max(dfr_dot(v, v), T(0.f))); }
template <typename T>
ZARN_HD inline T utd_face_angle(const DfrVec3<T> &w, const DfrVec3<T> &t0, const DfrVec3<T> &n0) {
    const T c = dfr_clamp(dfr_dot(t0, w), -1.f, 1.f);
    const T theta = dfr_atan2(dfr_sqrt(dfr_max(1.f - c * c, T(0.f))), c);
    return dfr_sel(dfr_dot(n0, w) >= 0.f, theta, kDfrTwoPi - theta);
}
} // namespace detail

/// Angles and distances of a diffraction at q on the edge e (unit), source
/// src, receiver rcv. `min_distance`: 0.05 in the OptiX programs, 1e-4 in the
/// CUDA twins.
template <typename T>
ZARN_HD inline UtdWedgeAnglesT<T> utd_wedge_angles(const DfrVec3<T> &q, const DfrVec3<T> &e, const DfrVec3<T> &n0,
                                                   const DfrVec3<T> &n1, const DfrVec3<T> &src,
                                                   const DfrVec3<T> &rcv, float min_distance = 0.05f) {
    using detail::utd_len;
    UtdWedgeAnglesT<T> r;
    const DfrVec3<T> n0e = dfr_cross(n0, e);
    const T ln0e = utd_len(n0e);
    const DfrVec3<T> t0 = dfr_sel(ln0e <= 1e-6f, dfr_vec(T(0.f), T(1.f), T(0.f)), n0e * (1.f / (ln0e + 1e-10f)));
    const DfrVec3<T> i = q - src;
    const DfrVec3<T> ip = i - e * dfr_dot(i, e);
    r.rho_i = utd_len(ip) + 1e-10f;
    const DfrVec3<T> vi = ip * (-1.f / r.rho_i);
    const DfrVec3<T> rr = rcv - q;
    const DfrVec3<T> rp = rr - e * dfr_dot(rr, e);
    const T lrp = utd_len(rp);
    r.rho = lrp + 1e-10f;
    const DfrVec3<T> v = rp * (1.f / r.rho);
    r.phi_i = detail::utd_face_angle(vi, t0, n0);
    r.phi = detail::utd_face_angle(v, t0, n0);
    r.s_i = utd_len(i) + 1e-10f;
    r.s = utd_len(rr) + 1e-10f;
    const T a = dfr_clamp(r.rho_i / r.s_i, 1e-6f, 1.f) * dfr_clamp(r.rho / r.s, 1e-6f, 1.f);
    r.sin_beta0 = dfr_sqrt(dfr_max(a, T(1e-6f)));
    const DfrVec3<T> sp = -ip; // part of S - Q perpendicular to the edge
    const DfrMask<T> outside =
        utd_len(sp) > 1e-6f && (dfr_dot(n0, sp) >= -1e-6f || dfr_dot(n1, sp) >= -1e-6f);
    r.accept = outside && r.s_i > min_distance && r.s > min_distance;
    r.receiver_inside = (dfr_dot(n0, rp) < -1e-6f && dfr_dot(n1, rp) < -1e-6f) || lrp <= 1e-6f;
    return r;
}

/// Sine of the widest angle between two face normals that still counts as
/// none: 2^-18, thirty-two float32 steps (2^-23) of a unit component.
/// Normals of coplanar triangles computed and stored in float32 disagree by
/// a few steps (more for slivers); a real fold of 179.999 degrees is
/// already 4.6 times wider. Only directions enter, so the judgement is the
/// same at kilometre coordinates.
constexpr float kDfrFlatNormalSine = 3.81469727e-6f;

/// Whether an edge's two faces lie in one plane, so that there is no wedge
/// and nothing diffracts: normals n0, n1 (any length, either sign, in either
/// order) parallel within float32 rounding, and a wedge index n nearer 1 than
/// 2. Parallel normals leave only the flat edge (n = 1) or the two sides of
/// a thin plate (n = 2), so n needs no finer judging; a missing normal never
/// makes an edge flat. The squared sine is divided by one length rather than
/// compared with the product of both, which overflows for the unnormalised
/// normals of triangles a hundred kilometres wide. Scalars or Dr.Jit arrays.
template <typename T>
ZARN_HD inline DfrMask<T> dfr_edge_is_flat(const DfrVec3<T> &n0, const DfrVec3<T> &n1, const T &n) {
    const DfrVec3<T> c = dfr_cross(n0, n1);
    const T a = dfr_dot(n0, n0), b = dfr_dot(n1, n1);
    return a > 0.f && b > 0.f && dfr_dot(c, c) / a <= (kDfrFlatNormalSine * kDfrFlatNormalSine) * b && n > 0.5f &&
           n < 1.5f;
}

/// beta_minus folded into the wedge's period for a receiver inside the wedge.
template <typename T> ZARN_HD inline T utd_fold_beta_minus(const T &beta_minus, const T &n) {
    const T span = dfr_max(kDfrTwoPi * n, T(1e-6f));
    const T b = beta_minus - span * dfr_floor((beta_minus + span * 0.5f) / span);
    return dfr_sel(b > kDfrPi, kDfrTwoPi - b, dfr_sel(b < -kDfrPi, -kDfrTwoPi - b, b));
}

// ---------------------------------------------------------------------------
// Diffraction coefficients

/// One term cot((pi + sigma beta) / 2n) F(kL a) and the pieces its slope
/// needs. Written with the term's distance from its cotangent pole,
/// delta = beta + sigma pi - 2 pi n N (N the integer nearest to
/// (beta + sigma pi) / 2 pi n, so |delta| <= n pi), the term is
/// sigma cot(delta / 2n) F(2 kL sin^2(delta / 2)): the cotangent is singular
/// at delta = 0 alone, where the receiver lies on the term's shadow or
/// reflection boundary, and F vanishes there too. A term whose cotangent is
/// finite (its partner at delta = +-n pi, cot = 0) is left as it is.
template <typename T> struct UtdTermT {
    DfrCx<T> value;  // the term; on its boundary the mean of its one-sided limits
    DfrCx<T> raw;    // cot x F(X) as written, without the boundary's mean
    T cot, x, g;     // cot((pi + sigma beta) / 2n), X = kL a, sin(delta)
    T delta;
};
using UtdTerm = UtdTermT<float>;

/// Pole distances within this many radians count as on the boundary. Far
/// below what float32 inputs resolve (a coordinate's step over its distance
/// from the edge, 6e-8 at best), far above the rounding of the
/// double-precision angles of utd_pole_distances.
constexpr float kUtdOnBoundary = 1e-9f;

/// The pole distance of a term from beta, in the arithmetic of beta.
template <typename T> ZARN_HD inline T utd_pole_distance(float sigma, const T &beta, const T &n) {
    const T two_pi_n = kDfrTwoPi * n;
    const T b = beta + sigma * kDfrPi;
    return b - two_pi_n * dfr_round(b / two_pi_n);
}

/// The term at pole distance delta. Across its boundary the term jumps
/// between the one-sided limits +-sigma n sqrt(2 pi kL) e^{j pi / 4}, so on
/// it (|delta| <= kUtdOnBoundary) it takes their mean, which leaves the part
/// linear in delta, -2 j sigma n kL delta. Elsewhere the closed form holds
/// down to that band: delta carries its own relative precision, so the
/// cotangent and F, which both go with |delta|, do not lose digits.
template <typename T>
ZARN_HD inline UtdTermT<T> utd_term_at(float sigma, const T &delta, const T &n, const T &kl) {
    UtdTermT<T> t;
    t.delta = delta;
    T sh, ch;
    dfr_sincos(delta * 0.5f, sh, ch);
    t.g = 2.f * sh * ch;
    t.x = kl * (2.f * sh * sh);
    T sn, cs;
    dfr_sincos(delta / (2.f * n), sn, cs);
    sn = dfr_sel(dfr_abs(sn) < 1e-30f, dfr_sel(sn >= 0.f, T(1e-30f), T(-1e-30f)), sn);
    const T cot0 = sigma * cs / sn;
    t.cot = dfr_sel(dfr_finite(cot0), cot0, T(0.f));
    const DfrCx<T> f = utd_transition(t.x);
    t.raw = t.cot * f;
    t.value = t.raw;
    const DfrMask<T> on = dfr_abs(delta) <= kUtdOnBoundary;
    if (dfr_any(on)) {
        const T lin = -2.f * sigma * n * kl * delta;
        t.value = dfr_sel(on, DfrCx<T>{ T(0.f), lin }, t.raw);
    }
    return t;
}

/// The term at beta (its pole distance taken in beta's arithmetic).
template <typename T> ZARN_HD inline UtdTermT<T> utd_term(float sigma, const T &beta, const T &n, const T &kl) {
    return utd_term_at(sigma, utd_pole_distance(sigma, beta, n), n, kl);
}

/// dT/dbeta of a term. Near its pole the closed form is the difference of
/// two parts of order 1 / delta that cancel to -2 j sigma n kL, the slope
/// of the term on either side (so also the mean on the boundary): there, for
/// |delta| below 1e-3 / max(sqrt(kL), 1), that limit is taken, which is
/// within about kL delta^2 + delta / sqrt(kL) of the slope.
ZARN_HD inline DfrComplex utd_term_slope(const UtdTerm &t, float sigma, float n, float kl) {
    if (fabsf(t.delta) < 1e-3f / dfr_max(sqrtf(dfr_max(kl, 0.f)), 1.f))
        return { 0.f, -2.f * sigma * n * kl };
    DfrComplex f = utd_transition(t.x);
    DfrComplex df = utd_transition_slope(t.x);
    float c1 = -sigma * (1.f + t.cot * t.cot) / (2.f * n);
    return c1 * f + (t.cot * kl * t.g) * df;
}

/// The pole distances of T1 .. T4 (see utd_terms) from double-precision face
/// angles. A receiver a few float32 steps off a boundary must not fall on
/// it, nor on its other side: the angles in float32 are rounded to a step of
/// 2pi (5e-7) and carry the rounding of the diffraction point, while here
/// they are taken about the edge's line through its stored point p (any
/// point of it: the stationary point lies on it), with the float32 inputs
/// exact in double. Same conventions as utd_wedge_angles; `fold` as there.
struct UtdPoleDistances {
    float d[4];
};

namespace detail {
struct UtdD3 {
    double x, y, z;
};
ZARN_HD inline UtdD3 utd_d3(const DfrVec3<float> &v) { return { (double) v.x, (double) v.y, (double) v.z }; }
ZARN_HD inline UtdD3 utd_dsub(const UtdD3 &a, const UtdD3 &b) { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
ZARN_HD inline double utd_ddot(const UtdD3 &a, const UtdD3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
ZARN_HD inline UtdD3 utd_dcross(const UtdD3 &a, const UtdD3 &b) {
    return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}
ZARN_HD inline UtdD3 utd_dscale(const UtdD3 &a, double s) { return { a.x * s, a.y * s, a.z * s }; }
/// The face angle in [0, 2 pi) of v about the unit edge e, from t0 towards b0.
ZARN_HD inline double utd_dangle(const UtdD3 &v, const UtdD3 &e, const UtdD3 &t0, const UtdD3 &b0) {
    const UtdD3 w = utd_dsub(v, utd_dscale(e, utd_ddot(v, e)));
    const double a = atan2(utd_ddot(w, b0), utd_ddot(w, t0));
    return a < 0. ? a + 6.283185307179586 : a;
}
} // namespace detail

ZARN_HD inline UtdPoleDistances utd_pole_distances(const DfrVec3<float> &p, const DfrVec3<float> &edge,
                                                   const DfrVec3<float> &n0, const DfrVec3<float> &src,
                                                   const DfrVec3<float> &rcv, float n, bool fold) {
    using namespace detail;
    constexpr double pi = 3.141592653589793;
    const UtdD3 e0 = utd_d3(edge);
    const double le = sqrt(utd_ddot(e0, e0));
    const UtdD3 e = le > 0. ? utd_dscale(e0, 1. / le) : UtdD3{ 0., 0., 1. };
    const UtdD3 c = utd_dcross(utd_d3(n0), e);
    const double lc = sqrt(utd_ddot(c, c));
    const UtdD3 t0 = lc > 1e-6 ? utd_dscale(c, 1. / lc) : UtdD3{ 0., 1., 0. };
    const UtdD3 b0 = utd_dcross(e, t0);
    const UtdD3 P = utd_d3(p);
    const double phi_i = utd_dangle(utd_dsub(utd_d3(src), P), e, t0, b0);
    const double phi = utd_dangle(utd_dsub(utd_d3(rcv), P), e, t0, b0);
    const double nd = (double) n;
    double bm = phi - phi_i;
    if (fold) {
        const double span = fmax(2. * pi * nd, 1e-6);
        const double b = bm - span * floor((bm + span * 0.5) / span);
        bm = b > pi ? 2. * pi - b : (b < -pi ? -2. * pi - b : b);
    }
    const double bp = phi + phi_i;
    const double beta[4] = { bm, bm, bp, bp }, sigma[4] = { 1., -1., 1., -1. };
    UtdPoleDistances r;
    for (int i = 0; i < 4; ++i) {
        const double b = beta[i] + sigma[i] * pi;
        const double span = 2. * pi * nd;
        r.d[i] = (float) (span > 0. ? b - span * round(b / span) : b);
    }
    return r;
}

template <typename T> struct UtdCoefficientsT {
    DfrCx<T> d_i, d_0, d_n;        // D_i = G (T1 + T2), D_0 = G T4, D_n = G T3
    DfrCx<T> dd_i, dd_0, dd_n;     // their derivatives in phi'
};
using UtdCoefficients = UtdCoefficientsT<float>;

/// L = sin^2 beta0 s' s / (s' + s) with the floors of the coefficients.
template <typename T> ZARN_HD inline T utd_distance_parameter(const T &s_i, const T &s, const T &sin_beta0) {
    const T sb = dfr_max(sin_beta0, T(1e-6f));
    return sb * sb * s_i * s / (s_i + s + 1e-10f);
}

/// G = -exp(-j pi/4) / (2n sqrt(2 pi k) sin beta0).
template <typename T> ZARN_HD inline DfrCx<T> utd_prefactor(const T &n, float k, const T &sin_beta0) {
    const T den = 2.f * n * sqrtf(kDfrTwoPi * k + 1e-10f) * dfr_max(sin_beta0, T(1e-6f));
    const float h = 0.707106769f;
    return { -h / den, h / den };
}

/// The four terms T1 (sigma +1, beta_minus), T2 (-1, beta_minus), T3 (+1,
/// beta_plus) and T4 (-1, beta_plus) and the coefficients formed from them.
template <typename T> struct UtdTermsT {
    T beta_minus, beta_plus, kl;
    DfrCx<T> g;
    UtdTermT<T> t[4];
};
using UtdTerms = UtdTermsT<float>;

/// `pole`: the terms' pole distances (utd_pole_distances, one set per lane),
/// or null to take them from the float angles.
template <typename T>
ZARN_HD inline UtdTermsT<T> utd_terms(const T &phi_i, const T &phi, const T &n, float k, const T &s_i, const T &s,
                                      const T &sin_beta0, const DfrMask<T> &fold, const T *pole = nullptr) {
    UtdTermsT<T> u;
    u.beta_minus = phi - phi_i;
    u.beta_plus = phi + phi_i;
    if (dfr_any(fold))
        u.beta_minus = dfr_sel(fold, utd_fold_beta_minus(u.beta_minus, n), u.beta_minus);
    u.kl = k * utd_distance_parameter(s_i, s, sin_beta0);
    u.g = utd_prefactor(n, k, sin_beta0);
    const float sigma[4] = { 1.f, -1.f, 1.f, -1.f };
    for (int i = 0; i < 4; ++i)
        u.t[i] = utd_term_at(sigma[i],
                             pole ? pole[i] : utd_pole_distance(sigma[i], i < 2 ? u.beta_minus : u.beta_plus, n), n,
                             u.kl);
    return u;
}

/// The phi' slopes of the coefficients (zero unless `slopes`; one lane at a
/// time only).
template <typename T>
ZARN_HD inline void utd_coefficient_slopes(const UtdTermsT<T> &u, const T &n, bool slopes, UtdCoefficientsT<T> &c) {
    const DfrCx<T> zero{ T(0.f), T(0.f) };
    c.dd_i = c.dd_0 = c.dd_n = zero;
    if constexpr (std::is_same_v<T, float>) {
        if (!slopes)
            return;
        DfrComplex s12 = utd_term_slope(u.t[0], 1.f, n, u.kl) + utd_term_slope(u.t[1], -1.f, n, u.kl);
        c.dd_i = -1.f * (u.g * s12);
        c.dd_0 = u.g * utd_term_slope(u.t[3], -1.f, n, u.kl);
        c.dd_n = u.g * utd_term_slope(u.t[2], 1.f, n, u.kl);
    }
}

/// Kouyoumjian-Pathak wedge coefficients and their phi' slopes. `fold`: the
/// receiver lies inside the wedge or on the edge line (OptiX programs only).
/// Without `slopes` (callers that never read them) the slopes stay zero.
template <typename T>
ZARN_HD inline UtdCoefficientsT<T> utd_diffraction_coefficients(const T &phi_i, const T &phi, const T &n, float k,
                                                                const T &s_i, const T &s, const T &sin_beta0,
                                                                const DfrMask<T> &fold = DfrMask<T>(),
                                                                bool slopes = true, const T *pole = nullptr) {
    const UtdTermsT<T> u = utd_terms(phi_i, phi, n, k, s_i, s, sin_beta0, fold, pole);
    UtdCoefficientsT<T> c;
    c.d_i = u.g * (u.t[0].value + u.t[1].value);
    c.d_0 = u.g * u.t[3].value;
    c.d_n = u.g * u.t[2].value;
    utd_coefficient_slopes(u, n, slopes, c);
    return c;
}

// ---------------------------------------------------------------------------
// Face reflection

struct DfrFaceReflection {
    DfrComplex r_te, r_tm;
};

/// Grazing sine of face 0 (incidence angle phi') and of face n (angle phi).
ZARN_HD inline float utd_face0_sin_psi(float phi_i) { return dfr_clamp(fabsf(sinf(phi_i)), 1e-6f, 1.f); }
ZARN_HD inline float utd_face_n_sin_psi(float n, float phi) {
    return dfr_clamp(fabsf(sinf(n * kDfrPi - phi)), 1e-6f, 1.f);
}

/// R_te, R_tm of a lossy magnetic face at grazing sine sin_psi (the cosine of
/// the incidence angle); a face without a valid material is a perfect
/// conductor (-gain for both). Evaluated by fresnel_reflection, so a huge or
/// infinite conductivity gives the conductor's -gain, +gain.
ZARN_HD inline DfrFaceReflection face_reflection_coefficients(float eta_r, float sigma, float mu_r, float gain,
                                                              bool valid, float sin_psi, float omega) {
    if (!valid)
        return { { -gain, 0.f }, { -gain, 0.f } };
    const FresnelCoefficients f =
        fresnel_reflection(eta_r, -sigma / (dfr_max(omega, 1e-6f) * kDfrVacuumPermittivity), mu_r, sin_psi);
    return { gain * DfrComplex{ f.te.re, f.te.im }, gain * DfrComplex{ f.tm.re, f.tm.im } };
}

// ---------------------------------------------------------------------------
// Finite edge

/// nu = sqrt(max(k q, 1e-10) / pi) of the finite-edge factor; h_i = e.(Q - S),
/// h = e.(R - Q).
template <typename T>
ZARN_HD inline T finite_edge_nu(float k, const T &rho_i, const T &h_i, const T &rho, const T &h) {
    const T s_i = dfr_sqrt(h_i * h_i + rho_i * rho_i + 1e-10f);
    const T s = dfr_sqrt(h * h + rho * rho + 1e-10f);
    const T q = rho_i * rho_i / (s_i * s_i * s_i + 1e-10f) + rho * rho / (s * s * s + 1e-10f);
    return dfr_sqrt(dfr_max(k * q, T(1e-10f)) / kDfrPi);
}

/// Factor of the segment [t1, t2] (relative to the diffraction point): 1 for
/// an infinite edge.
template <typename T> ZARN_HD inline DfrCx<T> finite_edge_factor(const T &t1, const T &t2, const T &nu) {
    const DfrFresnelT<T> f1 = fresnel_edge(nu * t1), f2 = fresnel_edge(nu * t2);
    const T dc = (f2.c - f1.c) * 0.5f, ds = (f2.s - f1.s) * 0.5f;
    return { dc + ds, dc - ds };
}

/// Width of the step at a segment end, in units of 1/nu (the stretch of
/// edge over which the path through it grows by a quarter wavelength): wide
/// enough that single-precision roundings of the stationary point at
/// kilometre coordinates move it by a few per cent at most, narrow enough
/// that a segment is at full strength a fraction of a zone from its ends.
constexpr float kDfrSegmentStepWidth = 0.02f;

/// A segment whose share is below this carries nothing (no path, no
/// contribution): a split edge's field is then shared out to a millionth.
constexpr float kDfrSegmentShareFloor = 1e-6f;

/// How much of the infinite edge's field at the stationary point a segment
/// [t1, t2] (ends measured from the point, t1 < t2) carries: 1 while the
/// point lies on the segment, 0 off it, a smooth step at each end. It is
/// sigma(-nu t1 / w) - sigma(-nu t2 / w), sigma the logistic function, so
/// segments that continue each other share their common end exactly (the
/// shares of a split edge add up to the share of the whole, however the
/// stationary point falls), which neither a sharp interior test nor any
/// per-segment weight of magnitudes can do. Each of the three places of the
/// point is written with the two small logistic values, so the share keeps
/// its relative accuracy in the tails.
template <typename T> ZARN_HD inline T edge_segment_share(const T &t1, const T &t2, const T &nu) {
    const T a = dfr_clamp(nu * t1 / kDfrSegmentStepWidth, -80.f, 80.f);
    const T b = dfr_clamp(nu * t2 / kDfrSegmentStepWidth, -80.f, 80.f);
    const T ea = dfr_exp(-dfr_abs(a)), eb = dfr_exp(-dfr_abs(b));
    const T la = ea / (1.f + ea), lb = eb / (1.f + eb); // sigma(-|a|), sigma(-|b|)
    // Before the start (0 < t1): sigma(-a) - sigma(-b); past the end (t2 < 0):
    // sigma(b) - sigma(a); on the segment: 1 - sigma(a) - sigma(-b).
    return dfr_sel(a > 0.f, la - lb, dfr_sel(b < 0.f, lb - la, T(1.f) - la - lb));
}

/// A exp(-j k s): spherical spreading from the diffraction point and phase.
template <typename T> ZARN_HD inline DfrCx<T> utd_spreading(const T &s_i, const T &s, float k) {
    const T a = dfr_sqrt(s_i / (s * (s_i + s) + 1e-10f));
    return a * dfr_cis(-k * s);
}

} // namespace zarn::shared::multipath
