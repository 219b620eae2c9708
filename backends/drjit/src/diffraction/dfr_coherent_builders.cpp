// Builders of the coherent diffraction inputs: the first-order UTD states of
// a transmitter and the (previous state, next edge) candidate pairs of the
// next order.
//
// Both are lazy Dr.Jit arithmetic over edge or probe lanes, compacted in lane
// order, with few native steps: segment-visibility launches on the main
// OptiX scene (whatever ZARN_TRACE_VISIBILITY_BACKEND says, and never the
// software backend): one for the candidates and one for the transmitter
// states, more only for edges hidden at every point first tested; and, for
// the candidates, one nearest-edge query over the probe rays. Neither opens
// a launch-audit group: the visibility launches count under the caller's.
//
// Every lane index that comes from the caller (edge and state counts, the
// global-to-local map, face ids) is checked against the widths of the arrays
// it reaches before a gather uses it: out-of-range ids drop their lane or
// fall back to defaults instead of reading past an array.
#include <drjit/complex.h>
#include <drjit/math.h>

#include "diffraction/dfr_accum_host.h"
#include "diffraction/dfr_edge_chains.h"
#include "diffraction/dfr_record_inputs.h"
#include "diffraction/records_diffraction.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "rays/segment_visibility.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

constexpr const char *kTxOp = "build_dfr_coherent_tx_states";
constexpr const char *kPairOp = "build_dfr_coherent_higher_candidates";
constexpr float kInf = std::numeric_limits<float>::infinity();
/// Points of an edge segment the transmitter states test for visibility:
/// the two ends and the middle, and 14 more between.
constexpr uint32_t kTxEdgePoints = 17;
/// Halvings of the stretch between two neighbouring points whose blockers
/// differ: a lit stretch of 1/2048 of the segment or wider is found.
constexpr uint32_t kTxRefineLevels = 7;
/// Stretches of one edge halved at each level at most: past that (an edge
/// behind many small triangles) as many, spread evenly over its stretches.
/// Bounds the rays of an edge to kTxEdgePoints + 16 x kTxRefineLevels.
constexpr uint32_t kTxRefineStretches = kTxEdgePoints - 1;
/// The most faces of a segment's chain its legs pass through, and the
/// widths of the ignore lists its second test groups segments by.
constexpr uint32_t kTxChainFaces = 2048;
constexpr uint32_t kTxChainGroups[] = { 16, 128, 512, kTxChainFaces };
constexpr size_t kTxChainIds = (size_t) 1 << 24;
/// Tests again past the chain faces that stopped a hidden segment's legs.
/// Each round passes at most one more face for each tested point: on
/// Embree's SSE4.2 kernels a leg from a source 50 km off, 0.3 degrees off a
/// face, was stopped by four such faces in turn, and four rounds lost its
/// segment. Legs from 1,000 km off meet dozens; the rounds stay bounded.
constexpr int kTxChainRounds = 16;

[[noreturn]] void refuse(const char *op, const char *what) {
    throw std::runtime_error(std::string("Scene::") + op + "(): " + what);
}

/// v normalised where it is longer than 1e-8, else the fallback normalised.
Vector3f unit_or(const Vector3f &v, const Vector3f &fallback) {
    const Float lv = dr::norm(v);
    const Float lf = dr::norm(fallback);
    return dr::select(lv > 1e-8f, v / (lv + 1e-12f), fallback / (lf + 1e-12f));
}

/// The part of v across the unit direction k, normalised; a fixed axis's
/// part when v is (nearly) along k. The axis avoids the one near k.
Vector3f transverse(const Vector3f &k, const Vector3f &v) {
    const Bool off_z = dr::abs(k.z()) < 0.9f;
    const Vector3f a(Float(0.f), dr::select(off_z, Float(0.f), Float(1.f)), dr::select(off_z, Float(1.f), Float(0.f)));
    return unit_or(v - dr::dot(v, k) * k, a - dr::dot(a, k) * k);
}

using dfr_host::covers;

/// The first n lanes of an array that has at least n.
template <typename T> T head(const T &a, size_t n) {
    if (a.size() == n)
        return a;
    return dr::gather<T>(a, dr::arange<UInt32>(n));
}
Vector3f head3(const Vector3f &v, size_t n) { return Vector3f(head(v.x(), n), head(v.y(), n), head(v.z(), n)); }

/// Width 1 or n (one lane broadcast); false otherwise.
template <typename T> bool fit_lanes(const T &a, size_t n, T &out) {
    if (a.size() == n) {
        out = a;
        return true;
    }
    if (a.size() == 1) {
        out = dr::gather<T>(a, dr::zeros<UInt32>(n));
        return true;
    }
    return false;
}

Vector3f gather3(const Vector3f &v, const UInt32 &idx) {
    return Vector3f(dr::gather<Float>(v.x(), idx), dr::gather<Float>(v.y(), idx), dr::gather<Float>(v.z(), idx));
}

Bool finite3(const Vector3f &v) {
    return (dr::abs(v.x()) < kInf) && (dr::abs(v.y()) < kInf) && (dr::abs(v.z()) < kInf);
}

/// The main OptiX scene and the segment-visibility pipeline of `which`
/// (slot 23, or slot 26 for the query that names blockers), or the query's
/// "OptiX scene is not ready." message.
OptixLaunchPipeline &visibility_pipeline(Scene &scene, const char *op,
                                         LaunchPipelineSlot which = LaunchPipelineSlot::SegmentVisibility) {
    if (scene.trace_backend_kind != TraceBackendKind::optix)
        refuse(op, "OptiX scene is not ready.");
    OptixScene *main = scene.optix_scene();
    if (!main || !main->is_built())
        refuse(op, "OptiX scene is not ready.");
    std::shared_ptr<OptixLaunchPipeline> &slot = launch_pipeline_slot(scene.launch_pipelines, which);
    if (!slot)
        ensure_launch_pipeline(slot, main->context(), scene.num_meshes,
                               which == LaunchPipelineSlot::SegmentChainVisibility ? segment_chain_visibility_config()
                                                                                   : segment_visibility_config());
    return *slot;
}

