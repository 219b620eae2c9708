// Launch record of the edge query module (OptiX "params"), shared by
// SceneEdgeOptix and the device programs. One launch tests the query lanes
// against one stage GAS whose edge boxes are padded by `radius`. Pointers are
// addresses of evaluated Dr.Jit arrays; a field the launched kind does not
// use stays zero.
#pragma once

#include "platform/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

/// Raygen record and hitgroup (SBT offset) of a launch; any other value
/// launches the point kind.
enum EdgeQueryKind : int32_t { EdgeQueryPoint = 0, EdgeQueryRay = 1, EdgeQueryTopK = 2 };

/// Slots of the top-k kind: at most this many per lane.
constexpr int32_t kEdgeQueryMaxK = 16;
/// Up to this k the list lives in the trace's payloads.
constexpr int32_t kEdgeQueryPayloadK = 8;

struct alignas(8) EdgeQueryParams {
    /// The stage GAS; 0 gives every lane the no-edge answer.
    OptixTraversableHandle traversable = 0;
    const float *edge_start_x = nullptr, *edge_start_y = nullptr, *edge_start_z = nullptr;
    /// End minus start.
    const float *edge_vector_x = nullptr, *edge_vector_y = nullptr, *edge_vector_z = nullptr;
    /// One byte per edge, 0 hides it; null: every edge counts.
    const uint8_t *edge_mask = nullptr;
    /// Primitive indices at or above it are ignored.
    int32_t edge_count = 0;
    /// Stage radius, used as max(radius, 0).
    float radius = 0.f;
    /// Query point (ray origin for ray queries), one per lane.
    const float *query_x = nullptr, *query_y = nullptr, *query_z = nullptr;
    const float *ray_dir_x = nullptr, *ray_dir_y = nullptr, *ray_dir_z = nullptr;
    /// Null: 1e8 for every lane.
    const float *ray_tmax = nullptr;
    /// One byte per lane, 0 = no-edge answer; null: every lane active.
    const uint8_t *active = nullptr;
    /// Also the launch width.
    uint32_t query_count = 0;
    /// Top-k only: slots per lane, 1 to 16.
    int32_t k = 0;
    int32_t *out_edge_id = nullptr;
    float *out_distance_sq = nullptr;
    float *out_ray_t = nullptr;
    float *out_edge_t = nullptr;
    uint8_t *out_found = nullptr;
};

static_assert(sizeof(EdgeQueryParams) == 184, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, traversable) == 0, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_start_x) == 8, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_start_y) == 16, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_start_z) == 24, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_vector_x) == 32, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_vector_y) == 40, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_vector_z) == 48, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_mask) == 56, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, edge_count) == 64, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, radius) == 68, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, query_x) == 72, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, query_y) == 80, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, query_z) == 88, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, ray_dir_x) == 96, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, ray_dir_y) == 104, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, ray_dir_z) == 112, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, ray_tmax) == 120, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, active) == 128, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, query_count) == 136, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, k) == 140, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, out_edge_id) == 144, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, out_distance_sq) == 152, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, out_ray_t) == 160, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, out_edge_t) == 168, "EdgeQueryParams layout");
static_assert(offsetof(EdgeQueryParams, out_found) == 176, "EdgeQueryParams layout");

} // namespace zarn::shared::optix
