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
#pragma once

#include "platform/hd.h"
#include "shared/multipath/fresnel.h"

#include <cmath>
#include <cstdint>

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

// ---------------------------------------------------------------------------
// Complex numbers (real, imaginary)

struct DfrComplex {
    float re, im;
};
ZARN_HD inline DfrComplex operator+(DfrComplex a, DfrComplex b) { return { a.re + b.re, a.im + b.im }; }
ZARN_HD inline DfrComplex operator-(DfrComplex a, DfrComplex b) { return { a.re - b.re, a.im - b.im }; }
ZARN_HD inline DfrComplex operator*(DfrComplex a, DfrComplex b) {
    return { a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re };
}
ZARN_HD inline DfrComplex operator*(float s, DfrComplex a) { return { s * a.re, s * a.im }; }
/// a / b with `floor` added to |b|^2.
ZARN_HD inline DfrComplex dfr_cdiv(DfrComplex a, DfrComplex b, float floor) {
    float den = b.re * b.re + b.im * b.im + floor;
    return { (a.re * b.re + a.im * b.im) / den, (a.im * b.re - a.re * b.im) / den };
}
/// exp(j x).
ZARN_HD inline DfrComplex dfr_cis(float x) { return { cosf(x), sinf(x) }; }

// ---------------------------------------------------------------------------
// Receiver grid

struct DfrGridParams {
    int32_t axis;
    float position;
    float coord0_min, coord0_max, coord1_min, coord1_max;
    int32_t resolution0, resolution1;
    float cell_area;
};

/// The grid of a launch record (any record with the grid_* fields).
template <typename Record> ZARN_HD inline DfrGridParams dfr_grid_of(const Record &r) {
    return { r.grid_axis,        r.grid_position,    r.grid_coord0_min,  r.grid_coord0_max, r.grid_coord1_min,
             r.grid_coord1_max, r.grid_resolution0, r.grid_resolution1, r.grid_cell_area };
}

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

struct DfrFresnel {
    float c, s;
};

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

ZARN_HD inline float horner12(const BoersmaTable &t, float y) {
    float acc = t.c[11];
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

/// P, Q of Boersma's expansion at a = |x| and their derivatives in a.
struct BoersmaPQ {
    float p, q, dp, dq;
    bool large;
};
ZARN_HD inline BoersmaPQ boersma_pq(float a, bool floored) {
    BoersmaPQ r;
    r.large = !(a < 4.f);
    float y = r.large ? 4.f / (floored ? dfr_max(a, 1e-12f) : a) : a * 0.25f;
    float yy = floored ? dfr_max(y, 1e-12f) : y;
    float sy = sqrtf(yy);
    const BoersmaTable pc = boersma_table(r.large ? 2 : 0);
    const BoersmaTable qc = boersma_table(r.large ? 3 : 1);
    float pp = horner12(pc, y), qq = horner12(qc, y);
    r.p = sy * pp;
    r.q = sy * qq;
    // d(sqrt(y) poly)/dy = poly / (2 sqrt y) + sqrt(y) poly'
    float sd = sqrtf(dfr_max(y, 1e-12f));
    float dpdy = pp / (2.f * sd) + sd * horner12_slope(pc, y);
    float dqdy = qq / (2.f * sd) + sd * horner12_slope(qc, y);
    float dyda = r.large ? -4.f / (dfr_max(a, 1e-12f) * dfr_max(a, 1e-12f)) : 0.25f;
    r.dp = dpdy * dyda;
    r.dq = dqdy * dyda;
    return r;
}
} // namespace detail

