// Scene::trace_refl_epc_field from AD transmitter positions: the paths come
// from the image method on the caller's slot planes and the field is the
// kernel's physics as lazy Dr.Jit expressions, so that gradients reach the
// positions, the planes, the materials and the polarization. Nothing is
// launched; the only wait is the test for an active lane.
#include "reflection/accum_ad_math.h"
#include "reflection/reflection_epc_field_checks.h"
#include "reflection/reflection_epc_device.h"
#include "reflection/records_reflection.h"
#include "platform/launch_audit.h"
#include "scene/scene.h"
#include "rays/segment_visibility.h"

#include <drjit/math.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zarn {

namespace {

using namespace accum_ad;
using F = FloatAD;
using M = BoolAD;
using U = dr::uint32_array_t<FloatAD>;
using I = dr::int32_array_t<FloatAD>;
using V = V3<FloatAD>;

using namespace epc_field;

V gather3(const V &v, const U &idx, const M &mask) {
    return V(dr::gather<F>(v.x(), idx, mask), dr::gather<F>(v.y(), idx, mask), dr::gather<F>(v.z(), idx, mask));
}

/// Each component at `w` lanes: a one-lane component is broadcast (the
/// others keep their per-path values).
V widen3(const V &v, size_t w) {
    V r;
    for (size_t a = 0; a < 3; ++a)
        r.entry(a) = v.entry(a).size() == w ? v.entry(a) : dr::gather<F>(v.entry(a), dr::zeros<U>(w));
    return r;
}

M is_finite(const F &x) { return dr::abs(x) <= 3.402823466e38f; }
M is_finite3(const V &v) { return is_finite(v.x()) && is_finite(v.y()) && is_finite(v.z()); }

/// x, or `floor` where x is below it or NaN: the native kernel's fmaxf.
F at_least(const F &x, float floor) { return dr::select(x > floor, x, F(floor)); }

/// A coefficient, 0 where it is not finite: a gain or material of inf or
/// NaN reflects nothing, as in the field kernel.
Cx<F> finite_or_zero(const Cx<F> &c) {
    const M keep = is_finite(c.re) && is_finite(c.im);
    return { dr::select(keep, c.re, F(0.f)), dr::select(keep, c.im, F(0.f)) };
}

/// The image-method path of every transmitter over its slot planes: which
/// paths hold (`valid`), their images, reflection points and normals.
struct ImagePath {
    const ReflEpcFieldOptionsAD &o;
    size_t n;
    int B;
    M mask, valid;
    V tx, rx;
    U lane;
    std::vector<V> images, P, N, hit, normal;

    ImagePath(const ReflEpcFieldOptionsAD &o_, size_t n_, int B_, const M &mask_, const V &tx_)
        : o(o_), n(n_), B(B_), mask(mask_), valid(mask_), tx(tx_), lane(dr::arange<U>(n_)), images{ tx_ }, P(B_),
          N(B_), hit(B_), normal(B_) {}

    U idx(int j) const { return lane * (uint32_t) B + (uint32_t) j; }

    /// The images, forward over the slots, as the native search takes them:
    /// a normal whose |n|^2 is not above 1e-12 is no plane.
    void image_sources() {
        const size_t flat = n * (size_t) B;
        const V plane_point = widen3(o.slot_plane_point, flat), plane_normal = widen3(o.slot_plane_normal, flat);
        const I expected = I(o.expected_prim_ids);
        for (int j = 0; j < B; ++j) {
            const U k = idx(j);
            P[j] = gather3(plane_point, k, mask);
            const V raw = gather3(plane_normal, k, mask);
            const F l2 = sqnorm(raw);
            const M plane = l2 > 1e-12f;
            N[j] = raw * (1.f / dr::sqrt(dr::select(plane, l2, F(1.f))));
            valid = valid && (dr::gather<I>(expected, k, mask) >= 0) && plane;
            const V &prev = images.back();
            images.push_back(dr::select(valid, prev - N[j] * (2.f * dot3(prev - P[j], N[j])), prev));
        }
    }

