#include "surfel/surfel_optix.h"

#include "platform/optix_driver.h"
#include "scene/optix_common.h"
#include "scene/optix_trace_target.h"
#include "scene/scene_optix.h"

#include <drjit-core/jit.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace zarn {

namespace {

constexpr const char *kSourceFile = "backends/drjit/src/surfel/surfel_optix";
#define ZARN_SURFEL_OPTIX_CHECK(call) optix_target::check((int) (call), kSourceFile, __LINE__)

constexpr size_t kRetiredFlushThreshold = 32;

CUdeviceptr dev(void *p) { return (CUdeviceptr) (uintptr_t) p; }
void *ptr(CUdeviceptr p) { return (void *) (uintptr_t) p; }

// The surfel scenes' own retired list, apart from the triangle scene's.
// Created on first use and never destroyed.
std::mutex &retired_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}

std::vector<RetiredOptixPipelineVars> &retired_list() {
    static auto *list = new std::vector<RetiredOptixPipelineVars>();
    return *list;
}

void configure_legacy_pipeline(SurfelOptixState &s) {
    OptixPipelineCompileOptions &pco = s.legacy_compile_options;
    pco.usesMotionBlur = 0;
    pco.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS;
    pco.numPayloadValues = 0;
    pco.numAttributeValues = 2;
    pco.exceptionFlags = OPTIX_EXCEPTION_FLAG_NONE;
    pco.pipelineLaunchParamsVariableName = "params";
    pco.usesPrimitiveTypeFlags = (unsigned int) OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE;
    pco.allowOpacityMicromaps = 0;

    s.legacy_group_descs[0] = OptixProgramGroupDesc{};
    s.legacy_group_descs[1] = OptixProgramGroupDesc{};
    s.legacy_group_descs[0].kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
    s.legacy_group_descs[1].kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    char log[1024];
    size_t log_size = sizeof log;
    ZARN_SURFEL_OPTIX_CHECK(optix_api.optixProgramGroupCreate(s.context, s.legacy_group_descs, 2,
                                                              &s.legacy_group_options, log, &log_size,
                                                              s.legacy_groups));

    void *miss = optix_target::malloc_pinned(OPTIX_SBT_RECORD_HEADER_SIZE);
    ZARN_SURFEL_OPTIX_CHECK(optix_api.optixSbtRecordPackHeader(s.legacy_groups[0], miss));
    s.legacy_sbt.missRecordBase = dev(miss);
    s.legacy_sbt.missRecordStrideInBytes = OPTIX_SBT_RECORD_HEADER_SIZE;
    s.legacy_sbt.missRecordCount = 1;
    void *hit = optix_target::malloc_pinned(OPTIX_SBT_RECORD_HEADER_SIZE);
    ZARN_SURFEL_OPTIX_CHECK(optix_api.optixSbtRecordPackHeader(s.legacy_groups[1], hit));
    s.legacy_sbt.hitgroupRecordBase = dev(hit);
    s.legacy_sbt.hitgroupRecordStrideInBytes = OPTIX_SBT_RECORD_HEADER_SIZE;
    s.legacy_sbt.hitgroupRecordCount = 1;

    s.legacy_sbt.missRecordBase = dev(optix_target::migrate_to_device(miss));
    s.legacy_sbt.hitgroupRecordBase = dev(optix_target::migrate_to_device(hit));

    // From here on the groups and the two records belong to Dr.Jit.
    s.legacy_pipeline_var = optix_target::configure_pipeline(&pco, s.legacy_groups, 2);
    s.legacy_sbt_var = optix_target::configure_sbt(&s.legacy_sbt, s.legacy_pipeline_var);
}

void build_gas(SurfelOptixState &s, Float &proxy_vertices, Int32 &proxy_indices) {
    size_t vertex_bytes = (size_t) s.vertex_count * 12;
    s.vertex_buffer = dev(optix_target::malloc_device(vertex_bytes));
    s.vertex_buffer_list = s.vertex_buffer;
    // data() evaluates the array in place and gives its buffer.
    const void *vertices = proxy_vertices.data();
    optix_target::memcpy(ptr(s.vertex_buffer), vertices, vertex_bytes);
    const void *indices = proxy_indices.data();

    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    OptixBuildInputTriangleArray &t = input.triangleArray;
    t.vertexBuffers = &s.vertex_buffer_list;
    t.numVertices = (unsigned int) s.vertex_count;
    t.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    t.vertexStrideInBytes = 12;
    t.indexBuffer = dev(const_cast<void *>(indices));
    t.numIndexTriplets = (unsigned int) s.triangle_count;
    t.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    t.indexStrideInBytes = 12;
    t.preTransform = 0;
    unsigned int geometry_flags = OPTIX_GEOMETRY_FLAG_NONE;
    t.flags = &geometry_flags;
    t.numSbtRecords = 1;
    t.sbtIndexOffsetBuffer = 0;
    t.primitiveIndexOffset = 0;

    s.accel_options = OptixAccelBuildOptions{};
    s.accel_options.buildFlags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    s.accel_options.operation = OPTIX_BUILD_OPERATION_BUILD;
    ZARN_SURFEL_OPTIX_CHECK(
        optix_api.optixAccelComputeMemoryUsage(s.context, &s.accel_options, &input, 1, &s.accel_sizes));

    s.temp_size = s.accel_sizes.tempSizeInBytes;
    s.temp_buffer = dev(optix_target::malloc_device(s.temp_size > 0 ? s.temp_size : 1));
    s.gas_size = s.accel_sizes.outputSizeInBytes;
    s.gas_buffer = dev(optix_target::malloc_device(s.gas_size > 0 ? s.gas_size : 1));

    // The stand-in reads the buffers on the host during the build.
    optix_target::wait_for_arrays();
    ZARN_SURFEL_OPTIX_CHECK(optix_api.optixAccelBuild(s.context, optix_target::stream(), &s.accel_options, &input, 1,
                                                      s.temp_buffer, s.temp_size, s.gas_buffer, s.gas_size,
                                                      &s.gas_handle, nullptr, 0));
}

} // namespace

