// Scene::nearest_edge (points and rays) and Scene::nearest_edges: check the
// scene, clean the mask, let an edge structure choose the edge of each lane,
// then recompute every field of the answer from the scene-wide edge arrays.
// The recomputation makes the answer independent of the structure and, over
// AD arrays, differentiable with respect to the query and the edge geometry;
// the JIT forms read the detached values and build no AD graph.
#include "scene/scene.h"

#include "edge/edge_candidates.h"
#include "edge/edge_query_math.h"
#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"
#include "scene/recording.h"

#include <drjit-core/jit.h>

#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

namespace em = edge_math;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int64_t kMaxSlots = (int64_t) std::numeric_limits<int32_t>::max();

/// A query input in JIT form: an AD input's variables detached, a JIT input itself.
inline const Vector3f &as_jit(const Vector3f &x) { return x; }
inline Vector3f as_jit(const Vector3fAD &x) { return detached(x); }
inline const RayData<Float> &as_jit(const RayData<Float> &r) { return r; }
inline RayData<Float> as_jit(const RayData<FloatAD> &r) { return detached(r); }

/// The scene arrays and conversions of one flavour.
template <typename F> struct Rows;

template <> struct Rows<Float> {
    static Vector3f start(const Scene &s) { return detached(s.edge_geometry.start); }
    static Vector3f edge(const Scene &s) { return detached(s.edge_geometry.edge); }
    static Bool mask(const Bool &m) { return m; }
    static Int32 ints(const Int32 &i) { return i; }
    static UInt32 index(const Int32 &i) { return UInt32(i); }
};

template <> struct Rows<FloatAD> {
    static const Vector3fAD &start(const Scene &s) { return s.edge_geometry.start; }
    static const Vector3fAD &edge(const Scene &s) { return s.edge_geometry.edge; }
    static BoolAD mask(const Bool &m) { return BoolAD(m); }
    static int32_like_t<FloatAD> ints(const Int32 &i) { return int32_like_t<FloatAD>(i); }
    static UInt32AD index(const Int32 &i) { return UInt32AD(UInt32(i)); }
};

template <typename F> dr::Array<F, 3> gather3(const dr::Array<F, 3> &src, const Int32 &index, const Bool &mask) {
    const auto i = Rows<F>::index(index);
    const auto m = Rows<F>::mask(mask);
    return dr::Array<F, 3>(dr::gather<F>(src.x(), i, m), dr::gather<F>(src.y(), i, m), dr::gather<F>(src.z(), i, m));
}

bool any_lane(const Bool &mask) { return mask.size() > 0 && jit_var_any(mask.index()); }

/// A mask of one lane (a Python bool, say) covers every query lane.
Bool widen(const Bool &mask, size_t n) { return mask.size() == n ? mask : n == 0 ? Bool() : mask & dr::full<Bool>(true, n); }

Bool finite(const Float &x) { return dr::abs(x) < kInf; }

Bool finite3(const Vector3f &v) { return finite(v.x()) && finite(v.y()) && finite(v.z()); }

/// Ids of `SceneEdge` answers where `mask` holds, -1 elsewhere.
Int32 masked_edge_ids(const Int32 &ids, const Bool &mask) {
    if (ids.size() == 0)
        return Int32();
    return dr::select(mask, ids, Int32(-1));
}