struct FaceMaterial {
    Float eta_r, mu_r, sigma, gain, use_fresnel;
};

/// The material of global triangle g, or a perfect conductor with gain 1
/// where g is out of the table or marked invalid.
FaceMaterial face_material(const DfrMaterialData<Float> &m, const Int32 &g, size_t M) {
    const Bool in_range = (g >= 0) && (g < (int32_t) M);
    const UInt32 idx = UInt32(dr::select(in_range, g, Int32(0)));
    const Bool usable = in_range && dr::gather<Bool>(m.valid, idx, in_range);
    FaceMaterial f;
    f.eta_r = dr::select(usable, dr::gather<Float>(m.eta_r, idx, usable), Float(1.f));
    f.mu_r = dr::select(usable, dr::gather<Float>(m.mu_r, idx, usable), Float(1.f));
    f.sigma = dr::select(usable, dr::gather<Float>(m.sigma, idx, usable), Float(0.f));
    f.gain = dr::select(usable, dr::gather<Float>(m.gain, idx, usable), Float(1.f));
    f.use_fresnel = dr::select(usable, Float(1.f), Float(0.f));
    return f;
}

dr::Complex<Float> complex_of(const Float &re, const Float &im) { return dr::Complex<Float>(re, im); }

/// The edge, material, ignore-list and width checks of the transmitter
/// states, in their order, and the transmitter and mask at E lanes.
struct TxStateInputs {
    Vector3f T;
    Bool act;
    int32_t ignore_count;
    size_t M;
};

TxStateInputs tx_state_inputs(const DfrCoherentEdgeData<Float> &edges, const Vector3f &tx_position,
                              const DfrMaterialData<Float> &material, const Bool &active, size_t E) {
    TxStateInputs in;
    // Every component is checked, not only x: a short y or z would be read
    // past its end by the gathers below.
    const std::string uncovered = dfr_host::uncovered_fields(
        "edge", "edge", (int64_t) E,
        { ZARN_MEMBER_LANES(edges, edge_index), ZARN_MEMBER_LANES(edges, edge_pos),
          ZARN_MEMBER_LANES(edges, edge_dir), ZARN_MEMBER_LANES(edges, n0), ZARN_MEMBER_LANES(edges, n_face_n),
          ZARN_MEMBER_LANES(edges, wedge_n), ZARN_MEMBER_LANES(edges, edge_line_min),
          ZARN_MEMBER_LANES(edges, edge_line_max), ZARN_MEMBER_LANES(edges, adjacent_face0),
          ZARN_MEMBER_LANES(edges, adjacent_face1) });
    if (!uncovered.empty())
        refuse(kTxOp, uncovered.c_str());
    const size_t M = material.eta_r.size();
    in.M = M;
    if (M < 1)
        refuse(kTxOp, "material payload must not be empty.");
    if (material.sigma.size() != M || material.mu_r.size() != M || material.gain.size() != M ||
        material.valid.size() != M)
        refuse(kTxOp, "material payload fields must have matching widths.");
    int32_t &ignore_count = in.ignore_count;
    ignore_count = 0;
    if (edges.ignore_prim_ids.size() >= 1) {
        if (edges.ignore_k < 1)
            refuse(kTxOp, "ignore_k must be positive when ignore_prim_ids is provided.");
        if ((uint64_t) edges.ignore_prim_ids.size() != (uint64_t) E * (uint64_t) edges.ignore_k)
            refuse(kTxOp, "ignore_prim_ids width must equal edge count * ignore_k.");
        ignore_count = edges.ignore_k;
    }
    Vector3f &T = in.T;
    if (!fit_lanes(tx_position.x(), E, T.x()) || !fit_lanes(tx_position.y(), E, T.y()) ||
        !fit_lanes(tx_position.z(), E, T.z()))
        refuse(kTxOp, "tx_position width must be 1 or match edge count.");
    Bool &act = in.act;
    if (!fit_lanes(active, E, act))
        refuse(kTxOp, "active width must be 1 or match edge count.");
    return in;
}

/// The incident spherical wave at each kept edge point, phase exp(-j k r),
/// on the ray's bases; no normal derivative.
void incident_wave(DfrCoherentUtdStatesData<Float> &r, const Vector3f &Ps, const Vector3f &Ts, const Vector3f &ts,
                   const DfrCoherentOptions &options, size_t S) {
    const Float k = Float(options.k);
    const Vector3f d = Ps - Ts;
    const Float dist = dr::norm(d) + 1e-12f;
    r.path_length_prefix = dist;
    const Float amp = 1.f / (2.f * k * dist);
    const auto [s_kr, c_kr] = dr::sincos(wave::phase(options.k, dist));
    const Float fre = amp * c_kr, fim = -amp * s_kr;
    r.incident_field = complex_of(fre, fim);
    const Vector3f kd = d / dist;
    r.incident_basis_k = kd;
    const Vector3f pol = transverse(kd, Vector3f(options.tx_pol_x, options.tx_pol_y, options.tx_pol_z));
    r.incident_vector_x = complex_of(fre * pol.x(), fim * pol.x());
    r.incident_vector_y = complex_of(fre * pol.y(), fim * pol.y());
    r.incident_vector_z = complex_of(fre * pol.z(), fim * pol.z());
    const Vector3f bu = transverse(kd, ts);
    const Vector3f bv = unit_or(dr::cross(kd, bu), transverse(kd, Vector3f(0.f, 1.f, 0.f)));
    r.incident_basis_u = bu;
    r.incident_basis_v = bv;
    const Float pu = dr::dot(pol, bu), pv = dr::dot(pol, bv);
    r.incident_jones_u = complex_of(fre * pu, fim * pu);
    r.incident_jones_v = complex_of(fre * pv, fim * pv);
    const Float zero = dr::zeros<Float>(S);
    r.incident_normal_derivative = complex_of(zero, zero);
    r.incident_normal_derivative_vector_x = complex_of(zero, zero);
    r.incident_normal_derivative_vector_y = complex_of(zero, zero);
    r.incident_normal_derivative_vector_z = complex_of(zero, zero);
    r.incident_derivative_jones_u = complex_of(zero, zero);
    r.incident_derivative_jones_v = complex_of(zero, zero);

}