void retire_optix_pipeline(SurfelOptixState *state) {
    if (!state || !state->legacy_pipeline_var || !state->legacy_sbt_var)
        return;
    std::lock_guard<std::mutex> guard(retired_mutex());
    std::vector<RetiredOptixPipelineVars> &list = retired_list();
    list.emplace_back(jit_var_inc_ref(state->legacy_pipeline_var), jit_var_inc_ref(state->legacy_sbt_var));
    jit_var_dec_ref(state->legacy_sbt_var);
    jit_var_dec_ref(state->legacy_pipeline_var);
    state->legacy_pipeline_var = state->legacy_sbt_var = 0;
    if (list.size() >= kRetiredFlushThreshold) {
        // Kernels compiled against the parked pipelines go first.
        jit_flush_kernel_cache();
        list.clear(); // each pair releases its SBT, then its pipeline
    }
}

size_t retired_surfel_pipeline_count() {
    std::lock_guard<std::mutex> guard(retired_mutex());
    return retired_list().size();
}

void destroy_surfel_optix_state(SurfelOptixState *state) {
    if (!state)
        return;
    jit_sync_thread();
    if (state->pipeline && optix_api.optixPipelineDestroy)
        optix_api.optixPipelineDestroy(state->pipeline);
    if (optix_api.optixProgramGroupDestroy) {
        for (OptixProgramGroup g : { state->hit_intersect_group, state->hit_composite_group, state->miss_group,
                                     state->raygen_trace_group, state->raygen_composite_group })
            if (g)
                optix_api.optixProgramGroupDestroy(g);
    }
    if (state->module && optix_api.optixModuleDestroy)
        optix_api.optixModuleDestroy(state->module);
    optix_target::free_device(state->params_buffer);
    optix_target::free_device(state->hitgroup_records);
    optix_target::free_device(state->miss_record);
    optix_target::free_device(state->raygen_composite_record);
    optix_target::free_device(state->raygen_trace_record);
    retire_optix_pipeline(state);
    optix_target::free_device(state->vertex_buffer);
    state->vertex_buffer_list = 0;
    optix_target::free_device(state->temp_buffer);
    optix_target::free_device(state->gas_buffer);
    jit_var_dec_ref(state->legacy_sbt_var);
    jit_var_dec_ref(state->legacy_pipeline_var);
    jit_var_dec_ref(state->traversable_var);
    delete state;
}

SurfelOptixScene::~SurfelOptixScene() { destroy_surfel_optix_state(state_); }

void SurfelOptixScene::build(Float &proxy_vertices, Int32 &proxy_indices, int32_t vertex_count,
                             int32_t triangle_count, bool build_legacy) {
    if (vertex_count < 1)
        throw std::runtime_error("SurfelOptixScene::build(): vertex_count must be positive.");
    if (triangle_count < 1)
        throw std::runtime_error("SurfelOptixScene::build(): triangle_count must be positive.");
    // The GAS reads both arrays through raw pointers of these counts.
    if (proxy_vertices.size() != 3 * (size_t) vertex_count || proxy_indices.size() != 3 * (size_t) triangle_count)
        throw std::runtime_error("SurfelOptixScene::build(): proxy arrays do not match the vertex and triangle counts.");

    destroy_surfel_optix_state(state_);
    state_ = nullptr;
    load_optix_api();
    state_ = new SurfelOptixState();
    SurfelOptixState &s = *state_;
    s.context = platform::optix_device_context();
    s.vertex_count = vertex_count;
    s.triangle_count = triangle_count;
    if (build_legacy)
        configure_legacy_pipeline(s);
    build_gas(s, proxy_vertices, proxy_indices);
}

} // namespace zarn
