// Hooks for the reflection and diffraction record tests: the native life
// cycle of every record, defaults of the result records (which have no
// Python constructor), the sized constructions the queries build their
// results with, the EPC mode parser, and the layout of the diffraction AD
// launch records as the kernel compiler sees it.
#include "dfr_params_layout.h"

#include "bindings/record_accessors.h"
#include "diffraction/records_diffraction.h"
#include "reflection/records_reflection.h"

#include <drjit-core/jit.h>
#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>

namespace nb = nanobind;
using namespace zarn;

namespace {

constexpr const char *kTraceOp = "Scene::trace_reflections()";
constexpr const char *kEpcOp = "Scene::trace_refl_epc()";
constexpr const char *kEpcFieldOp = "Scene::trace_refl_epc_field()";

// Overloads of the `record_copy` / `record_move` hooks of the record tests.
template <typename R> void add_lifecycle(nb::module_ &m) {
    m.def("record_copy", [](const R &r) { return R(r); });
    m.def("record_move", [](R &r) {
        R moved(std::move(r));
        return moved;
    });
}

template <typename F> void add_flavour_lifecycle(nb::module_ &m) {
    add_lifecycle<ReflectionBounceData<F>>(m);
    add_lifecycle<ReflectionTraceData<F>>(m);
    add_lifecycle<ReflectionChainData<F>>(m);
    add_lifecycle<ReflEpcData<F>>(m);
    add_lifecycle<ReflEpcFieldData<F>>(m);
    add_lifecycle<MaterialData<F>>(m);
    add_lifecycle<WedgeEventsData<F>>(m);
    add_lifecycle<AccumResultData<F>>(m);
    add_lifecycle<DfrMaterialData<F>>(m);
    add_lifecycle<DfrStatesData<F>>(m);
    add_lifecycle<DfrAccumData<F>>(m);
    add_lifecycle<DfrCoherentAccumData<F>>(m);
    add_lifecycle<DfrCoherentEdgeData<F>>(m);
    add_lifecycle<DfrCoherentUtdStatesData<F>>(m);
    add_lifecycle<DfrCoherentCandidatePairsData<F>>(m);
    add_lifecycle<DfrPathsData<F>>(m);
}

template <typename F> void add_flavour(nb::module_ &m, const std::string &suffix) {
    using Int32F = int32_like_t<F>;
    auto name = [&](const char *base) { return std::string(base) + suffix; };

    m.def(name("default_reflection_bounce").c_str(), [] { return ReflectionBounceData<F>(); });
    m.def(name("default_reflection_trace").c_str(), [] { return ReflectionTraceData<F>(); });
    m.def(name("default_reflection_chain").c_str(), [] { return ReflectionChainData<F>(); });
    m.def(name("default_wedge_events").c_str(), [] { return WedgeEventsData<F>(); });
    m.def(name("default_accum_result").c_str(), [] { return AccumResultData<F>(); });
    m.def(name("default_refl_epc").c_str(), [] { return ReflEpcData<F>(); });
    m.def(name("default_refl_epc_field").c_str(), [] { return ReflEpcFieldData<F>(); });

    m.def(name("sized_reflection_bounce").c_str(), [](size_t n) { return ReflectionBounceData<F>(n); });
    m.def(name("sized_reflection_trace").c_str(),
          [](size_t rays, int bounces) { return ReflectionTraceData<F>(rays, bounces); });
    m.def(name("sized_reflection_chain").c_str(), [](size_t rays, int bounces, int mode, bool trailing, bool shape_ids) {
        return ReflectionChainData<F>(rays, bounces, mode, trailing, shape_ids, kTraceOp);
    });
    m.def(name("sized_accum_result").c_str(), [](int rays, int bounces, int cells, int wedge_capacity) {
        return AccumResultData<F>(rays, bounces, cells, wedge_capacity);
    });
    m.def(name("sized_refl_epc").c_str(), [](size_t rays, int bounces) { return ReflEpcData<F>(rays, bounces, kEpcOp); });

    // A symbolic-trace result as the trace fills it: bounce k holds t = k + 1
    // and prim_ids = k on every ray; `bounce_count` replaces the sized one
    // when it has lanes.
    m.def(name("make_reflection_trace").c_str(), [](size_t rays, int bounces, const Int32F &bounce_count) {
        ReflectionTraceData<F> trace(rays, bounces);
        if (bounce_count.size() != 0)
            trace.bounce_count = bounce_count;
        if (rays > 0) {
            for (int k = 0; k < bounces; ++k) {
                ReflectionBounceData<F> b(rays);
                b.t = dr::full<F>((float) (k + 1), rays);
                b.prim_ids = dr::full<Int32F>(k, rays);
                trace.bounces.push_back(std::move(b));
            }
        }
        return trace;
    });
    m.def(name("make_reflection_chain").c_str(), [](const Int32F &prim_ids) {
        ReflectionChainData<F> r;
        r.prim_ids = prim_ids;
        return r;
    });
    m.def(name("make_reflection_bounce").c_str(), [](const Int32F &prim_ids) {
        ReflectionBounceData<F> r;
        r.prim_ids = prim_ids;
        return r;
    });
}

/// Writes one value into lane 0 of `array` through the pointer that
/// Dr.Jit's data access gives, as the EPC field kernel writes its outputs.
/// (For a literal that access makes a new variable, so the write would not
/// reach the record.)
template <typename Array, typename V> void write_lane0(const Array &array, V value) {
    using Scalar = dr::scalar_t<Array>;
    Scalar v = (Scalar) value;
    void *ptr = nullptr;
    uint32_t index = jit_var_data(array.index(), &ptr);
    jit_sync_thread();
    jit_memcpy(kJitBackend, ptr, &v, sizeof(Scalar));
    jit_var_dec_ref(index);
}

} // namespace

