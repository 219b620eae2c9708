// Scene::accum_dfr_coherent_direct: coherent first-order diffraction onto a
// receiver grid, from full UTD states or from sampled states with a material
// table. Checks, the lane mask, sixteen cleared outputs, the launch record and
// one launch of cells x states lanes (slot 14 in OptiX split mode, else slot
// 15; phase 4 on the software backend). The device side is
// diffraction/dfr_coherent_device.h.
#include "diffraction/dfr_accum_host.h"
#include "diffraction/dfr_coherent_device.h"
#include "diffraction/dfr_edge_chains.h"
#include "diffraction/dfr_record_inputs.h"

#include "diffraction/records_diffraction.h"
#include "reflection/records_reflection.h"
#include "platform/launch_audit.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

using shared::optix::DfrAccumParams;
using dfr_host::finite3;
using dfr_host::ptr;
using record_detail::owned_filled;

// Operation name that `fail` carries, so every refusal raised in this file is tagged with this one
// name.
constexpr const char *kOp = "Scene::accum_dfr_coherent_direct()";

// Every refusal of this file goes through this object; the AD overloads end on a call to it with
// no return value, so callers rely on a call not returning.
constexpr OpError fail{kOp};

/// Checks of the scene, grid and options in their order; the sampled-state
/// route also refuses an empty cell area (its power model reads it).
void first_checks(const Scene &scene, const DfrGrid &grid, const DfrCoherentOptions &options, bool cell_area) {
    // The order of the checks decides which refusal a caller sees when several inputs are bad:
    // scene sync first, then grid, wavenumber, order and receiver model.
    native::check_synced(scene, fail);
    // `cell_area` is true only for the sampled-state route, whose power model divides by the cell
    // area.
    dfr_host::check_grid(grid, options, fail, cell_area);
    dfr_host::check_wavenumber(options, fail);
    // Only first-order diffraction is launched here; any other order is refused before a state is
    // read.
    if (options.max_order != 1)
        fail("only max_order == 1 is supported.");
    if (options.receiver_model != 0)
        fail("only matched isotropic receivers are supported.");
}

/// Output bytes per cell: six complex field components and four counters.
constexpr uint64_t kCellBytes = 12 * 4 + 4 * 4;

/// The cell count and launch width of a grid and a state count.
struct LaunchSize {
    // Cells in the grid, resolution0 x resolution1: the lane count of each of the sixteen outputs.
    int32_t cells;
    // Lanes launched, cells x states, at most INT32_MAX.
    int32_t width;
};

/// Counted in 128 bits (the grid's resolutions and the state count are
/// positive by now): a 32-bit product that wraps to a positive number would
/// launch the wrong lanes without a word. The refusal names what it counted.
/// Then the outputs' bytes within what the process can have.
LaunchSize launch_size(const DfrGrid &grid, int64_t states) {
    using Wide = unsigned __int128;
    // Resolutions are widened to 64 bits so the cell product below cannot wrap either.
    const int64_t r0 = grid.resolution0, r1 = grid.resolution1;
    // Example: 1000 x 1000 cells x 3000 states is 3e9 lanes, past 2147483647, so it is refused
    // here; a 32-bit product would have wrapped to a small positive count.
    const Wide lanes = (Wide) r0 * (Wide) r1 * (Wide) states;
    if (lanes > (Wide) INT32_MAX) {
        // `std::to_string` has no 128-bit overload, so the count's decimal digits are built by
        // hand, most significant first.
        std::string digits;
        // The loop never runs on zero; here `lanes` exceeds INT32_MAX, so `digits` is never empty.
        for (Wide v = lanes; v > 0; v /= 10)
            digits.insert(digits.begin(), (char) ('0' + (int) (v % 10)));
        fail("invalid launch count. " + std::to_string(r0) + " x " + std::to_string(r1) + " cells x " +
             std::to_string(states) + (states == 1 ? " state is " : " states is ") + digits +
             " lanes; at most 2147483647.");
    }
    // The sixteen outputs, before any of them is allocated.
    platform::check_output_bytes(fail, platform::grid_bytes_text(grid.resolution0, grid.resolution1, kCellBytes),
                                 (uint64_t) (r0 * r1) * kCellBytes);
    // Both casts fit: `lanes` is at most INT32_MAX, and with at least one state the cell count is
    // no larger than `lanes`.
    return { (int32_t) (r0 * r1), (int32_t) lanes };
}

