// Hooks of the sampled diffraction tests: an accumulation run with the
// thread's capture slot set, as the differentiable operation will run it.
#include "bindings/record_accessors.h"
#include "diffraction/dfr_accum_direct.h"
#include "diffraction/records_diffraction.h"
#include "reflection/records_reflection.h"
#include "scene/scene.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace zarn;

namespace {

/// Sets the slot for one call and clears it on every exit.
struct CaptureScope {
    explicit CaptureScope(DfrSampleRecord *r) { dfr_capture_slot = r; }
    ~CaptureScope() { dfr_capture_slot = nullptr; }
};

template <typename T, typename A> std::vector<T> host(const A &a) {
    std::vector<T> out(a.size());
    if (!out.empty())
        dr::store(out.data(), a);
    return out;
}

} // namespace

namespace zarn::testing {

/// Runs `accumulate` with the slot holding a record of `count` samples
/// (valid false, state and cell -1, material -2, u -1 until written).
template <typename Fn> nb::tuple capture_run(int64_t count, Fn accumulate) {
    DfrSampleRecord record;
    record.count = count;
    const size_t n = (size_t) (count > 0 ? count : 0);
    record.valid = record_detail::owned_filled<Bool>(false, n);
    record.state = record_detail::owned_filled<Int32>(-1, n);
    record.cell = record_detail::owned_filled<Int32>(-1, n);
    record.material = record_detail::owned_filled<Int32>(-2, n);
    record.u = record_detail::owned_filled<Float>(-1.f, n);
    DfrAccumData<Float> r;
    {
        CaptureScope scope(&record);
        r = accumulate();
    }
    const Int32 valid_i = dr::select(record.valid, Int32(1), Int32(0));
    std::vector<int32_t> valid = host<int32_t>(valid_i);
    return nb::make_tuple(nb::cast(std::move(r), nb::rv_policy::move), valid, host<int32_t>(record.state),
                          host<int32_t>(record.cell), host<int32_t>(record.material), host<float>(record.u));
}

void bind_dfr_accum_hooks(nb::module_ &m) {
    m.def(
        "dfr_accum_capture",
        [](Scene &scene, const DfrStatesData<Float> &states, const DfrGrid &grid,
           const DfrMaterialData<Float> &material, const DfrOptions &options, int64_t count) {
            return capture_run(count,
                               [&] { return scene.accum_dfr_direct(states, grid, material, options, Bool(true)); });
        },
        nb::arg("scene"), nb::arg("states"), nb::arg("grid"), nb::arg("material"), nb::arg("options"),
        nb::arg("count"));
    m.def(
        "dfr_chain_accum_capture",
        [](Scene &scene, const DfrStatesData<Float> &initial, const DfrStatesData<Float> &recursive,
           const DfrGrid &grid, const DfrMaterialData<Float> &material, const DfrOptions &options, int64_t count) {
            return capture_run(
                count, [&] { return scene.accum_dfr(initial, recursive, grid, material, options, Bool(true)); });
        },
        nb::arg("scene"), nb::arg("initial_states"), nb::arg("recursive_states"), nb::arg("grid"),
        nb::arg("material"), nb::arg("options"), nb::arg("count"));
    m.def("dfr_capture_slot_is_null", [] { return dfr_capture_slot == nullptr; });
}

} // namespace zarn::testing
