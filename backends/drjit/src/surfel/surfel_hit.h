// Analytic ray-surfel evaluation: intersect the surfel's plane, express the
// hit in the tangent frame, weight it with the Gaussian falloff and decide
// whether it counts. Dr.Jit arithmetic throughout, so the AD variant carries
// gradients from the ray, the surfel geometry, opacity and value into every
// output.
#pragma once

#include "scene/records.h"
#include "surfel/surfel_records.h"

#include <drjit/math.h>

#include <algorithm>
#include <limits>

namespace zarn {

template <typename Float_> struct SurfelHitData {
    using Float = Float_;
    using Mask = mask_like_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    /// Plane distance on every lane, accepted or not.
    Float t;
    Array3f p;
    Array3f n;
    Array2f local_uv;
    Float gaussian_weight;
    Float opacity;
    Float alpha;
    Float value;
    /// A JIT mask in both variants: acceptance carries no derivative.
    Bool accepted;
};

namespace surfel_detail {

template <typename M> Bool jit_mask(const M &m) {
    if constexpr (dr::is_diff_v<M>)
        return detached(m);
    else
        return m;
}

} // namespace surfel_detail

/// One surfel per lane (its data already gathered per ray). Of the options
/// only alpha_min, alpha_cap and face_forward are read; the minimum distance
/// 0.001 is fixed.
template <typename Float>
SurfelHitData<Float> evaluate_surfel_hit(const RayData<Float> &ray, const dr::Array<Float, 3> &c,
                                         const dr::Array<Float, 3> &tu, const dr::Array<Float, 3> &tv,
                                         const Float &opacity, const Float &value, const SurfelTraceOptions &options,
                                         const mask_like_t<Float> &active) {
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    SurfelHitData<Float> h;

    Array3f m = dr::cross(tu, tv);
    Float m2 = dr::squared_norm(m);
    Mask nok = m2 > 1e-16f;
    Array3f n = m / dr::sqrt(dr::select(nok, m2, Float(1.f)));
    if (options.face_forward)
        n = dr::select(dr::dot(n, ray.d) > 0.f, -n, n);

    Float den = dr::dot(ray.d, n);
    Mask dok = dr::abs(den) > 1e-8f;
    Float t = dr::dot(c - ray.o, n) / dr::select(dok, den, Float(1.f));
    Mask plane = active && nok && dok && (dr::abs(t) < kInf) && (t > 0.001f) && (t < ray.tmax);
    Array3f p = ray.o + ray.d * dr::select(plane, t, Float(0.f));

    Array3f q = p - c;
    Float uu = dr::dot(tu, tu), uv = dr::dot(tu, tv), vv = dr::dot(tv, tv);
    Float qu = dr::dot(q, tu), qv = dr::dot(q, tv);
    Float det = uu * vv - uv * uv;
    Mask gok = dr::abs(det) > 1e-16f;
    Float det_ = dr::select(gok, det, Float(1.f));
    Float u = (qu * vv - qv * uv) / det_;
    Float v = (qv * uu - qu * uv) / det_;
    Float weight = dr::exp(-0.5f * (u * u + v * v));

    Float raw = opacity * weight;
    Mask aok = raw + std::max(1.f, options.alpha_min) * 1e-6f >= options.alpha_min;
    Mask accepted = plane && gok && aok;

    h.t = t;
    h.p = p;
    h.n = n;
    h.local_uv = dr::Array<Float, 2>(u, v);
    h.gaussian_weight = weight;
    h.opacity = opacity;
    h.alpha = dr::select(accepted, dr::minimum(Float(options.alpha_cap), dr::maximum(Float(0.f), raw)), Float(0.f));
    h.value = value;
    h.accepted = surfel_detail::jit_mask(accepted);
    return h;
}

} // namespace zarn
