// The OptiX triangle scene: one GAS per mesh in object space, one IAS with an
// instance per mesh carrying its world transform, and the Dr.Jit pipeline and
// SBT through which traces are recorded into Dr.Jit kernels; and the OptiX
// trace backend that owns one scene, or three in split mode (all meshes,
// static meshes, dynamic meshes).
#pragma once

#include "platform/target.h"
#include "scene/records.h"
#include "scene/scene_types.h"
#include "scene/trace_backend.h"
#include "platform/optix_abi.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zarn::optix_target {
struct TraceTables;
}

namespace zarn {

// ------------------------------------------------------------ records

/// Hit-group SBT record of one mesh; the device reads the data through the
/// hit's SBT data pointer (face_offset at data offset 0).
struct alignas(16) OptixHitgroupRecord {
    unsigned char header[OPTIX_SBT_RECORD_HEADER_SIZE];
    int32_t face_offset;
    int32_t mesh_id;
    uint32_t zero[2];
};
static_assert(sizeof(OptixHitgroupRecord) == 48, "hit-group records are 48 bytes");

struct OptixGasRecord {
    bool dynamic = false;
    CUdeviceptr vertex_copy = 0;
    // The one-element vertex-buffer array the triangle build input points at.
    CUdeviceptr vertex_buffer_array = 0;
    CUdeviceptr temp_buffer = 0;
    size_t temp_size = 0;
    CUdeviceptr output_buffer = 0;
    size_t output_size = 0;
    /// The Dr.Jit variable that owns `output_buffer` (freed with it); the
    /// structures variable of every IAS built over this GAS holds it too.
    uint32_t output_variable = 0;
    OptixTraversableHandle gas_handle = 0;
    OptixAccelBuildOptions build_options{};
    OptixAccelBufferSizes buffer_sizes{};
    // Counts the vertex copy and the GAS were made for; refits must match.
    int32_t vertex_count = 0;
    int32_t face_count = 0;
};

struct OptixSceneState {
    OptixDeviceContext context = nullptr;
    bool has_dynamic_meshes = false;
    bool owns_pipeline = false;
    uint32_t handle_variable = 0;
    uint32_t pipeline_variable = 0;
    uint32_t sbt_variable = 0;
    OptixPipelineCompileOptions pipeline_compile_options{};
    OptixProgramGroupOptions program_group_options{};
    OptixProgramGroupDesc program_group_descs[2]{};
    OptixProgramGroup program_groups[2]{};
    OptixShaderBindingTable sbt{};
    std::vector<OptixHitgroupRecord> hitgroup_records;
    std::vector<OptixGasRecord> gas_records;
    std::vector<OptixInstance> instances;
    CUdeviceptr instance_buffer = 0;
    CUdeviceptr ias_temp_buffer = 0;
    size_t ias_temp_size = 0;
    CUdeviceptr ias_output_buffer = 0;
    size_t ias_output_size = 0;
    /// The Dr.Jit variable that owns `ias_output_buffer` (freed with it).
    uint32_t ias_output_variable = 0;
    /// Stands for the IAS of `ias_handle` with every GAS it reaches: holds
    /// their output variables, and every handle variable of a recorded trace
    /// holds it. While a trace is pending, a sync builds anew into new
    /// memory instead of updating in place, so that the trace still answers
    /// for the scene as it was when it was recorded.
    uint32_t structures_variable = 0;
    /// An output buffer was replaced since `structures_variable` was made.
    bool structures_stale = false;
    OptixTraversableHandle ias_handle = 0;
    OptixAccelBuildOptions ias_build_options{};
    OptixAccelBufferSizes ias_buffer_sizes{};
    /// Tables recorded traces gather from; reset whenever the IAS changes.
    std::shared_ptr<optix_target::TraceTables> trace_tables;

    /// Sizes the instance vector to the list, fills and uploads every instance.
    void write_instances(const std::vector<SceneMeshRef> &meshes);
    /// Copies instances first .. first + count - 1 to the instance buffer.
    void upload_instances(size_t first, size_t count);
};

enum OptixBuildPreference : int {
    kOptixPreferFastTrace = 0,
    kOptixPreferFastBuild = 1,
};

/// Reads the build preference variable `name`; unset, empty or "auto" give
/// `default_value`.
OptixBuildPreference parse_optix_build_preference(const char *name, int default_value);

/// Raw closest hits, filled by both trace backends.
struct OptixIntersection {
    int64_t size = 0;
    Int32 shape_id;
    Int32 prim_id;
    Vector2f barycentric;
    Float t;

