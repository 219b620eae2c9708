// SurfelScene: a copy of the surfel geometry and appearance, the trace
// options, a proxy triangle mesh that bounds every surfel, plain copies of
// the arrays the trace programs read, and the OptiX scene over the proxies.
// Rays find candidate surfels by hitting proxy triangles; each candidate is
// then evaluated analytically on the true surfel.
#pragma once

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

} // namespace zarn
