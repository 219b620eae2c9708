// Scene::visible, visible_pair, visible_edge and visible_chain: the checks in
// their order, then one of three paths: the software kernel on the CUDA trace
// backend, the recorded Dr.Jit trace (lazy: it lands in the kernel that
// evaluates the result), or a native launch of the segment-visibility module
// from the scene's slots 23 to 26. The AD overloads run the same paths on the
// primal values; the results carry no derivative.
#include "scene/scene.h"

#include "launch/launch_pipeline.h"
#include "scene/query_lanes.h"
#include "scene/recording.h"
#include "scene/scene_optix.h"
#include "rays/segment_visibility.h"
#include "scene/trace_cuda.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zarn {

namespace {

// This bound is used for the finiteness checks: |x| < inf is false for both infinities and NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A plain vector is returned as it is, and an AD vector is detached, so both give a Vector3f with
// no derivative tracking.
template <typename V> Vector3f primal(const V &v) {
    if constexpr (std::is_same_v<V, Vector3f>)
        return v;
    else
        return detached(v);
}

// The same as primal, for any array type: only differentiable arrays are detached.
template <typename A> auto primal_array(const A &a) {
    if constexpr (dr::is_diff_v<A>)
        return detached(a);
    else
        return a;
}

#define COMPONENTS(v) (v).x().size(), (v).y().size(), (v).z().size()

// Errors read "Scene::<op>(): <text>".
[[noreturn]] void refuse(const char *op, const char *what) {
    throw std::runtime_error(std::string("Scene::") + op + "(): " + what);
}

// Fetches the launch pipeline for `slot` from the scene's pipeline table, passing the OptiX scene
// and mesh count that slot_launch_pipeline needs.
OptixLaunchPipeline &slot_pipeline(Scene &scene, LaunchPipelineSlot slot) {
    return slot_launch_pipeline(scene.launch_pipelines, slot, *scene.optix_scene(), scene.num_meshes);
}

// Expands to the Dr.Jit variable indices of a vector's components, for the any_symbolic check on
// launch inputs.
#define INDICES(v) (v).x().index(), (v).y().index(), (v).z().index()

/// The CUDA and native paths launch on evaluated inputs. Inside a recording
/// they still serve inputs made before it started (those can be evaluated),
/// but not the recording's own values. `k` > 0: an ignore list chose the
/// native path, else ZARN_TRACE_VISIBILITY_BACKEND=native did.
void check_launch_inputs(const Scene &scene, const char *op, int32_t k, std::initializer_list<uint32_t> inputs) {
    // Without a trace backend the scene's accessor refuses in its own words.
    if (!in_symbolic_recording() || scene.trace_backend_kind == TraceBackendKind::none || !any_symbolic(inputs))
        return;
    // The message names the public operation, such as "visible()".
    const std::string what = std::string(op) + "()";
    // The CUDA backend always launches, so it refuses symbolic inputs with or without an ignore
    // list.
    if (scene.trace_backend_kind == TraceBackendKind::cuda)
        refuse_in_recording("trace_backend='cuda'", what, "use trace_backend='optix'");
    // On OptiX, k > 0 means the ignore list pushed the query off the trace path, so dropping the
    // list avoids the refusal.
    if (k > 0)
        refuse_in_recording("trace_backend='optix'", what + " with an ignore list", "drop the ignore list");
    // The remaining case is OptiX with no ignore list, which launches only when the environment
    // forces native.
    refuse_in_recording("trace_backend='optix'", what + " on its native path (ZARN_TRACE_VISIBILITY_BACKEND=native)",
                        "use ZARN_TRACE_VISIBILITY_BACKEND=auto");
}

/// Each component finite (|x| < inf; NaN fails).
Bool finite3(const Vector3f &v) {
    // A lane passes only when all three components are finite; an infinity or NaN in any one of
    // them fails it.
    return (dr::abs(v.x()) < kInf) && (dr::abs(v.y()) < kInf) && (dr::abs(v.z()) < kInf);
}

// ------------------------------------------------------------ visible

template <typename FloatT>
SegmentVisibilityData<FloatT> visible_impl(Scene &scene, const Vector3f &start, const Vector3f &end,
                                           const Int32 &ignore, const Bool &active) {
    const char *op = "visible";
    // The widths must match exactly; a one-lane end with a wide start is refused here, even though
    // the lane count below would broadcast it.
    if (dr::width(end) != dr::width(start))
        refuse(op, "start and end must have the same width.");
    // Lane count: the widest member; one-lane members broadcast.
    const size_t n = query_lane_count("Scene::visible", "start, end and active",
                                      { COMPONENTS(start), COMPONENTS(end), active.size() });
    // The result is filled either here (trace path, or empty input) or by a driver (launch paths).
    SegmentVisibilityData<FloatT> r;
    // With zero lanes, the query returns an empty mask without choosing a backend.
    if (n == 0) {
        r.visible = mask_like_t<FloatT>();
        return r;
    }
    // The ignore list holds k entries per ray. For example, n = 4 and w = 8 give k = 2, w = 6
    // refuses, and w = 0 gives k = 0.
    const size_t w = ignore.size();
    if (w >= 1 && w % n != 0)
        refuse(op, "ignore_prim_ids width must be a multiple of ray count.");
    const int32_t k = (int32_t) (w / n);
    // Lanes with a non-finite endpoint are turned off here, so none of the three paths traces
    // them.
    const Bool mask = segment_valid_mask(start, end, active);
    // These indices are collected once and passed to the recording check on whichever launch path
    // runs.
    const auto launch_inputs = { INDICES(start), INDICES(end), ignore.index(), mask.index() };

    // The CUDA trace backend always takes the software kernel; the visibility backend mode is
    // consulted only for OptiX.
    if (scene.trace_backend_kind == TraceBackendKind::cuda) {
        check_launch_inputs(scene, op, k, launch_inputs);
        return visible_cuda<FloatT>(scene.cuda_backend(), scene.mesh_face_offsets, scene.num_meshes, start, end,
                                    ignore, k, mask);
    }
    // The trace path sets ray_count itself, because no driver runs. The visibility flags stay lazy
    // until evaluated.
    if (use_jit_visibility(k)) {
        r.ray_count = (int) n;
        r.visible = as_flavour<FloatT>(scene.optix_scene()->segment_visibility(start, end, mask).visible);
        return r;
    }
    // The native path checks recording inputs only now, because the trace path works inside a
    // recording.
    check_launch_inputs(scene, op, k, launch_inputs);
    OptixLaunchPipeline &pipeline = slot_pipeline(scene, LaunchPipelineSlot::SegmentVisibility);
    return visible_native<FloatT>(*scene.optix_scene(), pipeline, scene.mesh_face_offsets, scene.num_meshes, start,
                                  end, ignore, k, mask);
}

// ------------------------------------------------------------ visible_pair

template <typename FloatT>
SegmentPairVisibilityData<FloatT> visible_pair_impl(Scene &scene, const Vector3f &start, const Vector3f &end_a,
                                                    const Vector3f &end_b, const Int32 &ignore, const Bool &active) {
    const char *op = "visible_pair";
    if (dr::width(end_a) != dr::width(start) || dr::width(end_b) != dr::width(start))
        refuse(op, "start, end_a, and end_b must have the same width.");
    const size_t n = query_lane_count("Scene::visible_pair", "start, end_a, end_b and active",
                                      { COMPONENTS(start), COMPONENTS(end_a), COMPONENTS(end_b), active.size() });
    SegmentPairVisibilityData<FloatT> r;
    if (n == 0) {
        r.visible_a = mask_like_t<FloatT>();
        r.visible_b = mask_like_t<FloatT>();
        return r;
    }
    const size_t w = ignore.size();
    if (w >= 1 && w % n != 0)
        refuse(op, "ignore_prim_ids width must be a multiple of ray count.");
    const int32_t k = (int32_t) (w / n);
    // Both segments share one mask, so a non-finite end_b also turns off segment a on that lane.
    const Bool mask = segment_valid_mask(start, end_a, active) && segment_valid_mask(start, end_b, active);
    const auto launch_inputs = { INDICES(start), INDICES(end_a), INDICES(end_b), ignore.index(), mask.index() };

    if (scene.trace_backend_kind == TraceBackendKind::cuda) {
        check_launch_inputs(scene, op, k, launch_inputs);
        return visible_pair_cuda<FloatT>(scene.cuda_backend(), scene.mesh_face_offsets, scene.num_meshes, start,
                                         end_a, end_b, ignore, k, mask);
    }
    // Two traces are recorded, one per endpoint, both with the shared mask.
    if (use_jit_visibility(k)) {
        OptixScene *main = scene.optix_scene();
        r.ray_count = (int) n;
        r.visible_a = as_flavour<FloatT>(main->segment_visibility(start, end_a, mask).visible);
        r.visible_b = as_flavour<FloatT>(main->segment_visibility(start, end_b, mask).visible);
        return r;
    }
    check_launch_inputs(scene, op, k, launch_inputs);
    OptixLaunchPipeline &pipeline = slot_pipeline(scene, LaunchPipelineSlot::SegmentPairVisibility);
    return visible_pair_native<FloatT>(*scene.optix_scene(), pipeline, scene.mesh_face_offsets, scene.num_meshes,
                                       start, end_a, end_b, ignore, k, mask);
}

// ------------------------------------------------------------ visible_edge

template <typename FloatT>
AxialEdgeVisibilityData<FloatT> visible_edge_jit(OptixScene &main, const Vector3f &src, const Vector3f &edge_pos,
                                                 const Vector3f &edge_dir, const Float &t_min, const Float &t_max,
                                                 const std::vector<float> &fractions, const Bool &mask, size_t n) {
    // The flag starts false on all n lanes and is ORed with one recorded trace per fraction.
    Bool any = dr::full<Bool>(false, n);
    // A reversed range is clamped to zero span, so every sample lands at t_min. For example, t_min
    // 1, t_max 3 and f 0.5 give t = 2.
    const Float span = dr::maximum(t_max - t_min, 0.f);
    for (float f : fractions) {
        const Float t = t_min + f * span;
        const Vector3f target = edge_pos + t * edge_dir;
        any = any || main.segment_visibility(src, target, mask).visible;
    }
    AxialEdgeVisibilityData<FloatT> r;
    r.state_count = (int) n;
    r.any_visible = as_flavour<FloatT>(any);
    return r;
}

template <typename FloatT>
AxialEdgeVisibilityData<FloatT> visible_edge_impl(Scene &scene, const Vector3f &src, const Vector3f &edge_pos,
                                                  const Vector3f &edge_dir, const Float &t_min, const Float &t_max,
                                                  const std::vector<float> &fractions, const Bool &active) {
    const char *op = "visible_edge";
    // Here every input must have the exact same width; one-lane broadcasting is not accepted for
    // the edge query.
    const size_t w = dr::width(src);
    if (dr::width(edge_pos) != w || dr::width(edge_dir) != w || t_min.size() != w || t_max.size() != w)
        refuse(op, "all inputs must have the same width.");
    const size_t n = query_lane_count("Scene::visible_edge", "src, edge_pos, edge_dir, edge_t_min, edge_t_max and active",
                                      { COMPONENTS(src), COMPONENTS(edge_pos), COMPONENTS(edge_dir), t_min.size(),
                                        t_max.size(), active.size() });
    AxialEdgeVisibilityData<FloatT> r;
    if (n == 0) {
        r.any_visible = mask_like_t<FloatT>();
        return r;
    }
    // A non-finite value in the source, the edge, its direction or either t bound turns the lane
    // off.
    const Bool mask = active && finite3(src) && finite3(edge_pos) && finite3(edge_dir) && (dr::abs(t_min) < kInf) &&
                      (dr::abs(t_max) < kInf);
    const auto launch_inputs = { INDICES(src), INDICES(edge_pos), INDICES(edge_dir), t_min.index(), t_max.index(),
                                 mask.index() };

    if (scene.trace_backend_kind == TraceBackendKind::cuda) {
        // The edge query takes no ignore list, so k is always zero here.
        check_launch_inputs(scene, op, 0, launch_inputs);
        return visible_edge_cuda<FloatT>(scene.cuda_backend(), scene.mesh_face_offsets, scene.num_meshes, src,
                                         edge_pos, edge_dir, t_min, t_max, fractions, mask);
    }
    // Without an ignore list, only an explicit native mode sends the edge query to a launch; Auto
    // and Jit both record traces.
    if (visibility_backend_mode() == VisibilityBackendMode::Native) {
        check_launch_inputs(scene, op, 0, launch_inputs);
        OptixLaunchPipeline &pipeline = slot_pipeline(scene, LaunchPipelineSlot::AxialEdgeVisibility);
        return visible_edge_native<FloatT>(*scene.optix_scene(), pipeline, scene.mesh_face_offsets, scene.num_meshes,
                                           src, edge_pos, edge_dir, t_min, t_max, fractions, mask);
    }
    return visible_edge_jit<FloatT>(*scene.optix_scene(), src, edge_pos, edge_dir, t_min, t_max, fractions, mask, n);
}

// ------------------------------------------------------------ visible_chain

template <typename FloatT>
SegmentChainVisibilityData<FloatT> visible_chain_jit(OptixScene &main, const Vector3f &points,
                                                     const Int32 &chain_length, const Bool &mask, size_t c, size_t m) {
    // The flag starts from the mask, so inactive chains report all_visible false and are never
    // traced.
    Bool all_visible = mask;
    // A one-lane mask is widened to c lanes by ORing with c false values.
    if (all_visible.size() != c)
        all_visible = all_visible || dr::full<Bool>(false, c);
    Int32 first_segment = dr::full<Int32>(-1, c);
    Int32 first_prim = dr::full<Int32>(-1, c);
    // Chain i's points begin at i * m; for example, with m = 4, chain 2 starts at point 8.
    const UInt32 first_point = dr::arange<UInt32>((uint32_t) c) * (uint32_t) m;
    for (size_t s = 0; s + 1 < m; ++s) {
        // Segment s is traced only while the chain is still unblocked and chain_length exceeds s,
        // so tracing stops after the first block.
        const Bool seg_active = mask && all_visible && (chain_length > (int32_t) s);
        const UInt32 ia = first_point + (uint32_t) s, ib = ia + 1u;
        // The gathers are masked by seg_active, so chains that are finished or inactive read no
        // points.
        const Vector3f a = dr::gather<Vector3f>(points, ia, seg_active);
        const Vector3f b = dr::gather<Vector3f>(points, ib, seg_active);
        OptixSegmentHit hit = main.segment_visibility(a, b, seg_active);
        const Bool blocked = seg_active && !hit.visible;
        all_visible = all_visible && !blocked;
        // The first block turns all_visible false, which makes every later segment inactive, so
        // this records only the earliest blocked segment.
        first_segment = dr::select(blocked, Int32((int32_t) s), first_segment);
        // first_prim keeps -1 unless a segment was blocked, and then holds that hit's
        // blocker_prim_id.
        first_prim = dr::select(blocked, hit.blocker_prim_id, first_prim);
    }
    SegmentChainVisibilityData<FloatT> r;
    r.chain_count = (int) c;
    r.max_segments = (int) (m - 1);
    r.all_visible = as_flavour<FloatT>(all_visible);
    r.first_blocked_segment = as_flavour<FloatT>(first_segment);
    r.first_blocked_prim = as_flavour<FloatT>(first_prim);
    return r;
}

template <typename FloatT>
SegmentChainVisibilityData<FloatT> visible_chain_impl(Scene &scene, const Vector3f &points, const Int32 &chain_length,
                                                      const Int32 &ignore, const Bool &active) {
    const char *op = "visible_chain";
    // The chain count comes from chain_length, and zero chains return empty results before the
    // points are looked at.
    const size_t c = chain_length.size();
    SegmentChainVisibilityData<FloatT> r;
    if (c == 0) {
        r.all_visible = mask_like_t<FloatT>();
        r.first_blocked_segment = int32_like_t<FloatT>();
        r.first_blocked_prim = int32_like_t<FloatT>();
        return r;
    }
    // P is the widest points component. The modulo check below then requires it to split evenly
    // among the chains.
    const size_t P = query_lane_count("Scene::visible_chain", "points", { COMPONENTS(points) });
    if (P % c != 0)
        refuse(op, "points width must be a multiple of chain count.");
    // For example, P = 12 and c = 3 give m = 4 points per chain.
    const size_t m = P / c;
    if (m < 2)
        refuse(op, "each chain must contain at least two points.");
    // Every path reads P points per component: broadcast constant components
    // (the lane count allows one lane or P).
    Vector3f pts;
    // A one-lane component is broadcast to P lanes by adding zeros, so every path gets full-width
    // points.
    for (size_t i = 0; i < 3; ++i)
        pts.entry(i) = points.entry(i).size() == P ? points.entry(i) : points.entry(i) + dr::zeros<Float>(P);
    const size_t w = ignore.size();
    // There are c * (m - 1) segments. For example, 3 chains of 4 points give 9, so w = 18 means k
    // = 2 ignores per segment.
    if (w >= 1 && w % (c * (m - 1)) != 0)
        refuse(op, "ignore_prim_per_segment width must be a multiple of chain_count * max_segments.");
    const int32_t k = (int32_t) (w / (c * (m - 1)));
    if (query_lane_count("Scene::visible_chain", "chain_length and active", { c, active.size() }) != c)
        refuse(op, "chain_length and active must have one lane or one lane per ray.");
    // Chains with a negative chain_length are turned off.
    const Bool mask = active && (chain_length >= 0);
    // Every path reads the points of a chain from other lanes than the
    // chain's own (a gather on the Dr.Jit path), and a recording's values
    // exist only lane by lane in the kernel being recorded: no path can read
    // points computed there.
    if (in_symbolic_recording() && scene.trace_backend_kind != TraceBackendKind::none && any_symbolic({ INDICES(pts) }))
        refuse_in_recording(scene.trace_backend_kind == TraceBackendKind::cuda ? "trace_backend='cuda'"
                                                                                : "trace_backend='optix'",
                            "visible_chain() with points computed", "compute the points before the recorded loop");
    // The check uses pts, the widened points, which are the arrays the launch paths will read.
    const auto launch_inputs = { INDICES(pts), chain_length.index(), ignore.index(), mask.index() };

    // The CUDA backend always takes the software chain kernel, ignore list or not.
    if (scene.trace_backend_kind == TraceBackendKind::cuda) {
        check_launch_inputs(scene, op, k, launch_inputs);
        return visible_chain_cuda<FloatT>(scene.cuda_backend(), scene.mesh_face_offsets, scene.num_meshes, pts,
                                          chain_length, (int32_t) m, ignore, k, mask);
    }
    // The trace path needs no ignore list; it gathers each chain's points from pts.
    if (use_jit_visibility(k))
        return visible_chain_jit<FloatT>(*scene.optix_scene(), pts, chain_length, mask, c, m);
    // Reached on OptiX with an ignore list or when the environment forces native.
    check_launch_inputs(scene, op, k, launch_inputs);
    OptixLaunchPipeline &pipeline = slot_pipeline(scene, LaunchPipelineSlot::SegmentChainVisibility);
    return visible_chain_native<FloatT>(*scene.optix_scene(), pipeline, scene.mesh_face_offsets, scene.num_meshes,
                                        pts, chain_length, (int32_t) m, ignore, k, mask);
}

/// Before the scene checks: an unbuilt scene still refuses bad fraction lists.
void check_fractions(const std::vector<float> &fractions) {
    // An empty list would leave no sample to test, so it is refused.
    if (fractions.empty())
        refuse("visible_edge", "sample_fractions must not be empty.");
    // The record holds a fixed number of fractions, so longer lists are refused here, before the
    // driver would cut them short.
    if (fractions.size() > (size_t) shared::optix::kSegmentVisibilityMaxSamples)
        refuse("visible_edge", "at most 16 sample fractions are supported.");
}

} // namespace