/// The materials of both faces and the perfect-conductor defaults of the
/// coefficients and operators; no reflection depth.
void face_defaults(DfrCoherentUtdStatesData<Float> &r, const DfrMaterialData<Float> &material, size_t M, size_t S) {
    const Float zero = dr::zeros<Float>(S);
    const FaceMaterial f0 = face_material(material, r.adjacent_face0, M);
    const FaceMaterial f1 = face_material(material, r.adjacent_face1, M);
    r.face0_eta_r = f0.eta_r;
    r.face0_mu_r = f0.mu_r;
    r.face0_sigma = f0.sigma;
    r.face0_gain = f0.gain;
    r.face0_use_fresnel = f0.use_fresnel;
    r.face1_eta_r = f1.eta_r;
    r.face1_mu_r = f1.mu_r;
    r.face1_sigma = f1.sigma;
    r.face1_gain = f1.gain;
    r.face1_use_fresnel = f1.use_fresnel;

    // Perfect-conductor defaults: scalar coefficients -1 and, on the
    // edge-fixed bases (the component across the edge first, then the one
    // in the plane of the edge and the ray), operators diag(-1, +1). A
    // perfect conductor never mixes those components and gives them the hard
    // and the soft coefficient; -I would give both the hard one.
    const Float minus_one = dr::full<Float>(-1.f, S), one = dr::full<Float>(1.f, S);
    r.r_face0 = complex_of(minus_one, zero);
    r.r_face_n = complex_of(minus_one, zero);
    r.face0_operator_m00 = complex_of(minus_one, zero);
    r.face0_operator_m01 = complex_of(zero, zero);
    r.face0_operator_m10 = complex_of(zero, zero);
    r.face0_operator_m11 = complex_of(one, zero);
    r.face1_operator_m00 = complex_of(minus_one, zero);
    r.face1_operator_m01 = complex_of(zero, zero);
    r.face1_operator_m10 = complex_of(zero, zero);
    r.face1_operator_m11 = complex_of(one, zero);
    r.select_stationary_point = dr::full<Float>(1.f, S);
    const Int32 izero = dr::zeros<Int32>(S);
    r.owner_code = izero;
    r.source_type_code = izero;
    r.prefix_reflection_depth = izero;
    r.intermediate_reflection_depth = izero;
    r.suffix_reflection_depth = izero;
    r.approximation_mode_code = izero;
}

/// The faces a segment from or to each of the first n edges (or states)
/// passes through (dfr_host::edge_faces): those of the edge's segment where
/// the rows carry it, else those through the edge point.
template <typename Rows> dfr_host::EdgeFaces held_faces(const Scene &scene, const Rows &r, size_t n) {
    if (covers(r.edge_dir, n) && r.edge_line_min.size() >= n && r.edge_line_max.size() >= n)
        return dfr_host::line_edge_faces(scene, r, n);
    const Float zero = dr::zeros<Float>(n);
    return dfr_host::edge_faces(scene, head3(r.edge_pos, n), dr::zeros<Vector3f>(n), zero, zero,
                                head(r.adjacent_face0, n), head(r.adjacent_face1, n));
}

/// What the transmitter rays of the states need of each edge lane, each
/// array evaluated once: the rays of every refinement gather from them.
struct TxEdgeRays {
    Vector3f T, P, t;
    Float line_min, span;
    Int32 face0, face1;
    Int32 own_ids;    // the caller's exclusions, `own_count` per edge
    int32_t own_count;
    Bool act;
};

/// Whether the transmitter sees the point at fraction `frac` of the segment
/// of edge `owner`, lane by lane, and else which global triangle blocks it
/// (-1 for none named). Each ray passes through the edge's two faces and
/// the caller's exclusions: k = 2 + own_count ids per ray. One launch of
/// the chain query, the segment query that names a blocker.
struct TxSight {
    Bool clear;
    Int32 blocker;
};
TxSight tx_sight(Scene &scene, OptixLaunchPipeline &pipeline, const TxEdgeRays &e, const UInt32 &owner,
                 const Float &frac) {
    const size_t n = owner.size();
    const Vector3f Tp = gather3(e.T, owner);
    const Vector3f Pp =
        gather3(e.P, owner) + gather3(e.t, owner) * (dr::gather<Float>(e.line_min, owner) +
                                                     frac * dr::gather<Float>(e.span, owner));
    const int32_t k = 2 + e.own_count;
    const UInt32 entry = dr::arange<UInt32>((size_t) k * n), ray = entry / (uint32_t) k;
    const UInt32 j = entry - ray * (uint32_t) k, lane = dr::gather<UInt32>(owner, ray);
    Int32 ignore = dr::select(j == 0u, dr::gather<Int32>(e.face0, lane), dr::gather<Int32>(e.face1, lane));
    if (e.own_count > 0) {
        const Bool own = j >= 2u;
        ignore = dr::select(own, dr::gather<Int32>(e.own_ids, lane * (uint32_t) e.own_count + (j - 2u), own), ignore);
    }
    // Chain c runs from point 2c (the transmitter) to point 2c + 1.
    const UInt32 slot = dr::arange<UInt32>(2 * n), chain = slot >> 1u;
    const Bool far = (slot & 1u) != 0u;
    const Vector3f pts = dr::select(far, gather3(Pp, chain), gather3(Tp, chain));
    const SegmentChainVisibilityData<Float> r = visible_chain_native<Float>(
        *scene.optix_scene(), pipeline, scene.mesh_face_offsets, scene.num_meshes, pts, dr::full<Int32>(1, n), 2,
        ignore, k, segment_valid_mask(Tp, Pp, dr::gather<Bool>(e.act, owner)));
    return { r.all_visible, dr::select(r.all_visible, Int32(-1), r.first_blocked_prim) };
}

