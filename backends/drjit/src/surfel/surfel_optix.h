// The OptiX side of one surfel scene: one GAS over the proxy triangles that
// bound the surfels, and optionally the legacy HitObject pipeline through
// which the multi-launch intersection records its traces.
#pragma once

#include "platform/target.h"
#include "scene/records.h"
#include "shared/optix/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn {

/// One heap object per build, zero-filled; owned by `SurfelOptixScene`.
struct SurfelOptixState {
    OptixDeviceContext context = nullptr;
    uint32_t traversable_var = 0;
    uint32_t legacy_pipeline_var = 0;
    uint32_t legacy_sbt_var = 0;
    OptixPipelineCompileOptions legacy_compile_options{};
    OptixProgramGroupOptions legacy_group_options{};
    OptixProgramGroupDesc legacy_group_descs[2]{};
    OptixProgramGroup legacy_groups[2]{};
    OptixShaderBindingTable legacy_sbt{};
    CUdeviceptr vertex_buffer = 0;
    CUdeviceptr vertex_buffer_list = 0;
    CUdeviceptr temp_buffer = 0;
    uint64_t temp_size = 0;
    CUdeviceptr gas_buffer = 0;
    uint64_t gas_size = 0;
    /// The Dr.Jit variable that owns `gas_buffer` (freed with it). Recorded
    /// traces hold it through their handle variable, so a GAS whose state is
    /// destroyed (rebuild, geometry update, scene gone) stays valid until
    /// every trace recorded against it has run or been dropped.
    uint32_t gas_memory_var = 0;
    OptixTraversableHandle gas_handle = 0;
    OptixAccelBuildOptions accel_options{};
    OptixAccelBufferSizes accel_sizes{};
    // The surfel trace pipeline set, made on first use by the launches.
    OptixModule module = nullptr;
    OptixPipeline pipeline = nullptr;
    OptixProgramGroup raygen_trace_group = nullptr;
    OptixProgramGroup raygen_composite_group = nullptr;
    OptixProgramGroup miss_group = nullptr;
    OptixProgramGroup hit_composite_group = nullptr;
    OptixProgramGroup hit_intersect_group = nullptr;
    CUdeviceptr raygen_trace_record = 0;
    CUdeviceptr raygen_composite_record = 0;
    CUdeviceptr miss_record = 0;
    CUdeviceptr hitgroup_records = 0;
    CUdeviceptr params_buffer = 0;
    int32_t vertex_count = 0;
    int32_t triangle_count = 0;
};

/// Closest proxy-triangle hit per ray of the legacy trace.
struct SurfelOptixIntersection {
    int64_t size = 0;
    Int32 triangle_id;
    Vector2f barycentric;
    Float t;

    /// n lanes of uninitialised arrays, unless `size` is already n.
    void reserve(int64_t n);
};

/// Frees everything `state` owns (after waiting for the thread's GPU work)
/// and deletes it; null does nothing. Parks the legacy pipeline pair.
void destroy_surfel_optix_state(SurfelOptixState *state);
/// Moves the state's legacy pipeline and SBT variables into the surfel
/// retired list, flushed (kernel cache first) when it reaches 32 pairs.
void retire_optix_pipeline(SurfelOptixState *state);
/// Pairs parked in the surfel retired list now.
size_t retired_surfel_pipeline_count();

class SurfelOptixScene {
public:
    SurfelOptixScene() = default;
    SurfelOptixScene(const SurfelOptixScene &) = delete;
    SurfelOptixScene &operator=(const SurfelOptixScene &) = delete;
    ~SurfelOptixScene();

    /// Builds the GAS over the proxy mesh (`proxy_vertices`: x, y, z per
    /// vertex; `proxy_indices`: three per triangle), replacing any earlier
    /// state; both arrays are replaced by their evaluated versions.
    void build(Float &proxy_vertices, Int32 &proxy_indices, int32_t vertex_count, int32_t triangle_count,
               bool build_legacy);

    /// The legacy HitObject trace, recorded lazily into Dr.Jit's kernel: the
    /// closest proxy triangle in [max(tmin, 0.001), tmax (1e8 when not
    /// finite)]. `active` becomes the rays that hit one.
    SurfelOptixIntersection intersect(const RayData<Float> &ray, const Float &tmin, Bool &active);
    SurfelOptixIntersection intersect(const RayData<FloatAD> &ray, const Float &tmin, Bool &active);

    SurfelOptixState *state() const { return state_; }

private:
    SurfelOptixState *state_ = nullptr;
};

} // namespace zarn
