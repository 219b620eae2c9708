// Surfel rendering: colour (constant RGB or SH), feature channels, depth,
// alpha and normals, composited front to back over a background. The plain
// render is one OptiX launch; the differentiable render takes only that
// launch's candidate surfels per ray and composites them again in Dr.Jit
// arithmetic from the differentiable geometry and appearance, so gradients
// reach the ray, the surfels and their colours (the choice of surfels is not
// differentiable).
#include "surfel/surfel_hit.h"

#include "platform/errors.h"
#include "surfel/surfel_scene.h"
#include "surfel/surfel_sh.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn {

namespace {

// Depth of a ray on which nothing was composited.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Largest lane count one channel array may have, because the channel index C·i + c is a 32-bit
// unsigned value.
constexpr uint64_t kMaxLanes = std::numeric_limits<uint32_t>::max();

constexpr OpError fail{};

} // namespace

// ------------------------------------------------------------ SH and channels

FloatAD sh_basis(int32_t k, const Vector3fAD &w) {
    // Terms are grouped by degree: 0 is constant, 1–3 are linear in w, 4–8 are quadratic and 9–15
    // are cubic. That matches (degree + 1)² coefficients for degrees 0 to 3, and any other k gives
    // zero.
    const FloatAD &x = w.x(), &y = w.y(), &z = w.z();
    switch (k) {
        // The constant term carries no gradient to the direction and is sized by the lanes of x.
        case 0: return dr::full<FloatAD>(0.2820948f, x.size());
        case 1: return 0.48860252f * y;
        case 2: return 0.48860252f * z;
        case 3: return 0.48860252f * x;
        case 4: return 1.0925485f * x * y;
        case 5: return 1.0925485f * y * z;
        case 6: return 0.31539157f * (3.f * z * z - 1.f);
        case 7: return 1.0925485f * x * z;
        case 8: return 0.54627424f * (x * x - y * y);
        case 9: return 0.5900436f * y * (3.f * x * x - y * y);
        case 10: return 2.8906114f * x * y * z;
        case 11: return 0.4570458f * y * (5.f * z * z - 1.f);
        case 12: return 0.37317634f * z * (5.f * z * z - 3.f);
        case 13: return 0.4570458f * x * (5.f * z * z - 1.f);
        case 14: return 1.4453057f * z * (x * x - y * y);
        case 15: return 0.5900436f * x * (x * x - 3.f * y * y);
        default: return dr::zeros<FloatAD>(x.size());
    }
}

Vector3fAD sh_view_direction(const RayData<FloatAD> &ray) {
    size_t n = ray.o.x().size();
    FloatAD l2 = dr::squared_norm(ray.d);
    // A direction whose squared length is at most 1e-16 is divided by 1 instead, so a zero
    // direction gives (0, 0, 0) rather than NaN.
    FloatAD l = dr::sqrt(dr::select(l2 > 1e-16f, l2, FloatAD(1.f)));
    Vector3fAD w = -ray.d / l;
    FloatAD zero = dr::zeros<FloatAD>(n);
    // Adding n zero lanes widens a one-lane direction to the ray count, which the per-ray products
    // with gathered coefficients expect.
    return Vector3fAD(w.x() + zero, w.y() + zero, w.z() + zero);
}

FloatAD evaluate_surfel_channel(const SurfelAppearance &a, const Int32 &surfel_id, int32_t channel,
                                int32_t render_sh_degree, const Vector3fAD &direction, const BoolAD &active) {
    size_t n = surfel_id.size();
    // Without appearance data, every hit reads 1 in channel 0 and 0 in every other channel.
    if (a.surfel_count <= 0 || a.values.size() == 0)
        return dr::full<FloatAD>(channel == 0 ? 1.f : 0.f, n);
    // Ids of -1 are clamped to 0 so the index stays in range. The caller's `active` masks those
    // lanes, and a masked gather yields 0.
    UInt32AD i = UInt32AD(dr::maximum(surfel_id, Int32(0)));
    if (a.color_model == SurfelColorModel::SH) {
        // Coefficients are read with the appearance stride ka but summed only up to the render
        // degree's kr. For ka = 9 and kr = 4, surfel 2, colour 1 and coefficient 3 read lane (18 +
        // 3) × 3 + 1 = 64.
        uint32_t kr = (uint32_t) sh_coefficient_count(render_sh_degree);
        uint32_t ka = (uint32_t) sh_coefficient_count(a.sh_degree);
        // Channels outside 0–2 fall back to red.
        uint32_t colour = (channel >= 0 && channel < 3) ? (uint32_t) channel : 0u;
        FloatAD sum = dr::zeros<FloatAD>(n);
        UInt32AD row = i * ka;
        for (uint32_t k = 0; k < kr; ++k)
            sum += dr::gather<FloatAD>(a.values, (row + k) * 3u + colour, active) * sh_basis((int32_t) k, direction);
        return sum;
    }
    int32_t c = a.channel_count;
    // The channel is clamped into [0, c − 1]. With c = 4 and channel 6, surfel 2 reads lane 2 × 4
    // + 3 = 11.
    uint32_t h = c <= 0 ? 0u : (uint32_t) std::min(c - 1, std::max(channel, 0));
    return dr::gather<FloatAD>(a.values, i * (uint32_t) std::max(c, 1) + h, active);
}