/// Which edges the transmitter sees: the points of tx_sight at kTxEdgePoints
/// fractions, then, for the `asked` edges none of whose points is seen, the
/// stretches between neighbouring points whose blockers differ, halved
/// kTxRefineLevels times. From one point a triangle's shadow on a line is a
/// single stretch, so two points blocked by the same triangle bound a
/// stretch it hides all of, and only stretches between different blockers
/// (each a distinct shadow's end) can hold a lit gap; their number stays
/// near the number of shadow ends, not the points tested.
Bool tx_edges_seen(Scene &scene, OptixLaunchPipeline &pipeline, const TxEdgeRays &e, const Bool &asked, size_t E) {
    const uint32_t NP = kTxEdgePoints, gaps = NP - 1;
    const float step = 1.f / float(gaps);
    const UInt32 point = dr::arange<UInt32>(NP * E), owner = point / NP;
    const TxSight first = tx_sight(scene, pipeline, e, owner, Float(point - owner * NP) * step);
    Bool seen = dr::block_reduce(ReduceOp::Max, dr::select(first.clear, UInt32(1u), UInt32(0u)), NP) > 0u;
    dr::eval(seen, first.blocker);

    // Stretch g of edge g / gaps lies between its points g % gaps and the next.
    const UInt32 gap = dr::arange<UInt32>(gaps * E), ge = gap / gaps, gi = gap - ge * gaps;
    const UInt32 at = ge * NP + gi;
    Int32 b_lo = dr::gather<Int32>(first.blocker, at), b_hi = dr::gather<Int32>(first.blocker, at + 1u);
    UInt32 idx = dr::compress(dr::gather<Bool>(asked && !seen, ge) && b_lo != b_hi);
    if (idx.size() == 0)
        return seen;
    UInt32 own = dr::gather<UInt32>(ge, idx);
    Float lo = Float(dr::gather<UInt32>(gi, idx)) * step, hi = Float(dr::gather<UInt32>(gi, idx) + 1u) * step;
    b_lo = dr::gather<Int32>(b_lo, idx);
    b_hi = dr::gather<Int32>(b_hi, idx);
    for (uint32_t level = 0;; ++level) {
        // Stretches stay in edge order: the r-th of an edge's m has rank r,
        // and where m > C the C whose r C / m steps up are kept.
        const size_t n = own.size();
        const UInt32 lane = dr::arange<UInt32>(n);
        UInt32 lead = dr::full<UInt32>(UINT32_MAX, E), many = dr::zeros<UInt32>(E);
        dr::scatter_reduce(ReduceOp::Min, lead, lane, own);
        dr::scatter_reduce(ReduceOp::Add, many, UInt32(1u), own);
        // At least 1 in every lane, the vector tails' included: a division
        // by zero there stops the process.
        const UInt32 m = dr::maximum(dr::gather<UInt32>(many, own), 1u), r = lane - dr::gather<UInt32>(lead, own);
        const uint32_t C = kTxRefineStretches;
        const Bool spread = (m <= C) || ((r + 1u) * C / m != r * C / m);
        if (level > 0 && dr::any(!spread)) {
            idx = dr::compress(spread);
            if (idx.size() == 0)
                break;
            own = dr::gather<UInt32>(own, idx), lo = dr::gather<Float>(lo, idx), hi = dr::gather<Float>(hi, idx);
            b_lo = dr::gather<Int32>(b_lo, idx), b_hi = dr::gather<Int32>(b_hi, idx);
        }
        const Float mid = 0.5f * (lo + hi);
        const TxSight at_mid = tx_sight(scene, pipeline, e, own, mid);
        dr::scatter(seen, Bool(true), own, at_mid.clear);
        if (level + 1 == kTxRefineLevels)
            break;
        // Halves 2i (lower) and 2i + 1 (upper) of stretch i, kept where their
        // ends' blockers differ.
        const UInt32 half = dr::arange<UInt32>(2 * own.size()), parent = half >> 1u;
        const Bool upper = (half & 1u) != 0u;
        const Int32 bm = dr::gather<Int32>(at_mid.blocker, parent);
        const Float mh = dr::gather<Float>(mid, parent);
        const Int32 h_lo = dr::select(upper, bm, dr::gather<Int32>(b_lo, parent));
        const Int32 h_hi = dr::select(upper, dr::gather<Int32>(b_hi, parent), bm);
        const UInt32 h_own = dr::gather<UInt32>(own, parent);
        idx = dr::compress(!dr::gather<Bool>(at_mid.clear, parent) && h_lo != h_hi && !dr::gather<Bool>(seen, h_own));
        if (idx.size() == 0)
            break;
        own = dr::gather<UInt32>(h_own, idx);
        lo = dr::gather<Float>(dr::select(upper, mh, dr::gather<Float>(lo, parent)), idx);
        hi = dr::gather<Float>(dr::select(upper, dr::gather<Float>(hi, parent), mh), idx);
        b_lo = dr::gather<Int32>(h_lo, idx);
        b_hi = dr::gather<Int32>(h_hi, idx);
    }
    return seen;
}

/// Whether the segment from each probe's state edge to the edge it found is
/// clear: the four faces meeting at either edge (those named, or the
/// triangles holding an edge that names none) never count as blockers.
Bool pair_visible(Scene &scene, OptixLaunchPipeline &pipeline, const DfrCoherentUtdStatesData<Float> &prev,
                  const DfrCoherentEdgeData<Float> &edges, const UInt32 &s, const Int32 &l, const Vector3f &P,
                  const Bool &valid, size_t N) {
    const UInt32 li = UInt32(l);
    const Vector3f end = gather3(edges.edge_pos, li);
    const dfr_host::EdgeFaces pf = held_faces(scene, prev, (size_t) prev.count),
                              ef = held_faces(scene, edges, (size_t) edges.count);
    // Four excluded faces per probe, probe-major.
    const UInt32 slot = dr::arange<UInt32>(4 * N);
    const UInt32 sp = slot / 4u;
    const UInt32 c = slot - sp * 4u;
    const UInt32 ss = dr::gather<UInt32>(s, sp);
    const UInt32 ls = dr::gather<UInt32>(li, sp);
    const Int32 ignore = dr::select(c == 0u, dr::gather<Int32>(pf.f0, ss),
                                    dr::select(c == 1u, dr::gather<Int32>(pf.f1, ss),
                                               dr::select(c == 2u, dr::gather<Int32>(ef.f0, ls),
                                                          dr::gather<Int32>(ef.f1, ls))));
    return visible_native<Float>(*scene.optix_scene(), pipeline, scene.mesh_face_offsets, scene.num_meshes, P, end,
                                 ignore, 4, segment_valid_mask(P, end, valid))
        .visible;
}

