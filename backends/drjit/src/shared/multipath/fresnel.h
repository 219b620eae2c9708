// Fresnel reflection coefficients of a lossy magnetic half-space, one
// definition for every native place that reflects a field off a material
// (the EPC field kernel, the reflection accumulation, the diffraction faces).
//
// Written so that no intermediate overflows: metals and "perfect
// conductor" tables hand us conductivities of 1e20, 1e30 or infinity, whose
// permittivity squared (or the quotient's |denominator|^2) is far beyond
// float range. Once |mu eps| exceeds 1e8 the term sin^2 theta / (mu eps) is
// below float resolution, so sqrt(mu eps - sin^2 theta) = sqrt(mu) sqrt(eps)
// to float precision and both coefficients are evaluated from 1 / sqrt(eps),
// which tends to 0 (the perfect conductor: r_TE = -1, r_TM = +1) instead of
// overflowing. A NaN anywhere in the material still comes out as NaN, so the
// callers' "not finite becomes 0" rule keeps treating such a material as one
// that does not reflect.
#pragma once

#include "platform/hd.h"

#include <cmath>

namespace zarn::shared::multipath {

struct FresnelComplex {
    float re, im;
};

struct FresnelCoefficients {
    FresnelComplex te, tm;
};

/// Above this |mu eps| the coefficients come from the conductor form.
constexpr float kFresnelConductorForm = 1e8f;

/// a / b without forming |b|^2 (Smith's scaling), so that it cannot overflow
/// for finite operands; an exactly zero b gives 0.
ZARN_HD inline FresnelComplex fresnel_cdiv(FresnelComplex a, FresnelComplex b) {
    if (b.re == 0.f && b.im == 0.f)
        return { 0.f, 0.f };
    if (fabsf(b.re) >= fabsf(b.im)) {
        const float r = b.im / b.re, d = b.re + b.im * r;
        return { (a.re + a.im * r) / d, (a.im - a.re * r) / d };
    }
    const float r = b.re / b.im, d = b.re * r + b.im;
    return { (a.re * r + a.im) / d, (a.im * r - a.re) / d };
}

/// Square root for any finite z (scaled away from overflow and underflow of
/// |z|^2): the principal one, except on the negative real axis, where the
/// root with the negative imaginary part is taken whatever the sign of the
/// zero. The permittivities here have eps_im <= 0 (the loss), so a lossless
/// medium must get the lossy side's limit, the wave that decays away from the
/// surface; a conductivity of exactly 0 makes eps_im -0.0 or +0.0 depending
/// on how the caller formed it.
ZARN_HD inline FresnelComplex fresnel_csqrt(FresnelComplex z) {
    const float big = fabsf(z.re) > fabsf(z.im) ? fabsf(z.re) : fabsf(z.im);
    float back = 1.f;
    if (big > 1e18f) {
        z = { z.re * 0x1p-100f, z.im * 0x1p-100f };
        back = 0x1p50f;
    } else if (big < 1e-18f) {
        z = { z.re * 0x1p100f, z.im * 0x1p100f };
        back = 0x1p-50f;
    }
    const float m = sqrtf(z.re * z.re + z.im * z.im);
    if (m == 0.f)
        return { 0.f, 0.f };
    if (z.re >= 0.f) {
        const float p = sqrtf((m + z.re) * 0.5f);
        return { p * back, z.im / (2.f * p) * back };
    }
    const float q = sqrtf((m - z.re) * 0.5f);
    const float p = fabsf(z.im) / (2.f * q);
    return { p * back, (z.im > 0.f ? q : -q) * back };
}

/// r_TE = (mu c - q) / (mu c + q), r_TM = (eps c - q) / (eps c + q) with
/// q = sqrt(mu eps - (1 - c^2)), for the permittivity eps = eps_re + j eps_im,
/// the (positive) permeability mu and the incidence cosine c in (0, 1]; no
/// gain applied. The TM coefficient is +1 at a perfect conductor (its field
/// directions are s x k before and after the reflection).
ZARN_HD inline FresnelCoefficients fresnel_reflection(float eps_re, float eps_im, float mu, float c) {
    const float e_abs = fabsf(eps_re) > fabsf(eps_im) ? fabsf(eps_re) : fabsf(eps_im);
    const bool nan = !(eps_re == eps_re) || !(eps_im == eps_im) || !(mu == mu) || !(c == c);
    if (nan || !(mu * e_abs > kFresnelConductorForm)) {
        // z = mu eps - sin^2 theta, grouped so that a matched medium (mu eps = 1)
        // keeps z = c^2 at grazing incidence.
        const FresnelComplex q = fresnel_csqrt({ (mu * eps_re - 1.f) + c * c, mu * eps_im });
        const float mc = mu * c;
        const FresnelComplex ec{ eps_re * c, eps_im * c };
        return { fresnel_cdiv({ mc - q.re, -q.im }, { mc + q.re, q.im }),
                 fresnel_cdiv({ ec.re - q.re, ec.im - q.im }, { ec.re + q.re, ec.im + q.im }) };
    }
    // Conductor form: q = sqrt(mu) sqrt(eps); with w = 1 / sqrt(eps),
    // r_TE = (u - 1) / (u + 1) with u = mu c / q = sqrt(mu) c w and
    // r_TM = (1 - y) / (1 + y) with y = q / (eps c) = sqrt(mu) w / c. An
    // infinite permittivity is the limit w = 0.
    FresnelComplex w{ 0.f, 0.f };
    if (e_abs <= 3.40282347e38f)
        w = fresnel_csqrt(fresnel_cdiv({ 1.f, 0.f }, { eps_re, eps_im }));
    const float sm = sqrtf(mu);
    const FresnelComplex u{ sm * c * w.re, sm * c * w.im };
    const FresnelComplex y{ sm / c * w.re, sm / c * w.im };
    return { fresnel_cdiv({ u.re - 1.f, u.im }, { u.re + 1.f, u.im }),
             fresnel_cdiv({ 1.f - y.re, -y.im }, { 1.f + y.re, y.im }) };
}

} // namespace zarn::shared::multipath
