// Scene::trace_dfr_paths over JIT arrays: checks, sizes, the launch outputs,
// the launch record and the choice of launches (one launch in OptiX split
// mode, else the two staged programs or the software backend's two kernels).
// The device side is diffraction/dfr_paths_device.h.
#include "diffraction/dfr_accum_host.h"
#include "diffraction/dfr_edge_chains.h"
#include "diffraction/dfr_record_inputs.h"
#include "launch/native_query.h"
#include "platform/cuda_utils.h"
#include "diffraction/records_diffraction.h"
#include "reflection/records_reflection.h"

#include <drjit/complex.h>
#include <drjit/math.h>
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

using record_detail::owned_filled;
using shared::optix::DfrPathParams;

constexpr const char *kOp = "Scene::trace_dfr_paths()";

constexpr OpError fail{kOp};

/// Output bytes per path slot: six ids, the valid flag, the delay, three
/// complex field components and three points.
constexpr uint64_t kPathBytes = 6 * 4 + 1 + 7 * 4 + 9 * 4;

/// The launch outputs for `capacity` lanes, each in storage of its own:
/// cleared here, or left for the staged source pass to clear (`cleared_by_launch`);
/// `count` is one lane, cleared.
struct DfrPathOutputs {
    Int32 count, tx_id, rx_id, order, edge0, edge1, edge2;
    Bool valid;
    Float delay, fx_re, fx_im, fy_re, fy_im, fz_re, fz_im;
    Vector3f p0, p1, p2;

    DfrPathOutputs(size_t n, bool cleared_by_launch) {
        auto lanes = [&](auto zero) {
            using T = decltype(zero);
            return cleared_by_launch ? fresh_array<T>(n) : owned_filled<T>(dr::value_t<T>(0), n);
        };
        count = owned_filled<Int32>(0, 1);
        for (Int32 *a : { &tx_id, &rx_id, &order, &edge0, &edge1, &edge2 })
            *a = lanes(Int32());
        valid = lanes(Bool());
        for (Float *a : { &delay, &fx_re, &fx_im, &fy_re, &fy_im, &fz_re, &fz_im })
            *a = lanes(Float());
        for (Vector3f *v : { &p0, &p1, &p2 })
            *v = Vector3f(lanes(Float()), lanes(Float()), lanes(Float()));
    }

    /// Points the record at the outputs.
    void fill(DfrPathParams &p) {
        p.out_count = count.data();
        p.out_valid = (uint8_t *) valid.data();
        p.out_tx_id = tx_id.data();
        p.out_rx_id = rx_id.data();
        p.out_order = order.data();
        p.out_edge0 = edge0.data();
        p.out_edge1 = edge1.data();
        p.out_edge2 = edge2.data();
        p.out_delay = delay.data();
        p.out_field[0][0] = fx_re.data(), p.out_field[0][1] = fx_im.data();
        p.out_field[1][0] = fy_re.data(), p.out_field[1][1] = fy_im.data();
        p.out_field[2][0] = fz_re.data(), p.out_field[2][1] = fz_im.data();
        p.out_p0[0] = p0.x().data(), p.out_p0[1] = p0.y().data(), p.out_p0[2] = p0.z().data();
        p.out_p1[0] = p1.x().data(), p.out_p1[1] = p1.y().data(), p.out_p1[2] = p1.z().data();
        p.out_p2[0] = p2.x().data(), p.out_p2[1] = p2.y().data(), p.out_p2[2] = p2.z().data();
    }

    /// The result over the outputs, without copies.
    DfrPathsData<Float> result(int32_t capacity) const {
        DfrPathsData<Float> r;
        r.capacity = capacity;
        r.count = count;
        r.valid = valid;
        r.tx_id = tx_id;
        r.rx_id = rx_id;
        r.order = order;
        r.edge0 = edge0;
        r.edge1 = edge1;
        r.edge2 = edge2;
        r.delay = delay;
        r.field_x = dr::Complex<Float>(fx_re, fx_im);
        r.field_y = dr::Complex<Float>(fy_re, fy_im);
        r.field_z = dr::Complex<Float>(fz_re, fz_im);
        r.p0 = p0;
        r.p1 = p1;
        r.p2 = p2;
        return r;
    }
};

