// Nearest-edge queries on the staged OptiX edge structure: each query runs
// the stages in ascending radius, one launch per stage over the lanes still
// pending; a lane answered in a stage keeps that answer, which is its true
// nearest edge (or k nearest edges) because the radius bounds the search.
#include "edge/scene_edge_optix.h"
#include "platform/cuda_utils.h"

#include <drjit-core/jit.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zarn {

using shared::optix::EdgeQueryKind;
using shared::optix::EdgeQueryParams;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint64_t kMaxLaunchLanes = std::numeric_limits<uint32_t>::max();

/// Whether later stages are skipped once no lane is pending: read once per
/// process; exactly "0" turns it off.
bool edge_optix_stage_early_exit() {
    static const bool on = [] {
        const char *v = std::getenv("ZARN_EDGE_OPTIX_STAGE_EARLY_EXIT");
        return !(v && std::strcmp(v, "0") == 0);
    }();
    return on;
}

bool any_lane(const Bool &mask) { return mask.size() > 0 && jit_var_any(mask.index()); }

std::string name_of(const char *op) { return std::string("SceneEdgeOptix::") + op; }

void require_built(bool built, const char *op) {
    if (!built)
        throw std::runtime_error(name_of(op) + ": GAS is not built.");
}

/// The launch width of a batch: one-lane members are broadcast to it (the
/// programs index every array by lane), any other width is refused.
size_t cover_lanes(const char *op, const char *members, std::initializer_list<Float *> arrays, Bool &active) {
    const size_t n = batch_lanes(arrays, active.size(), [&] {
        throw std::runtime_error(name_of(op) + ": " + members + " must have one lane or one lane per query.");
    });
    if ((uint64_t) n > kMaxLaunchLanes)
        throw std::runtime_error(name_of(op) + ": at most " + std::to_string(kMaxLaunchLanes) +
                                 " query lanes are supported.");
    for (Float *a : arrays)
        if (a->size() != n)
            *a = n == 0 ? Float() : dr::zeros<Float>(n) + *a;
    if (active.size() != n)
        active = n == 0 ? Bool() : Bool(active) & dr::full<Bool>(true, n);
    return n;
}

/// `a` with `n` lanes (the edge arrays are one lane per edge, or one lane
/// for all when the geometry was broadcast).
Float lanes_of(const Float &a, size_t n) { return a.size() == n ? a : dr::zeros<Float>(n) + a; }

/// The edge fields of every launch record; the arrays are kept alive by the caller.
struct EdgeLaunchGeometry {
    Float sx, sy, sz, vx, vy, vz;
    Bool mask;

    EdgeLaunchGeometry(const SceneEdgeOptix &s)
        : sx(lanes_of(s.edge_start.x(), s.edge_count)), sy(lanes_of(s.edge_start.y(), s.edge_count)),
          sz(lanes_of(s.edge_start.z(), s.edge_count)), vx(lanes_of(s.edge_vector.x(), s.edge_count)),
          vy(lanes_of(s.edge_vector.y(), s.edge_count)), vz(lanes_of(s.edge_vector.z(), s.edge_count)),
          mask(s.edge_mask) {}

    void schedule() { dr::schedule(sx, sy, sz, vx, vy, vz, mask); }

    void fill(EdgeQueryParams &p, const SceneEdgeOptix &s, size_t stage) {
        p.traversable = s.state->stages[stage].handle;
        p.edge_start_x = sx.data();
        p.edge_start_y = sy.data();
        p.edge_start_z = sz.data();
        p.edge_vector_x = vx.data();
        p.edge_vector_y = vy.data();
        p.edge_vector_z = vz.data();
        p.edge_mask = mask.size() == (size_t) s.edge_count ? (const uint8_t *) mask.data() : nullptr;
        p.edge_count = s.edge_count;
        p.radius = s.stage_radii[stage];
    }
};

/// Whether a stage runs: from the second on, the pending lanes are evaluated
/// first and, with `early`, a batch with none left stops.
bool stage_runs(size_t stage, Bool &pending, bool early) {
    if (stage > 0) {
        dr::eval(pending);
        if (early && !any_lane(pending))
            return false;
    }
    return true;
}

/// A stage's outputs (`width` lanes, fresh for each launch) and the record
/// fields that every query kind fills alike.
struct StageOutputs {
    Int32 ids;
    Float dist, edge_t;
    Bool found;

    explicit StageOutputs(size_t width)
        : ids(fresh_array<Int32>(width)), dist(fresh_array<Float>(width)), edge_t(fresh_array<Float>(width)),
          found(fresh_array<Bool>(width)) {}

    void fill(EdgeQueryParams &p, const Float &qx, const Float &qy, const Float &qz, const Bool &pending, size_t n) {
        p.query_x = qx.data();
        p.query_y = qy.data();
        p.query_z = qz.data();
        p.active = (const uint8_t *) pending.data();
        p.query_count = (uint32_t) n;
        p.out_edge_id = ids.data();
        p.out_distance_sq = dist.data();
        p.out_edge_t = edge_t.data();
        p.out_found = (uint8_t *) found.data();
    }
};

