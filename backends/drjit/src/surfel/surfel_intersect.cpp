// Surfel intersection, shadow test and segment visibility. Candidates come
// from OptiX traces through the proxy mesh; whether a candidate accepts the
// ray, and the hit's attributes, come from `evaluate_surfel_hit` on the
// surfel's data (the differentiable data for AD rays, so gradients reach the
// ray, the geometry and the appearance; the choice of surfel is not
// differentiable).
#include "surfel/surfel_hit.h"
#include "surfel/surfel_scene.h"
#include "scene/recording.h"

#include <drjit/while_loop.h>

#include <limits>
#include <stdexcept>

namespace zarn {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

template <typename F> RayData<Float> primal(const RayData<F> &ray) {
    if constexpr (dr::is_diff_v<F>)
        return detached(ray);
    else
        return ray;
}

template <typename M> Bool jit_mask(const M &m) { return surfel_detail::jit_mask(m); }

} // namespace

template <typename F>
SurfelIntersectionData<F> SurfelScene::intersect(const RayData<F> &ray, mask_like_t<F> active) {
    using Mask = mask_like_t<F>;
    using Int = int32_like_t<F>;
    using Array2f = dr::Array<F, 2>;
    using Array3f = dr::Array<F, 3>;

    if (!is_ready)
        throw std::runtime_error("SurfelScene::intersect(): scene is not built.");
    size_t n = ray.o.x().size();
    SurfelIntersectionData<F> r;
    r.t = dr::full<F>(kInf, n);
    r.p = Array3f(dr::zeros<F>(n), dr::zeros<F>(n), dr::zeros<F>(n));
    r.n = r.p;
    r.local_uv = Array2f(dr::zeros<F>(n), dr::zeros<F>(n));
    r.gaussian_weight = dr::zeros<F>(n);
    r.opacity = dr::zeros<F>(n);
    r.alpha = dr::zeros<F>(n);
    r.value = dr::zeros<F>(n);
    r.surfel_id = dr::full<Int>(-1, n);
    r.triangle_id = dr::full<Int>(-1, n);

    // No rays: the empty result (a one-lane mask does not broadcast to 0).
    if (n == 0)
        return r;
    Int32 found_surfel, found_triangle;
    if (options.single_launch) {
        // One launch finds each ray's nearest accepted surfel; only that one
        // is evaluated here.
        Bool a = jit_mask(active);
        SurfelOptixIntersection closest = optix_scene.trace_analytic_candidates(
            ray, proxy_triangle_surfel, detached_center, detached_tangent_u, detached_tangent_v, detached_opacity,
            options.alpha_min, options.alpha_cap, options.max_candidate_hits, options.face_forward, a);
        // The launch answered in arrays of its own: a gather from them is a
        // value of the recording being made only with its mask joined.
        const Bool gathered = Bool::steal(with_recording_mask(a.index(), n));
        found_surfel =
            dr::select(a, dr::gather<Int32>(proxy_triangle_surfel, closest.triangle_id, gathered), Int32(-1));
        found_triangle = dr::select(a, closest.triangle_id, Int32(-1));
    } else {
        // The search runs over plain arrays in a recorded loop: lanes step
        // through their proxy hits front to back, evaluating the surfel
        // behind each, until one accepts, a trace misses, tmin passes tmax,
        // or max_candidate_hits proxy hits have been examined. Lanes that are
        // done stay masked, and the loop ends when no lane is left, whatever
        // the count.
        RayData<Float> plain = primal(ray);
        SurfelSource<Float> cache = surfel_source<Float>(*this);
        int32_t max_hits = options.max_candidate_hits;
        auto [e_, tmin_, surfel_, triangle_, k_] = dr::while_loop(
            dr::make_tuple(jit_mask(active) && dr::full<Bool>(true, n), dr::full<Float>(0.001f, n),
                           dr::full<Int32>(-1, n), dr::full<Int32>(-1, n), dr::zeros<Int32>(n)),
            [](const Bool &e, const Float &, const Int32 &, const Int32 &, const Int32 &) { return e; },
            [&](Bool &e, Float &tmin, Int32 &surfel, Int32 &triangle, Int32 &k) {
                Bool a = e && (tmin < plain.tmax);
                SurfelOptixIntersection closest = optix_scene.intersect(plain, tmin, a);
                Int32 s = dr::gather<Int32>(proxy_triangle_surfel, closest.triangle_id, a);
                SurfelHitData<Float> h = gathered_surfel_hit(plain, cache, s, a, options);
                surfel = dr::select(h.accepted, s, surfel);
                triangle = dr::select(h.accepted, closest.triangle_id, triangle);
                tmin = dr::select(a, closest.t + 0.001f, tmin);
                k += 1;
                e = a && (surfel < 0) && (k < max_hits);
            },
            "SurfelScene::intersect");
        found_surfel = surfel_;
        found_triangle = triangle_;
    }

    // The attributes of the surfel found, from the data of the query's
    // flavour: for AD rays the differentiable geometry and appearance.
    SurfelSource<F> src = surfel_source<F>(*this);
    Bool found = found_surfel >= 0;
    Mask fm = Mask(found);
    Int si = Int(found_surfel);
    SurfelHitData<F> h = gathered_surfel_hit(ray, src, si, fm, options);
    Mask w = Mask(found && h.accepted);
    r.t = dr::select(w, h.t, r.t);
    r.p = dr::select(w, h.p, r.p);
    r.n = dr::select(w, h.n, r.n);
    r.local_uv = dr::select(w, h.local_uv, r.local_uv);
    r.gaussian_weight = dr::select(w, h.gaussian_weight, r.gaussian_weight);
    r.opacity = dr::select(w, h.opacity, r.opacity);
    r.alpha = dr::select(w, h.alpha, r.alpha);
    r.value = dr::select(w, h.value, r.value);
    r.surfel_id = dr::select(w, si, r.surfel_id);
    r.triangle_id = dr::select(w, Int(found_triangle), r.triangle_id);
    return r;
}