/// The scene's record of the edges that a structure chose (`mask` lanes).
template <typename F> struct ChosenEdges {
    Int32 id, shape, local;
    Bool boundary;
    dr::Array<F, 3> start, edge;

    ChosenEdges(const Scene &scene, const Int32 &ids, const Bool &found) : id(masked_edge_ids(ids, found)) {
        const UInt32 row = UInt32(id);
        // The structure answered in arrays of its own, outside any recording.
        const Bool mask = Bool::steal(with_recording_mask(found.index(), ids.size()));
        shape = dr::gather<Int32>(scene.edge_shape_id, row, mask);
        local = dr::gather<Int32>(scene.edge_local_id, row, mask);
        boundary = dr::gather<Bool>(detached(scene.edge_geometry.is_boundary), row, mask);
        start = gather3<F>(Rows<F>::start(scene), id, mask);
        edge = gather3<F>(Rows<F>::edge(scene), id, mask);
    }

    /// The geometric fields of an answer where `m` holds: the distance from
    /// its square, the query's nearest point, the edge's parameter and point.
    template <typename Mask, typename V3>
    static void select_geometry(const Mask &m, const F &distance_sq, const V3 &point, const F &t,
                                const V3 &edge_point, F &distance_out, V3 &point_out, F &t_out, V3 &edge_point_out) {
        distance_out = dr::select(m, dr::safe_sqrt(distance_sq), distance_out);
        point_out = dr::select(m, point, point_out);
        t_out = dr::select(m, t, t_out);
        edge_point_out = dr::select(m, edge_point, edge_point_out);
    }

    /// The id fields of an answer, where `m` holds.
    template <typename Mask, typename I32>
    void select_ids(const Mask &m, I32 &shape_id, I32 &edge_id, I32 &global_edge_id, Mask &is_boundary) const {
        shape_id = dr::select(m, Rows<F>::ints(shape), shape_id);
        edge_id = dr::select(m, Rows<F>::ints(local), edge_id);
        global_edge_id = dr::select(m, Rows<F>::ints(id), global_edge_id);
        is_boundary = dr::select(m, Rows<F>::mask(boundary), is_boundary);
    }
};

/// Which structure answers a query, by the scene's edge backend.
enum class EdgeStructure { Software, Optix };

// optix_drjit sends rays to the OptiX structure and points to the software one.
EdgeStructure point_structure(const Scene &s) {
    return s.edge_bvh_backend_kind == EdgeBvhBackendKind::optix ? EdgeStructure::Optix : EdgeStructure::Software;
}

EdgeStructure ray_structure(const Scene &s) {
    return s.edge_bvh_backend_kind == EdgeBvhBackendKind::drjit ? EdgeStructure::Software : EdgeStructure::Optix;
}

/// The batch's lane count by the rule every query follows: one-lane members
/// are broadcast (here, in place, so the walks see full-width state), any
/// other width than the batch's is refused before an array is made.
template <typename F>
size_t broadcast_lanes(const char *op, const char *members, std::initializer_list<F *> arrays, size_t active_lanes) {
    const size_t n = batch_lanes(arrays, active_lanes, [&] {
        throw std::runtime_error(std::string("Scene::") + op + ": " + members +
                                 " must have one lane or one lane per query.");
    });
    for (F *a : arrays)
        if (a->size() == 1 && n != 1)
            *a = n == 0 ? F() : dr::zeros<F>(n) + *a;
    return n;
}

/// Inside a symbolic recording: the software walk is a Dr.Jit loop whose
/// answer the query tests on the host (that answer is itself a value of the
/// recording), and the OptiX structure's top-k answer does not survive one
/// (Dr.Jit aborts the process), so neither runs there at all; the OptiX
/// structure's point and ray queries launch on evaluated inputs, so they
/// serve inputs made before the recording started but not its own values.
void check_recording(const Scene &scene, EdgeStructure structure, bool top_k, const char *op,
                     std::initializer_list<uint32_t> inputs) {
    if (!in_symbolic_recording())
        return;
    if (structure == EdgeStructure::Optix && !top_k && !any_symbolic(inputs))
        return;
    const char *kind = scene.edge_bvh_backend_kind == EdgeBvhBackendKind::drjit   ? "drjit"
                       : scene.edge_bvh_backend_kind == EdgeBvhBackendKind::optix ? "optix"
                                                                                  : "optix_drjit";
    refuse_in_recording(std::string("edge_bvh_backend='") + kind + "'", op, "");
}

