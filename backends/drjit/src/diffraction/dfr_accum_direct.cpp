// Scene::accum_dfr_direct: checks, sample counts, launch outputs, the launch
// record and the choice of launches (one launch in OptiX split mode, else the
// staged programs or the software backend's phases). The device side is
// diffraction/dfr_accum_device.h.
#include "diffraction/dfr_accum_direct.h"
#include "diffraction/dfr_accum_host.h"
#include "diffraction/records_diffraction.h"

#include "launch/cuda_multipath.h"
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

namespace zarn {

thread_local DfrSampleRecord *dfr_capture_slot = nullptr;

namespace {

using shared::optix::DfrAccumParams;
using record_detail::owned_filled;

constexpr const char *kOp = "Scene::accum_dfr_direct()";

[[noreturn]] void fail(const char *what) { throw std::runtime_error(std::string(kOp) + ": " + what); }

void check_grid_and_options(const DfrGrid &grid, const DfrOptions &options) {
    dfr_host::check_grid(grid, options, fail);
    if (options.max_order != 1)
        fail("only max_order == 1 is supported.");
}

using dfr_host::DfrAccumOutputs;
using dfr_host::finite;
using dfr_host::ptr;
using dfr_host::zero_result;

} // namespace

DfrAccumData<Float> Scene::accum_dfr_direct(const DfrStatesData<Float> &states, const DfrGrid &grid,
                                            const DfrMaterialData<Float> &material, const DfrOptions &options,
                                            const Bool &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    if (!is_ready())
        fail("scene is not built.");
    if (pending_updates)
        fail("scene has pending updates. Call Scene::sync() first.");
    check_grid_and_options(grid, options);

    // Both counts in 64 bits: a wrapped product would give an empty grid or a
    // wrong launch width without a word.
    const int64_t cells64 = (int64_t) grid.resolution0 * (int64_t) grid.resolution1;
    if (cells64 > INT32_MAX)
        fail("grid cell count exceeds int range.");
    const int32_t cells = (int32_t) cells64;
    DfrAccumData<Float> result = zero_result(cells);

    const size_t edge_width = states.edge_index.size();
    const int64_t S = states.count >= 1 ? (int64_t) states.count : (int64_t) edge_width;
    if (S == 0)
        return result;
    if (S > (int64_t) edge_width)
        fail("invalid state count.");
    const size_t widths[] = { states.edge_pos.x().size(), states.edge_dir.x().size(), states.edge_t_min.size(),
                              states.edge_t_max.size(),   states.n0.x().size(),       states.n1.x().size(),
                              states.prim0.size(),        states.prim1.size(),        states.exterior_angle.size(),
                              states.src.x().size(),      states.src_power.size(),    states.wi.x().size(),
                              states.d0.x().size(),       states.prefix_depth.size() };
    for (size_t w : widths)
        if ((int64_t) w < S)
            fail("state fields must cover state count.");
    // The native side reads every component of the vector fields as far as
    // the state count: they must be as wide as their x component.
    const size_t vector_widths[][3] = {
        { states.edge_pos.x().size(), states.edge_pos.y().size(), states.edge_pos.z().size() },
        { states.edge_dir.x().size(), states.edge_dir.y().size(), states.edge_dir.z().size() },
        { states.n0.x().size(), states.n0.y().size(), states.n0.z().size() },
        { states.n1.x().size(), states.n1.y().size(), states.n1.z().size() },
        { states.src.x().size(), states.src.y().size(), states.src.z().size() },
        { states.wi.x().size(), states.wi.y().size(), states.wi.z().size() },
        { states.d0.x().size(), states.d0.y().size(), states.d0.z().size() },
    };
    for (const auto &v : vector_widths)
        if ((int64_t) v[1] < S || (int64_t) v[2] < S)
            fail("state fields must cover state count.");

    const size_t M = dfr_host::check_material(material, fail);

    const shared::multipath::DfrSampleCounts counts = dfr_host::sample_counts(options, fail);
    if (counts.total <= 0)
        return result;
    const int32_t total = (int32_t) counts.total;

    const Bool mask = dfr_host::state_mask(active, S, fail, "active width must be 1 or match state count.");
    const UInt32 lanes = dr::arange<UInt32>((size_t) S);
    auto take = [&](const Float &x) { return dr::gather<Float>(x, lanes); };
    Bool launch_mask = mask && finite(take(states.src_power)) && finite(take(states.edge_pos.x())) &&
                       finite(take(states.edge_pos.y())) && finite(take(states.edge_pos.z())) &&
                       finite(take(states.src.x())) && finite(take(states.src.y())) && finite(take(states.src.z()));

    const bool cuda = trace_backend_kind == TraceBackendKind::cuda;
    OptixLaunchScenes scenes;
    if (!cuda)
        scenes = optix_launch_scenes();
    const MeshTriangleInfo<Float> &rows = triangle_info_jit;
    const int32_t triangle_count = (int32_t) rows.p0.x().size();
    const bool split = dfr_host::check_launch_scenes(cuda, scenes, triangle_count, counts.suffix, M, fail);
    LaunchPipelineSlot one_slot = counts.suffix <= 0 ? LaunchPipelineSlot::DiffractionOrder1AccumulationNoSuffix
                                  : (counts.direct + (int64_t) counts.keller > 0)
                                      ? LaunchPipelineSlot::DiffractionOrder1Accumulation
                                      : LaunchPipelineSlot::DiffractionOrder1AccumulationSuffix;

    // Inputs in one evaluation, the scene arrays of suffix samples in another.
    DfrStatesData<Float> st = states;
    DfrMaterialData<Float> mat = material;
    dr::schedule(st.edge_index, st.edge_pos, st.edge_dir, st.edge_t_min, st.edge_t_max, st.n0, st.n1, st.prim0,
                 st.prim1, st.exterior_angle, st.src, st.src_power, st.wi, st.d0, st.prefix_depth, launch_mask,
                 mat.eta_r, mat.sigma, mat.mu_r, mat.gain, mat.valid);
    dr::eval();
    Vector3f p0, e1, e2, fn;
    Int32 offsets;
    if (counts.suffix > 0) {
        p0 = rows.p0;
        e1 = rows.e1;
        e2 = rows.e2;
        fn = rows.face_normal;
        offsets = mesh_face_offsets;
        dr::schedule(p0, e1, e2, fn, offsets);
        dr::eval();
    }

    auto ensure = [&](LaunchPipelineSlot slot) -> OptixLaunchPipeline & {
        std::shared_ptr<OptixLaunchPipeline> &s = launch_pipelines[(size_t) slot];
        ensure_launch_pipeline(s, scenes.primary->context(), scenes.mesh_count, launch_pipeline_config(slot));
        return *s;
    };
    if (split)
        ensure(one_slot);

    DfrAccumOutputs out(cells);

    DfrAccumParams p;
    std::memset(&p, 0, sizeof p);
    dfr_host::fill_traversables(p, scenes, cuda);
    p.total_samples = (uint32_t) total;
    p.active = (const uint8_t *) launch_mask.data();
    p.state_count = (int32_t) S;
    dfr_host::fill_state_edges(p, st);
    dfr_host::fill_state_history(p, st);
    dfr_host::fill_grid(p, grid);
    if (counts.suffix > 0) {
        p.tri = dfr_host::triangle_part(p0, e1, e2, fn);
        p.mesh_face_offsets = ptr(offsets);
    }
    p.mesh_count = (int32_t) num_meshes;
    p.triangle_count = triangle_count;
    dfr_host::fill_material_and_options(p, mat, options, counts);
    out.fill(p);
    dfr_host::fill_capture(p, (int64_t) total);

    const bool no_suffix = counts.direct + (int64_t) counts.keller > 0, suffix = counts.suffix > 0;
    if (split) {
        jit_sync_thread();
        ensure(one_slot).launch(0, &p, sizeof p, total);
    } else {
        Bool source_visible = owned_filled<Bool>(false, (size_t) total);
        p.source_visible = (uint8_t *) source_visible.data();
        jit_sync_thread();
        if (cuda) {
            cuda_backend().run_dfr_accum_direct(p, no_suffix, suffix, total);
        } else {
            ensure(LaunchPipelineSlot::DiffractionOrder1SourceVisibilityPrimary).launch(0, &p, sizeof p, total);
            if (no_suffix)
                ensure(LaunchPipelineSlot::DiffractionOrder1NoSuffixTargetAccumulationPrimary)
                    .launch(0, &p, sizeof p, total);
            if (suffix) {
                OptixLaunchPipeline &first = ensure(LaunchPipelineSlot::DiffractionOrder1SuffixFirstVisibilityPrimary);
                OptixLaunchPipeline &target =
                    ensure(LaunchPipelineSlot::DiffractionOrder1SuffixTargetAccumulationPrimary);
                first.launch(0, &p, sizeof p, total);
                target.launch(0, &p, sizeof p, total);
            }
            jit_sync_thread();
        }
    }

    out.into(result);
    return result;
}

void CudaTraceBackend::run_dfr_accum_direct(shared::optix::DfrAccumParams &params, bool no_suffix, bool suffix,
                                            int32_t n) {
    ScopedAuditGroup group(kAuditAccumDfr);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::run_dfr_accum_direct(): backend is not built.");
    // One scene only on this path.
    params.traversable = 0;
    params.traversable_dynamic = 0;
    params.split = 0;
    prepare_device_arrays();
    CudaMultipathBvh view = make_multipath_bvh_view();
    launch_dfr_accum_direct_cuda(params, view, no_suffix, suffix, n);
}

} // namespace zarn
