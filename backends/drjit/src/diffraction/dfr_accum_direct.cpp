// Scene::accum_dfr_direct: checks, sample counts, launch outputs, the launch
// record and the choice of launches (one launch in OptiX split mode, else the
// staged programs or the software backend's phases). The device side is
// diffraction/dfr_accum_device.h.
#include "diffraction/dfr_accum_direct.h"
#include "diffraction/dfr_accum_host.h"
#include "diffraction/dfr_record_inputs.h"
#include "diffraction/records_diffraction.h"

#include "reflection/records_reflection.h"
#include "platform/launch_audit.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"
#include "shared/multipath/dfr_sampling.h"

#include <drjit-core/jit.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn {

// Accumulates first-order diffraction from a batch of edge states into the cells of a grid. The
// entry point checks the call, grid, states, material and sample counts, and returns an all-zero
// result when there are no states or no samples. It then copies and evaluates the inputs, masks
// out states that are not finite or have no wedge, and fills one launch record. In split mode a
// single pipeline slot runs; otherwise staged programs share a per-sample source-visibility
// buffer. The launch outputs are copied into the result at the end.
thread_local DfrSampleRecord *dfr_capture_slot = nullptr;

namespace {

using shared::optix::DfrAccumParams;
using record_detail::owned_filled;

// Operation name used in every error this file reports.
constexpr const char *kOp = "Scene::accum_dfr_direct()";

constexpr OpError fail{kOp};

/// The state count (0: nothing to do), after the checks that native code
/// may read every state field as far as it.
int64_t checked_state_count(const DfrStatesData<Float> &states) {
    // The state count may not exceed the lanes of edge_index, so edge_index is the width that
    // count is checked against.
    const size_t edge_width = states.edge_index.size();
    const int64_t S =
        dfr_host::sampled_state_count(states.count, edge_width, "states.count", "invalid state count.", fail);
    if (S == 0)
        return 0;
    // For example, a count of 10 with an edge_index of 8 lanes is rejected.
    if (S > (int64_t) edge_width)
        fail("invalid state count.");
    // Every component of the vector fields: native code reads all three as
    // far as the state count.
    const DfrStatesData<Float> &t = states;
    // A non-empty return lists the fields with too few lanes and becomes the error message.
    const std::string uncovered = dfr_host::uncovered_fields(
        "state", "state", S,
        { ZARN_MEMBER_LANES(t, edge_pos), ZARN_MEMBER_LANES(t, edge_dir), ZARN_MEMBER_LANES(t, edge_t_min),
          ZARN_MEMBER_LANES(t, edge_t_max), ZARN_MEMBER_LANES(t, n0), ZARN_MEMBER_LANES(t, n1),
          ZARN_MEMBER_LANES(t, prim0), ZARN_MEMBER_LANES(t, prim1), ZARN_MEMBER_LANES(t, exterior_angle),
          ZARN_MEMBER_LANES(t, src), ZARN_MEMBER_LANES(t, src_power), ZARN_MEMBER_LANES(t, wi),
          ZARN_MEMBER_LANES(t, d0), ZARN_MEMBER_LANES(t, prefix_depth) });
    if (!uncovered.empty())
        fail(uncovered);
    return S;
}

using dfr_host::DfrAccumOutputs;
using native::ptr;
using dfr_host::zero_result;

} // namespace