    /// The reflection points, backward from the receiver; the asked-for rows
    /// go into the result. A point is taken as the native search takes it:
    /// where the line from the image to its target runs more than 1e-7 across
    /// the plane (d . n), from 1e-4 of the line before the image to 1e-4 past
    /// the target, so that a receiver on the plane has its path.
    void reflection_points(ReflEpcFieldData<FloatAD> &result) {
        V target = rx;
        const bool geom = o.return_geom;
        for (int j = B - 1; j >= 0; --j) {
            const V d = target - images[j + 1];
            const F den = dot3(d, N[j]);
            const F t = dot3(P[j] - images[j + 1], N[j]) / den;
            valid = valid && dr::abs(den) > 1e-7f && t >= -1e-4f && t <= 1.0001f;
            const V R = images[j + 1] + d * t;
            hit[j] = dr::select(valid, R, constant3<F>(0.f, 0.f, 0.f));
            normal[j] = dr::select(valid, N[j], constant3<F>(0.f, 0.f, 0.f));
            if (geom && o.return_hit_points)
                for (size_t a = 0; a < 3; ++a)
                    dr::scatter(result.hit_points.entry(a), hit[j].entry(a), idx(j), valid);
            if (geom && o.return_normals)
                for (size_t a = 0; a < 3; ++a)
                    dr::scatter(result.normals.entry(a), normal[j].entry(a), idx(j), valid);
            target = dr::select(valid, R, target);
        }
    }

    /// The length from the transmitter over the reflection points to the
    /// receiver, summed leg by leg as the native search sums it (a path not
    /// above the field kernel's 1e-6 or not finite does not hold). Its
    /// derivative is that of the last image's distance to the receiver, the
    /// same length wherever the path holds with the receiver above its last
    /// plane, and smooth where the receiver lies on that plane: there the
    /// last leg has no length and no direction, and the derivative is the
    /// one from above.
    F path_length() {
        F L = dr::zeros<F>(n);
        V prev = dr::detach(tx);
        for (int j = 0; j < B; ++j) {
            const V h = dr::detach(hit[j]);
            L += dr::sqrt(sqnorm(h - prev));
            prev = h;
        }
        L += dr::sqrt(sqnorm(dr::detach(rx) - prev));
        valid = valid && L > 1e-6f && is_finite(L);
        const F image = dr::sqrt(sqnorm(rx - images[B]));
        return L + (image - dr::detach(image));
    }

    /// The unit direction of a leg; a leg whose |d|^2 is not above 1e-12 (or
    /// not finite) ends the path, as in the field kernel.
    V leg(const V &d) {
        const F l2 = sqnorm(d);
        const M ok = l2 > 1e-12f && is_finite(l2);
        valid = valid && ok;
        return d * (1.f / dr::sqrt(dr::select(ok, l2, F(1.f))));
    }

    /// The transmitter's polarization across the first segment, carried
    /// through the Fresnel coefficients of every slot, with the field
    /// kernel's floors (1e-6 under the permittivity, the permeability and the
    /// incidence cosine) and its rule that a coefficient not finite is 0.
    CV3<F> path_field() {
        const V pol = widen3(o.tx_polarization, n);
        const V k0 = leg(hit[0] - tx);
        CV3<F> E{ perpendicular_from(k0, pol), constant3<F>(0.f, 0.f, 0.f) };
        // A one-lane zero vector widens to n lanes as soon as it meets the field.
        V prev = tx;
        const float omega = o.omega > 1e-6f ? o.omega : 1e-6f; // the native kernel's floor
        for (int j = 0; j < B; ++j) {
            const U k_idx = idx(j);
            const V k = leg(hit[j] - prev);
            // The plane's normal as the search normalised it, as the kernel's is.
            V n_ = normal[j];
            n_ = dr::select(dot3(k, n_) > 0.f, -n_, n_);
            const F c = dot3(k, n_);
            const V kr = normalize_or(k - n_ * (2.f * c), -k);
            const V fallback = perpendicular_from(k, n_);
            const V nk = cross3(n_, k);
            const V s = dr::select(sqnorm(nk) > 1e-12f, normalize_or(nk, fallback), fallback);
            const V sk = cross3(s, k);
            const V p_in = dr::select(sqnorm(sk) > 1e-12f, normalize_or(sk, fallback), fallback);
            const V fallback_r = perpendicular_from(kr, n_);
            const V skr = cross3(s, kr);
            const V p_out = dr::select(sqnorm(skr) > 1e-12f, normalize_or(skr, fallback_r), fallback_r);

            const F er = at_least(dr::gather<F>(o.slot_eta_r, k_idx, mask), 1e-6f);
            const F sigma = at_least(dr::gather<F>(o.slot_sigma, k_idx, mask), 0.f);
            const F g = dr::gather<F>(o.slot_gain, k_idx, mask);
            const F mr = at_least(dr::gather<F>(o.slot_mu_r, k_idx, mask), 1e-6f);
            const F ei = -sigma / (omega * 8.854188e-12f);
            const F cos_t = dr::minimum(dr::maximum(dr::abs(c), 1e-6f), 1.f);
            Cx<F> r_te, r_tm;
            fresnel_coefficients_ad(er, ei, mr, cos_t, r_te, r_tm);
            r_te = finite_or_zero({ g * r_te.re, g * r_te.im });
            r_tm = finite_or_zero({ g * r_tm.re, g * r_tm.im });
            const Cx<F> es = complex_mul_ad(r_te, complex_dot_real(E, s));
            const Cx<F> ep = complex_mul_ad(r_tm, complex_dot_real(E, p_in));
            E = { s * es.re + p_out * ep.re, s * es.im + p_out * ep.im };
            prev = hit[j];
        }
        return E;
    }