/// `visible` where the transmitter sees no point of a segment of a straight
/// edge split in pieces (lanes `again`) past the faces it names: again,
/// passing also the faces of its chain its legs may run over
/// (dfr_host::ChainWindows), which hold the edge's line and so meet a
/// leg to a point of it nowhere else. Near grazing a leg runs over them
/// within the rounding of their corners for many segments. The points
/// `Tp`, `Pp` and their `ignore` lists (k per point) are the first test's.
Bool seen_past_chain(Scene &scene, const dfr_host::DfrSegmentLines &lines,
                     const dfr_host::EdgeFaces &held, const Vector3f &T, const Vector3f &Tp, const Vector3f &Pp,
                     const Int32 &ignore, int32_t k, const Bool &again, const Bool &visible, size_t E) {
    const UInt32 retry = dr::compress(again);
    if (retry.size() == 0)
        return visible;
    std::vector<char> want(E, 0);
    for (uint32_t i : download_uint32_array(retry))
        want[i] = 1;
    // At a hub (a fan's apex) the triangles several chains share are one
    // list, whose records the walk makes as it reads them.
    const dfr_host::ChainFaces chains =
        dfr_host::find_chain_faces(scene, lines, held.f0, held.f1, E, dfr_host::HubLists::shared_records);
    if (chains.empty())
        return visible;
    const dfr_host::ChainWindows windows(chains, lines, T, E);
    // The segments that have such faces, in groups by how many: the lists
    // of a launch are of one width, and the test's memory is that of the
    // lists it needs. Each segment's list found once (`listed` from `at`).
    std::vector<uint32_t> count(E, 0);
    std::vector<size_t> at(E, 0);
    std::vector<int32_t> listed;
    for (size_t i = 0; i < E; ++i)
        if (want[i]) {
            at[i] = listed.size();
            count[i] = (uint32_t) windows.near(i, kTxChainFaces, listed);
        }
    const uint32_t NP = kTxEdgePoints;
    // A leg grazing a face is known across it to the rounding, but its
    // crossing with it only to that rounding over the sine of their angle
    // along it, and each of Embree's kernels places that crossing its own
    // way: on the SSE4.2 kernels a leg 10 km long, 0.3 degrees off a strip
    // meshed aslant, was stopped by a face of its chain 2 to 4 cm off it,
    // beyond its window. Such a face holds the edge's line as the window's
    // do and is passed as they are: a segment still hidden is tested again
    // past the faces of its chain that stopped its points (`extra`).
    //
    // Whether face `id` is one of chain c's: its own faces, sorted when first
    // asked, or a hub list it shares, searched in place (already sorted). At
    // a fan's apex every chain shares the hub's list: copied into each chain
    // it grew as the square of the spokes (1 GB at 16,000).
    std::vector<std::vector<int32_t>> own_ids(chains.faces.size());
    std::vector<char> own_sorted(chains.faces.size(), 0);
    const auto of_chain = [&](size_t c, int32_t id) {
        if (!own_sorted[c]) {
            for (const dfr_host::ChainFace &f : chains.faces[c])
                own_ids[c].push_back(f.id);
            std::sort(own_ids[c].begin(), own_ids[c].end());
            own_sorted[c] = 1;
        }
        if (std::binary_search(own_ids[c].begin(), own_ids[c].end(), id))
            return true;
        if (c < chains.uses.size())
            for (const int32_t u : chains.uses[c])
                if (std::binary_search(chains.shared[(size_t) u].begin(), chains.shared[(size_t) u].end(), id))
                    return true;
        return false;
    };
    Bool out = visible;
    std::vector<std::vector<int32_t>> extra(E);
    std::vector<char> grew(E, 0);
    OptixLaunchPipeline &chain_pipeline = visibility_pipeline(scene, kTxOp, LaunchPipelineSlot::SegmentChainVisibility);
    // The points of the segments `group`, each past its own exclusions, its
    // window's faces and its `extra` (lists m wide): those seen marked in
    // `out`, and the chain faces that stopped the others' points added to
    // their `extra` (`grew`). One test gives both, so that a screen hiding
    // every segment costs one test, not two.
    const auto test_past = [&](const std::vector<uint32_t> &group, uint32_t m) {
        const uint32_t kk = (uint32_t) k + m;
        // At most kTxChainIds ids a launch.
        const size_t step = std::max<size_t>(1, kTxChainIds / ((size_t) kk * NP));
        for (size_t first = 0; first < group.size(); first += step) {
            const uint32_t R = (uint32_t) std::min(step, group.size() - first);
            std::vector<int32_t> rows((size_t) R * m, -1);
            for (uint32_t r = 0; r < R; ++r) {
                const size_t i = group[first + r];
                auto at_row = rows.begin() + (std::ptrdiff_t) ((size_t) r * m);
                at_row = std::copy(listed.begin() + (std::ptrdiff_t) at[i],
                                   listed.begin() + (std::ptrdiff_t) (at[i] + count[i]), at_row);
                std::copy(extra[i].begin(), extra[i].end(), at_row);
            }
            // Each point passes its own exclusions, then the m faces of its
            // segment's row.
            const Int32 near = dr::load<Int32>(rows.data(), rows.size());
            const UInt32 edge = dr::load<UInt32>(group.data() + first, R);
            const UInt32 q = dr::arange<UInt32>(NP * R), qr = q / NP;
            const UInt32 from = dr::gather<UInt32>(edge, qr) * NP + (q - qr * NP);
            const Vector3f Tq = gather3(Tp, from), Pq = gather3(Pp, from);
            const UInt32 entry = dr::arange<UInt32>(kk * NP * R), probe = entry / kk, jj = entry - probe * kk;
            const UInt32 pr = probe / NP, pf = dr::gather<UInt32>(from, probe);
            const Bool own = jj < (uint32_t) k;
            const Int32 list = dr::select(own, dr::gather<Int32>(ignore, pf * (uint32_t) k + jj, own),
                                          dr::gather<Int32>(near, pr * m + (jj - (uint32_t) k), !own));
            const UInt32 slot = dr::arange<UInt32>(2 * NP * R), ray = slot >> 1u;
            const Vector3f pts = dr::select((slot & 1u) != 0u, gather3(Pq, ray), gather3(Tq, ray));
            const SegmentChainVisibilityData<Float> v = visible_chain_native<Float>(
                *scene.optix_scene(), chain_pipeline, scene.mesh_face_offsets, scene.num_meshes, pts,
                dr::full<Int32>(1, NP * R), 2, list, (int32_t) kk, segment_valid_mask(Tq, Pq, dr::full<Bool>(true, NP * R)));
            const Bool now = dr::block_reduce(ReduceOp::Max, dr::select(v.all_visible, UInt32(1u), UInt32(0u)), NP) > 0u;
            dr::scatter(out, Bool(true), edge, now);
            const Int32 blocker = dr::select(v.all_visible, Int32(-1), v.first_blocked_prim);
            const std::vector<int32_t> b = download_uint32_array(blocker);
            for (size_t p = 0; p < b.size(); ++p) {
                const size_t i = group[first + p / NP];
                const int32_t c = chains.chain[i];
                if (b[p] < 0 || c < 0 || !of_chain((size_t) c, b[p]))
                    continue;
                std::vector<int32_t> &x = extra[i];
                const bool listed_already =
                    std::find(listed.begin() + (std::ptrdiff_t) at[i], listed.begin() + (std::ptrdiff_t) (at[i] + count[i]),
                              b[p]) != listed.begin() + (std::ptrdiff_t) (at[i] + count[i]);
                if (!listed_already && std::find(x.begin(), x.end(), b[p]) == x.end())
                    x.push_back(b[p]), grew[i] = 1;
            }
        }
    };
    // Past the windows, in groups by the width of their lists.
    uint32_t below = 0;
    for (uint32_t width : kTxChainGroups) {
        std::vector<uint32_t> group;
        for (size_t i = 0; i < E; ++i)
            if (count[i] > below && count[i] <= width)
                group.push_back((uint32_t) i);
        below = width;
        uint32_t m = 0;
        for (uint32_t i : group)
            m = std::max(m, count[i]);
        if (!group.empty())
            test_past(group, m);
    }
    for (int round = 1; round < kTxChainRounds; ++round) {
        for (size_t i = 0; i < E; ++i)
            if (!grew[i])
                extra[i].clear();
        std::fill(grew.begin(), grew.end(), 0);
        const std::vector<char> seen_now = [&] {
            const Bool o = out;
            dr::eval(o);
            std::vector<char> v(E, 0);
            for (uint32_t i : download_uint32_array(UInt32(dr::compress(o))))
                v[i] = 1;
            return v;
        }();
        std::vector<uint32_t> group;
        for (size_t i = 0; i < E; ++i)
            if (want[i] && !seen_now[i] && !extra[i].empty())
                group.push_back((uint32_t) i);
        if (group.empty())
            break;
        uint32_t m = 0;
        for (uint32_t i : group)
            m = std::max(m, count[i] + (uint32_t) extra[i].size());
        test_past(group, m);
    }
    return out;
}