template <typename F> mask_like_t<F> SurfelScene::shadow_test(const RayData<F> &ray, mask_like_t<F> active) {
    return intersect(ray, std::move(active)).surfel_id >= 0;
}

template <typename F>
mask_like_t<F> SurfelScene::visible(const dr::Array<F, 3> &start, const dr::Array<F, 3> &end, mask_like_t<F> active) {
    using Mask = mask_like_t<F>;
    dr::Array<F, 3> delta = end - start;
    if (dr::width(delta) == 0) {
        // No segments: one-lane constants do not broadcast to 0 lanes.
        if (!is_ready)
            throw std::runtime_error("SurfelScene::intersect(): scene is not built.");
        return dr::zeros<Mask>(0);
    }
    F l2 = dr::squared_norm(delta);
    Mask m = l2 > 4e-6f;
    F l = dr::sqrt(dr::select(m, l2, F(1.f)));
    dr::Array<F, 3> dir = delta / l;
    RayData<F> ray(start + 0.001f * dir, dir, dr::maximum(l - 0.002f, F(0.f)));
    Mask a = active && m;
    SurfelIntersectionData<F> hit = intersect(ray, a);
    return a && !(hit.surfel_id >= 0);
}

#define ZARN_SURFEL_QUERIES(F)                                                                                      \
    template SurfelIntersectionData<F> SurfelScene::intersect(const RayData<F> &, mask_like_t<F>);                 \
    template mask_like_t<F> SurfelScene::shadow_test(const RayData<F> &, mask_like_t<F>);                          \
    template mask_like_t<F> SurfelScene::visible(const dr::Array<F, 3> &, const dr::Array<F, 3> &, mask_like_t<F>);
ZARN_SURFEL_QUERIES(Float)
ZARN_SURFEL_QUERIES(FloatAD)
#undef ZARN_SURFEL_QUERIES

} // namespace zarn
