// Hooks of the sampled diffraction tests: an accumulation run with the
// thread's capture slot set, as the differentiable operation will run it.
#include "bindings/record_accessors.h"
#include "diffraction/dfr_accum_direct.h"
#include "diffraction/dfr_accum_device.h"
#include "diffraction/dfr_accum_host.h"
#include "diffraction/dfr_edge_chains.h"
#include "diffraction/records_diffraction.h"
#include "reflection/records_reflection.h"
#include "scene/scene.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <limits>
#include <algorithm>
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
    // The faces each state's legs pass through as the path export finds
    // them: the faces of its edge (named, or found by the face search), and
    // its chain's, read from the launch's table as the kernels read it (each
    // triangle of the scene asked; with `shared`, the lists the routes
    // build); `hub_work` as find_chain_faces takes it (-1: no vertex is a
    // hub). Per state: its two faces, its chain (-1: none), its chain's ids,
    // and its chain's records (id, t_lo, t_hi, plane; ids alone where a hub
    // gave them with `shared`).
    m.def(
        "dfr_chain_faces",
        [](Scene &scene, const DfrStatesData<Float> &states, bool shared, int64_t hub_work) {
            DfrStatesData<Float> st = states;
            const size_t n = (size_t) st.count;
            const Int32 chained = dfr_host::join_edge_chains(scene, st, dr::full<Bool>(true, n), n);
            const Int32 pass = dfr_host::pass_faces(scene, { { &st, n } });
            const size_t work = hub_work < 0 ? std::numeric_limits<size_t>::max() : (size_t) hub_work;
            const dfr_host::ChainFaces c = dfr_host::find_chain_faces(
                scene, { st.edge_pos, st.edge_dir, st.n0, st.n1, st.edge_t_min, st.edge_t_max, chained }, pass, n,
                shared ? dfr_host::HubLists::ids : dfr_host::HubLists::records, work);
            const std::vector<int32_t> faces = host<int32_t>(pass);
            const Int32 table_jit = dfr_host::chain_face_table(c, n);
            const std::vector<int32_t> table = host<int32_t>(table_jit);
            const int32_t T = (int32_t) scene.triangle_info_jit.p0.x().size();
            nb::list out;
            for (size_t i = 0; i < n; ++i) {
                const int32_t k = i < c.chain.size() ? c.chain[i] : -1;
                std::vector<int32_t> ids;
                std::vector<std::tuple<int32_t, double, double, int>> records;
                if (!table.empty() && multipath::dfr_chain_of(table.data(), (uint32_t) i) >= 0)
                    for (int32_t g = 0; g < T; ++g)
                        if (multipath::dfr_chain_passes(table.data(), (int32_t) i, g))
                            ids.push_back(g);
                if (k >= 0)
                    for (const dfr_host::ChainFace &f : c.faces[(size_t) k])
                        records.emplace_back(f.id, f.t_lo, f.t_hi, (int) f.plane);
                out.append(nb::make_tuple(faces[2 * i], faces[2 * i + 1], k, ids, records));
            }
            return out;
        },
        nb::arg("scene"), nb::arg("states"), nb::arg("shared"), nb::arg("hub_work"));
    // The faces of its chain each state's legs from its source may run over
    // (ChainWindows, the transmitter-state builder's second test: at most
    // `cap`, nearest first), the chain faces found as the export finds
    // them; with `shared`, those that several chains share at a hub read
    // from their shared lists (the builder's); `hub_work` as above.
    m.def(
        "dfr_chain_windows",
        [](Scene &scene, const DfrStatesData<Float> &states, bool shared, int64_t hub_work, int64_t cap) {
            DfrStatesData<Float> st = states;
            const size_t n = (size_t) st.count;
            const Int32 chained = dfr_host::join_edge_chains(scene, st, dr::full<Bool>(true, n), n);
            const Int32 pass = dfr_host::pass_faces(scene, { { &st, n } });
            const size_t work = hub_work < 0 ? std::numeric_limits<size_t>::max() : (size_t) hub_work;
            const dfr_host::DfrSegmentLines lines{ st.edge_pos, st.edge_dir, st.n0,     st.n1,
                                                   st.edge_t_min, st.edge_t_max, chained };
            const dfr_host::ChainFaces c = dfr_host::find_chain_faces(
                scene, lines, pass, n, shared ? dfr_host::HubLists::shared_records : dfr_host::HubLists::records,
                work);
            const dfr_host::ChainWindows windows(c, lines, st.src, n);
            nb::list out;
            std::vector<int32_t> ids;
            for (size_t i = 0; i < n; ++i) {
                ids.clear();
                windows.near(i, (size_t) std::max<int64_t>(cap, 0), ids);
                out.append(ids);
            }
            return out;
        },
        nb::arg("scene"), nb::arg("states"), nb::arg("shared"), nb::arg("hub_work"), nb::arg("cap"));
}

} // namespace zarn::testing
