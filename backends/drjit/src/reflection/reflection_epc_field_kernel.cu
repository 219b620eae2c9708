// The EPC field kernel: one thread per path carries the transmitter
// polarization through the Fresnel coefficients of every reflection and
// applies the free-space amplitude and phase of the whole path.
#include "reflection/reflection_epc_field.h"

#include "platform/cuda_utils.h"
#include "platform/errors.h"
#include "platform/hd.h"
#include "platform/launch.h"
#include "shared/multipath/fresnel.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

constexpr uint32_t kBlock = 128;

struct V3 { float x, y, z; };
struct C { float re, im; };

ZARN_HD inline V3 sub(V3 a, V3 b) { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
ZARN_HD inline V3 scale(V3 a, float s) { return { a.x * s, a.y * s, a.z * s }; }
ZARN_HD inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
ZARN_HD inline V3 cross(V3 a, V3 b) {
    return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}
// Also true for NaN: every "infinite" test treats NaN alike.
ZARN_HD inline bool not_finite(float v) { return !(fabsf(v) <= 3.402823466e38f); }

ZARN_HD inline V3 safe_normalize(V3 v) {
    const float s = dot(v, v);
    if (!(s > 1e-12f) || not_finite(s))
        return { 0.f, 0.f, 0.f };
    return scale(v, 1.f / sqrtf(s));
}

/// Unit vector perpendicular to direction d, built from v (a helper axis
/// chosen on d's z component when v is parallel to d).
ZARN_HD inline V3 perp_unit(V3 v, V3 d) {
    const V3 dn = safe_normalize(d);
    const V3 w = sub(v, scale(dn, dot(dn, v)));
    const float ww = dot(w, w);
    if (ww > 1e-12f) {
        if (not_finite(ww))
            return { 0.f, 0.f, 0.f };
        return scale(w, 1.f / sqrtf(ww));
    }
    const V3 a = fabsf(dn.z) < 0.9f ? V3{ 0.f, 0.f, 1.f } : V3{ 0.f, 1.f, 0.f };
    return safe_normalize(sub(a, scale(dn, dot(dn, a))));
}

ZARN_HD inline V3 basis_vector(V3 c, V3 v, V3 d) { return dot(c, c) > 1e-12f ? safe_normalize(c) : perp_unit(v, d); }

ZARN_HD inline C cmul(C a, C b) { return { a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re }; }
ZARN_HD inline C finite_or_zero(C c) { return not_finite(c.re) || not_finite(c.im) ? C{ 0.f, 0.f } : c; }

struct reflection_epc_field_kernel {
    ReflEpcFieldParams p;

    ZARN_HD V3 load3(const float *const a[3], uint64_t e) const { return { a[0][e], a[1][e], a[2][e] }; }
    ZARN_HD static void store3(float *const a[3], uint64_t e, V3 v) {
        a[0][e] = v.x;
        a[1][e] = v.y;
        a[2][e] = v.z;
    }
    ZARN_HD void invalidate(uint32_t i) const {
        p.out_valid[i] = 0;
        for (int c = 0; c < 6; ++c)
            p.out_field[c][i] = 0.f;
    }

    ZARN_HD void operator()(uint32_t i) const {
        if (i >= (uint32_t) p.n_rays)
            return;
        const int B = p.max_bounces;
        const uint64_t base = (uint64_t) i * (uint64_t) B;
        const bool valid_in = p.valid && p.valid[i] != 0;
        const int32_t raw = p.bounce_count ? p.bounce_count[i] : 0;
        const int32_t clamped = raw < 0 ? 0 : (raw > B ? B : raw);
        if (p.out_bounce_count)
            p.out_bounce_count[i] = raw;
        if (p.out_path_length)
            p.out_path_length[i] = p.path_length[i];

        if (p.out_hit_points[0] || p.out_normals[0] || p.out_resolved_prim_ids || p.out_surface_group_ids) {
            for (int j = 0; j < B; ++j) {
                const uint64_t e = base + (uint64_t) j;
                if (p.out_hit_points[0])
                    store3(p.out_hit_points, e, load3(p.hit_point, e));
                if (p.out_normals[0])
                    store3(p.out_normals, e, load3(p.plane_normal, e));
                if (p.out_resolved_prim_ids && p.resolved_prim_ids)
                    p.out_resolved_prim_ids[e] = p.resolved_prim_ids[e];
                if (p.out_surface_group_ids && p.surface_group_ids)
                    p.out_surface_group_ids[e] = p.surface_group_ids[e];
            }
        }

        const V3 S = load3(p.start, i);
        if (p.out_tx_pos[0]) {
            store3(p.out_tx_pos, i, S);
            const V3 zero{ 0.f, 0.f, 0.f };
            store3(p.out_first_hit, i, clamped >= 1 ? load3(p.hit_point, base) : zero);
            store3(p.out_last_hit, i, clamped >= 1 ? load3(p.hit_point, base + (uint64_t) (clamped - 1)) : zero);
        }

        if (!(valid_in && B > 0))
            return invalidate(i);
        const V3 k0 = safe_normalize(sub(load3(p.hit_point, base), S));
        if (!(dot(k0, k0) > 0.f))
            return invalidate(i);

        const uint32_t pi = p.tx_polarization_width == 1 ? 0u : i;
        const V3 pol = load3(p.tx_polarization, pi);
        const V3 e0 = perp_unit(pol, k0);
        V3 Ere = e0, Eim{ 0.f, 0.f, 0.f };

        V3 prev = S;
        for (int j = 0; j < B; ++j) {
            const uint64_t e = base + (uint64_t) j;
            const V3 P = load3(p.hit_point, e);
            const V3 k = safe_normalize(sub(P, prev));
            if (!(dot(k, k) > 0.f))
                return invalidate(i);
            V3 n = safe_normalize(load3(p.slot_normal, e));
            if (!(dot(n, n) > 0.f)) {
                Ere = Eim = V3{ 0.f, 0.f, 0.f };
            } else {
                if (dot(k, n) > 0.f)
                    n = scale(n, -1.f);
                const float c = dot(k, n);
                const V3 kr = safe_normalize(sub(k, scale(n, 2.f * c)));
                const V3 s = basis_vector(cross(n, k), n, k);
                const V3 p_in = basis_vector(cross(s, k), n, k);
                const V3 p_out = basis_vector(cross(s, kr), n, kr);

                const float er = fmaxf(p.slot_eta_r[e], 1e-6f);
                const float mr = fmaxf(p.slot_mu_r[e], 1e-6f);
                const float sigma = fmaxf(p.slot_sigma[e], 0.f);
                const float g = p.slot_gain[e];
                const float ei = -sigma / (fmaxf(p.omega, 1e-6f) * 8.854188e-12f);

                const float cos_t = fminf(fmaxf(fabsf(c), 1e-6f), 1.f);
                const shared::multipath::FresnelCoefficients f =
                    shared::multipath::fresnel_reflection(er, ei, mr, cos_t);
                const C r_te = finite_or_zero(C{ g * f.te.re, g * f.te.im });
                const C r_tm = finite_or_zero(C{ g * f.tm.re, g * f.tm.im });
                const float te2 = r_te.re * r_te.re + r_te.im * r_te.im;
                const float tm2 = r_tm.re * r_tm.re + r_tm.im * r_tm.im;
                if (te2 == 0.f && tm2 == 0.f) {
                    Ere = Eim = V3{ 0.f, 0.f, 0.f };
                } else {
                    const C Es{ dot(Ere, s), dot(Eim, s) };
                    const C Ep{ dot(Ere, p_in), dot(Eim, p_in) };
                    const C a = cmul(r_te, Es), b = cmul(r_tm, Ep);
                    Ere = { s.x * a.re + p_out.x * b.re, s.y * a.re + p_out.y * b.re, s.z * a.re + p_out.z * b.re };
                    Eim = { s.x * a.im + p_out.x * b.im, s.y * a.im + p_out.y * b.im, s.z * a.im + p_out.z * b.im };
                }
            }
            if (not_finite(Ere.x) || not_finite(Ere.y) || not_finite(Ere.z) || not_finite(Eim.x) ||
                not_finite(Eim.y) || not_finite(Eim.z))
                return invalidate(i);
            prev = P;
        }

        const float L = p.path_length[i];
        if (!(L > 1e-6f) || not_finite(L))
            return invalidate(i);
        const float wn = 6.2831855f / p.wavelength;
        const double two_pi = 6.283185307179586;
        const float phi = (float) fmod((double) L * (double) wn, two_pi);
        const float A = p.wavelength / (12.566371f * fmaxf(L, 1e-6f));
        const float cr = A * cosf(phi), ci = -A * sinf(phi);
        const float out[6] = { Ere.x * cr - Eim.x * ci, Ere.x * ci + Eim.x * cr, Ere.y * cr - Eim.y * ci,
                               Ere.y * ci + Eim.y * cr, Ere.z * cr - Eim.z * ci, Ere.z * ci + Eim.z * cr };
        float sum = 0.f;
        for (int c = 0; c < 6; ++c) {
            if (not_finite(out[c]))
                return invalidate(i);
            sum += out[c] * out[c];
        }
        if (not_finite(sum))
            return invalidate(i);
        p.out_valid[i] = 1;
        for (int c = 0; c < 6; ++c)
            p.out_field[c][i] = out[c];
    }
};

constexpr OpError fail{"reflection_epc_field_gpu()"};

} // namespace

void clear_refl_epc_field_params(ReflEpcFieldParams &params) {
    char *b = (char *) &params;
    std::memset(b + 8, 0, 84 - 8);
    std::memset(b + 88, 0, 244 - 88);
    std::memset(b + 248, 0, 456 - 248);
}

void reflection_epc_field_gpu(const ReflEpcFieldParams &params) {
    if (params.n_rays < 0)
        fail("n_rays must be non-negative.");
    if (params.max_bounces < 1)
        fail("max_bounces must be positive.");
    if (params.n_rays == 0)
        return;
    rt::Stream stream = rt::jit_stream();
#if defined(ZARN_TARGET_CUDA)
    if (!stream)
        fail("CUDA stream is unavailable.");
#endif
    rt::Error e = platform::launch("reflection_epc_field_kernel", (uint64_t) params.n_rays, kBlock, stream,
                                   reflection_epc_field_kernel{ params });
    if (e == rt::kSuccess)
        e = rt::get_last_error();
    check_cuda(e, "reflection_epc_field_gpu(): failed to launch field kernel");
}

} // namespace zarn
