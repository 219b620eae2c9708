// The OptiX edge structure of a scene: every edge is a custom primitive, and
// one GAS is kept per stage radius, the boxes of that GAS padded by the
// radius, so that a query meets exactly the edges whose padded box it
// touches. Queries search the stages in ascending radius.
#pragma once

#include "edge/edge_bvh.h"
#include "edge/edge_candidates.h"
#include "edge/scene_edge.h"
#include "platform/target.h"
#include "scene/scene_records.h"
#include "shared/optix/edge_query_params.h"
#include "platform/optix_abi.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zarn {

/// One stage GAS and the buffers it was built from.
struct EdgeStageGas {
    CUdeviceptr aabb_buffer = 0;
    uint64_t aabb_capacity = 0;
    CUdeviceptr temp_buffer = 0;
    uint64_t temp_capacity = 0;
    CUdeviceptr output_buffer = 0;
    uint64_t output_size = 0;
    OptixTraversableHandle handle = 0;
    uint64_t output_size_needed = 0;
    uint64_t temp_size_build = 0;
    uint64_t temp_size_update = 0;
    float radius = 0.f;
};

/// OptiX objects and device buffers of a SceneEdgeOptix (zero-filled until made).
struct SceneEdgeOptixState {
    OptixDeviceContext context = nullptr;
    OptixModule module = nullptr;
    OptixPipeline pipeline = nullptr;
    OptixProgramGroup raygen_point = nullptr;
    OptixProgramGroup raygen_ray = nullptr;
    OptixProgramGroup raygen_topk = nullptr;
    OptixProgramGroup miss = nullptr;
    OptixProgramGroup hitgroup_point = nullptr;
    OptixProgramGroup hitgroup_ray = nullptr;
    OptixProgramGroup hitgroup_topk = nullptr;
    CUdeviceptr raygen_point_record = 0;
    CUdeviceptr raygen_ray_record = 0;
    CUdeviceptr raygen_topk_record = 0;
    CUdeviceptr miss_record = 0;
    CUdeviceptr hitgroup_records = 0;
    CUdeviceptr params_buffer = 0;
    std::vector<EdgeStageGas> stages;
};

class SceneEdgeOptix {
public:
    SceneEdgeOptix();
    ~SceneEdgeOptix();
    SceneEdgeOptix(const SceneEdgeOptix &) = delete;
    SceneEdgeOptix &operator=(const SceneEdgeOptix &) = delete;

    void build(const SceneEdgeGeometry &edges, const Bool &mask);
    void refit(const SceneEdgeGeometry &edges, const std::vector<EdgeRange> &changed);
    void set_mask(const Bool &mask);
    SceneEdgeBVHStats stats() const;

    bool is_built() const { return built; }

    // Nearest-edge queries, stage by stage in ascending radius. `active`
    // narrows to the lanes that received an edge (top-k: a first slot); AD
    // inputs are answered from their detached values.
    EdgeCandidateData nearest_edge(const Vector3f &points, Bool &active);
    EdgeCandidateData nearest_edge(const Vector3fAD &points, Bool &active);
    EdgeCandidateData nearest_edge(const RayData<Float> &ray, Bool &active);
    EdgeCandidateData nearest_edge(const RayData<FloatAD> &ray, Bool &active);
    EdgeTopKCandidateData nearest_edges(const Vector3f &points, int32_t k, Bool &active);
    EdgeTopKCandidateData nearest_edges(const Vector3fAD &points, int32_t k, Bool &active);

    /// Copies the record into the parameter buffer and launches `query_count` lanes.
    void launch(shared::optix::EdgeQueryKind kind, const shared::optix::EdgeQueryParams &params);

    /// Creates the query pipeline once per object (nothing when it exists).
    void ensure_pipeline();
    void copy_edge_geometry(const SceneEdgeGeometry &edges);
    std::vector<float> compute_stage_radii(const SceneEdgeGeometry &edges) const;
    void build_stage_gases(bool update);

    std::unique_ptr<SceneEdgeOptixState> state;
    int32_t edge_count = 0;
    bool built = false;
    std::vector<float> stage_radii;
    Vector3f edge_start;
    Vector3f edge_vector;
    Bool edge_mask;
};

} // namespace zarn
