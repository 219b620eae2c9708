// Scene::accum_dfr: chained (second- and third-order) sampled diffraction.
// Checks, the launch record and one launch: slot 12 in OptiX split mode,
// slot 13 otherwise, phase 5 on the software backend. The device side is
// dfr_chain_sample in diffraction/dfr_accum_device.h.
#include "diffraction/dfr_accum_host.h"

#include "platform/launch_audit.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

using shared::optix::DfrAccumParams;
using dfr_host::finite3;
using dfr_host::ptr;

constexpr const char *kOp = "Scene::accum_dfr()";

constexpr OpError fail{kOp};

int64_t state_count(const DfrStatesData<Float> &s) {
    return s.count >= 1 ? (int64_t) s.count : (int64_t) s.edge_index.size();
}

/// The device reads every component of a vector field as far as the state
/// count, so each must be as wide as the x component the message names.
bool covers(const Vector3f &v, int64_t n) {
    return (int64_t) v.x().size() >= n && (int64_t) v.y().size() >= n && (int64_t) v.z().size() >= n;
}


} // namespace

DfrAccumData<Float> Scene::accum_dfr(const DfrStatesData<Float> &initial_states,
                                     const DfrStatesData<Float> &recursive_states, const DfrGrid &grid,
                                     const DfrMaterialData<Float> &material, const DfrOptions &options,
                                     const Bool &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    dfr_host::check_accum_call(*this, grid, options, true, fail);

    const int32_t cells = dfr_host::grid_cells(grid, fail);
    DfrAccumData<Float> result = dfr_host::zero_result(cells);

    const DfrStatesData<Float> &is = initial_states, &rs = recursive_states;
    const int64_t S = state_count(is), R = state_count(rs);
    if (S == 0 || R == 0)
        return result;
    if (S > (int64_t) is.edge_index.size())
        fail("invalid initial state count.");
    if (R > (int64_t) rs.edge_index.size())
        fail("invalid recursive state count.");
    const size_t initial_widths[] = { is.edge_t_min.size(), is.edge_t_max.size(),     is.prim0.size(),
                                      is.prim1.size(),      is.exterior_angle.size(), is.src_power.size() };
    bool ok = covers(is.edge_pos, S) && covers(is.edge_dir, S) && covers(is.src, S);
    for (size_t w : initial_widths)
        ok = ok && (int64_t) w >= S;
    if (!ok)
        fail("initial state fields must cover state count.");
    const size_t recursive_widths[] = { rs.edge_t_min.size(), rs.edge_t_max.size(), rs.prim0.size(), rs.prim1.size(),
                                        rs.exterior_angle.size() };
    ok = covers(rs.edge_pos, R) && covers(rs.edge_dir, R);
    for (size_t w : recursive_widths)
        ok = ok && (int64_t) w >= R;
    if (!ok)
        fail("recursive state fields must cover state count.");
    const size_t M = dfr_host::check_material(material, fail);

    const shared::multipath::DfrSampleCounts counts = dfr_host::sample_counts(options, fail);
    if (counts.total <= 0)
        return result;
    const int32_t total = (int32_t) counts.total;

    const Bool mask = dfr_host::state_mask(active, S, fail, "active width must be 1 or match initial state count.");
    const UInt32 recursive_lanes = dr::arange<UInt32>((size_t) R);
    Bool initial_mask = dfr_host::finite_states(mask, is, S) && dfr_host::has_wedge(is, S);
    Bool recursive_mask = finite3(rs.edge_pos, recursive_lanes) && finite3(rs.edge_dir, recursive_lanes) &&
                          dfr_host::has_wedge(rs, R);

    native::NativeLaunch launch(*this, fail);
    const MeshTriangleInfo<Float> &rows = triangle_info_jit;
    const int32_t triangle_count = (int32_t) rows.p0.x().size();
    dfr_host::check_suffix_inputs(triangle_count, counts.suffix, M, fail);
    const LaunchPipelineSlot slot = launch.split() ? LaunchPipelineSlot::DiffractionChainAccumulation
                                                   : LaunchPipelineSlot::DiffractionChainAccumulationPrimary;
    if (!launch.software())
        launch.pipeline(slot);

    DfrStatesData<Float> a = is, b = rs;
    DfrMaterialData<Float> mat = material;
    dfr_host::SuffixRows suffix_rows(*this, counts.suffix > 0);
    dr::schedule(a.edge_index, a.edge_pos, a.edge_dir, a.edge_t_min, a.edge_t_max, a.prim0, a.prim1,
                 a.exterior_angle, a.src, a.src_power, b.edge_index, b.edge_pos, b.edge_dir, b.edge_t_min,
                 b.edge_t_max, b.prim0, b.prim1, b.exterior_angle, initial_mask, recursive_mask, mat.eta_r, mat.sigma,
                 mat.mu_r, mat.gain, mat.valid);
    suffix_rows.schedule();
    dr::eval();

    const Int32 pass = dfr_host::pass_faces(*this, { { &a, (size_t) S }, { &b, (size_t) R } });

    dfr_host::DfrAccumOutputs out(cells);

    DfrAccumParams p;
    std::memset(&p, 0, sizeof p);
    launch.fill_scenes(p);
    p.total_samples = (uint32_t) total;
    p.active = (const uint8_t *) initial_mask.data();
    p.state_count = (int32_t) S;
    p.states = dfr_host::wedge_part(a);
    dfr_host::put3(p.src, a.src);
    p.src_power = a.src_power.data();
    p.rec_state_count = (int32_t) R;
    p.rec_active = (const uint8_t *) recursive_mask.data();
    p.rec = dfr_host::wedge_part(b);
    dfr_host::fill_grid(p, grid);
    dfr_host::fill_launch_tail(p, suffix_rows, *this, triangle_count, mat, options, counts, out, total);
    p.pass_faces = pass.data();

    launch.run(p, total, { slot }, [&](CudaTraceBackend &b, DfrAccumParams &q) { b.run_dfr_accum_chain(q, total); },
               true);
    out.into(result);
    return result;
}

} // namespace zarn