/// The option scalars of the launch record.
void fill_options(DfrPathParams &p, const DfrPathOptions &options) {
    p.wavelength = options.wavelength;
    p.k = options.k;
    p.omega = 1883651584.f / options.wavelength;
    p.seed = options.seed;
    p.max_order = options.max_order;
    p.strategy_mask = (uint32_t) options.strategy_mask;
    p.sample_count = options.sample_count;
    p.return_geom = options.return_geom;
    p.receiver_model = options.receiver_model;
}

/// The scene, option and input checks of both overloads (the OptiX
/// backend's come later, natively), in the one order and wording. Returns false
/// for the empty result, else the sizes.
struct DfrPathSizes {
    int64_t n_tx, n_rx, n_st, m;
    int32_t capacity;
    size_t M;
};

template <typename F>
bool dfr_path_checks(const Scene &scene, const dr::Array<F, 3> &tx, const dr::Array<F, 3> &rx,
                     const DfrStatesData<F> &states, const DfrMaterialData<F> &material,
                     const DfrPathOptions &options, size_t active_width, DfrPathSizes &z) {
    native::check_synced(scene, fail);
    wave::check_wavelength(options.wavelength, fail);
    dfr_host::check_wavenumber(options, fail);
    if (options.max_order != 1)
        fail("only max_order == 1 is supported.");
    if (options.max_paths < 1)
        fail("max_paths must be positive.");
    if ((options.strategy_mask & 1) == 0)
        fail("first-order path export requires direct diffraction.");
    z.n_tx = (int64_t) tx.x().size();
    const int64_t rx_width = (int64_t) rx.x().size();
    z.n_rx = (options.max_rx > 0 && options.max_rx < rx_width) ? (int64_t) options.max_rx : rx_width;
    const size_t edge_width = states.edge_index.size();
    z.n_st = dfr_host::sampled_state_count(states.count, edge_width, "states.count", "invalid state count.", fail);
    if (z.n_tx == 0 || z.n_rx == 0 || z.n_st == 0)
        return false;
    if (z.n_st > (int64_t) edge_width)
        fail("invalid state count.");
    // Every component of the face normals too: the chain pass and the
    // launch read all three as far as the state count.
    const DfrStatesData<F> &t = states;
    const std::string uncovered = dfr_host::uncovered_fields(
        "state", "state", z.n_st,
        { ZARN_MEMBER_LANES(t, edge_pos), ZARN_MEMBER_LANES(t, edge_dir), ZARN_MEMBER_LANES(t, edge_t_min),
          ZARN_MEMBER_LANES(t, edge_t_max), ZARN_MEMBER_LANES(t, n0), ZARN_MEMBER_LANES(t, n1),
          ZARN_MEMBER_LANES(t, prim0), ZARN_MEMBER_LANES(t, prim1), ZARN_MEMBER_LANES(t, exterior_angle),
          ZARN_MEMBER_LANES(t, src), ZARN_MEMBER_LANES(t, src_power) });
    if (!uncovered.empty())
        fail(uncovered);
    if (z.n_rx > (int64_t) rx.y().size() || z.n_rx > (int64_t) rx.z().size())
        fail("invalid receiver count.");
    z.M = native::check_material(material, material.eta_r.size(), fail);
    if (!(active_width == 1 || (int64_t) active_width == z.n_st))
        fail("active width must be 1 or match state count.");
    z.m = options.max_paths < z.n_st ? (int64_t) options.max_paths : z.n_st;
    const int64_t capacity64 = z.m * z.n_rx * z.n_tx;
    if (capacity64 > INT32_MAX)
        fail("requested path capacity exceeds int range.");
    z.capacity = (int32_t) capacity64;
    platform::check_output_bytes(fail, std::to_string(capacity64) + " paths x " + std::to_string(kPathBytes) + " bytes",
                                 (uint64_t) capacity64 * kPathBytes);
    return true;
}