namespace zarn::testing {

void bind_records_multipath_hooks(nb::module_ &m) {
    // The field options before their base, so that the dispatcher does not
    // take a field-options object for a plain ReflEpcOptions.
    add_lifecycle<ReflEpcFieldOptions>(m);
    add_lifecycle<ReflEpcFieldOptionsAD>(m);
    add_lifecycle<ReflEpcOptions>(m);
    add_lifecycle<ReflectionTraceOptions>(m);
    add_flavour_lifecycle<Float>(m);
    add_flavour_lifecycle<FloatAD>(m);
    add_flavour<Float>(m, "");
    add_flavour<FloatAD>(m, "_ad");

    m.def("sized_refl_epc_field", [](size_t n, int bounces, const ReflEpcFieldOptions &options) {
        return ReflEpcFieldData<Float>(n, bounces, options, kEpcFieldOp);
    });
    m.def("sized_refl_epc_field_ad", [](size_t n, int bounces, const ReflEpcFieldOptionsAD &options) {
        return ReflEpcFieldData<FloatAD>(n, bounces, options, kEpcFieldOp);
    });
    m.def("write_epc_field_lane0", [](const ReflEpcFieldData<Float> &r) {
        write_lane0(r.valid, true);
        write_lane0(r.bounce_count, 3);
        write_lane0(r.field_x_re, 5.f);
    });

    m.def("parse_visibility_ignore_mode",
          [](const std::string &text) { return (int) parse_visibility_ignore_mode(text); });
    m.def("epc_options_of", [](const ReflEpcFieldOptions &o) { return o.epc_options(); });
    m.def("epc_options_of", [](const ReflEpcFieldOptionsAD &o) { return o.epc_options(); });
    m.def("epc_options_assign", [](ReflEpcOptions &target, const ReflEpcOptions &source) { target = source; });

    m.def("dfr_ad_params_layout", &dfr_ad_params_layout);
}

} // namespace zarn::testing