/// The probes of the previous states. Probe lane p: state p / 18, probe
/// p % 18; a 3 x 3 grid across the incident direction, each origin probed
/// forwards and backwards.
struct Probes {
    UInt32 s;
    Vector3f P, origin, dir;
    Bool act;

    Probes(const DfrCoherentUtdStatesData<Float> &prev, const Bool &act_states, const DfrCoherentOptions &options,
           size_t N) {
        const UInt32 lane = dr::arange<UInt32>(N);
        s = lane / 18u;
        const UInt32 probe = lane - s * 18u;
        const UInt32 q = dr::select(probe >= 9u, probe - 9u, probe);
        const UInt32 qa = q / 3u;
        const Float a = Float(Int32(qa)) - 1.f;
        const Float b = Float(Int32(q - qa * 3u)) - 1.f;

        P = gather3(prev.edge_pos, s);
        const Vector3f X = gather3(prev.source_pos, s);
        const Vector3f u = gather3(prev.incident_basis_u, s);
        const Vector3f v = gather3(prev.incident_basis_v, s);
        const Vector3f kdir = gather3(prev.incident_basis_k, s);
        const Float L = dr::norm(P - X);
        const Float h = dr::minimum(dr::maximum(L * options.higher_probe_radius_scale, options.higher_probe_radius_min),
                                    options.higher_probe_radius_max);
        origin = P + (h * a) * u + (h * b) * v;
        dir = dr::select(probe < 9u, kdir, -kdir);
        act = dr::gather<Bool>(act_states, s);
    }
};

} // namespace

// ------------------------------------------------------------ transmitter states

void Scene::dfr_tx_states_checks(const DfrCoherentOptions &options) const {
    require_synced(kTxOp);
    const std::string op = std::string("Scene::") + kTxOp + "()";
    wave::check_wavelength(options.wavelength, OpError{ op.c_str() });
    dfr_host::check_wavenumber(options, OpError{ op.c_str() });
}