void check_lanes(size_t n, EdgeStructure structure, const char *op) {
    if (structure == EdgeStructure::Software && (int64_t) n > SceneEdge::kMaxQueryLanes)
        throw std::runtime_error(std::string("Scene::") + op + ": at most " +
                                 std::to_string(SceneEdge::kMaxQueryLanes) + " query lanes are supported.");
}

/// The lanes of `active` that the structure found a nearest edge for (none
/// when no lane is active: the structure is not asked), and those edges.
template <typename Query>
Bool found_edges(Scene &scene, EdgeStructure structure, const Query &query, const Bool &active, Int32 &edge_id) {
    if (!any_lane(active))
        return Bool();
    Bool narrowed = active;
    edge_id = (structure == EdgeStructure::Optix ? scene.scene_edge_optix->nearest_edge(query, narrowed)
                                                 : scene.scene_edge->nearest_edge(query, narrowed))
                  .edge_id;
    return active && edge_id >= 0;
}

// ------------------------------------------------------------- points

template <typename F>
NearestPointEdgeData<F> point_query(Scene &scene, const dr::Array<F, 3> &point_in, const Bool &active_in) {
    const char *op = "nearest_edge(point)";
    dr::Array<F, 3> point = point_in;
    const size_t n = broadcast_lanes<F>(op, "point components and active", { &point.x(), &point.y(), &point.z() },
                                        active_in.size());
    const EdgeStructure structure = point_structure(scene);
    check_lanes(n, structure, "nearest_edge(point)");
    NearestPointEdgeData<F> result(n);
    // No lanes: nothing to clean or ask (Dr.Jit refuses arithmetic on empty arrays).
    if (n == 0 || scene.edge_count == 0)
        return result;
    const Vector3f p_jit = as_jit(point);
    check_recording(scene, structure, false, op,
                    { p_jit.x().index(), p_jit.y().index(), p_jit.z().index(), active_in.index() });
    scene.refresh_dirty_edges();
    Int32 edge_id;
    const Bool found = found_edges(scene, structure, p_jit, widen(active_in, n) && finite3(p_jit), edge_id);
    if (!any_lane(found))
        return result;
    const ChosenEdges<F> chosen(scene, edge_id, found);

    const em::PointEdgeProjection<F> proj = em::project_point_on_edge<F>(point, chosen.start, chosen.edge);
    const auto f = Rows<F>::mask(found);
    chosen.select_geometry(f, proj.distance_sq, point, proj.t, proj.point, result.distance, result.point,
                           result.edge_t, result.edge_point);
    chosen.select_ids(f, result.shape_id, result.edge_id, result.global_edge_id, result.is_boundary);
    return result;
}

// -------------------------------------------------------------- top-k

