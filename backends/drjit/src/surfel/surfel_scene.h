// SurfelScene: a copy of the surfel geometry and appearance, the trace
// options, a proxy triangle mesh that bounds every surfel, plain copies of
// the arrays the trace programs read, and the OptiX scene over the proxies.
// Rays find candidate surfels by hitting proxy triangles; each candidate is
// then evaluated analytically on the true surfel.
#pragma once

#include "surfel/surfel_hit.h"
#include "surfel/surfel_optix.h"
#include "surfel/surfel_records.h"

namespace zarn {

/// The first value of each surfel's appearance block (for SH the red
/// coefficient of degree 0), differentiable with respect to `values`; 1.0 on
/// max(1, surfel_count) lanes when the appearance has no values.
FloatAD first_channel_values(const SurfelAppearance &appearance);

class SurfelScene {
public:
    SurfelScene(const SurfelCloud &cloud, const SurfelTraceOptions &options = SurfelTraceOptions());
    SurfelScene(const SurfelGeometry &geometry, const SurfelTraceOptions &options = SurfelTraceOptions());
    SurfelScene(const SurfelScene &) = delete;
    SurfelScene &operator=(const SurfelScene &) = delete;

    void build();
    void update_geometry(const SurfelGeometry &geometry);
    void update_appearance(const SurfelAppearance &appearance);

    /// Checks the scene's option copy; also run by every build.
    void validate_options() const;

    /// Front-to-back compositing by brute force: every surfel tested against
    /// every ray once per compositing step (M² evaluations for M surfels).
    template <typename F>
    SurfelCompositeData<F> composite_alpha_reference(const RayData<F> &ray, mask_like_t<F> active) const;

    /// Front-to-back compositing of the accepted surfels along each ray. With
    /// `single_launch`, one OptiX launch (at most `max_candidate_hits` per
    /// segment, early stop at `transmittance_min`); AD rays recomposite the
    /// launch's candidates from the differentiable data. Otherwise (and for
    /// AD rays with `continue_after_full_buffer`) the reference.
    template <typename F> SurfelCompositeData<F> composite_alpha(const RayData<F> &ray, mask_like_t<F> active);

    /// Colour, feature channels, depth, alpha and (when asked) normals
    /// composited front to back over the background. Plain rays: one OptiX
    /// launch. AD rays: the launch's candidates (one segment) composited
    /// again from the differentiable geometry and appearance, every slot,
    /// with no stop at `transmittance_min`.
    template <typename F>
    SurfelRenderData<F> render(const RayData<F> &ray, const SurfelRenderOptions &render_options,
                               mask_like_t<F> active);

    /// The accepted surfel hit per ray. With `single_launch` off, the legacy
    /// route: up to `max_candidate_hits` proxy traces per ray, front to back,
    /// each candidate evaluated on its surfel; the first that accepts wins.
    template <typename F> SurfelIntersectionData<F> intersect(const RayData<F> &ray, mask_like_t<F> active);
    /// True where `intersect` finds an accepted surfel.
    template <typename F> mask_like_t<F> shadow_test(const RayData<F> &ray, mask_like_t<F> active);
    /// True where the segment is longer than 0.002 and no accepted surfel
    /// lies on it (planes within 0.002 of `start` or 0.001 of `end` ignored).
    template <typename F>
    mask_like_t<F> visible(const dr::Array<F, 3> &start, const dr::Array<F, 3> &end, mask_like_t<F> active);

    bool ready() const { return is_ready; }
    int32_t surfel_count() const { return geometry.surfel_count; }

    // Members in declaration order; the optix scene is destroyed first.
    SurfelGeometry geometry;
    SurfelAppearance appearance;
    SurfelTraceOptions options;
    bool is_ready = false;
    int32_t build_count = 0;
    int32_t proxy_vertex_count = 0;
    int32_t triangle_count = 0;
    Int32 proxy_triangle_surfel;
    Vector3f detached_center;
    Vector3f detached_tangent_u;
    Vector3f detached_tangent_v;
    Float detached_opacity;
    Float detached_first_channel;
    Float detached_values;
    int32_t cached_channel_count = 1;
    int32_t cached_sh_degree = 0;
    SurfelColorModel cached_color_model = SurfelColorModel::FeatureChannels;
    Float proxy_vertices;
    Int32 proxy_indices;
    SurfelOptixScene optix_scene;

private:
    void build_surfel_proxy_geometry(const char *caller);
    void refresh_appearance();
    void detach_geometry();
};

/// The per-surfel arrays a query of flavour F reads: the plain caches for
/// JIT rays, the differentiable geometry and appearance for AD rays.
template <typename F> struct SurfelSource {
    dr::Array<F, 3> center, tangent_u, tangent_v;
    F opacity, value;
};

template <typename F> SurfelSource<F> surfel_source(const SurfelScene &s) {
    if constexpr (dr::is_diff_v<F>)
        return { s.geometry.center, s.geometry.tangent_u, s.geometry.tangent_v, s.appearance.opacity,
                 first_channel_values(s.appearance) };
    else
        return { s.detached_center, s.detached_tangent_u, s.detached_tangent_v, s.detached_opacity,
                 s.detached_first_channel };
}

/// The hit of surfel `si` on each lane where `m` holds, its data gathered
/// from `src`.
template <typename F, typename Index>
SurfelHitData<F> gathered_surfel_hit(const RayData<F> &ray, const SurfelSource<F> &src, const Index &si,
                                     const mask_like_t<F> &m, const SurfelTraceOptions &options) {
    using Array3f = dr::Array<F, 3>;
    return evaluate_surfel_hit(ray, dr::gather<Array3f>(src.center, si, m), dr::gather<Array3f>(src.tangent_u, si, m),
                               dr::gather<Array3f>(src.tangent_v, si, m), dr::gather<F>(src.opacity, si, m),
                               dr::gather<F>(src.value, si, m), options, m);
}

} // namespace zarn