DfrCoherentUtdStatesData<Float> Scene::build_dfr_coherent_tx_states(const DfrCoherentEdgeData<Float> &edges_given,
                                                                     const Vector3f &tx_given,
                                                                     const DfrMaterialData<Float> &material,
                                                                     const DfrCoherentOptions &options,
                                                                     const Bool &active_given) {
    dfr_tx_states_checks(options);
    dfr_host::check_count_field(edges_given.count, 0, "edges.count", "invalid edge count.",
                                OpError{ "Scene::build_dfr_coherent_tx_states()" });
    DfrCoherentUtdStatesData<Float> r;
    if (edges_given.count == 0)
        return r;
    const size_t E = (size_t) edges_given.count;
    DfrCoherentEdgeData<Float> edges = edges_given;
    Vector3f tx_position = tx_given;
    Bool active = active_given;
    dfr_host::own_storage(edges);
    dfr_host::own_storage_all(tx_position, active);

    const TxStateInputs in = tx_state_inputs(edges, tx_position, material, active, E);
    const Vector3f &T = in.T;
    const Bool &act = in.act;
    const int32_t ignore_count = in.ignore_count;
    const size_t M = in.M;

    Vector3f P = head3(edges.edge_pos, E);
    Vector3f n0 = head3(edges.n0, E), nn = head3(edges.n_face_n, E);
    Float line_min = head(edges.edge_line_min, E), line_max = head(edges.edge_line_max, E);
    // Segments of one straight edge leave here on that edge's line, as every
    // route would put them.
    dfr_host::DfrSegmentLines chained{ P, head3(edges.edge_dir, E), n0, nn, line_min, line_max };
    chained.own_points = true;
    // The faces the edges name, or those holding them: the join tells a
    // fold by them, and the rays below pass through them.
    const dfr_host::EdgeFaces held = held_faces(*this, edges, E);
    chained.scene = this, chained.f0 = held.f0, chained.f1 = held.f1;
    const bool joined = dfr_host::join_edge_chains(chained, T, head(edges.wedge_n, E), act, E);
    if (joined) {
        P = chained.pos, n0 = chained.n0, nn = chained.n1;
        line_min = chained.t_min, line_max = chained.t_max;
    }
    const Vector3f t = unit_or(joined ? chained.dir : head3(edges.edge_dir, E), Vector3f(0.f, 0.f, 1.f));

    const Vector3f tp = T - P;
    const Vector3f w = tp - dr::dot(tp, t) * t;
    const Bool facing = (dr::norm(w) > 1e-8f) && ((dr::dot(w, n0) >= -1e-8f) || (dr::dot(w, nn) >= -1e-8f));
    const Bool segment = (line_max - line_min) > 1e-8f;
    const Bool wedge = dfr_host::has_wedge(n0, nn, edges.wedge_n, (int64_t) E);

    OptixLaunchPipeline &pipeline = visibility_pipeline(*this, kTxOp, LaunchPipelineSlot::SegmentChainVisibility);
    // The transmitter is tested against kTxEdgePoints points spread evenly
    // over the segment, ends included, and the edge is kept when it sees
    // any of them: a state stands for the whole segment, whose stationary
    // point moves with the receiver, and the accumulation tests the leg to
    // the point each receiver uses. One hidden point (the base point, say)
    // no longer drops an edge the transmitter partly sees, nor do points
    // that all fall on blockers with gaps between them (tx_edges_seen); an
    // edge hidden all along still goes. Each ray ends on the edge and
    // passes through its two faces, before the caller's own exclusions.
    TxEdgeRays rays{ T, P, t, line_min, line_max - line_min, held.f0, held.f1, Int32(), ignore_count, act };
    if (ignore_count > 0)
        rays.own_ids = edges.ignore_prim_ids;
    dr::make_opaque(rays.T, rays.P, rays.t, rays.line_min, rays.span, rays.face0, rays.face1, rays.act);
    const Bool wanted = facing && segment && wedge && act;
    Bool visible = tx_edges_seen(*this, pipeline, rays, wanted, E);
    if (joined) {
        // Segments of a split edge hidden at every point: again past the
        // faces of their chain (seen_past_chain), from the same points with
        // the same exclusions. Point lane i belongs to edge i / NP.
        const uint32_t NP = kTxEdgePoints;
        const UInt32 point = dr::arange<UInt32>(NP * E), owner = point / NP;
        const Float frac = Float(point - owner * NP) * (1.f / float(NP - 1));
        const Float at = dr::gather<Float>(line_min, owner) +
                         frac * (dr::gather<Float>(line_max, owner) - dr::gather<Float>(line_min, owner));
        const Vector3f Tp = gather3(T, owner), Pp = gather3(P, owner) + gather3(t, owner) * at;
        const int32_t k = 2 + ignore_count;
        const UInt32 entry = dr::arange<UInt32>((size_t) k * NP * E), probe = entry / (uint32_t) k;
        const UInt32 j = entry - probe * (uint32_t) k, lane = probe / NP;
        Int32 ignore = dr::select(j == 0u, dr::gather<Int32>(held.f0, lane), dr::gather<Int32>(held.f1, lane));
        if (ignore_count > 0) {
            const Bool own = j >= 2u;
            ignore = dr::select(
                own, dr::gather<Int32>(edges.ignore_prim_ids, lane * (uint32_t) ignore_count + (j - 2u), own), ignore);
        }
        visible = seen_past_chain(*this, chained, held, T, Tp, Pp, ignore, k, wanted && !visible, visible, E);
    }
    const Bool keep = visible && wanted;

    const UInt32 idx = dr::compress(keep);
    const size_t S = idx.size();
    if (S == 0)
        return r;

    r.count = (int) S;
    r.edge_index = dr::gather<Int32>(edges.edge_index, idx);
    const Vector3f Ps = gather3(P, idx), Ts = gather3(T, idx), ts = gather3(t, idx);
    r.edge_pos = Ps;
    r.edge_dir = ts;
    r.n0 = gather3(n0, idx);
    r.n_face_n = gather3(nn, idx);
    r.wedge_n = dr::gather<Float>(edges.wedge_n, idx);
    r.edge_line_min = dr::gather<Float>(line_min, idx);
    r.edge_line_max = dr::gather<Float>(line_max, idx);
    r.adjacent_face0 = dr::gather<Int32>(edges.adjacent_face0, idx);
    r.adjacent_face1 = dr::gather<Int32>(edges.adjacent_face1, idx);
    r.source_pos = Ts;
    r.first_interaction_pos = Ps;

    incident_wave(r, Ps, Ts, ts, options, S);
    face_defaults(r, material, M, S);
    r.order = dr::full<Int32>(1, S);
    if (ignore_count > 0) {
        // The kept edges' exclusions, for the accumulation's source leg.
        const uint32_t k = (uint32_t) ignore_count;
        const UInt32 entry = dr::arange<UInt32>((size_t) k * S), state = entry / k;
        r.ignore_prim_ids =
            dr::gather<Int32>(edges.ignore_prim_ids, dr::gather<UInt32>(idx, state) * k + (entry - state * k));
        r.ignore_k = ignore_count;
    }
    return r;
}