// The sync check runs before any validation of the inputs.
SegmentVisibilityData<Float> Scene::visible(const Vector3f &start, const Vector3f &end, const Int32 &ignore_prim_ids,
                                            const Bool &active) {
    require_synced("visible");
    return visible_impl<Float>(*this, start, end, ignore_prim_ids, active);
}

// Every differentiable input is detached; the ignore ids are Int32, so they pass through
// unchanged.
SegmentVisibilityData<FloatAD> Scene::visible(const Vector3fAD &start, const Vector3fAD &end,
                                              const Int32 &ignore_prim_ids, const BoolAD &active) {
    require_synced("visible");
    return visible_impl<FloatAD>(*this, detached(start), detached(end), ignore_prim_ids, detached(active));
}

SegmentPairVisibilityData<Float> Scene::visible_pair(const Vector3f &start, const Vector3f &end_a,
                                                     const Vector3f &end_b, const Int32 &ignore_prim_ids,
                                                     const Bool &active) {
    // Same order as visible: the sync check first, then every check inside the shared
    // implementation.
    require_synced("visible_pair");
    return visible_pair_impl<Float>(*this, start, end_a, end_b, ignore_prim_ids, active);
}

SegmentPairVisibilityData<FloatAD> Scene::visible_pair(const Vector3fAD &start, const Vector3fAD &end_a,
                                                       const Vector3fAD &end_b, const Int32 &ignore_prim_ids,
                                                       const BoolAD &active) {
    require_synced("visible_pair");
    return visible_pair_impl<FloatAD>(*this, detached(start), detached(end_a), detached(end_b), ignore_prim_ids,
                                      detached(active));
}