/// The empty result: no lanes but `count` [0].
template <typename FloatT> DfrPathsData<FloatT> empty_paths() {
    using IntT = int32_like_t<FloatT>;
    DfrPathsData<FloatT> r;
    r.capacity = 0;
    r.count = dr::zeros<IntT>(1);
    r.valid = mask_like_t<FloatT>();
    r.tx_id = r.rx_id = r.order = r.edge0 = r.edge1 = r.edge2 = IntT();
    r.delay = FloatT();
    r.field_x = r.field_y = r.field_z = dr::Complex<FloatT>(FloatT(), FloatT());
    r.p0 = r.p1 = r.p2 = dr::Array<FloatT, 3>(FloatT(), FloatT(), FloatT());
    return r;
}

} // namespace

DfrPathsData<Float> Scene::trace_dfr_paths(const Vector3f &tx_positions, const Vector3f &rx_positions,
                                           const DfrStatesData<Float> &states,
                                           const DfrMaterialData<Float> &material, const DfrPathOptions &options,
                                           const Bool &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    DfrPathSizes z;
    if (!dfr_path_checks(*this, tx_positions, rx_positions, states, material, options,
                         active.size(), z))
        return empty_paths<Float>();
    const int64_t n_tx = z.n_tx, n_rx = z.n_rx, n_st = z.n_st, m = z.m;
    const size_t M = z.M;
    const int32_t capacity = z.capacity;
    Vector3f tx = tx_positions, rx = rx_positions;
    DfrStatesData<Float> st = states;
    DfrMaterialData<Float> mat = material;
    Bool act = active;
    dfr_host::own_storage(act);
    dfr_host::own_storage(st);
    const Bool mask = dfr_host::state_mask(act, n_st, fail, "active width must be 1 or match state count.");
    Bool launch_mask = dfr_host::finite_states(mask, st, n_st) && dfr_host::has_wedge(st, n_st);

    native::NativeLaunch launch(*this, fail);
    const bool split = launch.split();
    if (split)
        launch.pipeline(LaunchPipelineSlot::DiffractionPathsOrder1);

    const Int32 chained = dfr_host::join_edge_chains(*this, st, launch_mask, (size_t) n_st);
    // The hops pass through the faces of their edges, named by global id.
    Int32 offsets = mesh_face_offsets;
    dr::schedule(tx, rx, st.edge_index, st.edge_pos, st.edge_dir, st.edge_t_min, st.edge_t_max, st.n0, st.n1,
                 st.prim0, st.prim1, st.exterior_angle, st.src, st.src_power, launch_mask, mat.eta_r, mat.sigma,
                 mat.mu_r, mat.gain, mat.valid, offsets);
    dr::eval();

    const Int32 pass = dfr_host::pass_faces(*this, { { &st, (size_t) n_st } });
    const Int32 chain_faces = dfr_host::chain_face_table(
        dfr_host::find_chain_faces(
            *this, { st.edge_pos, st.edge_dir, st.n0, st.n1, st.edge_t_min, st.edge_t_max, chained }, pass,
            (size_t) n_st, dfr_host::HubLists::ids),
        (size_t) n_st);

    DfrPathOutputs out((size_t) capacity, !split);

    DfrPathParams p;
    shared::optix::zero_fill(p);
    launch.fill_scenes(p);
    p.launch_count = (uint32_t) capacity;
    p.capacity = capacity;
    dfr_host::put3(p.tx, tx);
    p.tx_count = (int32_t) n_tx;
    dfr_host::put3(p.rx, rx);
    p.rx_count = (int32_t) n_rx;
    p.active = (const uint8_t *) launch_mask.data();
    p.active_width = (int32_t) n_st;
    p.state_count = (int32_t) n_st;
    p.paths_per_pair = (int32_t) m;
    p.mesh_face_offsets = offsets.data();
    p.mesh_count = (int32_t) num_meshes;
    p.pass_faces = pass.data();
    p.chain_faces = chain_faces.size() ? chain_faces.data() : nullptr;
    dfr_host::fill_state_edges(p, st);
    dfr_host::fill_material(p, mat);
    fill_options(p, options);
    out.fill(p);

    // A launched thread covers a run of path slots on the CPU (one on the GPU).
    const int32_t threads = (int32_t) shared::optix::dfr_path_threads((uint32_t) capacity);
    auto software = [&](CudaTraceBackend &b, DfrPathParams &q) { b.run_dfr_paths(q, threads); };
    if (split) {
        launch.run(p, threads, { LaunchPipelineSlot::DiffractionPathsOrder1 }, software);
    } else {
        // The slots' visibility bytes, then their stationary parameters: the
        // source pass writes every byte and the t of every slot it passes on.
        Bool source_visible = fresh_array<Bool>((size_t) shared::optix::dfr_path_slot_bytes((uint32_t) capacity));
        p.source_visible = (uint8_t *) source_visible.data();
        launch.run(p, threads,
                   { LaunchPipelineSlot::DiffractionPathsOrder1SourceVisibilityPrimary,
                     LaunchPipelineSlot::DiffractionPathsOrder1TargetExportPrimary },
                   software, true);
    }

    return out.result(capacity);
}

} // namespace zarn

