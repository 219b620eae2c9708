// Alpha compositing along rays. The single-launch path composites on the
// device in one OptiX launch; its AD variant takes only the launch's
// candidates and composites them again from the differentiable data, so
// gradients reach the ray, the geometry and the appearance (the choice of
// candidates is not differentiable). The brute-force reference: each of M
// steps composites, per ray, the nearest accepted hit behind the previous one
// (ties within 1e-6 by ascending surfel id), so after M steps every accepted
// surfel of every ray has been composited once, front to back; recorded as
// one lazy computation.
#include "surfel/surfel_hit.h"
#include "surfel/surfel_scene.h"

#include <limits>
#include <stdexcept>

namespace zarn {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

} // namespace

template <typename F>
SurfelCompositeData<F> SurfelScene::composite_alpha_reference(const RayData<F> &ray, mask_like_t<F> active) const {
    using Mask = mask_like_t<F>;
    using Int = int32_like_t<F>;
    using UInt = uint32_like_t<F>;
    using Array3f = dr::Array<F, 3>;

    if (!is_ready)
        throw std::runtime_error("SurfelScene::composite_alpha_reference(): scene is not built.");
    size_t n = ray.o.x().size();
    int32_t m = geometry.surfel_count;
    SurfelSource<F> src = surfel_source<F>(*this);

    SurfelCompositeData<F> r;
    r.intensity = dr::zeros<F>(n);
    r.alpha = dr::zeros<F>(n);
    r.transmittance = dr::full<F>(1.f, n);
    if (n == 0) {
        // No rays: a one-lane mask does not broadcast to 0 lanes.
        r.depth = F();
        return r;
    }
    F depth_sum = dr::zeros<F>(n);
    F tp = dr::full<F>(-kInf, n);
    Int ip = dr::full<Int>(-1, n);

    for (int32_t step = 0; step < m; ++step) {
        F tb = dr::full<F>(kInf, n), ab = dr::zeros<F>(n), vb = dr::zeros<F>(n);
        Int ib = dr::full<Int>(-1, n);
        for (int32_t s = 0; s < m; ++s) {
            UInt index = UInt((uint32_t) s);
            Array3f c = dr::gather<Array3f>(src.center, index, active);
            Array3f tu = dr::gather<Array3f>(src.tangent_u, index, active);
            Array3f tv = dr::gather<Array3f>(src.tangent_v, index, active);
            F opacity = dr::gather<F>(src.opacity, index, active);
            F value = dr::gather<F>(src.value, index, active);
            SurfelHitData<F> h = evaluate_surfel_hit(ray, c, tu, tv, opacity, value, options, active);
            Int sid = Int(s);
            Mask after = (h.t > tp + 1e-6f) || ((dr::abs(h.t - tp) <= 1e-6f) && (sid > ip));
            Mask better = (h.t < tb - 1e-6f) || ((dr::abs(h.t - tb) <= 1e-6f) && ((ib < 0) || (sid < ib)));
            Mask take = Mask(h.accepted) && after && better;
            tb = dr::select(take, h.t, tb);
            ab = dr::select(take, h.alpha, ab);
            vb = dr::select(take, h.value, vb);
            ib = dr::select(take, sid, ib);
        }
        Mask found = ib >= 0;
        F a = dr::select(found, ab, F(0.f));
        F w = r.transmittance * a;
        r.intensity += w * vb;
        r.alpha += w;
        depth_sum += w * dr::select(found, tb, F(0.f));
        r.transmittance = r.transmittance * (1.f - a);
        tp = dr::select(found, tb, tp);
        ip = dr::select(found, ib, ip);
    }
    r.depth = dr::select(r.alpha > 0.f, depth_sum / r.alpha, dr::full<F>(kInf, n));
    return r;
}

template <typename F>
SurfelCompositeData<F> SurfelScene::composite_alpha(const RayData<F> &ray, mask_like_t<F> active) {
    using Mask = mask_like_t<F>;
    using Int = int32_like_t<F>;

    // The one launch of both forms, over the detached surfel arrays.
    const auto launch = [&](const Bool &mask) {
        return optix_scene.composite_alpha(
            ray, proxy_triangle_surfel, detached_center, detached_tangent_u, detached_tangent_v, detached_opacity,
            detached_first_channel, options.alpha_min, options.alpha_cap, options.max_candidate_hits,
            options.collect_candidate_stats, options.continue_after_full_buffer, options.transmittance_min,
            options.max_trace_segments, options.face_forward, mask);
    };
    if constexpr (!dr::is_diff_v<F>) {
        if (!options.single_launch)
            return composite_alpha_reference(ray, std::move(active));
        SurfelOptixComposite b = launch(Bool(active));
        SurfelCompositeData<F> r;
        r.intensity = b.intensity;
        r.alpha = b.alpha;
        r.transmittance = b.transmittance;
        r.depth = b.depth;
        r.candidate_count = b.candidate_count;
        r.candidate_buffer_full = b.candidate_buffer_full;
        return r;
    } else {
        // A continued trace would need every segment's candidates: the
        // reference composites them all.
        if (options.continue_after_full_buffer || !options.single_launch)
            return composite_alpha_reference(ray, std::move(active));
        SurfelOptixComposite b = launch(detached(active));
        size_t n = ray.o.x().size();
        SurfelCompositeData<F> r;
        r.intensity = dr::zeros<F>(n);
        r.alpha = dr::zeros<F>(n);
        r.transmittance = dr::full<F>(1.f, n);
        r.depth = dr::full<F>(kInf, n);
        r.candidate_count = Int(b.candidate_count);
        r.candidate_buffer_full = Mask(b.candidate_buffer_full);
        if (n == 0)
            return r;  // a one-lane mask does not broadcast to 0 lanes

        // Every slot of the one segment, front to back as the launch sorted
        // them, with no stop at transmittance_min.
        SurfelSource<F> src = surfel_source<F>(*this);
        uint32_t K = (uint32_t) b.candidate_capacity;
        UInt32 base = dr::arange<UInt32>((uint32_t) n) * K;
        F depth_sum = dr::zeros<F>(n);
        for (uint32_t j = 0; j < K; ++j) {
            Int32 s = dr::gather<Int32>(b.candidate_id, base + j);
            Mask m = active && Mask(s >= 0);
            Int si = Int(s);
            SurfelHitData<F> h = gathered_surfel_hit(ray, src, si, m, options);
            Mask accepted = Mask(h.accepted);
            F w = dr::select(accepted, r.transmittance * h.alpha, F(0.f));
            r.intensity += w * h.value;
            r.alpha += w;
            depth_sum += w * dr::select(accepted, h.t, F(0.f));
            r.transmittance = dr::select(accepted, r.transmittance * (1.f - h.alpha), r.transmittance);
        }
        r.depth = dr::select(r.alpha > 0.f, depth_sum / r.alpha, dr::full<F>(kInf, n));
        return r;
    }
}

template SurfelCompositeData<Float> SurfelScene::composite_alpha(const RayData<Float> &, Bool);
template SurfelCompositeData<FloatAD> SurfelScene::composite_alpha(const RayData<FloatAD> &, BoolAD);
template SurfelCompositeData<Float> SurfelScene::composite_alpha_reference(const RayData<Float> &, Bool) const;
template SurfelCompositeData<FloatAD> SurfelScene::composite_alpha_reference(const RayData<FloatAD> &,
                                                                            BoolAD) const;

} // namespace zarn
