// The OptiX side of one surfel scene: one GAS over the proxy triangles that
// bound the surfels, and optionally the legacy HitObject pipeline through
// which the multi-launch intersection records its traces.
#pragma once

#include "platform/target.h"
#include "scene/records.h"
#include "platform/optix_abi.h"
#include "shared/optix/surfel_trace_params.h"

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

/// Per-ray compositing buffer of the single-launch compositing and render.
struct SurfelOptixComposite {
    int64_t size = 0;
    /// K, the candidate slots per ray of the last launch (0 until one ran).
    int32_t candidate_capacity = 0;
    Float intensity;
    /// `render_channel_count` per ray, ray-major; empty when none.
    Float channels;
    Vector3f normal;
    Float alpha;
    Float transmittance;
    Float depth;
    /// K per ray, ray-major, front to back, as the launch left them.
    Int32 candidate_id;
    Float candidate_t;
    Float candidate_alpha;
    Float candidate_value;
    Int32 candidate_count;
    Bool candidate_buffer_full;

    /// n lanes of the empty values (intensity 0, alpha 0, transmittance 1,
    /// depth +inf, no candidates), unless `size` is already n.
    void reserve(int64_t n);
};

/// Creates the surfel trace module, its five program groups, the pipeline,
/// the SBT records and the parameter buffer once per state. A creation that
/// fails part-way destroys what it made, so the next call starts clean.
void ensure_surfel_trace_pipeline(SurfelOptixState *state);
/// Destroys the surfel trace pipeline set of `state` (pipeline, groups,
/// module, records, parameter buffer), whatever of it exists, and clears it.
void release_surfel_trace_pipeline(SurfelOptixState &state);
/// One launch of the surfel trace pipeline: mode 0 traces (nearest accepted
/// surfel per ray), mode 1 composites; `ray_count` of the record is the
/// launch width. The caller has evaluated every array the record points to.
void surfel_optix_launch(SurfelOptixState *state, int mode, const shared::optix::SurfelTraceParams &record);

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

    /// One launch: per ray the proxy triangle of the nearest accepted surfel
    /// (-1 when none) and its distance (+inf when none); `active` becomes the
    /// rays that have one. Reads plain arrays in both variants.
    template <typename F>
    SurfelOptixIntersection trace_analytic_candidates(const RayData<F> &ray, const Int32 &triangle_surfel,
                                                      const Vector3f &center, const Vector3f &tangent_u,
                                                      const Vector3f &tangent_v, const Float &opacity,
                                                      float alpha_min, float alpha_cap, int32_t max_candidate_hits,
                                                      bool face_forward, Bool &active);

    /// One launch that collects up to K = `max_candidate_hits` accepted
    /// surfels per ray and composites their `value` front to back.
    template <typename F>
    SurfelOptixComposite composite_alpha(const RayData<F> &ray, const Int32 &triangle_surfel, const Vector3f &center,
                                         const Vector3f &tangent_u, const Vector3f &tangent_v, const Float &opacity,
                                         const Float &value, float alpha_min, float alpha_cap,
                                         int32_t max_candidate_hits, bool collect_candidate_stats,
                                         bool continue_after_full_buffer, float transmittance_min,
                                         int32_t max_trace_segments, bool face_forward, Bool active);

    /// As composite_alpha, but compositing `render_channel_count` channels of
    /// the appearance `values` (and normals when asked) over a background.
    template <typename F>
    SurfelOptixComposite render(const RayData<F> &ray, const Int32 &triangle_surfel, const Vector3f &center,
                                const Vector3f &tangent_u, const Vector3f &tangent_v, const Float &opacity,
                                const Float &values, int32_t channel_count, int32_t color_model, int32_t sh_degree,
                                int32_t render_sh_degree, int32_t render_channel_count, bool render_normal,
                                const dr::Array<float, 3> &background_rgb, float alpha_min, float alpha_cap,
                                int32_t max_candidate_hits, bool collect_candidate_stats,
                                bool continue_after_full_buffer, float transmittance_min, int32_t max_trace_segments,
                                bool face_forward, Bool active);

    SurfelOptixState *state() const { return state_; }

private:
    SurfelOptixState *state_ = nullptr;
};

} // namespace zarn
