// Scene::trace_refl_epc_field from AD transmitter positions: the paths come
// from the image method on the caller's slot planes and the field is the
// kernel's physics as lazy Dr.Jit expressions, so that gradients reach the
// positions, the planes, the materials and the polarization. Nothing is
// launched; the only wait is the test for an active lane.
#include "reflection/accum_ad_math.h"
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

constexpr const char *kOp = "Scene::trace_refl_epc_field()";

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(std::string(kOp) + ": " + what); }

template <typename T> size_t check3(const T &v, size_t a, size_t b, const std::string &message) {
    const size_t w = v.x().size();
    if (w != a && w != b)
        fail(message);
    for (size_t c = 1; c < 3; ++c)
        if (v.entry(c).size() != w && v.entry(c).size() != 1)
            fail(message);
    return w;
}

/// Width of a 3-vector shared by every path or given per path: each
/// component has one lane or `n`; n when any has n, else 1.
template <typename T> size_t shared_width3(const T &v, size_t n, const std::string &message) {
    size_t w = 1;
    for (size_t c = 0; c < 3; ++c) {
        const size_t s = v.entry(c).size();
        if (s != 1 && s != n)
            fail(message);
        if (s == n)
            w = n;
    }
    return w;
}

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

} // namespace

ReflEpcFieldData<FloatAD> Scene::trace_refl_epc_field(const Vector3fAD &tx_position, const Vector3fAD &receiver,
                                                      int max_bounces, const ReflEpcFieldOptionsAD &o,
                                                      const BoolAD &active) {
    ScopedAuditGroup group(kAuditTraceReflections);
    const int B = max_bounces;
    if (!is_ready())
        fail("scene is not built.");
    if (pending_updates)
        fail("scene has pending updates. Call Scene::sync() first.");
    if (B < 1)
        fail("max_bounces must be positive.");
    if (B > multipath::kEpcMaxBounces)
        fail("max_bounces exceeds the native EPC limit.");
    if (!(o.omega > 0.f))
        fail("omega must be positive.");
    if (!(o.wavelength > 0.f))
        fail("wavelength must be positive.");
    const size_t n = tx_position.x().size();
    ReflEpcFieldData<FloatAD> result(n, B, o, kOp);
    if (n == 0)
        return result;
    const size_t flat = n * (size_t) B;
    auto slot_msg = [](const char *name) { return std::string(name) + " width must be n_rays * max_bounces."; };

    check3(tx_position, n, n, "tx_position components must have matching widths.");
    const size_t receivers = shared_width3(receiver, n, "receiver width must be 1 or match transmitter count.");
    if (o.expected_prim_ids.size() != flat)
        fail(slot_msg("expected_prim_ids"));
    check3(o.slot_plane_point, flat, flat, slot_msg("slot_plane_point"));
    check3(o.slot_plane_normal, flat, flat, slot_msg("slot_plane_normal"));
    const std::pair<const char *, const F *> materials[] = {
        { "slot_eta_r", &o.slot_eta_r }, { "slot_mu_r", &o.slot_mu_r },
        { "slot_sigma", &o.slot_sigma }, { "slot_gain", &o.slot_gain } };
    for (const auto &m : materials)
        if (m.second->size() != flat)
            fail(slot_msg(m.first));
    shared_width3(o.tx_polarization, n, "tx_polarization width must be 1 or match transmitter count.");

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

    const V plane_point = widen3(o.slot_plane_point, flat), plane_normal = widen3(o.slot_plane_normal, flat);
    const I expected = I(o.expected_prim_ids);
    const U lane = dr::arange<U>(n);
    auto idx = [&](int j) { return lane * (uint32_t) B + (uint32_t) j; };

    // Images, forward over the slots.
    M valid = mask;
    std::vector<V> images{ tx }, P(B), N(B);
    for (int j = 0; j < B; ++j) {
        const U k = idx(j);
        P[j] = gather3(plane_point, k, mask);
        N[j] = normalize_or(gather3(plane_normal, k, mask), constant3<F>(0.f, 0.f, 1.f));
        valid = valid && (dr::gather<I>(expected, k, mask) >= 0) && (sqnorm(N[j]) > 0.f);
        const V &prev = images.back();
        images.push_back(dr::select(valid, prev - N[j] * (2.f * dot3(prev - P[j], N[j])), prev));
    }
    const V rx = widen3(rx0, n);

    // Reflection points, backward.
    std::vector<V> hit(B), normal(B);
    V target = rx;
    const bool geom = o.return_geom;
    for (int j = B - 1; j >= 0; --j) {
        const V d = target - images[j + 1];
        const F den = dot3(d, N[j]);
        const F t = dot3(P[j] - images[j + 1], N[j]) / den;
        valid = valid && is_finite(t) && dr::abs(den) > 1e-5f && t > 0.f && t < 1.f;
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

    // Path length.
    F L = dr::zeros<F>(n);
    V prev = tx;
    for (int j = 0; j < B; ++j) {
        L += dr::norm(hit[j] - prev);
        prev = hit[j];
    }
    L += dr::norm(rx - hit[B - 1]);
    valid = valid && L > 1e-5f && is_finite(L);

    // Field.
    const V pol = widen3(o.tx_polarization, n);
    const V k0 = normalize_or(hit[0] - tx, constant3<F>(1.f, 0.f, 0.f));
    CV3<F> E{ perpendicular_from(k0, pol), constant3<F>(0.f, 0.f, 0.f) };
    // A one-lane zero vector widens to n lanes as soon as it meets the field.
    prev = tx;
    const float omega = o.omega > 1e-5f ? o.omega : 1e-5f;
    for (int j = 0; j < B; ++j) {
        const U k_idx = idx(j);
        const V k = normalize_or(hit[j] - prev, constant3<F>(1.f, 0.f, 0.f));
        V n_ = normalize_or(normal[j], constant3<F>(0.f, 0.f, 1.f));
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

        const F er = dr::maximum(dr::gather<F>(o.slot_eta_r, k_idx, mask), 1e-5f);
        const F sigma = dr::maximum(dr::gather<F>(o.slot_sigma, k_idx, mask), 0.f);
        const F g = dr::gather<F>(o.slot_gain, k_idx, mask);
        const F mr = dr::maximum(dr::gather<F>(o.slot_mu_r, k_idx, mask), 1e-5f);
        const F ei = -sigma / (omega * 8.854188e-12f);
        const F cos_t = dr::minimum(dr::maximum(dr::abs(c), 1e-5f), 1.f);
        Cx<F> r_te, r_tm;
        fresnel_coefficients_ad(er, ei, mr, cos_t, r_te, r_tm);
        r_te = { g * r_te.re, g * r_te.im };
        r_tm = { g * r_tm.re, g * r_tm.im };
        const Cx<F> es = complex_mul_ad(r_te, complex_dot_real(E, s));
        const Cx<F> ep = complex_mul_ad(r_tm, complex_dot_real(E, p_in));
        E = { s * es.re + p_out * ep.re, s * es.im + p_out * ep.im };
        prev = hit[j];
    }

    // Propagation: A e^(-j k L), the phase in single precision.
    const float wl = o.wavelength > 1e-5f ? o.wavelength : 1e-5f;
    const F phi = -(6.2831855f / wl) * L;
    const F A = o.wavelength / (12.566371f * dr::maximum(L, 1e-5f));
    const F cr = A * dr::cos(phi), ci = A * dr::sin(phi);
    const V out_re = E.re * cr - E.im * ci, out_im = E.re * ci + E.im * cr;
    for (size_t a = 0; a < 3; ++a)
        valid = valid && is_finite(out_re.entry(a)) && is_finite(out_im.entry(a));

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
    if (geom && o.return_resolved_prim_ids)
        result.resolved_prim_ids = o.expected_prim_ids;
    return result;
}

} // namespace zarn