int32_t surfel_render_channel_count(const SurfelRenderOptions &o) {
    switch (o.mode) {
        case SurfelRenderMode::RGB:
        case SurfelRenderMode::RGBDepth: return 3;
        case SurfelRenderMode::Feature:
            if (o.channel_count <= 0)
                fail("SurfelRenderOptions.feature(): channel_count must be positive.");
            return o.channel_count;
        // Alpha and Depth render no channels.
        default: return 0;
    }
}

// ------------------------------------------------------------ render

template <typename F>
SurfelRenderData<F> SurfelScene::render(const RayData<F> &ray, const SurfelRenderOptions &ro,
                                        mask_like_t<F> active) {
    using Mask = mask_like_t<F>;
    using Int = int32_like_t<F>;
    using UInt = uint32_like_t<F>;
    using Array3f = dr::Array<F, 3>;

    if (!is_ready)
        fail("SurfelScene::render(): scene is not built.");
    // C is computed first, so a bad feature count fails before the SH and colour-model checks.
    int32_t C = surfel_render_channel_count(ro);
    if ((uint32_t) ro.sh_degree > 3u)
        fail("SurfelScene::render(): sh_degree must be in [0, 3].");
    SurfelColorModel m = cached_color_model;
    // A ConstantRGB request may also read a FeatureChannels appearance; any other mismatch fails.
    if (!(ro.color_model == m ||
          (ro.color_model == SurfelColorModel::ConstantRGB && m == SurfelColorModel::FeatureChannels)))
        fail("SurfelScene::render(): render color model must match the current appearance.");
    if (m == SurfelColorModel::SH && cached_sh_degree < ro.sh_degree)
        fail("SurfelScene::render(): sh_degree exceeds appearance SH degree.");
    if (ro.mode == SurfelRenderMode::Feature && cached_channel_count < C)
        fail("SurfelScene::render(): requested feature channel_count exceeds appearance.");
    // This degree goes to the launch and to `evaluate_surfel_channel`; models other than SH
    // evaluate at degree 0.
    int32_t degree = m == SurfelColorModel::SH ? ro.sh_degree : 0;

    // For example, 2^30 rays with 4 channels need 2^32 lanes, one more than the limit.
    size_t n = ray.o.x().size();
    // The channels are C·N lanes with index C·i + c: both 32-bit.
    if ((uint64_t) n * (uint64_t) C > kMaxLanes)
        fail("SurfelScene::render(): " + std::to_string(n) + " rays with " + std::to_string(C) + " channels need " +
             std::to_string((uint64_t) n * (uint64_t) C) + " channel lanes, more than the " +
             std::to_string(kMaxLanes) + " lanes of one array.");

    // The empty composite (alpha 0, transmittance 1, depth +inf, no candidates), returned as is
    // when there are no rays.
    SurfelRenderData<F> r;
    r.channel_count = C;
    r.channels = C >= 1 ? dr::zeros<F>((size_t) C * n) : F();
    r.rgb = Array3f(dr::zeros<F>(n), dr::zeros<F>(n), dr::zeros<F>(n));
    r.normal = r.rgb;
    r.alpha = dr::zeros<F>(n);
    r.transmittance = dr::full<F>(1.f, n);
    r.depth = dr::full<F>(kInf, n);
    r.candidate_count = dr::zeros<Int>(n);
    r.candidate_buffer_full = dr::full<Mask>(false, n);

    const SurfelRenderOptions::Color &bg = ro.background_rgb;
    // The launch reads the detached, gradient-free copies. `continued` lets the plain path follow
    // the option while the AD path forces a single segment.
    auto launch = [&](bool continued) {
        return optix_scene.render(ray, proxy_triangle_surfel, detached_center, detached_tangent_u,
                                  detached_tangent_v, detached_opacity, detached_values, cached_channel_count,
                                  (int32_t) cached_color_model, cached_sh_degree, degree, C, ro.normal, bg,
                                  options.alpha_min, options.alpha_cap, options.max_candidate_hits,
                                  options.collect_candidate_stats, continued, options.transmittance_min,
                                  options.max_trace_segments, options.face_forward, surfel_detail::jit_mask(active));
    };
    // Gathers the first three channels of each ray at stride C, so it is used only when C > 2.
    auto rgb_of = [&](const F &channels) {
        UInt base = dr::arange<UInt>((uint32_t) n) * (uint32_t) C;
        return Array3f(dr::gather<F>(channels, base), dr::gather<F>(channels, base + 1u),
                       dr::gather<F>(channels, base + 2u));
    };

    if constexpr (!dr::is_diff_v<F>) {
        SurfelOptixComposite b = launch(options.continue_after_full_buffer);
        if (n == 0)
            return r;
        if (C >= 1)
            r.channels = b.channels;
        r.normal = b.normal;
        r.alpha = b.alpha;
        r.transmittance = b.transmittance;
        r.depth = b.depth;
        r.candidate_count = b.candidate_count;
        r.candidate_buffer_full = b.candidate_buffer_full;
        // Feature renders with three or more channels also fill `rgb` from their first three
        // channels.
        if (C > 2)
            r.rgb = rgb_of(r.channels);
        return r;
    } else {
        // One segment only: its K slots are all the candidates there are.
        SurfelOptixComposite b = launch(false);
        if (n == 0)
            return r;  // a one-lane mask does not broadcast to 0 lanes
        // The counts and the full flag come from the launch, not from the re-composite below.
        r.candidate_count = Int(b.candidate_count);
        r.candidate_buffer_full = Mask(b.candidate_buffer_full);

        // K is the slot count the launch used; ray i's candidates sit at i × K + k, front to back,
        // and a negative id marks an unused slot.
        uint32_t K = (uint32_t) b.candidate_capacity;
        UInt32 base = dr::arange<UInt32>((uint32_t) n) * K;
        Vector3fAD view = sh_view_direction(ray);
        F depth_sum = dr::zeros<F>(n);
        Array3f normal_sum = r.normal;
        std::vector<F> sums((size_t) C, dr::zeros<F>(n));
        F T = r.transmittance;
        for (uint32_t k = 0; k < K; ++k) {
            Int32 s = dr::gather<Int32>(b.candidate_id, base + k);
            Mask mk = active && Mask(s >= 0);
            Int si = Int(s);
            // Geometry and opacity are gathered from the differentiable records, so gradients
            // reach them. Value is passed as zeros because the channels are evaluated separately
            // below.
            SurfelHitData<F> h = evaluate_surfel_hit(
                ray, dr::gather<Array3f>(geometry.center, si, mk), dr::gather<Array3f>(geometry.tangent_u, si, mk),
                dr::gather<Array3f>(geometry.tangent_v, si, mk), dr::gather<F>(appearance.opacity, si, mk),
                dr::zeros<F>(n), options, mk);
            Mask accepted = Mask(h.accepted);
            // Front-to-back weight T·α. For α of 0.5 and then 0.4, the weights are 0.5 and 0.2, T
            // ends at 0.3 and alpha at 0.7.
            F w = dr::select(accepted, T * h.alpha, F(0.f));
            r.alpha += w;
            depth_sum += w * dr::select(accepted, h.t, F(0.f));
            if (ro.normal)
                normal_sum += w * h.n;
            for (int32_t c = 0; c < C; ++c)
                sums[(size_t) c] += w * evaluate_surfel_channel(appearance, s, c, degree, view, mk);
            // A rejected candidate leaves T unchanged.
            T = dr::select(accepted, T * (1.f - h.alpha), T);
        }
        r.transmittance = T;
        UInt lane = dr::arange<UInt>((uint32_t) n) * (uint32_t) C;
        for (int32_t c = 0; c < C; ++c) {
            F value = sums[(size_t) c];
            // The background goes only into the first three channels of renders with more than two
            // channels, weighted by the remaining transmittance and only on active rays.
            if (C > 2 && c < 3)
                value += dr::select(active, T * bg[c], F(0.f));
            // scatter_add into the zeroed channel array places channel c of ray i at lane C·i + c.
            dr::scatter_add(r.channels, value, lane + (uint32_t) c);
        }
        if (C > 2)
            r.rgb = rgb_of(r.channels);
        Mask any = r.alpha > 0.f;
        // Depth and normal are alpha-weighted means; with the weights above, depth = (0.5 t1 + 0.2
        // t2) / 0.7. Rays with alpha 0 keep +inf depth and the zero normal.
        r.depth = dr::select(any, depth_sum / r.alpha, r.depth);
        if (ro.normal)
            r.normal = dr::select(any, normal_sum * (1.f / r.alpha), r.normal);
        return r;
    }
}

// The plain instantiation takes the single-launch path, and the AD one takes the re-composite
// path.
template SurfelRenderData<Float> SurfelScene::render(const RayData<Float> &, const SurfelRenderOptions &, Bool);
template SurfelRenderData<FloatAD> SurfelScene::render(const RayData<FloatAD> &, const SurfelRenderOptions &,
                                                      BoolAD);

} // namespace zarn