template <typename F>
NearestEdgesTopKData<F> topk_query(Scene &scene, const dr::Array<F, 3> &point_in, int32_t k, const Bool &active_in) {
    const char *op = "nearest_edges(point)";
    if (k < 1)
        throw std::runtime_error("Scene::nearest_edges(point): k must be positive.");
    if (k > SceneEdge::kMaxTopK)
        throw std::runtime_error("Scene::nearest_edges(point): k must be <= 16.");
    dr::Array<F, 3> point = point_in;
    const size_t n = broadcast_lanes<F>(op, "point components and active", { &point.x(), &point.y(), &point.z() },
                                        active_in.size());
    if ((int64_t) n * (int64_t) k > kMaxSlots)
        throw std::runtime_error("Scene::nearest_edges(point): at most " + std::to_string(kMaxSlots) +
                                 " slots (query points times k) are supported.");
    const EdgeStructure structure = point_structure(scene);
    check_lanes(n, structure, op);

    using Mask = mask_like_t<F>;
    using I32 = int32_like_t<F>;
    using V3 = dr::Array<F, 3>;
    const size_t slots = n * (size_t) k;
    NearestEdgesTopKData<F> result;
    result.query_count = (int) n;
    result.k = k;
    result.is_valid = dr::full<Mask>(false, slots);
    result.distances = dr::full<F>(kInf, slots);
    result.points = dr::zeros<V3>(slots);
    result.edge_t = dr::zeros<F>(slots);
    result.edge_points = dr::zeros<V3>(slots);
    result.shape_ids = dr::full<I32>(-1, slots);
    result.edge_ids = dr::full<I32>(-1, slots);
    result.global_edge_ids = dr::full<I32>(-1, slots);
    result.is_boundary = dr::full<Mask>(false, slots);
    if (n == 0 || scene.edge_count == 0)
        return result;
    check_recording(scene, structure, true, op, {});
    scene.refresh_dirty_edges();
    const Vector3f p_jit = as_jit(point);
    const Bool active = widen(active_in, n) && finite3(p_jit);
    if (!any_lane(active))
        return result;
    Bool narrowed = active;
    const EdgeTopKCandidateData answer = structure == EdgeStructure::Optix
                                             ? scene.scene_edge_optix->nearest_edges(p_jit, k, narrowed)
                                             : scene.scene_edge->nearest_edges(p_jit, k, narrowed);
    const Bool valid = answer.valid;
    if (!any_lane(valid))
        return result;
    const Int32 slot = dr::arange<Int32>(slots);
    const Int32 query = slot / k;
    const ChosenEdges<F> chosen(scene, answer.edge_ids, valid);
    // One lane of a point component is broadcast to every query.
    auto component = [&](const F &c) {
        return c.size() == 1 ? c : dr::gather<F>(c, Rows<F>::index(query), Rows<F>::mask(valid));
    };
    const V3 p(component(point.x()), component(point.y()), component(point.z()));

    const em::PointEdgeProjection<F> proj = em::project_point_on_edge<F>(p, chosen.start, chosen.edge);
    const Mask v = Rows<F>::mask(valid);
    result.is_valid = v;
    chosen.select_geometry(v, proj.distance_sq, p, proj.t, proj.point, result.distances, result.points,
                           result.edge_t, result.edge_points);
    chosen.select_ids(v, result.shape_ids, result.edge_ids, result.global_edge_ids, result.is_boundary);
    return result;
}

// --------------------------------------------------------------- rays

