// Hooks for the surfel record tests: default result records (they have no
// Python constructor), results made from given members, and the native copy
// and move of the surfel records.
#include "surfel/surfel_hit.h"
#include "surfel/surfel_records.h"
#include "surfel/surfel_scene.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>

#include <utility>

namespace nb = nanobind;
using namespace zarn;

namespace {

// Each record type gets the same two Python names; nanobind adds every later m.def under an
// existing name as an overload, so record_copy and record_move pick the record type from the
// argument.
template <typename R> void add_lifecycle(nb::module_ &m) {
    m.def("record_copy", [](const R &r) { return R(r); });
    // The record is taken by non-const reference and moved from, so the caller's Python object is
    // left in its moved-from state and a test can inspect both it and the returned copy.
    m.def("record_move", [](R &r) {
        R moved(std::move(r));
        return moved;
    });
}

// Instantiated once per float type; the suffix keeps the per-flavour functions apart, while the
// lifecycle hooks above stay unsuffixed overloads.
template <typename F> void add_flavour(nb::module_ &m, const char *suffix) {
    using Int = int32_like_t<F>;
    using Array3f = dr::Array<F, 3>;
    add_lifecycle<SurfelIntersectionData<F>>(m);
    add_lifecycle<SurfelCompositeData<F>>(m);
    add_lifecycle<SurfelRenderData<F>>(m);
    // For example, name("make_surfel_render") gives "make_surfel_render_ad" when suffix is "_ad"
    // and the bare base name when suffix is empty.
    auto name = [suffix](const char *base) { return nb::str("{}{}").format(base, suffix); };
    // evaluate_surfel_hit with the options' alpha_min, alpha_cap, face_forward.
    m.def(name("evaluate_surfel_hit").c_str(),
          [](const RayData<F> &ray, const Array3f &c, const Array3f &tu, const Array3f &tv, const F &opacity,
             const F &value, const SurfelTraceOptions &options, const mask_like_t<F> &active) {
              SurfelHitData<F> h = evaluate_surfel_hit(ray, c, tu, tv, opacity, value, options, active);
              // The hit record is flattened into a tuple whose order is t, p, n, local_uv,
              // gaussian_weight, opacity, alpha, value, accepted; tests unpack it by position.
              return nb::make_tuple(h.t, h.p, h.n, h.local_uv, h.gaussian_weight, h.opacity, h.alpha, h.value,
                                    h.accepted);
          });
    m.def(name("default_surfel_intersection").c_str(), [] { return SurfelIntersectionData<F>(); });
    m.def(name("default_surfel_composite").c_str(), [] { return SurfelCompositeData<F>(); });
    m.def(name("default_surfel_render").c_str(), [] { return SurfelRenderData<F>(); });
    // Each make_ hook starts from a default record and sets only the given members, so every other
    // member keeps its default value.
    m.def(name("make_surfel_intersection").c_str(), [](const Int &surfel_id) {
        SurfelIntersectionData<F> r;
        r.surfel_id = surfel_id;
        return r;
    });
    m.def(name("make_surfel_composite").c_str(), [](const F &alpha) {
        SurfelCompositeData<F> r;
        r.alpha = alpha;
        return r;
    });
    // channel_count is a plain int rather than an array of the flavour type.
    m.def(name("make_surfel_render").c_str(), [](const F &alpha, const F &channels, int channel_count) {
        SurfelRenderData<F> r;
        r.alpha = alpha;
        r.channels = channels;
        r.channel_count = channel_count;
        return r;
    });
}

} // namespace

namespace zarn::testing {

// Float is bound with no suffix and FloatAD with "_ad"; the geometry, appearance and cloud types
// are not templated, so each gets its lifecycle overloads only once.
void bind_surfel_hooks(nb::module_ &m) {
    add_flavour<Float>(m, "");
    add_flavour<FloatAD>(m, "_ad");
    add_lifecycle<SurfelGeometry>(m);
    add_lifecycle<SurfelAppearance>(m);
    add_lifecycle<SurfelCloud>(m);
    m.def("sh_coefficient_count", &sh_coefficient_count);
    m.def("first_channel_values", &first_channel_values);

    // What a built surfel scene hands to the trace programs.
    m.def("surfel_proxy", [](const SurfelScene &s) {
        return nb::make_tuple(s.proxy_vertices, s.proxy_indices, s.proxy_triangle_surfel, s.proxy_vertex_count);
    });
    m.def("surfel_caches", [](const SurfelScene &s) {
        return nb::make_tuple(s.detached_center, s.detached_opacity, s.detached_first_channel, s.detached_values,
                              s.cached_channel_count, s.cached_sh_degree, s.cached_color_model);
    });
    // Returns None when the scene's OptiX wrapper has no state; otherwise gas_handle is cast to
    // uint64_t so Python receives a plain integer.
    m.def("surfel_optix_state", [](const SurfelScene &s) -> nb::object {
        const SurfelOptixState *st = s.optix_scene.state();
        if (!st)
            return nb::none();
        return nb::make_tuple((uint64_t) st->gas_handle, st->legacy_pipeline_var, st->legacy_sbt_var,
                              st->vertex_count, st->triangle_count);
    });
    m.def("retired_surfel_pipeline_count", &retired_surfel_pipeline_count);
}

} // namespace zarn::testing