/// `active` as one byte per state (one lane broadcast).
Bool state_mask(const Bool &active, int64_t S) {
    // A one-lane `active` is broadcast to all S states; any width other than 1 or S is refused
    // with this message.
    return dfr_host::state_mask(active, S, fail, "active width must be 1 or match state count.");
}

/// The sixteen outputs, each C lanes in storage of its own and cleared.
struct CoherentOutputs {
    // Layout: f[2c] and f[2c + 1] are the real and imaginary parts of component c; entries 0 to 5
    // are the direct field, 6 to 11 the multi field.
    Float f[12]; // direct x, y, z, multi x, y, z, each (real, imaginary)
    // Per-cell counters: direct and multi deposits, visibility rejections and UTD rejections.
    Int32 direct, multi, vis, utd;

    // Each array gets `cells` zero-filled lanes of its own storage before any pointer to it goes
    // into the launch record.
    explicit CoherentOutputs(int32_t cells) {
        for (Float &a : f)
            a = owned_filled<Float>(0.f, (size_t) cells);
        for (Int32 *a : { &direct, &multi, &vis, &utd })
            *a = owned_filled<Int32>(0, (size_t) cells);
    }

    // Output pointers in the same order as `f`, so f[i] lands in [component][re or im] of the
    // direct then the multi field.
    void fill(DfrAccumParams &p) {
        float **dst[12] = { &p.out_direct_field[0][0], &p.out_direct_field[0][1], &p.out_direct_field[1][0],
                            &p.out_direct_field[1][1], &p.out_direct_field[2][0], &p.out_direct_field[2][1],
                            &p.out_multi_field[0][0],  &p.out_multi_field[0][1],  &p.out_multi_field[1][0],
                            &p.out_multi_field[1][1],  &p.out_multi_field[2][0],  &p.out_multi_field[2][1] };
        for (int i = 0; i < 12; ++i)
            *dst[i] = f[i].data();
        // The four counters go to their own record slots, one int32 per cell each.
        p.out_direct_count = direct.data();
        p.out_multi_count = multi.data();
        p.out_visibility_reject_count = vis.data();
        p.out_utd_reject_count = utd.data();
    }

    // Wraps the very arrays the launch wrote into, so it is only meaningful after the launch;
    // f[2c] and f[2c + 1] pair up into one complex component.
    DfrCoherentAccumData<Float> result(int32_t cells) const {
        DfrCoherentAccumData<Float> r;
        r.grid_cell_count = cells;
        r.direct_field_x = dr::Complex<Float>(f[0], f[1]);
        r.direct_field_y = dr::Complex<Float>(f[2], f[3]);
        r.direct_field_z = dr::Complex<Float>(f[4], f[5]);
        r.multi_field_x = dr::Complex<Float>(f[6], f[7]);
        r.multi_field_y = dr::Complex<Float>(f[8], f[9]);
        r.multi_field_z = dr::Complex<Float>(f[10], f[11]);
        r.direct_count = direct;
        r.multi_count = multi;
        r.visibility_reject_count = vis;
        r.utd_reject_count = utd;
        return r;
    }
};

/// What both routes write alike into the cleared record.
void fill_common(DfrAccumParams &p, const native::NativeLaunch &launch, int32_t width, Bool &mask, int64_t S,
                 const DfrGrid &grid, const DfrCoherentOptions &options) {
    // Clears the whole record so every member neither route sets reads as zero; it must come
    // before any other write to `p`.
    std::memset(&p, 0, sizeof p);
    launch.fill_scenes(p);
    // The device's lane guard: lanes at or past `width` do nothing.
    p.total_samples = (uint32_t) width;
    // A raw pointer into `mask`, which the caller has already evaluated and keeps alive until the
    // launch.
    p.active = (const uint8_t *) mask.data();
    p.state_count = (int32_t) S;
    dfr_host::fill_grid(p, grid);
    p.wavelength = options.wavelength;
    p.k = options.k;
    p.max_order = options.max_order;
    p.receiver_model = options.receiver_model;
    // Options go in as 0 or 1 flags.
    p.select_diffraction_point = options.select_diffraction_point ? 1u : 0u;
    p.prefilter_visibility = options.prefilter_visibility ? 1u : 0u;
    p.collect_debug_counts = options.collect_debug_counts ? 1u : 0u;
}