// The fraction list is checked even before the sync check.
AxialEdgeVisibilityData<Float> Scene::visible_edge(const Vector3f &src, const Vector3f &edge_pos,
                                                   const Vector3f &edge_dir, const Float &edge_t_min,
                                                   const Float &edge_t_max, const std::vector<float> &sample_fractions,
                                                   const Bool &active) {
    check_fractions(sample_fractions);
    require_synced("visible_edge");
    return visible_edge_impl<Float>(*this, src, edge_pos, edge_dir, edge_t_min, edge_t_max, sample_fractions, active);
}

// The t bounds are detached along with the vectors, so the trace path's sample positions carry no
// derivative.
AxialEdgeVisibilityData<FloatAD> Scene::visible_edge(const Vector3fAD &src, const Vector3fAD &edge_pos,
                                                     const Vector3fAD &edge_dir, const FloatAD &edge_t_min,
                                                     const FloatAD &edge_t_max,
                                                     const std::vector<float> &sample_fractions,
                                                     const BoolAD &active) {
    check_fractions(sample_fractions);
    require_synced("visible_edge");
    return visible_edge_impl<FloatAD>(*this, detached(src), detached(edge_pos), detached(edge_dir),
                                      detached(edge_t_min), detached(edge_t_max), sample_fractions, detached(active));
}

// The ignore list is per chain segment here, not per lane; visible_chain_impl divides its width by
// the segment count.
SegmentChainVisibilityData<Float> Scene::visible_chain(const Vector3f &points, const Int32 &chain_length,
                                                       const Int32 &ignore_prim_per_segment, const Bool &active) {
    require_synced("visible_chain");
    return visible_chain_impl<Float>(*this, points, chain_length, ignore_prim_per_segment, active);
}

// chain_length stays Int32, and only points and active are detached before the shared
// implementation runs.
SegmentChainVisibilityData<FloatAD> Scene::visible_chain(const Vector3fAD &points, const Int32 &chain_length,
                                                         const Int32 &ignore_prim_per_segment, const BoolAD &active) {
    require_synced("visible_chain");
    return visible_chain_impl<FloatAD>(*this, detached(points), chain_length, ignore_prim_per_segment,
                                       detached(active));
}

} // namespace zarn