template <typename F>
NearestRayEdgeData<F> ray_query(Scene &scene, const RayData<F> &ray_in, const Bool &active_in) {
    const char *op = "nearest_edge(ray)";
    using V3 = dr::Array<F, 3>;
    RayData<F> ray = ray_in;
    const size_t n = broadcast_lanes<F>(op, "ray components, tmax and active",
                                        { &ray.o.x(), &ray.o.y(), &ray.o.z(), &ray.d.x(), &ray.d.y(), &ray.d.z(),
                                          &ray.tmax },
                                        active_in.size());
    const EdgeStructure structure = ray_structure(scene);
    check_lanes(n, structure, op);
    NearestRayEdgeData<F> result(n);
    if (n == 0 || scene.edge_count == 0)
        return result;
    const RayData<Float> ray_jit = as_jit(ray);
    check_recording(scene, structure, false, op,
                    { ray_jit.o.x().index(), ray_jit.o.y().index(), ray_jit.o.z().index(), ray_jit.d.x().index(),
                      ray_jit.d.y().index(), ray_jit.d.z().index(), ray_jit.tmax.index(), active_in.index() });
    scene.refresh_dirty_edges();
    const Bool bounded = finite(ray_jit.tmax);
    const Bool active = widen(active_in, n) && finite3(ray_jit.o) && finite3(ray_jit.d) &&
                        em::dot3<Float>(ray_jit.d, ray_jit.d) > 0.f && (!bounded || ray_jit.tmax > 0.f);
    Int32 edge_id;
    const Bool found = found_edges(scene, structure, ray_jit, active, edge_id);
    if (!any_lane(found))
        return result;
    const ChosenEdges<F> chosen(scene, edge_id, found);
    const V3 &s = chosen.start, &e = chosen.edge;

    const Bool finite_lanes = found && bounded, unbounded_lanes = found && !bounded;
    F ray_param = dr::zeros<F>(n), edge_param = dr::zeros<F>(n), dist_sq = dr::full<F>(kInf, n);
    V3 ray_point = dr::zeros<V3>(n), edge_point = dr::zeros<V3>(n);
    const auto take = [&](const Bool &lanes, const em::RayEdgeBest<F> &best, const F &param) {
        const auto m = Rows<F>::mask(lanes);
        ray_param = dr::select(m, param, ray_param);
        ray_point = dr::select(m, best.ray_point, ray_point);
        edge_param = dr::select(m, best.v, edge_param);
        edge_point = dr::select(m, best.edge_point, edge_point);
        dist_sq = dr::select(m, best.distance_sq, dist_sq);
    };
    if (any_lane(finite_lanes)) {
        const F tseg = dr::select(Rows<F>::mask(finite_lanes), ray.tmax, F(0.f));
        const em::RayEdgeBest<F> best = em::closest_segment_edge<F>(ray.o, ray.d * tseg, s, e);
        take(finite_lanes, best, best.u * tseg);
    }
    if (any_lane(unbounded_lanes)) {
        const em::RayEdgeBest<F> best = em::closest_halfline_edge<F>(ray.o, ray.d, s, e);
        take(unbounded_lanes, best, best.u);
    }

    const auto f = Rows<F>::mask(found);
    chosen.select_geometry(f, dist_sq, ray_point, edge_param, edge_point, result.distance, result.point,
                           result.edge_t, result.edge_point);
    result.ray_t = dr::select(f, ray_param, result.ray_t);
    chosen.select_ids(f, result.shape_id, result.edge_id, result.global_edge_id, result.is_boundary);
    return result;
}

/// Built, then no pending updates; `op` names the variant ("nearest_edge(ray)").
void check_scene(const Scene &scene, const char *op) {
    if (!scene.is_ready())
        throw std::runtime_error(std::string("Scene::") + op + ": scene is not built.");
    if (scene.pending_updates)
        throw std::runtime_error(std::string("Scene::") + op +
                                 ": scene has pending updates. Call Scene::sync() first.");
}

} // namespace

NearestPointEdgeData<Float> Scene::nearest_edge(const Vector3f &point, Bool active) {
    check_scene(*this, "nearest_edge(point)");
    return point_query<Float>(*this, point, active);
}

NearestPointEdgeData<FloatAD> Scene::nearest_edge(const Vector3fAD &point, BoolAD active) {
    check_scene(*this, "nearest_edge(point)");
    return point_query<FloatAD>(*this, point, detached(active));
}

NearestEdgesTopKData<Float> Scene::nearest_edges(const Vector3f &point, int32_t k, Bool active) {
    check_scene(*this, "nearest_edges(point)");
    return topk_query<Float>(*this, point, k, active);
}

NearestEdgesTopKData<FloatAD> Scene::nearest_edges(const Vector3fAD &point, int32_t k, BoolAD active) {
    check_scene(*this, "nearest_edges(point)");
    return topk_query<FloatAD>(*this, point, k, detached(active));
}

NearestRayEdgeData<Float> Scene::nearest_edge(const RayData<Float> &ray, Bool active) {
    check_scene(*this, "nearest_edge(ray)");
    return ray_query<Float>(*this, ray, active);
}

NearestRayEdgeData<FloatAD> Scene::nearest_edge(const RayData<FloatAD> &ray, BoolAD active) {
    check_scene(*this, "nearest_edge(ray)");
    return ray_query<FloatAD>(*this, ray, detached(active));
}

} // namespace zarn