/// Every component of every vector and complex member of the full UTD
/// states: native code reads all of them as far as the state count. Empty
/// when they do, else the refusal that names a short one.
std::string uncovered_utd_states(const DfrCoherentUtdStatesData<Float> &t, int64_t S) {
    // Each listed member must hold at least S lanes; an empty string means all do, else the text
    // names a short member.
    return dfr_host::uncovered_fields(
        "full UTD state", "state", S,
        { ZARN_MEMBER_LANES(t, edge_pos), ZARN_MEMBER_LANES(t, edge_dir), ZARN_MEMBER_LANES(t, n0),
          ZARN_MEMBER_LANES(t, n_face_n), ZARN_MEMBER_LANES(t, source_pos), ZARN_MEMBER_LANES(t, incident_basis_u),
          ZARN_MEMBER_LANES(t, incident_basis_v), ZARN_MEMBER_LANES(t, incident_basis_k),
          ZARN_MEMBER_LANES(t, wedge_n), ZARN_MEMBER_LANES(t, edge_line_min), ZARN_MEMBER_LANES(t, edge_line_max),
          ZARN_MEMBER_LANES(t, face0_eta_r), ZARN_MEMBER_LANES(t, face0_mu_r), ZARN_MEMBER_LANES(t, face0_sigma),
          ZARN_MEMBER_LANES(t, face0_gain), ZARN_MEMBER_LANES(t, face0_use_fresnel), ZARN_MEMBER_LANES(t, face1_eta_r),
          ZARN_MEMBER_LANES(t, face1_mu_r), ZARN_MEMBER_LANES(t, face1_sigma), ZARN_MEMBER_LANES(t, face1_gain),
          ZARN_MEMBER_LANES(t, face1_use_fresnel), ZARN_MEMBER_LANES(t, select_stationary_point),
          ZARN_MEMBER_LANES(t, incident_field), ZARN_MEMBER_LANES(t, incident_normal_derivative),
          ZARN_MEMBER_LANES(t, r_face0), ZARN_MEMBER_LANES(t, r_face_n), ZARN_MEMBER_LANES(t, incident_vector_x),
          ZARN_MEMBER_LANES(t, incident_vector_y), ZARN_MEMBER_LANES(t, incident_vector_z),
          ZARN_MEMBER_LANES(t, incident_normal_derivative_vector_x),
          ZARN_MEMBER_LANES(t, incident_normal_derivative_vector_y),
          ZARN_MEMBER_LANES(t, incident_normal_derivative_vector_z), ZARN_MEMBER_LANES(t, incident_jones_u),
          ZARN_MEMBER_LANES(t, incident_jones_v), ZARN_MEMBER_LANES(t, incident_derivative_jones_u),
          ZARN_MEMBER_LANES(t, incident_derivative_jones_v), ZARN_MEMBER_LANES(t, face0_operator_m00),
          ZARN_MEMBER_LANES(t, face0_operator_m01), ZARN_MEMBER_LANES(t, face0_operator_m10),
          ZARN_MEMBER_LANES(t, face0_operator_m11), ZARN_MEMBER_LANES(t, face1_operator_m00),
          ZARN_MEMBER_LANES(t, face1_operator_m01), ZARN_MEMBER_LANES(t, face1_operator_m10),
          ZARN_MEMBER_LANES(t, face1_operator_m11), ZARN_MEMBER_LANES(t, owner_code),
          ZARN_MEMBER_LANES(t, adjacent_face0), ZARN_MEMBER_LANES(t, adjacent_face1) });
}