/// C(x), S(x); odd in x, exactly 0 at 0. `floored`: the finite-edge variant
/// (square roots of max(y, 1e-12), division by max(a, 1e-12)).
ZARN_HD inline DfrFresnel fresnel_boersma(float x, bool floored = false) {
    float a = fabsf(x);
    detail::BoersmaPQ pq = detail::boersma_pq(a, floored);
    float ca = cosf(a), sa = sinf(a);
    float half = pq.large ? 0.5f : 0.f;
    float c = half + pq.p * ca + pq.q * sa;
    float s = half + pq.p * sa - pq.q * ca;
    float sgn = x > 0.f ? 1.f : (x < 0.f ? -1.f : 0.f);
    return { sgn * c, sgn * s };
}

/// C(w), S(w) of the edge's Fresnel variable w = nu t, whose integrals are
/// int_0^w cos(pi u^2 / 2) du and likewise with sin (the finite-edge variant).
/// In Boersma's normalisation that is the point pi w^2 / 2, the sign kept;
/// the square saturates below infinity, so a far end still gives C, S near
/// +-1/2, and a NaN stays NaN.
ZARN_HD inline DfrFresnel fresnel_edge(float w) {
    float x = 0.5f * kDfrPi * w * fabsf(w);
    if (fabsf(x) > 3.0e38f)
        x = x > 0.f ? 3.0e38f : -3.0e38f;
    return fresnel_boersma(x, true);
}

/// dC/dx, dS/dx from Boersma's expressions at a = |x| (not sign-flipped).
ZARN_HD inline DfrFresnel fresnel_boersma_slope(float x) {
    float a = fabsf(x);
    detail::BoersmaPQ pq = detail::boersma_pq(a, true);
    float ca = cosf(a), sa = sinf(a);
    return { ca * (pq.q + pq.dp) - sa * (pq.p - pq.dq), sa * (pq.q + pq.dp) + ca * (pq.p - pq.dq) };
}

// ---------------------------------------------------------------------------
// UTD transition function F(X) = 2 j sqrt(X) e^{jX} int_{sqrt X}^inf e^{-j t^2} dt

