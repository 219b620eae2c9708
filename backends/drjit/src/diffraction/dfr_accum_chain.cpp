// Scene::accum_dfr: chained (second- and third-order) sampled diffraction.
// Checks, the launch record and one launch: slot 12 in OptiX split mode,
// slot 13 otherwise, phase 5 on the software backend. The device side is
// dfr_chain_sample in diffraction/dfr_accum_device.h.
#include "diffraction/dfr_accum_host.h"
#include "diffraction/dfr_record_inputs.h"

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

// Operation name given to `fail`, so every error message raised here names Scene::accum_dfr().
constexpr const char *kOp = "Scene::accum_dfr()";

constexpr OpError fail{kOp};

// Sampled count of one state set, taken from `s.count` and checked against the lane count of its
// `edge_index`; `field` and `invalid` supply the wording of the error messages.
int64_t state_count(const DfrStatesData<Float> &s, const char *field, const char *invalid) {
    return dfr_host::sampled_state_count(s.count, s.edge_index.size(), field, invalid, fail);
}

} // namespace

// Checks the inputs, masks unusable states, evaluates every input, fills one DfrAccumParams record
// and launches the chain kernel with one thread per sample.
DfrAccumData<Float> Scene::accum_dfr(const DfrStatesData<Float> &initial_states,
                                     const DfrStatesData<Float> &recursive_states, const DfrGrid &grid,
                                     const DfrMaterialData<Float> &material, const DfrOptions &options,
                                     const Bool &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    dfr_host::check_accum_call(*this, grid, options, true, fail);

    // `result` starts as a zero grid of `cells` cells, so every early return below yields an
    // all-zero accumulation.
    const int32_t cells = dfr_host::grid_cells(grid, fail);
    DfrAccumData<Float> result = dfr_host::zero_result(cells);

    const DfrStatesData<Float> &is = initial_states, &rs = recursive_states;
    const int64_t S = state_count(is, "initial_states.count", "invalid initial state count."),
                  R = state_count(rs, "recursive_states.count", "invalid recursive state count.");
    // A chain needs at least one initial and one recursive state; with either set empty nothing
    // can be sampled.
    if (S == 0 || R == 0)
        return result;
    if (S > (int64_t) is.edge_index.size())
        fail("invalid initial state count.");
    if (R > (int64_t) rs.edge_index.size())
        fail("invalid recursive state count.");
    // Every component of the vector fields: the device reads all three as
    // far as the state count. The face normals only tell the wedge, where
    // narrower fields leave every lane in.
    const std::string uncovered_initial = dfr_host::uncovered_fields(
        "initial state", "state", S,
        { ZARN_MEMBER_LANES(is, edge_pos), ZARN_MEMBER_LANES(is, edge_dir), ZARN_MEMBER_LANES(is, edge_t_min),
          ZARN_MEMBER_LANES(is, edge_t_max), ZARN_MEMBER_LANES(is, prim0), ZARN_MEMBER_LANES(is, prim1),
          ZARN_MEMBER_LANES(is, exterior_angle), ZARN_MEMBER_LANES(is, src), ZARN_MEMBER_LANES(is, src_power) });
    if (!uncovered_initial.empty())
        fail(uncovered_initial);
    const std::string uncovered_recursive = dfr_host::uncovered_fields(
        "recursive state", "state", R,
        { ZARN_MEMBER_LANES(rs, edge_pos), ZARN_MEMBER_LANES(rs, edge_dir), ZARN_MEMBER_LANES(rs, edge_t_min),
          ZARN_MEMBER_LANES(rs, edge_t_max), ZARN_MEMBER_LANES(rs, prim0), ZARN_MEMBER_LANES(rs, prim1),
          ZARN_MEMBER_LANES(rs, exterior_angle) });
    if (!uncovered_recursive.empty())
        fail(uncovered_recursive);
    // M, the material count, is needed later when suffix sampling checks the triangle and material
    // inputs.
    const size_t M = dfr_host::check_material(material, fail);

    const shared::multipath::DfrSampleCounts counts = dfr_host::sample_counts(options, fail);
    // No direct, Keller or suffix samples requested, so the launch would have no threads.
    if (counts.total <= 0)
        return result;
    const int32_t total = (int32_t) counts.total;

    // Local handles are used so own_storage and the later scheduling act on these, not on the
    // caller's arguments.
    DfrStatesData<Float> a = is, b = rs;
    DfrMaterialData<Float> mat = material;
    Bool act = active;
    dfr_host::own_storage(a);
    dfr_host::own_storage(b);
    dfr_host::own_storage(act);
    // `active` must be one lane wide or S lanes wide; the resulting mask covers the S initial
    // states.
    const Bool mask = dfr_host::state_mask(act, S, fail, "active width must be 1 or match initial state count.");
    const UInt32 recursive_lanes = dr::arange<UInt32>((size_t) R);
    // An initial state is sampled only if it is active, finite and has a wedge. Recursive states
    // have no active input, so they need only a finite edge position and direction and a wedge.
    Bool initial_mask = dfr_host::finite_states(mask, a, S) && dfr_host::has_wedge(a, S);
    Bool recursive_mask = finite3(b.edge_pos, recursive_lanes) && finite3(b.edge_dir, recursive_lanes) &&
                          dfr_host::has_wedge(b, R);

    native::NativeLaunch launch(*this, fail);
    const MeshTriangleInfo<Float> &rows = triangle_info_jit;
    const int32_t triangle_count = (int32_t) rows.p0.x().size();
    dfr_host::check_suffix_inputs(triangle_count, counts.suffix, M, fail);
    // Split mode uses the non-primary chain slot. The software backend loads no OptiX pipeline at
    // all.
    const LaunchPipelineSlot slot = launch.split() ? LaunchPipelineSlot::DiffractionChainAccumulation
                                                   : LaunchPipelineSlot::DiffractionChainAccumulationPrimary;
    if (!launch.software())
        launch.pipeline(slot);

    dfr_host::SuffixRows suffix_rows(*this, counts.suffix > 0);
    // Every input and both masks are scheduled together and evaluated once, so the raw `data()`
    // pointers placed in the record below refer to evaluated buffers.
    dr::schedule(a.edge_index, a.edge_pos, a.edge_dir, a.edge_t_min, a.edge_t_max, a.prim0, a.prim1,
                 a.exterior_angle, a.src, a.src_power, b.edge_index, b.edge_pos, b.edge_dir, b.edge_t_min,
                 b.edge_t_max, b.prim0, b.prim1, b.exterior_angle, initial_mask, recursive_mask, mat.eta_r, mat.sigma,
                 mat.mu_r, mat.gain, mat.valid);
    suffix_rows.schedule();
    dr::eval();

    const Int32 pass = dfr_host::pass_faces(*this, { { &a, (size_t) S }, { &b, (size_t) R } });

    dfr_host::DfrAccumOutputs out(cells);

    DfrAccumParams p;
    // Zeroing the record leaves every field not set below at zero or null.
    std::memset(&p, 0, sizeof p);
    launch.fill_scenes(p);
    p.total_samples = (uint32_t) total;
    // The kernel reads the initial mask as bytes, one per initial state; `rec_active` does the
    // same for the recursive states.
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

    // Runs `total` threads; on the CUDA trace path the callback hands the record to the backend's
    // chain routine.
    launch.run(p, total, { slot }, [&](CudaTraceBackend &b, DfrAccumParams &q) { b.run_dfr_accum_chain(q, total); },
               true);
    // Moves the accumulated outputs into the zero-initialised result.
    out.into(result);
    return result;
}

} // namespace zarn