/// Points the record at the evaluated full UTD states.
void fill_utd_states(DfrAccumParams &p, DfrCoherentUtdStatesData<Float> &st) {
    using dfr_host::put3;
    // Complex arrays as [re, im]; several of them as consecutive pairs.
    auto cx = [](std::initializer_list<dr::Complex<Float> *> cs, const float *(*dst)[2]) {
        // Each complex pointer gives its real part to entry 0 and its imaginary part to entry 1 of
        // the current [re, im] row.
        for (dr::Complex<Float> *c : cs) {
            (*dst)[0] = c->entry(0).data();
            (*dst)[1] = c->entry(1).data();
            // Moves to the next row, so a list of three fills three consecutive rows, x, y and z.
            ++dst;
        }
    };
    put3(p.utd.edge_pos, st.edge_pos);
    put3(p.utd.edge_dir, st.edge_dir);
    put3(p.utd.n0, st.n0);
    put3(p.utd.n_face_n, st.n_face_n);
    p.utd.wedge_n = st.wedge_n.data();
    p.utd.edge_line_min = st.edge_line_min.data();
    p.utd.edge_line_max = st.edge_line_max.data();
    put3(p.utd.source_pos, st.source_pos);
    // A single complex member is passed as a pointer to its one [re, im] row.
    cx({ &st.incident_field }, &p.utd.incident_field);
    cx({ &st.incident_normal_derivative }, &p.utd.incident_normal_derivative);
    cx({ &st.r_face0 }, &p.utd.r_face0);
    cx({ &st.r_face_n }, &p.utd.r_face_n);
    // The x, y, z complex vectors fill the three consecutive rows of `incident_vector`.
    cx({ &st.incident_vector_x, &st.incident_vector_y, &st.incident_vector_z }, p.utd.incident_vector);
    cx({ &st.incident_normal_derivative_vector_x, &st.incident_normal_derivative_vector_y,
         &st.incident_normal_derivative_vector_z },
       p.utd.incident_normal_derivative_vector);
    cx({ &st.incident_jones_u }, &p.utd.incident_jones_u);
    cx({ &st.incident_jones_v }, &p.utd.incident_jones_v);
    cx({ &st.incident_derivative_jones_u }, &p.utd.incident_derivative_jones_u);
    cx({ &st.incident_derivative_jones_v }, &p.utd.incident_derivative_jones_v);
    put3(p.utd.incident_basis_u, st.incident_basis_u);
    put3(p.utd.incident_basis_v, st.incident_basis_v);
    put3(p.utd.incident_basis_k, st.incident_basis_k);
    // Operator entries go in row-major order, m00, m01, m10, m11.
    cx({ &st.face0_operator_m00, &st.face0_operator_m01, &st.face0_operator_m10, &st.face0_operator_m11 },
       p.utd.face0_operator);
    cx({ &st.face1_operator_m00, &st.face1_operator_m01, &st.face1_operator_m10, &st.face1_operator_m11 },
       p.utd.face1_operator);
    p.utd.face0_eta_r = st.face0_eta_r.data();
    p.utd.face0_mu_r = st.face0_mu_r.data();
    p.utd.face0_sigma = st.face0_sigma.data();
    p.utd.face0_gain = st.face0_gain.data();
    p.utd.face0_use_fresnel = st.face0_use_fresnel.data();
    p.utd.face1_eta_r = st.face1_eta_r.data();
    p.utd.face1_mu_r = st.face1_mu_r.data();
    p.utd.face1_sigma = st.face1_sigma.data();
    p.utd.face1_gain = st.face1_gain.data();
    p.utd.face1_use_fresnel = st.face1_use_fresnel.data();
    p.utd.select_stationary_point = st.select_stationary_point.data();
    // Tells the device which layout of UTD state fields the record carries.
    p.utd.state_layout = multipath::kDfrUtdStateLayout;
    p.utd.owner_code = st.owner_code.data();
    // The full-UTD overload overwrites both adjacent-face pointers right after this call with the
    // faces that `line_edge_faces` found.
    p.utd.adjacent_face0 = st.adjacent_face0.data();
    p.utd.adjacent_face1 = st.adjacent_face1.data();
}

/// The launch of both routes: slot 14 in split mode, else 15 (its pipeline
/// made now); the software backend's phase 4.
struct CoherentLaunch : native::NativeLaunch {
    // The pipeline slot this launch uses, fixed at construction.
    LaunchPipelineSlot slot;
    explicit CoherentLaunch(Scene &scene)
        : native::NativeLaunch(scene, fail),
          slot(split() ? LaunchPipelineSlot::DiffractionOrder1CoherentAccumulation
                       : LaunchPipelineSlot::DiffractionOrder1CoherentAccumulationPrimary) {
        // Only the hardware path needs a pipeline for the slot; the software backend runs its
        // phase kernel instead.
        if (!software())
            pipeline(slot);
    }
    void operator()(const DfrAccumParams &p, int32_t width) {
        // Runs the record over `width` lanes on the chosen slot; the lambda is the CUDA backend's
        // entry point for the same record.
        run(p, width, { slot }, [&](CudaTraceBackend &b, DfrAccumParams &q) { b.run_dfr_accum_coherent(q, width); });
    }
};

} // namespace