ZARN_HD inline DfrComplex utd_transition(float x) {
    DfrFresnel f = fresnel_boersma(x);
    float u = 1.f - 2.f * f.s, w = 1.f - 2.f * f.c;
    float amp = sqrtf(dfr_max(x, 0.f) * kDfrPi * 0.5f);
    float cx = cosf(x), sx = sinf(x);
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

struct UtdWedgeAngles {
    float phi_i, phi;   // phi', phi in [0, 2 pi)
    float s_i, s;       // s', s (1e-10 added)
    float rho_i, rho;   // rho', rho (1e-10 added)
    float sin_beta0;
    bool accept;           // source outside the wedge, off the edge line, both distances above the minimum
    bool receiver_inside;  // receiver inside the wedge or on the edge line: use the folded angle
};

namespace detail {
ZARN_HD inline float utd_len(const DfrVec3<float> &v) { return sqrtf(dfr_max(dfr_dot(v, v), 0.f)); }
ZARN_HD inline float utd_face_angle(const DfrVec3<float> &w, const DfrVec3<float> &t0, const DfrVec3<float> &n0) {
    float c = dfr_clamp(dfr_dot(t0, w), -1.f, 1.f);
    float theta = atan2f(sqrtf(dfr_max(1.f - c * c, 0.f)), c);
    return dfr_dot(n0, w) >= 0.f ? theta : kDfrTwoPi - theta;
}
} // namespace detail

/// Angles and distances of a diffraction at q on the edge e (unit), source
/// src, receiver rcv. `min_distance`: 0.05 in the OptiX programs, 1e-4 in the
/// CUDA twins.
ZARN_HD inline UtdWedgeAngles utd_wedge_angles(const DfrVec3<float> &q, const DfrVec3<float> &e,
                                               const DfrVec3<float> &n0, const DfrVec3<float> &n1,
                                               const DfrVec3<float> &src, const DfrVec3<float> &rcv,
                                               float min_distance = 0.05f) {
    using detail::utd_len;
    UtdWedgeAngles r;
    DfrVec3<float> n0e = dfr_cross(n0, e);
    float ln0e = utd_len(n0e);
    DfrVec3<float> t0 = ln0e <= 1e-6f ? dfr_vec(0.f, 1.f, 0.f) : n0e * (1.f / (ln0e + 1e-10f));
    DfrVec3<float> i = q - src;
    DfrVec3<float> ip = i - e * dfr_dot(i, e);
    r.rho_i = utd_len(ip) + 1e-10f;
    DfrVec3<float> vi = ip * (-1.f / r.rho_i);
    DfrVec3<float> rr = rcv - q;
    DfrVec3<float> rp = rr - e * dfr_dot(rr, e);
    float lrp = utd_len(rp);
    r.rho = lrp + 1e-10f;
    DfrVec3<float> v = rp * (1.f / r.rho);
    r.phi_i = detail::utd_face_angle(vi, t0, n0);
    r.phi = detail::utd_face_angle(v, t0, n0);
    r.s_i = utd_len(i) + 1e-10f;
    r.s = utd_len(rr) + 1e-10f;
    float a = dfr_clamp(r.rho_i / r.s_i, 1e-6f, 1.f) * dfr_clamp(r.rho / r.s, 1e-6f, 1.f);
    r.sin_beta0 = sqrtf(dfr_max(a, 1e-6f));
    DfrVec3<float> sp = -ip; // part of S - Q perpendicular to the edge
    bool outside = utd_len(sp) > 1e-6f && (dfr_dot(n0, sp) >= -1e-6f || dfr_dot(n1, sp) >= -1e-6f);
    r.accept = outside && r.s_i > min_distance && r.s > min_distance;
    r.receiver_inside = (dfr_dot(n0, rp) < -1e-6f && dfr_dot(n1, rp) < -1e-6f) || lrp <= 1e-6f;
    return r;
}

/// The CUDA twins' snap of an angle above n pi back onto the nearer face.
ZARN_HD inline float utd_snap_exterior_angle(float angle, float n) {
    float npi = n * kDfrPi;
    if (!(angle > npi))
        return angle;
    return (angle - npi) < (kDfrTwoPi - angle) ? npi : 0.f;
}

/// beta_minus folded into the wedge's period for a receiver inside the wedge.
ZARN_HD inline float utd_fold_beta_minus(float beta_minus, float n) {
    float span = dfr_max(kDfrTwoPi * n, 1e-6f);
    float b = beta_minus - span * floorf((beta_minus + span * 0.5f) / span);
    if (b > kDfrPi)
        b = kDfrTwoPi - b;
    else if (b < -kDfrPi)
        b = -kDfrTwoPi - b;
    return b;
}

// ---------------------------------------------------------------------------
// Diffraction coefficients

/// One term cot((pi + sigma beta) / 2n) F(kL a) before and after the
/// shadow-boundary limit, with the pieces its slope needs.
struct UtdTerm {
    DfrComplex value;  // blended towards the shadow-boundary limit
    DfrComplex raw;    // cot x F(X), unblended
    float cot, x, g;
};

ZARN_HD inline UtdTerm utd_term(float sigma, float beta, float n, float kl) {
    UtdTerm t;
    float two_pi_n = kDfrTwoPi * n;
    float nn = roundf((beta + sigma * kDfrPi) / two_pi_n);
    float arg = two_pi_n * nn - beta;
    float ch = cosf(arg * 0.5f);
    float a = 2.f * ch * ch;
    t.g = sinf(arg);
    t.x = kl * a;
    float theta = (kDfrPi + sigma * beta) / (2.f * n);
    float sn = sinf(theta);
    if (fabsf(sn) < 1e-6f)
        sn = sn + 1e-6f >= 0.f ? 1e-6f : -1e-6f;
    float cot = cosf(theta) / sn;
    if (!dfr_finite(cot))
        cot = 0.f;
    t.cot = cot;
    DfrComplex f = utd_transition(t.x);
    t.raw = cot * f;
    t.value = t.raw;
    bool kl_ok = fabsf(kl) > 1e-10f;
    float ap = kl_ok ? dfr_max(t.x / kl, 0.f) : 0.f;
    float gp = kl_ok ? t.g : 0.f;
    float tau = 8e-12f * dfr_max(n * n, 1.f);
    if (ap <= tau) {
        float sgn;
        if (fabsf(gp) > 1e-6f)
            sgn = (gp > 0.f ? 1.f : -1.f) * (sigma > 0.f ? 1.f : -1.f);
        else
            sgn = cot < 0.f ? -1.f : 1.f;
        float lim = sgn * n * sqrtf(kDfrPi * dfr_max(kl, 0.f));
        float w = dfr_min(1.f, ap / dfr_max(tau, 1e-20f));
        t.value = { lim + w * (t.raw.re - lim), lim + w * (t.raw.im - lim) };
    }
    return t;
}

/// dT/dbeta of a term (unblended).
ZARN_HD inline DfrComplex utd_term_slope(const UtdTerm &t, float sigma, float n, float kl) {
    DfrComplex f = utd_transition(t.x);
    DfrComplex df = utd_transition_slope(t.x);
    float c1 = -sigma * (1.f + t.cot * t.cot) / (2.f * n);
    return c1 * f + (t.cot * kl * t.g) * df;
}

struct UtdCoefficients {
    DfrComplex d_i, d_0, d_n;        // D_i = G (T1 + T2), D_0 = G T4, D_n = G T3
    DfrComplex dd_i, dd_0, dd_n;     // their derivatives in phi'
};

/// L = sin^2 beta0 s' s / (s' + s) with the floors of the coefficients.
ZARN_HD inline float utd_distance_parameter(float s_i, float s, float sin_beta0) {
    float sb = dfr_max(sin_beta0, 1e-6f);
    return sb * sb * s_i * s / (s_i + s + 1e-10f);
}

/// G = -exp(-j pi/4) / (2n sqrt(2 pi k) sin beta0).
ZARN_HD inline DfrComplex utd_prefactor(float n, float k, float sin_beta0) {
    float den = 2.f * n * sqrtf(kDfrTwoPi * k + 1e-10f) * dfr_max(sin_beta0, 1e-6f);
    const float h = 0.707106769f;
    return { -h / den, h / den };
}

/// The four terms T1 (sigma +1, beta_minus), T2 (-1, beta_minus), T3 (+1,
/// beta_plus) and T4 (-1, beta_plus) and the coefficients formed from them.
struct UtdTerms {
    float beta_minus, beta_plus, kl;
    DfrComplex g;
    UtdTerm t[4];
};

ZARN_HD inline UtdTerms utd_terms(float phi_i, float phi, float n, float k, float s_i, float s, float sin_beta0,
                                  bool fold) {
    UtdTerms u;
    u.beta_minus = phi - phi_i;
    u.beta_plus = phi + phi_i;
    if (fold)
        u.beta_minus = utd_fold_beta_minus(u.beta_minus, n);
    u.kl = k * utd_distance_parameter(s_i, s, sin_beta0);
    u.g = utd_prefactor(n, k, sin_beta0);
    u.t[0] = utd_term(1.f, u.beta_minus, n, u.kl);
    u.t[1] = utd_term(-1.f, u.beta_minus, n, u.kl);
    u.t[2] = utd_term(1.f, u.beta_plus, n, u.kl);
    u.t[3] = utd_term(-1.f, u.beta_plus, n, u.kl);
    return u;
}

/// The phi' slopes of the coefficients (zero unless `slopes`).
ZARN_HD inline void utd_coefficient_slopes(const UtdTerms &u, float n, bool slopes, UtdCoefficients &c) {
    if (!slopes) {
        c.dd_i = c.dd_0 = c.dd_n = DfrComplex{ 0.f, 0.f };
        return;
    }
    DfrComplex s12 = utd_term_slope(u.t[0], 1.f, n, u.kl) + utd_term_slope(u.t[1], -1.f, n, u.kl);
    c.dd_i = -1.f * (u.g * s12);
    c.dd_0 = u.g * utd_term_slope(u.t[3], -1.f, n, u.kl);
    c.dd_n = u.g * utd_term_slope(u.t[2], 1.f, n, u.kl);
}

/// Kouyoumjian-Pathak wedge coefficients and their phi' slopes. `fold`: the
/// receiver lies inside the wedge or on the edge line (OptiX programs only).
/// Without `slopes` (callers that never read them) the slopes stay zero.
ZARN_HD inline UtdCoefficients utd_diffraction_coefficients(float phi_i, float phi, float n, float k, float s_i,
                                                            float s, float sin_beta0, bool fold = false,
                                                            bool slopes = true) {
    const UtdTerms u = utd_terms(phi_i, phi, n, k, s_i, s, sin_beta0, fold);
    UtdCoefficients c;
    c.d_i = u.g * (u.t[0].value + u.t[1].value);
    c.d_0 = u.g * u.t[3].value;
    c.d_n = u.g * u.t[2].value;
    utd_coefficient_slopes(u, n, slopes, c);
    return c;
}

/// The CUDA twins' treatment of a finite segment [t1, t2] around the
/// diffraction point: coverage cov (1 deep inside a long segment) and interior
/// weight inw (1 well inside, 1/2 at an end, 0 outside).
struct UtdSegmentWeights {
    float cov, inw;
};

ZARN_HD inline UtdSegmentWeights utd_segment_weights(float t1, float t2, float nu) {
    DfrFresnel f1 = fresnel_edge(nu * t1), f2 = fresnel_edge(nu * t2);
    float a1 = f1.c + 0.5f, b1 = f1.s + 0.5f;
    float a2 = 0.5f - f2.c, b2 = 0.5f - f2.s;
    float mag_a = sqrtf((a1 * a1 + b1 * b1) * 0.5f), mag_b = sqrtf((a2 * a2 + b2 * b2) * 0.5f);
    float m = dfr_clamp(dfr_max(nu * t1, -nu * t2) / 0.03f, -80.f, 80.f);
    return { dfr_clamp(1.f - mag_a - mag_b, 0.f, 1.f), 1.f / (1.f + expf(m)) };
}

/// A term smoothed across its nearest shadow boundary (CUDA twins);
/// `plus`: the term's angle is beta_plus.
ZARN_HD inline DfrComplex utd_smoothed_term(const UtdTerm &t, float sigma, float beta, bool plus, float n, float kl,
                                            const UtdSegmentWeights &wgt) {
    float other = plus ? (2.f * n - 1.f) * kDfrPi : -kDfrPi;
    float b = fabsf(beta - kDfrPi) <= fabsf(beta - other) ? kDfrPi : other;
    float d = beta - b;
    float w = sqrtf(kDfrTwoPi / dfr_max(kl, 1e-6f));
    float r = d / (4.f * w);
    float g = expf(-(r * r));
    if (g <= 0.001f)
        return wgt.cov * t.value;
    DfrComplex tm = utd_term(sigma, 2.f * b - beta, n, kl).value;
    DfrComplex h = (0.5f * g) * (t.value - tm);
    float r2 = d / (0.35f * w);
    float e2 = expf(-(r2 * r2));
    return wgt.cov * (t.value - h) + (wgt.inw * (wgt.cov * (1.f - e2) + e2)) * h;
}

/// Coefficients of the CUDA twins: no folded angle (the angles come snapped),
/// terms smoothed by the segment weights unless cov = 1 and inw >= 1, slopes
/// (when asked for) scaled by cov.
ZARN_HD inline UtdCoefficients utd_diffraction_coefficients_segment(float phi_i, float phi, float n, float k,
                                                                    float s_i, float s, float sin_beta0,
                                                                    const UtdSegmentWeights &wgt,
                                                                    bool slopes = true) {
    const UtdTerms u = utd_terms(phi_i, phi, n, k, s_i, s, sin_beta0, false);
    DfrComplex t[4] = { u.t[0].value, u.t[1].value, u.t[2].value, u.t[3].value };
    if (!(wgt.cov == 1.f && wgt.inw >= 1.f)) {
        t[0] = utd_smoothed_term(u.t[0], 1.f, u.beta_minus, false, n, u.kl, wgt);
        t[1] = utd_smoothed_term(u.t[1], -1.f, u.beta_minus, false, n, u.kl, wgt);
        t[2] = utd_smoothed_term(u.t[2], 1.f, u.beta_plus, true, n, u.kl, wgt);
        t[3] = utd_smoothed_term(u.t[3], -1.f, u.beta_plus, true, n, u.kl, wgt);
    }
    UtdCoefficients c;
    c.d_i = u.g * (t[0] + t[1]);
    c.d_0 = u.g * t[3];
    c.d_n = u.g * t[2];
    utd_coefficient_slopes(u, n, slopes, c);
    c.dd_i = wgt.cov * c.dd_i;
    c.dd_0 = wgt.cov * c.dd_0;
    c.dd_n = wgt.cov * c.dd_n;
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
ZARN_HD inline float finite_edge_nu(float k, float rho_i, float h_i, float rho, float h) {
    float s_i = sqrtf(h_i * h_i + rho_i * rho_i + 1e-10f);
    float s = sqrtf(h * h + rho * rho + 1e-10f);
    float q = rho_i * rho_i / (s_i * s_i * s_i + 1e-10f) + rho * rho / (s * s * s + 1e-10f);
    return sqrtf(dfr_max(k * q, 1e-10f) / kDfrPi);
}

/// Factor of the segment [t1, t2] (relative to the diffraction point): 1 for
/// an infinite edge.
ZARN_HD inline DfrComplex finite_edge_factor(float t1, float t2, float nu) {
    DfrFresnel f1 = fresnel_edge(nu * t1), f2 = fresnel_edge(nu * t2);
    float dc = (f2.c - f1.c) * 0.5f, ds = (f2.s - f1.s) * 0.5f;
    return { dc + ds, dc - ds };
}

/// Gaussian taper of a diffraction point outside its segment (1 inside).
ZARN_HD inline float edge_end_taper(float t1, float t2, float k) {
    float d = dfr_max(dfr_max(t1, -t2), 0.f);
    float w = dfr_max(dfr_min(0.25f * (t2 - t1), dfr_max(0.5f * kDfrTwoPi / dfr_max(k, 1e-6f), 1e-10f)), 1e-10f);
    float r = dfr_max(d / w, 0.f);
    return exp2f(-(r * r) * kDfrLog2E);
}

/// Fe: 1 strictly inside the segment, else taper x X / Y with Y the factor of
/// the full length from the diffraction point.
ZARN_HD inline DfrComplex finite_edge_ratio(float t1, float t2, float nu, float k, bool inside) {
    if (inside)
        return { 1.f, 0.f };
    float taper = edge_end_taper(t1, t2, k);
    DfrComplex x = finite_edge_factor(t1, t2, nu);
    DfrComplex y = finite_edge_factor(0.f, t2 - t1, nu);
    if (y.re * y.re + y.im * y.im <= 1e-10f)
        return taper * x;
    return taper * dfr_cdiv(x, y, 1e-10f);
}

/// A exp(-j k s): spherical spreading from the diffraction point and phase.
ZARN_HD inline DfrComplex utd_spreading(float s_i, float s, float k) {
    float a = sqrtf(s_i / (s * (s_i + s) + 1e-10f));
    return a * dfr_cis(-k * s);
}

} // namespace zarn::shared::multipath
