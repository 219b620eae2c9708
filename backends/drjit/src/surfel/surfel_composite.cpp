// The brute-force compositor. Each of M steps composites, per ray, the
// nearest accepted hit behind the previous one (ties within 1e-6 by
// ascending surfel id), so after M steps every accepted surfel of every ray
// has been composited once, front to back; recorded as one lazy computation.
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

template SurfelCompositeData<Float> SurfelScene::composite_alpha_reference(const RayData<Float> &, Bool) const;
template SurfelCompositeData<FloatAD> SurfelScene::composite_alpha_reference(const RayData<FloatAD> &,
                                                                            BoolAD) const;

} // namespace zarn