// Returns one accumulated value per grid cell. The result stays zero when nothing is sampled.
DfrAccumData<Float> Scene::accum_dfr_direct(const DfrStatesData<Float> &states, const DfrGrid &grid,
                                            const DfrMaterialData<Float> &material, const DfrOptions &options,
                                            const Bool &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    dfr_host::check_accum_call(*this, grid, options, false, fail);

    const int32_t cells = dfr_host::grid_cells(grid, fail);
    // Built before any early return, so every exit returns a result sized to the grid.
    DfrAccumData<Float> result = zero_result(cells);

    const int64_t S = checked_state_count(states);
    if (S == 0)
        return result;

    const size_t M = dfr_host::check_material(material, fail);

    const shared::multipath::DfrSampleCounts counts = dfr_host::sample_counts(options, fail);
    // A non-positive total means no sample would run, so the zero result is returned unchanged.
    if (counts.total <= 0)
        return result;
    const int32_t total = (int32_t) counts.total;

    // Local copies are what own_storage and the launch work on, not the caller's arguments.
    DfrStatesData<Float> st = states;
    DfrMaterialData<Float> mat = material;
    Bool act = active;
    dfr_host::own_storage(st);
    dfr_host::own_storage(act);
    // The active mask must have width 1 or width S.
    const Bool mask = dfr_host::state_mask(act, S, fail, "active width must be 1 or match state count.");
    // A state launches only if it is active, finite and has a wedge; the three tests are ANDed.
    Bool launch_mask = dfr_host::finite_states(mask, st, S) && dfr_host::has_wedge(st, S);

    native::NativeLaunch launch(*this, fail);
    const MeshTriangleInfo<Float> &rows = triangle_info_jit;
    const int32_t triangle_count = (int32_t) rows.p0.x().size();
    dfr_host::check_suffix_inputs(triangle_count, counts.suffix, M, fail);
    const bool split = launch.split();
    // Without suffix samples the no-suffix slot is used. With suffix plus direct or Keller samples
    // the combined slot is used. With only suffix samples the suffix slot is used, e.g. direct 0,
    // keller 0, suffix 4 selects the suffix slot.
    LaunchPipelineSlot one_slot = counts.suffix <= 0 ? LaunchPipelineSlot::DiffractionOrder1AccumulationNoSuffix
                                  : (counts.direct + (int64_t) counts.keller > 0)
                                      ? LaunchPipelineSlot::DiffractionOrder1Accumulation
                                      : LaunchPipelineSlot::DiffractionOrder1AccumulationSuffix;

    // Inputs in one evaluation, the scene arrays of suffix samples in another.
    dfr_host::SuffixRows suffix_rows(*this, counts.suffix > 0);
    // One evaluation materialises every array whose data pointer goes into the launch record.
    dr::schedule(st.edge_index, st.edge_pos, st.edge_dir, st.edge_t_min, st.edge_t_max, st.n0, st.n1, st.prim0,
                 st.prim1, st.exterior_angle, st.src, st.src_power, st.wi, st.d0, st.prefix_depth, launch_mask,
                 mat.eta_r, mat.sigma, mat.mu_r, mat.gain, mat.valid, suffix_rows.offsets);
    dr::eval();
    // Suffix scene arrays are only evaluated when suffix samples exist.
    if (counts.suffix > 0) {
        suffix_rows.schedule();
        dr::eval();
    }

    const Int32 pass = dfr_host::pass_faces(*this, { { &st, (size_t) S } });

    if (split)
        launch.pipeline(one_slot);

    DfrAccumOutputs out(cells);

    DfrAccumParams p;
    // Zeroing leaves every field not filled below null or zero, e.g. source_visible in split mode.
    std::memset(&p, 0, sizeof p);
    launch.fill_scenes(p);
    p.total_samples = (uint32_t) total;
    // The mask is passed to native code as one byte per state.
    p.active = (const uint8_t *) launch_mask.data();
    p.state_count = (int32_t) S;
    dfr_host::fill_state_edges(p, st);
    dfr_host::fill_state_history(p, st);
    dfr_host::fill_grid(p, grid);
    dfr_host::fill_launch_tail(p, suffix_rows, *this, triangle_count, mat, options, counts, out, total);
    p.pass_faces = pass.data();

    // no_suffix holds when any direct or Keller samples exist.
    const bool no_suffix = counts.direct + (int64_t) counts.keller > 0, suffix = counts.suffix > 0;
    auto software = [&](CudaTraceBackend &b, DfrAccumParams &q) { b.run_dfr_accum_direct(q, no_suffix, suffix, total); };
    if (split) {
        launch.run(p, total, { one_slot }, software);
    } else {
        // The staged programs: source visibility, then the targets without
        // and with a suffix reflection.
        using Slot = LaunchPipelineSlot;
        // One flag per sample, all starting false.
        Bool source_visible = owned_filled<Bool>(false, (size_t) total);
        p.source_visible = (uint8_t *) source_visible.data();
        // Source visibility always runs first, then the no-suffix targets, then the suffix
        // visibility and suffix targets, each only when its samples exist.
        std::vector<Slot> slots{ Slot::DiffractionOrder1SourceVisibilityPrimary };
        if (no_suffix)
            slots.push_back(Slot::DiffractionOrder1NoSuffixTargetAccumulationPrimary);
        if (suffix) {
            slots.push_back(Slot::DiffractionOrder1SuffixFirstVisibilityPrimary);
            slots.push_back(Slot::DiffractionOrder1SuffixTargetAccumulationPrimary);
        }
        launch.run(p, total, slots, software, true);
    }

    // Accumulated launch outputs are copied into the grid-sized result.
    out.into(result);
    return result;
}

} // namespace zarn