    /// Replaces all arrays by uninitialised ones of `n` lanes when `n`
    /// differs from the current size.
    void reserve(int64_t n);
};

struct OptixSegmentHit {
    Bool visible;
    Bool blocked;
    Int32 blocker_prim_id;
};

using RayDataJit = RayData<Float>;
using RayDataAD = RayData<FloatAD>;

// ------------------------------------------------------------ scene

class OptixScene {
public:
    OptixScene() = default;
    ~OptixScene();
    OptixScene(const OptixScene &) = delete;
    OptixScene &operator=(const OptixScene &) = delete;

    void build(const std::vector<SceneMeshRef> &meshes, OptixScene *trace_source);
    OptixDeviceContext context() const;
    OptixTraversableHandle ias_handle() const;
    bool is_built() const { return state != nullptr; }

    OptixIntersection intersect(const RayDataJit &rays, Bool &active);
    OptixIntersection intersect(const RayDataAD &rays, Bool &active);
    Bool shadow_test(const RayDataJit &rays, const Bool &active);
    Bool shadow_test(const RayDataAD &rays, const Bool &active);
    OptixSegmentHit segment_visibility(const Vector3f &start, const Vector3f &end, const Bool &active);

    void sync(const std::vector<SceneMeshRef> &meshes, const std::vector<MeshUpdate> &updates);

    static void build_gas(OptixSceneState &state, OptixGasRecord &record, const SceneMeshRef &mesh);
    static void build_ias(OptixSceneState &state, bool update);
    static void rebuild_gas(OptixSceneState &state, OptixGasRecord &record, Mesh *mesh);
    /// As `rebuild_gas`, but a full build into new memory: the GAS before
    /// stays as it was for the traces that hold it.
    static void rebuild_gas_anew(OptixSceneState &state, OptixGasRecord &record, const SceneMeshRef &mesh);

    /// Read by tests and by the launch paths: the state of the last build.
    const OptixSceneState *scene_state() const { return state; }

    OptixSceneState *state = nullptr;
    double gas_update_ms = 0.0;
    double ias_update_ms = 0.0;

private:
    /// The fifteen trace arguments of a query, and the target it traces.
    struct Trace;
    Trace begin_trace(const Vector3f &o, const Vector3f &d, const Float &tmin, const Float &tmax,
                      uint32_t ray_flags, const char *caller);
};

void make_optix_instance(OptixInstance &instance, const SceneMeshRef &mesh, const OptixGasRecord &record);
void release_optix_scene_state(OptixSceneState *state);
void deferred_jit_optix_release(OptixSceneState *state);
/// Number of pairs parked in the scene's retired list (for tests).
size_t retired_scene_pipeline_count();

// ------------------------------------------------------------ backend

enum class OptixSplitMode : int { auto_ = 0, off = 1, on = 2 };

/// Reads and parses ZARN_OPTIX_SPLIT_MODE.
OptixSplitMode parse_optix_split_mode();

struct OptixLaunchScenes {
    OptixScene *primary = nullptr;
    OptixScene *dynamic = nullptr;
    uint32_t split = 0;
    int32_t mesh_count = 0;
};

/// Refuses a launch over `s` through `fail` (which names the query) while the
/// primary scene is not built or holds no mesh.
template <typename Fail> void check_launch_ready(const OptixLaunchScenes &s, Fail &&fail) {
    if (!s.primary || !s.primary->is_built())
        fail("OptiX scene is not ready.");
    if (s.mesh_count < 1)
        fail("invalid hitgroup record count.");
}

class OptixTraceBackend final : public TraceBackend {
public:
    OptixTraceBackend() = default;
    ~OptixTraceBackend() override;

    TraceBackendKind kind() const override { return TraceBackendKind::optix; }
    TraceBackendCapabilities capabilities() const override { return kOptixTraceBackendCapabilities; }
    bool is_built() const override;

    void build(const std::vector<SceneMeshRef> &meshes, const std::vector<bool> &dynamic);
    void sync(double times[2], const std::vector<SceneMeshRef> &meshes, const std::vector<MeshUpdate> &updates);
    OptixLaunchScenes launch_scenes() const;

    std::unique_ptr<OptixScene> main_scene;
    std::unique_ptr<OptixScene> static_scene;
    std::unique_ptr<OptixScene> dynamic_scene;
    bool split = false;
    int32_t mesh_count = 0;
    std::vector<int32_t> dynamic_mesh_ids;
    std::vector<int32_t> dynamic_index;
};

} // namespace zarn