namespace zarn {

namespace {

BoolAD finite_ad(const FloatAD &x) { return dr::abs(dr::detach(x)) < record_detail::kInf; }

/// What each path slot reads: its state, receiver and transmitter, and the
/// state's inputs. A slot whose inputs are not finite, or whose edge
/// direction is zero, is computed from safe stand-ins and marked not `ok`:
/// its values are dropped anyway, and a NaN or infinity left in the graph
/// would reach the gradients of shared inputs through NaN x 0.
struct PathSlots {
    UInt32AD state, rx, tx;
    BoolAD act, ok;
    Vector3fAD pos, dir, S, R;
    FloatAD t_min, t_max, power, alpha;
    Int32AD prim0, prim1, edge;

    PathSlots(const DfrPathSizes &z, const DfrStatesData<FloatAD> &states, const Vector3fAD &rx_positions,
              const BoolAD &active, size_t n) {
        const UInt32AD i = dr::arange<UInt32AD>(n);
        state = i % (uint32_t) z.m;
        const UInt32AD q = i / (uint32_t) z.m;
        rx = q % (uint32_t) z.n_rx, tx = q / (uint32_t) z.n_rx;
        auto g = [&](const FloatAD &x) { return dr::gather<FloatAD>(x, state); };
        auto g3 = [&](const Vector3fAD &v) { return Vector3fAD(g(v.x()), g(v.y()), g(v.z())); };
        act = active.size() == 1 ? dr::gather<BoolAD>(active, dr::zeros<UInt32AD>(n))
                                 : dr::gather<BoolAD>(active, state);
        const Bool wedge = dfr_host::has_wedge(detached(states.n0), detached(states.n1),
                                               detached(states.exterior_angle) * (1.f / shared::multipath::kDfrPi),
                                               z.n_st);
        act = act && BoolAD(dr::gather<Bool>(wedge, detached(state)));
        pos = g3(states.edge_pos), dir = g3(states.edge_dir), S = g3(states.src);
        t_min = g(states.edge_t_min), t_max = g(states.edge_t_max), power = g(states.src_power);
        alpha = g(states.exterior_angle);
        prim0 = dr::gather<Int32AD>(states.prim0, state), prim1 = dr::gather<Int32AD>(states.prim1, state);
        edge = dr::gather<Int32AD>(states.edge_index, state);
        R = Vector3fAD(dr::gather<FloatAD>(rx_positions.x(), rx), dr::gather<FloatAD>(rx_positions.y(), rx),
                       dr::gather<FloatAD>(rx_positions.z(), rx));

        auto fin3 = [](const Vector3fAD &v) { return finite_ad(v.x()) && finite_ad(v.y()) && finite_ad(v.z()); };
        const FloatAD dir2 = dr::squared_norm(dir);
        ok = fin3(pos) && fin3(dir) && fin3(S) && fin3(R) && finite_ad(power) && finite_ad(t_min) &&
             finite_ad(t_max) && finite_ad(alpha) && dr::detach(dir2) > 0.f && finite_ad(dir2);
        auto safe = [&](const FloatAD &x, float v) { return dr::select(ok, x, FloatAD(v)); };
        auto safe3 = [&](const Vector3fAD &x, float a, float b, float c) {
            return Vector3fAD(safe(x.x(), a), safe(x.y(), b), safe(x.z(), c));
        };
        pos = safe3(pos, 0.f, 0.f, 0.f);
        dir = safe3(dir, 1.f, 0.f, 0.f);
        S = safe3(S, 0.f, 0.f, 1.f);
        R = safe3(R, 0.f, 0.f, -1.f);
        t_min = safe(t_min, 0.f);
        t_max = safe(t_max, 0.f);
        power = safe(power, 0.f);
        alpha = safe(alpha, 0.f);
    }
};

/// Face gain: prim0 when it has a valid material entry, else prim1, else 1.
FloatAD face_gain(const DfrMaterialData<FloatAD> &material, const Int32AD &prim0, const Int32AD &prim1, int32_t M) {
    auto usable = [&](const Int32AD &f) {
        const BoolAD in = f >= 0 && f < M;
        return in && dr::gather<BoolAD>(material.valid, UInt32AD(dr::select(in, f, 0)), in);
    };
    const BoolAD use0 = usable(prim0), use1 = !use0 && usable(prim1);
    const Int32AD face = dr::select(use0, prim0, dr::select(use1, prim1, Int32AD(0)));
    return dr::select(use0 || use1, dr::maximum(dr::gather<FloatAD>(material.gain, UInt32AD(face)), 0.f),
                      FloatAD(1.f));
}

/// The paths of the slots that hold, each at its diffraction point P, with
/// power p and path length l; every other slot empty.
DfrPathsData<FloatAD> path_result(const PathSlots &sl, const BoolAD &valid, const Vector3fAD &P, const FloatAD &p,
                                  const FloatAD &l, const DfrPathOptions &options, int32_t capacity, size_t n) {
    const FloatAD phase = wave::phase(options.k, l);
    const FloatAD a = dr::select(valid, dr::sqrt(dr::select(valid, p, FloatAD(1.f))), FloatAD(0.f));

    DfrPathsData<FloatAD> r;
    r.capacity = capacity;
    r.valid = valid;
    r.tx_id = dr::select(valid, Int32AD(sl.tx), Int32AD(-1));
    r.rx_id = dr::select(valid, Int32AD(sl.rx), Int32AD(-1));
    r.order = dr::select(valid, Int32AD(1), Int32AD(0));
    r.edge0 = dr::select(valid, sl.edge, Int32AD(-1));
    r.edge1 = r.edge2 = dr::full<Int32AD>(-1, n);
    r.delay = dr::select(valid, l / 299792448.f, FloatAD(0.f));
    r.field_x = dr::Complex<FloatAD>(dr::select(valid, a * dr::cos(phase), FloatAD(0.f)),
                                     dr::select(valid, -a * dr::sin(phase), FloatAD(0.f)));
    r.field_y = r.field_z = dr::Complex<FloatAD>(dr::zeros<FloatAD>(n), dr::zeros<FloatAD>(n));
    r.p0 = Vector3fAD(dr::select(valid, P.x(), FloatAD(0.f)), dr::select(valid, P.y(), FloatAD(0.f)),
                      dr::select(valid, P.z(), FloatAD(0.f)));
    r.p1 = r.p2 = dr::zeros<Vector3fAD>(n);
    Int32AD count = dr::zeros<Int32AD>(1);
    dr::scatter_reduce(ReduceOp::Add, count, Int32AD(1), dr::zeros<UInt32AD>(n), valid);
    r.count = count;
    return r;
}

} // namespace

DfrPathsData<FloatAD> Scene::trace_dfr_paths(const Vector3fAD &tx_positions, const Vector3fAD &rx_positions,
                                             const DfrStatesData<FloatAD> &states_given,
                                             const DfrMaterialData<FloatAD> &material,
                                             const DfrPathOptions &options, const BoolAD &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    DfrPathSizes z;
    if (!dfr_path_checks(*this, tx_positions, rx_positions, states_given, material, options, active.size(), z))
        return empty_paths<FloatAD>();
    DfrStatesData<FloatAD> states = states_given;
    dfr_host::own_storage(states);
    const size_t n = (size_t) z.capacity;
    const PathSlots sl(z, states, rx_positions, active, n);

    const Vector3fAD e = sl.dir * dr::rsqrt(dr::squared_norm(sl.dir));
    const Vector3fAD P = sl.pos + e * (0.5f * (sl.t_min + sl.t_max));
    const BoolAD launch = sl.act && sl.ok;
    // Both legs pass through the edge's faces (two entries per leg), those
    // the state names or, naming none, the triangles holding its edge: the
    // native export's faces. The legs from S, then those to R, in one
    // segment test, each in the direction the native export traces it, so
    // that both cover the same stretch of each leg.
    DfrStatesData<Float> st;
    st.edge_pos = detached(states.edge_pos), st.edge_dir = detached(states.edge_dir);
    st.edge_t_min = detached(states.edge_t_min), st.edge_t_max = detached(states.edge_t_max);
    st.prim0 = detached(states.prim0), st.prim1 = detached(states.prim1);
    const Int32 pass = dfr_host::pass_faces(*this, { { &st, (size_t) z.n_st } });
    const UInt32 st_slot = detached(sl.state);
    const Int32 f0 = dr::gather<Int32>(pass, 2u * st_slot), f1 = dr::gather<Int32>(pass, 2u * st_slot + 1u);
    const Vector3f Pd = detached(P);
    const UInt32 leg = dr::arange<UInt32>(2 * n);
    const Bool first = leg < (uint32_t) n;
    const UInt32 slot = dr::select(first, leg, leg - (uint32_t) n);
    auto both = [&](const Vector3f &a, const Vector3f &b) {
        return Vector3fAD(dr::select(first, dr::gather<Float>(a.x(), slot), dr::gather<Float>(b.x(), slot)),
                          dr::select(first, dr::gather<Float>(a.y(), slot), dr::gather<Float>(b.y(), slot)),
                          dr::select(first, dr::gather<Float>(a.z(), slot), dr::gather<Float>(b.z(), slot)));
    };
    const UInt32 entry = dr::arange<UInt32>(4 * n), entry_slot = (entry >> 1u) % (uint32_t) n;
    const Int32 faces = dr::select((entry & 1u) == 0u, dr::gather<Int32>(f0, entry_slot),
                                   dr::gather<Int32>(f1, entry_slot));
    const BoolAD on = BoolAD(dr::gather<Bool>(detached(launch), slot));
    const SegmentVisibilityData<FloatAD> vis =
        visible(both(detached(sl.S), Pd), both(Pd, detached(sl.R)), faces, on);
    const Bool seen = detached(vis.visible);
    const UInt32 lanes = dr::arange<UInt32>(n);
    const BoolAD visible = BoolAD(dr::gather<Bool>(seen, lanes) && dr::gather<Bool>(seen, lanes + (uint32_t) n)) &&
                           launch;
    const FloatAD d1 = dr::maximum(dr::norm(P - sl.S), 1e-5f), d2 = dr::maximum(dr::norm(sl.R - P), 1e-5f);
    const FloatAD gain = face_gain(material, sl.prim0, sl.prim1, (int32_t) z.M);

    const float lw = options.wavelength / 12.566371f;
    const FloatAD W = dr::minimum(dr::maximum(sl.alpha, 0.78539819f) / 6.2831855f, 2.f);
    FloatAD p = sl.power * gain * dr::maximum(sl.t_max - sl.t_min, 0.f) * W;
    p = p * lw;
    p = p * lw;
    p = p / (d1 * d1 * d2 * d2);
    // A receiver within the backend's minimum distance of the edge's line
    // gets no path, as on the native export.
    const float min_distance = trace_backend_kind == TraceBackendKind::optix ? 0.05f : 1e-4f;
    const Vector3f rp = detached(sl.R) - Pd, ed = detached(e);
    const Bool off_line = dr::norm(rp - ed * dr::dot(rp, ed)) > min_distance;
    const BoolAD valid = visible && BoolAD(off_line) && dr::detach(p) > 0.f && finite_ad(p);
    return path_result(sl, valid, P, p, d1 + d2, options, z.capacity, n);
}

} // namespace zarn