    /// The field at the receiver, A e^(-j k L) with k L reduced to a turn as
    /// the native kernel reduces it, and every row of the result from the
    /// paths that hold.
    void export_path(ReflEpcFieldData<FloatAD> &result, const F &L, const CV3<F> &E) {
        const F phi = wave::phase(6.2831855f / o.wavelength, L);
        const F A = o.wavelength / (12.566371f * dr::maximum(L, 1e-6f));
        const F cr = A * dr::cos(phi), ci = -A * dr::sin(phi);
        const V out_re = E.re * cr - E.im * ci, out_im = E.re * ci + E.im * cr;
        // Each part finite, and their power too, as the field kernel asks.
        valid = valid && is_finite3(out_re) && is_finite3(out_im) && is_finite(sqnorm(out_re) + sqnorm(out_im));

        const F zero(0.f);
        result.valid = dr::detach(valid);
        result.bounce_count = dr::select(dr::detach(valid), Int32(B), Int32(0));
        result.path_length = dr::select(valid, L, F(record_detail::kInf));
        result.field_x_re = dr::select(valid, out_re.x(), zero);
        result.field_x_im = dr::select(valid, out_im.x(), zero);
        result.field_y_re = dr::select(valid, out_re.y(), zero);
        result.field_y_im = dr::select(valid, out_im.y(), zero);
        result.field_z_re = dr::select(valid, out_re.z(), zero);
        result.field_z_im = dr::select(valid, out_im.z(), zero);
        if (o.return_endpoints) {
            result.tx_pos = tx;
            result.first_hit = hit[0];
            result.last_hit = hit[B - 1];
        }
        if (o.return_geom && o.return_resolved_prim_ids)
            result.resolved_prim_ids = o.expected_prim_ids;
    }
};

} // namespace

ReflEpcFieldData<FloatAD> Scene::trace_refl_epc_field(const Vector3fAD &tx_position, const Vector3fAD &receiver,
                                                      int max_bounces, const ReflEpcFieldOptionsAD &o,
                                                      const BoolAD &active) {
    ScopedAuditGroup group(kAuditTraceReflections);
    const int B = max_bounces;
    common_checks(*this, B, o);
    const size_t n = tx_position.x().size();
    ReflEpcFieldData<FloatAD> result(n, B, o, kOp);
    if (n == 0)
        return result;
    const size_t receivers = check_tx_form(o, tx_position, receiver, n, n * (size_t) B).receivers;

    const V tx = widen3(tx_position, n);
    const V rx0 = widen3(receiver, receivers);
    M mask = segment_valid_mask(tx, rx0, active);
    if (mask.size() != n)
        mask = mask || dr::zeros<M>(n);
    if (!dr::any(dr::detach(mask))) {
        if (o.return_endpoints)
            result.tx_pos = tx;
        return result;
    }

    ImagePath path(o, n, B, mask, tx);
    path.image_sources();
    path.rx = widen3(rx0, n);
    path.reflection_points(result);
    const F L = path.path_length();
    const CV3<F> E = path.path_field();
    path.export_path(result, L, E);
    return result;
}

} // namespace zarn