EdgeCandidateData nearest_single(SceneEdgeOptix &s, const char *op, EdgeQueryKind kind, Float qx, Float qy, Float qz,
                                 Float dx, Float dy, Float dz, Float tmax, Bool &active) {
    const bool ray = kind == shared::optix::EdgeQueryRay;
    const size_t n = ray ? cover_lanes(op, "ray components, tmax and active", { &qx, &qy, &qz, &dx, &dy, &dz, &tmax },
                                       active)
                         : cover_lanes(op, "point components and active", { &qx, &qy, &qz }, active);
    EdgeCandidateData result{ dr::full<Int32>(-1, n), dr::full<Float>(kInf, n) };
    if (s.edge_count == 0 || n == 0) {
        active = dr::full<Bool>(false, n);
        return result;
    }
    Bool pending = active;
    if (!any_lane(pending))
        return result;
    EdgeLaunchGeometry geo(s);
    geo.schedule();
    if (ray)
        dr::schedule(qx, qy, qz, dx, dy, dz, tmax, pending);
    else
        dr::schedule(qx, qy, qz, pending);
    dr::eval();
    // Ray queries launch every stage; lanes answered earlier are inactive there.
    const bool early = !ray && edge_optix_stage_early_exit();
    for (size_t stage = 0; stage < s.stage_radii.size(); ++stage) {
        if (!stage_runs(stage, pending, early))
            break;
        StageOutputs out(n);
        Float ray_t = ray ? fresh_array<Float>(n) : Float();
        EdgeQueryParams p;
        geo.fill(p, s, stage);
        out.fill(p, qx, qy, qz, pending, n);
        if (ray) {
            p.ray_dir_x = dx.data();
            p.ray_dir_y = dy.data();
            p.ray_dir_z = dz.data();
            p.ray_tmax = tmax.data();
            p.out_ray_t = ray_t.data();
        }
        s.launch(kind, p);
        const Bool hit = out.ids >= 0;
        result.edge_id = dr::select(hit, out.ids, result.edge_id);
        result.distance = dr::select(hit, out.dist, result.distance);
        pending = pending && !hit;
    }
    active = active && result.edge_id >= 0;
    return result;
}

} // namespace

EdgeCandidateData SceneEdgeOptix::nearest_edge(const Vector3f &points, Bool &active) {
    const char *op = "nearest_edge(point)";
    require_built(built, op);
    return nearest_single(*this, op, shared::optix::EdgeQueryPoint, points.x(), points.y(), points.z(), Float(),
                          Float(), Float(), Float(), active);
}

EdgeCandidateData SceneEdgeOptix::nearest_edge(const Vector3fAD &points, Bool &active) {
    return nearest_edge(detached(points), active);
}

EdgeCandidateData SceneEdgeOptix::nearest_edge(const RayData<Float> &ray, Bool &active) {
    const char *op = "nearest_edge(ray)";
    require_built(built, op);
    return nearest_single(*this, op, shared::optix::EdgeQueryRay, ray.o.x(), ray.o.y(), ray.o.z(), ray.d.x(),
                          ray.d.y(), ray.d.z(), ray.tmax, active);
}

EdgeCandidateData SceneEdgeOptix::nearest_edge(const RayData<FloatAD> &ray, Bool &active) {
    return nearest_edge(detached(ray), active);
}

EdgeTopKCandidateData SceneEdgeOptix::nearest_edges(const Vector3f &points, int32_t k, Bool &active) {
    const char *op = "nearest_edges(point)";
    require_built(built, op);
    if (k < 1)
        throw std::runtime_error("SceneEdgeOptix::nearest_edges(point): k must be positive.");
    if (k > shared::optix::kEdgeQueryMaxK)
        throw std::runtime_error("SceneEdgeOptix::nearest_edges(point): k must be <= 16.");
    Float qx = points.x(), qy = points.y(), qz = points.z();
    const size_t n = cover_lanes(op, "point components and active", { &qx, &qy, &qz }, active);
    // The programs address a lane's slots as lane * k in 32 bits.
    if ((uint64_t) n * (uint64_t) k > kMaxLaunchLanes)
        throw std::runtime_error(name_of(op) + ": at most " + std::to_string(kMaxLaunchLanes) +
                                 " slots (query points times k) are supported.");
    const size_t slots = n * (size_t) k;
    EdgeTopKCandidateData result = EdgeTopKCandidateData::empty(n, k);
    if (edge_count == 0 || n == 0) {
        active = dr::full<Bool>(false, n);
        return result;
    }
    Bool pending = active;
    if (!any_lane(pending))
        return result;
    EdgeLaunchGeometry geo(*this);
    geo.schedule();
    dr::schedule(qx, qy, qz, pending);
    dr::eval();
    const UInt32 slot_lane = dr::arange<UInt32>(slots) / (uint32_t) k;
    const UInt32 last_slot = dr::arange<UInt32>(n) * (uint32_t) k + (uint32_t) (k - 1);
    const bool early = edge_optix_stage_early_exit();
    for (size_t stage = 0; stage < stage_radii.size(); ++stage) {
        if (!stage_runs(stage, pending, early))
            break;
        StageOutputs out(slots);
        EdgeQueryParams p;
        geo.fill(p, *this, stage);
        out.fill(p, qx, qy, qz, pending, n);
        p.k = k;
        launch(shared::optix::EdgeQueryTopK, p);
        const Bool take = dr::gather<Bool>(pending, slot_lane);
        const Bool filled = out.ids >= 0;
        result.valid = dr::select(take, out.found && filled, result.valid);
        result.edge_ids = dr::select(take, out.ids, result.edge_ids);
        // The programs mark an empty slot with the largest finite float.
        result.distances = dr::select(take, dr::select(filled, out.dist, Float(kInf)), result.distances);
        const Bool full = dr::gather<Bool>(out.found, last_slot, pending);
        pending = pending && !full;
    }
    active = active && dr::gather<Bool>(result.valid, dr::arange<UInt32>(n) * (uint32_t) k, active);
    return result;
}

EdgeTopKCandidateData SceneEdgeOptix::nearest_edges(const Vector3fAD &points, int32_t k, Bool &active) {
    return nearest_edges(detached(points), k, active);
}

} // namespace zarn