// Full-UTD route: the device reads every field from the states themselves and takes triangle
// normals from the scene.
DfrCoherentAccumData<Float> Scene::accum_dfr_coherent_direct(const DfrCoherentUtdStatesData<Float> &states,
                                                             const DfrGrid &grid, const DfrCoherentOptions &options,
                                                             const Bool &active) {
    // Audit scope covering every launch and allocation of this call.
    ScopedAuditGroup group(kAuditAccumDfr);
    // This route has no power model, so an empty cell area is accepted.
    first_checks(*this, grid, options, false);
    // Refuses a state count below one; later steps rely on S being at least one.
    dfr_host::check_count_field(states.count, 1, "states.count", "invalid state count.", fail);
    const int64_t S = states.count;
    if (const std::string uncovered = uncovered_utd_states(states, S); !uncovered.empty())
        fail(uncovered);
    // `ignore_k` is read only when ids are given; otherwise it is 0, which turns off both the id
    // check and the device's ignore list.
    const int32_t ignore_k = states.ignore_prim_ids.size() >= 1 ? states.ignore_k : 0;
    if (states.ignore_prim_ids.size() >= 1) {
        // With ids present, the width must be positive; zero or negative is refused.
        if (ignore_k < 1)
            fail("ignore_k must be positive when ignore_prim_ids is provided.");
        // Example: S = 4 and ignore_k = 2 need at least 8 ids; the product is formed in 64 bits.
        if ((uint64_t) states.ignore_prim_ids.size() < (uint64_t) S * (uint64_t) ignore_k)
            fail("ignore_prim_ids must hold ignore_k entries per state.");
    }
    // Lane count and output bytes are checked before any output is allocated.
    const LaunchSize size = launch_size(grid, S);
    const int32_t cells = size.cells, width = size.width;
    // Local copies, so `own_storage` acts on these and not on the caller's arrays.
    DfrCoherentUtdStatesData<Float> st = states;
    Bool act = active;
    dfr_host::own_storage(st);
    dfr_host::own_storage(act);
    // One byte per state, from the owned copy of `active`.
    const Bool mask = state_mask(act, S);

    // State indices 0 to S - 1 for the per-state finiteness tests.
    const UInt32 lanes = dr::arange<UInt32>((size_t) S);
    // States with a non-finite edge point or source, or without a wedge, are dropped from the mask
    // the device reads as `active`.
    Bool launch_mask = mask && finite3(st.edge_pos, lanes) && finite3(st.source_pos, lanes) &&
                       dfr_host::has_wedge(st.n0, st.n_face_n, st.wedge_n, S);

    CoherentLaunch launch(*this);

    // Joins the edges of active states into chains; the chains feed the chain-face table below.
    const Int32 chained = dfr_host::join_edge_chains(*this, st, launch_mask, (size_t) S);
    // An empty id array when no ignore list was given.
    Int32 ignore = ignore_k > 0 ? st.ignore_prim_ids : Int32();
    // Normals and face offsets are copied into locals so they can be scheduled with the states and
    // stay alive until the launch.
    const MeshTriangleInfo<Float> &rows = triangle_info_jit;
    Vector3f fn = rows.face_normal;
    Int32 offsets = mesh_face_offsets;
    // Every array whose raw pointer the record will hold is scheduled here, so the single
    // `dr::eval` below materialises them all together.
    dr::schedule(st.edge_pos, st.edge_dir, st.n0, st.n_face_n, st.wedge_n, st.edge_line_min, st.edge_line_max,
                 st.source_pos, st.incident_field, st.incident_normal_derivative, st.r_face0, st.r_face_n,
                 st.incident_vector_x, st.incident_vector_y, st.incident_vector_z,
                 st.incident_normal_derivative_vector_x, st.incident_normal_derivative_vector_y,
                 st.incident_normal_derivative_vector_z, st.incident_jones_u, st.incident_jones_v,
                 st.incident_derivative_jones_u, st.incident_derivative_jones_v, st.incident_basis_u,
                 st.incident_basis_v, st.incident_basis_k, st.face0_operator_m00, st.face0_operator_m01,
                 st.face0_operator_m10, st.face0_operator_m11, st.face1_operator_m00, st.face1_operator_m01,
                 st.face1_operator_m10, st.face1_operator_m11, st.face0_eta_r, st.face0_mu_r, st.face0_sigma,
                 st.face0_gain, st.face0_use_fresnel, st.face1_eta_r, st.face1_mu_r, st.face1_sigma, st.face1_gain,
                 st.face1_use_fresnel, st.select_stationary_point, st.owner_code, st.adjacent_face0,
                 st.adjacent_face1, fn, offsets, launch_mask, ignore);
    // After this, the `.data()` and `ptr()` reads below see evaluated buffers.
    dr::eval();

    // Per state, the two triangles carrying its edge, found from the edge's line.
    const dfr_host::EdgeFaces pass = dfr_host::line_edge_faces(*this, st, (size_t) S);
    // Per-state chain faces, searched with the chains joined above and the pass faces.
    const Int32 chain_faces = dfr_host::chain_face_table(
        dfr_host::find_chain_faces(*this, { st.edge_pos, st.edge_dir, st.n0, st.n_face_n, st.edge_line_min,
                                            st.edge_line_max, chained },
                                   pass.f0, pass.f1, (size_t) S, dfr_host::HubLists::ids),
        (size_t) S);

    // Outputs are allocated only after every input check and table has succeeded.
    CoherentOutputs out(cells);

    DfrAccumParams p;
    // Must come first: its memset would erase anything written to `p` before it.
    fill_common(p, launch, width, launch_mask, S, grid, options);
    // Triangle normals by component, indexed by global triangle id.
    p.tri.normal[0] = ptr(fn.x()), p.tri.normal[1] = ptr(fn.y()), p.tri.normal[2] = ptr(fn.z());
    p.mesh_face_offsets = ptr(offsets);
    p.mesh_count = (int32_t) num_meshes;
    // Triangle count taken from the lane count of the first corner's x.
    p.triangle_count = (int32_t) rows.p0.x().size();
    p.omega = options.omega;
    // Transmitter polarisation as three components.
    p.tx_pol[0] = options.tx_pol_x;
    p.tx_pol[1] = options.tx_pol_y;
    p.tx_pol[2] = options.tx_pol_z;

    fill_utd_states(p, st);
    // The hops pass through the faces carrying the edge, also where the state names none.
    p.utd.adjacent_face0 = pass.f0.data();
    // Both overwrite the adjacent faces that `fill_utd_states` set from the states.
    p.utd.adjacent_face1 = pass.f1.data();
    // Null when no state has chain faces.
    p.chain_faces = chain_faces.size() ? chain_faces.data() : nullptr;
    // The source leg passes through what the states' builder left out of its transmitter rays.
    p.utd.ignore_prim_ids = ignore_k > 0 ? ignore.data() : nullptr;
    // Zero when no ignore list was given, matching the null pointer above.
    p.utd.ignore_count = ignore_k;
    // Output pointers go in last, once the record is otherwise complete.
    out.fill(p);

    // Runs the launch over cells x states lanes.
    launch(p, width);
    // Hands back the arrays the launch wrote into.
    return out.result(cells);
}

