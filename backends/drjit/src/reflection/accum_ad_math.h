// Differentiable building blocks of the reflection field: vector fallbacks,
// complex arithmetic on (re, im) pairs and the Fresnel reflection of a
// complex field vector, all lane-wise Dr.Jit arithmetic so that gradients
// reach the field, the geometry and the material. Shared by every AD path
// that carries a polarimetric field.
#pragma once

#include "reflection/records_reflection.h"
#include "platform/target.h"

#include <cstdint>

namespace zarn::accum_ad {

template <typename FloatT> using V3 = dr::Array<FloatT, 3>;

template <typename FloatT> struct Cx {
    FloatT re, im;
};

/// Complex 3-vector: real and imaginary parts.
template <typename FloatT> struct CV3 {
    V3<FloatT> re, im;
};

template <typename FloatT> FloatT sqnorm(const V3<FloatT> &v) { return v.x() * v.x() + v.y() * v.y() + v.z() * v.z(); }
template <typename FloatT> FloatT dot3(const V3<FloatT> &a, const V3<FloatT> &b) {
    return a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}
template <typename FloatT> V3<FloatT> cross3(const V3<FloatT> &a, const V3<FloatT> &b) {
    return V3<FloatT>(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x());
}
template <typename FloatT> V3<FloatT> constant3(float x, float y, float z) {
    return V3<FloatT>(FloatT(x), FloatT(y), FloatT(z));
}

/// v / |v| where |v|^2 > 1e-12, else the fallback f: the devices' floor, so
/// that a short vector (a polarization given in microvolts, a leg microns
/// long) keeps its direction as it does there.
template <typename FloatT> V3<FloatT> normalize_or(const V3<FloatT> &v, const V3<FloatT> &f) {
    const FloatT l2 = sqnorm(v);
    const dr::mask_t<FloatT> ok = l2 > 1e-12f;
    return dr::select(ok, v * (1.f / dr::sqrt(dr::select(ok, l2, FloatT(1.f)))), f);
}

/// The unit vector perpendicular to w derived from v, else from the z axis
/// (the y axis where w is within 25 degrees of z): the devices' choice, so
/// that a polarization along the first leg or zero gives their field.
template <typename FloatT> V3<FloatT> perpendicular_from(const V3<FloatT> &w, const V3<FloatT> &v) {
    const V3<FloatT> zero = constant3<FloatT>(0.f, 0.f, 0.f);
    const V3<FloatT> wn = normalize_or(w, zero);
    const V3<FloatT> q = v - wn * dot3(v, wn);
    const dr::mask_t<FloatT> use_z = dr::abs(wn.z()) < 0.9f;
    const V3<FloatT> a(FloatT(0.f), dr::select(use_z, FloatT(0.f), FloatT(1.f)),
                       dr::select(use_z, FloatT(1.f), FloatT(0.f)));
    return normalize_or(q, normalize_or(a - wn * dot3(a, wn), zero));
}

/// The square root of the native Fresnel coefficients (fresnel_csqrt): on
/// the negative real axis, a lossless medium beyond its critical angle, the
/// root of negative imaginary part, the limit of eps_im -> 0 from the lossy
/// side, whichever sign the zero carries. The larger part comes from
/// (|z| + |re|) / 2 and the smaller one as im over twice it, as there: the
/// other half, (|z| - |re|) / 2, cancels to the rounding of re where im is
/// small (a lossy ground, 15 - 3e-3 j: 5.8e-5 of the field off).
template <typename FloatT> Cx<FloatT> complex_sqrt_ad(const Cx<FloatT> &z) {
    const FloatT m = dr::sqrt(dr::maximum(z.re * z.re + z.im * z.im, 0.f));
    const FloatT big = dr::sqrt(dr::maximum((m + dr::abs(z.re)) * 0.5f, 0.f));
    // 0 at z = 0, and a finite derivative in every lane.
    const FloatT small = z.im / (2.f * dr::maximum(big, 1e-20f));
    const FloatT sg = dr::select(z.im > 0.f, FloatT(1.f), FloatT(-1.f));
    const dr::mask_t<FloatT> right = z.re >= 0.f;
    return { dr::select(right, big, dr::abs(small)), dr::select(right, small, sg * big) };
}

template <typename FloatT> Cx<FloatT> complex_mul_ad(const Cx<FloatT> &a, const Cx<FloatT> &b) {
    return { a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re };
}

/// q / p. No floor under |p|^2: the Fresnel quotients of a medium near the
/// vacuum's at grazing incidence have |p| of a few 1e-3 (eta 1.000001 at cos
/// 1e-3: |p|^2 6e-6), which a floor of 1e-5 cut by 42 %. Where the
/// coefficients take it, the real part of p is at least mu cos or eps cos,
/// 1e-12 over their floors, or 1 in the conductor form.
template <typename FloatT> Cx<FloatT> complex_div_ad(const Cx<FloatT> &q, const Cx<FloatT> &p) {
    const FloatT d = p.re * p.re + p.im * p.im;
    return { (q.re * p.re + q.im * p.im) / d, (q.im * p.re - q.re * p.im) / d };
}

template <typename FloatT> Cx<FloatT> complex_dot_real(const CV3<FloatT> &E, const V3<FloatT> &v) {
    return { dot3(E.re, v), dot3(E.im, v) };
}

template <typename FloatT> FloatT field_power(const CV3<FloatT> &E) { return sqnorm(E.re) + sqnorm(E.im); }

/// v unchanged at width n, else every component gathered at index 0 into n lanes.
template <typename FloatT> V3<FloatT> broadcast_to(const V3<FloatT> &v, size_t n) {
    if (v.x().size() == n && v.y().size() == n && v.z().size() == n)
        return v;
    using UIntT = dr::uint32_array_t<FloatT>;
    const UIntT zero = dr::zeros<UIntT>(n);
    return V3<FloatT>(dr::gather<FloatT>(v.x(), zero), dr::gather<FloatT>(v.y(), zero),
                      dr::gather<FloatT>(v.z(), zero));
}

/// Fresnel coefficients (no gain) of permittivity eps_r + j eps_i and
/// permeability mu at incidence cosine cs. Below |mu eps| = 1e8 the formulas
/// of the field walk; above, sin^2 / (mu eps) is below float resolution and
/// the coefficients come from 1 / sqrt(eps), the perfect conductor's -1 and
/// +1 in the limit of an infinite eps, where the direct quotients overflow.
/// Each form runs on stand-in values in the other's lanes, so that neither
/// puts an infinite or NaN derivative into the gradients.
template <typename FloatT>
void fresnel_coefficients_ad(const FloatT &eps_r, const FloatT &eps_i, const FloatT &mu, const FloatT &cs,
                             Cx<FloatT> &te, Cx<FloatT> &tm) {
    using MaskT = dr::mask_t<FloatT>;
    const FloatT e_abs = dr::maximum(dr::abs(eps_r), dr::abs(eps_i));
    const MaskT conductor = mu * e_abs > 1e8f;
    const MaskT finite_eps = conductor && e_abs <= 3.402823466e38f;
    const FloatT one(1.f), zero(0.f);

    const FloatT er = dr::select(conductor, one, eps_r), ei = dr::select(conductor, zero, eps_i);
    const FloatT m = dr::select(conductor, one, mu);
    // mu eps - sin^2 grouped as on the device, so that a matched medium keeps
    // c^2 at grazing incidence and reflects nothing (1 - c^2 rounds).
    const Cx<FloatT> w = complex_sqrt_ad(Cx<FloatT>{ (m * er - 1.f) + cs * cs, m * ei });
    const Cx<FloatT> a = complex_div_ad(Cx<FloatT>{ m * cs - w.re, -w.im }, Cx<FloatT>{ m * cs + w.re, w.im });
    const Cx<FloatT> b =
        complex_div_ad(Cx<FloatT>{ er * cs - w.re, ei * cs - w.im }, Cx<FloatT>{ er * cs + w.re, ei * cs + w.im });

    // 1 / sqrt(eps) = (1 / sqrt(s)) / sqrt(eps / s) with s the larger part.
    const FloatT cr = dr::select(finite_eps, eps_r, one), ci = dr::select(finite_eps, eps_i, zero);
    const FloatT s = dr::maximum(dr::abs(cr), dr::abs(ci));
    const Cx<FloatT> inv = complex_div_ad(Cx<FloatT>{ one, zero }, complex_sqrt_ad(Cx<FloatT>{ cr / s, ci / s }));
    const FloatT rs = dr::select(finite_eps, dr::rsqrt(s), zero);
    const FloatT sm = dr::sqrt(dr::select(conductor, mu, one));
    const FloatT fu = sm * cs * rs, fy = sm / cs * rs;
    const Cx<FloatT> u{ fu * inv.re, fu * inv.im }, y{ fy * inv.re, fy * inv.im };
    const Cx<FloatT> c_te = complex_div_ad(Cx<FloatT>{ u.re - 1.f, u.im }, Cx<FloatT>{ u.re + 1.f, u.im });
    const Cx<FloatT> c_tm = complex_div_ad(Cx<FloatT>{ 1.f - y.re, -y.im }, Cx<FloatT>{ 1.f + y.re, y.im });

    te = { dr::select(conductor, c_te.re, a.re), dr::select(conductor, c_te.im, a.im) };
    tm = { dr::select(conductor, c_tm.re, b.re), dr::select(conductor, c_tm.im, b.im) };
}

/// Fresnel coefficients (gamma_te, gamma_tm) of the material entry `prim`.
template <typename FloatT>
void reflection_coefficients(const MaterialData<FloatT> &material, float wavelength,
                             const dr::int32_array_t<FloatT> &prim, const FloatT &cos_in,
                             const dr::mask_t<FloatT> &mask, Cx<FloatT> &te, Cx<FloatT> &tm) {
    using IntT = dr::int32_array_t<FloatT>;
    using UIntT = dr::uint32_array_t<FloatT>;
    using MaskT = dr::mask_t<FloatT>;
    const int32_t M = (int32_t) material.gain.size();
    MaskT ok = mask && (prim >= 0) && (prim < M);
    const UIntT idx = UIntT(dr::select(ok, prim, IntT(0)));
    ok = ok && dr::gather<MaskT>(material.valid, idx, ok);
    // The floors and the clamp of the device's coefficients.
    const FloatT eps_r = dr::maximum(dr::gather<FloatT>(material.eta_r, idx, ok), 1e-6f);
    const FloatT sigma = dr::maximum(dr::gather<FloatT>(material.sigma, idx, ok), 0.f);
    const FloatT gain = dr::gather<FloatT>(material.gain, idx, ok);
    const FloatT mu = dr::maximum(dr::gather<FloatT>(material.mu_r, idx, ok), 1e-6f);
    const float two_pi_c = 2.f * 3.14159265358979f * 299792448.f;
    const float omega = two_pi_c / wavelength;
    const FloatT eps_i = -sigma / (omega * 8.854188e-12f);
    const FloatT cs = dr::minimum(dr::maximum(dr::abs(cos_in), 1e-6f), 1.f);
    Cx<FloatT> a, b;
    fresnel_coefficients_ad(eps_r, eps_i, mu, cs, a, b);
    const FloatT zero(0.f);
    te = { dr::select(ok, gain * a.re, zero), dr::select(ok, gain * a.im, zero) };
    tm = { dr::select(ok, gain * b.re, zero), dr::select(ok, gain * b.im, zero) };
}

/// The field after the reflection of E (travelling along d) on the surface
/// of normal n, and the reflected direction r.
template <typename FloatT>
void reflect_field(const MaterialData<FloatT> &material, float wavelength, const CV3<FloatT> &E,
                   const V3<FloatT> &d, const V3<FloatT> &n, const dr::int32_array_t<FloatT> &prim,
                   const dr::mask_t<FloatT> &mask, CV3<FloatT> &E_out, V3<FloatT> &r) {
    const V3<FloatT> dn = normalize_or(d, constant3<FloatT>(1.f, 0.f, 0.f));
    V3<FloatT> nn = normalize_or(n, constant3<FloatT>(0.f, 0.f, 1.f));
    nn = dr::select(dot3(dn, nn) > 0.f, -nn, nn);
    const FloatT c = dot3(dn, nn);
    r = normalize_or(dn - nn * (2.f * c), -dn);
    const V3<FloatT> f1 = perpendicular_from(dn, nn);
    const V3<FloatT> nxd = cross3(nn, dn);
    const V3<FloatT> sv = dr::select(sqnorm(nxd) > 1e-12f, normalize_or(nxd, f1), f1);
    const V3<FloatT> sxd = cross3(sv, dn);
    const V3<FloatT> p_in = dr::select(sqnorm(sxd) > 1e-12f, normalize_or(sxd, f1), f1);
    const V3<FloatT> f2 = perpendicular_from(r, nn);
    const V3<FloatT> sxr = cross3(sv, r);
    const V3<FloatT> p_out = dr::select(sqnorm(sxr) > 1e-12f, normalize_or(sxr, f2), f2);
    Cx<FloatT> te, tm;
    reflection_coefficients(material, wavelength, prim, dr::abs(c), mask, te, tm);
    const Cx<FloatT> a_te = complex_mul_ad(te, complex_dot_real(E, sv));
    const Cx<FloatT> a_tm = complex_mul_ad(tm, complex_dot_real(E, p_in));
    E_out.re = sv * a_te.re + p_out * a_tm.re;
    E_out.im = sv * a_te.im + p_out * a_tm.im;
}

} // namespace zarn::accum_ad