DfrCoherentUtdStatesData<FloatAD> Scene::build_dfr_coherent_tx_states(const DfrCoherentEdgeData<FloatAD> &,
                                                                       const Vector3fAD &,
                                                                       const DfrMaterialData<FloatAD> &,
                                                                       const DfrCoherentOptions &options,
                                                                       const BoolAD &) {
    dfr_tx_states_checks(options);
    refuse(kTxOp, "AD inputs are not supported yet.");
}

// ------------------------------------------------------------ candidate pairs

void Scene::dfr_candidates_checks(const DfrCoherentOptions &options) const {
    require_synced(kPairOp);
    if (!(options.higher_probe_radius_scale > 0.f))
        refuse(kPairOp, "probe radius scale must be positive.");
    if (!(options.higher_probe_radius_min >= 0.f && options.higher_probe_radius_min <= options.higher_probe_radius_max))
        refuse(kPairOp, "probe radius bounds must be ordered.");
}

DfrCoherentCandidatePairsData<Float>
Scene::build_dfr_coherent_higher_candidates(const DfrCoherentUtdStatesData<Float> &prev_given,
                                            const DfrCoherentEdgeData<Float> &edges_given, const Int32 &global_to_local,
                                            const DfrCoherentOptions &options, const Bool &active_given) {
    dfr_candidates_checks(options);
    const OpError fail_pairs{ "Scene::build_dfr_coherent_higher_candidates()" };
    dfr_host::check_count_field(prev_given.count, 0, "prev_states.count", "invalid state or edge count.", fail_pairs);
    dfr_host::check_count_field(edges_given.count, 0, "edges.count", "invalid state or edge count.", fail_pairs);
    DfrCoherentCandidatePairsData<Float> r;
    if (prev_given.count == 0 || edges_given.count == 0)
        return r;
    DfrCoherentUtdStatesData<Float> prev = prev_given;
    DfrCoherentEdgeData<Float> edges = edges_given;
    Bool active = active_given;
    dfr_host::own_storage(prev);
    dfr_host::own_storage(edges);
    dfr_host::own_storage(active);
    const size_t S = (size_t) prev.count;
    const size_t E = (size_t) edges.count;

    const std::string uncovered = dfr_host::uncovered_fields(
        "previous state", "state", (int64_t) S,
        { ZARN_MEMBER_LANES(prev, edge_index), ZARN_MEMBER_LANES(prev, edge_pos),
          ZARN_MEMBER_LANES(prev, source_pos), ZARN_MEMBER_LANES(prev, incident_basis_u),
          ZARN_MEMBER_LANES(prev, incident_basis_v), ZARN_MEMBER_LANES(prev, incident_basis_k) });
    if (!uncovered.empty())
        refuse(kPairOp, uncovered.c_str());
    const size_t map_width = global_to_local.size();
    if (map_width < 1)
        refuse(kPairOp, "global-to-local edge index map must not be empty.");
    Bool act_states;
    if (!fit_lanes(active, S, act_states))
        refuse(kPairOp, "active width must be 1 or match previous state count.");
    if ((uint64_t) S * 18u > (uint64_t) std::numeric_limits<int32_t>::max())
        refuse(kPairOp, "invalid state or edge count.");
    const size_t N = 18 * S;
    // The filter's checks come before the edge query, so that no work of the
    // call has run when they fail.
    const bool filter = options.higher_filter_visibility;
    OptixLaunchPipeline *pipeline = nullptr;
    if (filter) {
        if (!covers(edges.edge_pos, E) || edges.adjacent_face0.size() < E || edges.adjacent_face1.size() < E ||
            prev.adjacent_face0.size() < S || prev.adjacent_face1.size() < S)
            refuse(kPairOp, "visibility filtering requires edge positions and adjacent faces.");
        pipeline = &visibility_pipeline(*this, kPairOp);
    }

    const Probes pr(prev, act_states, options, N);
    const UInt32 &s = pr.s;
    const Vector3f &P = pr.P;
    const Bool &act = pr.act;
    const NearestRayEdgeData<Float> hit =
        nearest_edge(RayData<Float>(pr.origin, pr.dir, dr::full<Float>(kInf, N)), act);
    const Int32 &g = hit.global_edge_id;
    Bool valid = (g >= 0) && (g < (int32_t) std::min(map_width, (size_t) std::numeric_limits<int32_t>::max()));
    Int32 l = dr::gather<Int32>(global_to_local, UInt32(dr::select(valid, g, Int32(0))), valid);
    // A local index of E or more names no edge of `edges`: no pair.
    valid = valid && (l >= 0) && (l < (int32_t) E);
    valid = valid && (l != dr::gather<Int32>(prev.edge_index, s));
    valid = valid && act;
    l = dr::select(valid, l, Int32(0));
    // An edge whose faces lie in one plane is no next diffraction; a record
    // that gives no faces (a count alone) leaves every edge in.
    valid = valid && dr::gather<Bool>(dfr_host::has_wedge(edges.n0, edges.n_face_n, edges.wedge_n, (int64_t) E),
                                      UInt32(l), valid);

    if (filter) {
        valid = valid && pair_visible(*this, *pipeline, prev, edges, s, l, P, valid, N);
        r.visibility_filtered = 1;
    }

    const UInt32 idx = dr::compress(valid);
    if (idx.size() == 0)
        return r;
    r.count = (int) idx.size();
    r.prev_index = Int32(dr::gather<UInt32>(s, idx));
    r.edge_index = dr::gather<Int32>(l, idx);
    return r;
}

DfrCoherentCandidatePairsData<FloatAD>
Scene::build_dfr_coherent_higher_candidates(const DfrCoherentUtdStatesData<FloatAD> &,
                                            const DfrCoherentEdgeData<FloatAD> &, const Int32AD &,
                                            const DfrCoherentOptions &options, const BoolAD &) {
    dfr_candidates_checks(options);
    refuse(kPairOp, "AD inputs are not supported yet.");
}

} // namespace zarn