// Sampled-state route: edge states, a material table, and per-state source power.
DfrCoherentAccumData<Float> Scene::accum_dfr_coherent_direct(const DfrStatesData<Float> &states, const DfrGrid &grid,
                                                             const DfrMaterialData<Float> &material,
                                                             const DfrCoherentOptions &options, const Bool &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    // Refuses an empty cell area, which this route's power model reads.
    first_checks(*this, grid, options, true);
    dfr_host::check_count_field(states.count, 1, "states.count", "invalid state count.", fail);
    const int64_t S = states.count;
    // Short alias, used as the struct argument of the lane macros.
    const DfrStatesData<Float> &t = states;
    const std::string uncovered = dfr_host::uncovered_fields(
        "state", "state", S,
        { ZARN_MEMBER_LANES(t, edge_index), ZARN_MEMBER_LANES(t, edge_pos), ZARN_MEMBER_LANES(t, edge_dir),
          ZARN_MEMBER_LANES(t, edge_t_min), ZARN_MEMBER_LANES(t, edge_t_max), ZARN_MEMBER_LANES(t, n0),
          ZARN_MEMBER_LANES(t, n1), ZARN_MEMBER_LANES(t, prim0), ZARN_MEMBER_LANES(t, prim1),
          ZARN_MEMBER_LANES(t, exterior_angle), ZARN_MEMBER_LANES(t, src), ZARN_MEMBER_LANES(t, src_power),
          ZARN_MEMBER_LANES(t, wi), ZARN_MEMBER_LANES(t, d0), ZARN_MEMBER_LANES(t, prefix_depth) });
    // The refusal names the first short state member.
    if (!uncovered.empty())
        fail(uncovered);
    // The material table is checked before any launch size is computed.
    dfr_host::check_material(material, fail);
    // The cell count is checked before the C-lane result is made.
    const LaunchSize size = launch_size(grid, S);
    // The cell count and width are fixed before any output is sized from them.
    const int32_t cells = size.cells, width = size.width;
    // Owned copies of states and `active`; the material copy is scheduled with them below.
    DfrStatesData<Float> st = states;
    DfrMaterialData<Float> mat = material;
    Bool act = active;
    dfr_host::own_storage(st);
    dfr_host::own_storage(act);
    const Bool mask = state_mask(act, S);

    // Drops masked-off states with non-finite fields or without a wedge.
    Bool launch_mask = dfr_host::finite_states(mask, st, S) && dfr_host::has_wedge(st, S);

    CoherentLaunch launch(*this);

    // Stays empty unless diffraction-point selection is on; chains are joined only for that case.
    Int32 chained;
    if (options.select_diffraction_point)
        chained = dfr_host::join_edge_chains(*this, st, launch_mask, (size_t) S);
    // The hops pass through the faces of their edges, named by global id.
    Int32 offsets = mesh_face_offsets;
    // Schedules every state array, the material table and the face offsets, so one `dr::eval`
    // materialises all of them before their pointers are taken.
    dr::schedule(st.edge_index, st.edge_pos, st.edge_dir, st.edge_t_min, st.edge_t_max, st.n0, st.n1, st.prim0,
                 st.prim1, st.exterior_angle, st.src, st.src_power, st.wi, st.d0, st.prefix_depth, launch_mask,
                 mat.eta_r, mat.sigma, mat.mu_r, mat.gain, mat.valid, offsets);
    dr::eval();

    // Two global face ids per state, the faces its hops pass through.
    const Int32 pass = dfr_host::pass_faces(*this, { { &st, (size_t) S } });
    // The chain-face table; with no chains joined, the search has no chains to use.
    const Int32 chain_faces = dfr_host::chain_face_table(
        dfr_host::find_chain_faces(
            *this, { st.edge_pos, st.edge_dir, st.n0, st.n1, st.edge_t_min, st.edge_t_max, chained }, pass,
            (size_t) S, dfr_host::HubLists::ids),
        (size_t) S);

    CoherentOutputs out(cells);

    DfrAccumParams p;
    fill_common(p, launch, width, launch_mask, S, grid, options);
    // The device turns a mesh's local primitive into a global triangle id through these offsets.
    p.mesh_face_offsets = ptr(offsets);
    p.mesh_count = (int32_t) num_meshes;
    // Read by the device two entries per state.
    p.pass_faces = pass.data();
    p.chain_faces = chain_faces.size() ? chain_faces.data() : nullptr;
    // Edge geometry, source history and material go in after `fill_common`, which cleared them.
    dfr_host::fill_state_edges(p, st);
    dfr_host::fill_state_history(p, st);
    dfr_host::fill_material(p, mat);
    // Output pointers go in last.
    out.fill(p);

    // One launch over cells x states lanes.
    launch(p, width);
    return out.result(cells);
}

// AD full-UTD overload: runs the same first checks, so their refusals come before the AD refusal.
DfrCoherentAccumData<FloatAD> Scene::accum_dfr_coherent_direct(const DfrCoherentUtdStatesData<FloatAD> &,
                                                               const DfrGrid &grid, const DfrCoherentOptions &options,
                                                               const BoolAD &) {
    // With cell_area false, as on the non-AD full-UTD route.
    first_checks(*this, grid, options, false);
    // Refuses every AD input once the first checks pass.
    fail("AD inputs are not supported yet.");
}

// AD sampled-state overload: first checks with cell_area true, then the AD refusal.
DfrCoherentAccumData<FloatAD> Scene::accum_dfr_coherent_direct(const DfrStatesData<FloatAD> &, const DfrGrid &grid,
                                                               const DfrMaterialData<FloatAD> &,
                                                               const DfrCoherentOptions &options, const BoolAD &) {
    // The same order of refusals as the non-AD sampled route.
    first_checks(*this, grid, options, true);
    // Refuses every AD input once the first checks pass.
    fail("AD inputs are not supported yet.");
}

} // namespace zarn
