#include "surfel/surfel_optix.h"

#include "platform/optix_driver.h"
#include "platform/optix_common.h"
#include "platform/optix_target.h"
#include "scene/scene_optix.h"

#include <drjit-core/jit.h>

#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zarn {

namespace {

constexpr const char *kSourceFile = "backends/drjit/src/surfel/surfel_optix";
#define ZARN_SURFEL_OPTIX_CHECK(call) optix_target::check((int) (call), kSourceFile, __LINE__)

constexpr size_t kRetiredFlushThreshold = 32;
constexpr float kInf = std::numeric_limits<float>::infinity();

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
    size_t gas_bytes = s.gas_size > 0 ? (size_t) s.gas_size : 1;
    void *gas = optix_target::malloc_device(gas_bytes);
    s.gas_buffer = dev(gas);
    s.gas_memory_var = jit_var_mem_map(kJitBackend, VarType::UInt8, gas, gas_bytes, 1);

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
    // The GAS memory goes with its variable, once no pending trace holds it.
    if (state->gas_memory_var)
        jit_var_dec_ref(state->gas_memory_var);
    else
        optix_target::free_device(state->gas_buffer);
    state->gas_buffer = 0;
    jit_var_dec_ref(state->legacy_sbt_var);
    jit_var_dec_ref(state->legacy_pipeline_var);
    jit_var_dec_ref(state->traversable_var);
    delete state;
}

void SurfelOptixIntersection::reserve(int64_t n) {
    if (n < 0)
        throw std::runtime_error("SurfelOptixIntersection::reserve(): size must be non-negative.");
    if (n == size)
        return;
    size = n;
    triangle_id = dr::empty<Int32>((size_t) n);
    barycentric = Vector2f(dr::empty<Float>((size_t) n), dr::empty<Float>((size_t) n));
    t = dr::empty<Float>((size_t) n);
}

SurfelOptixIntersection SurfelOptixScene::intersect(const RayData<Float> &ray, const Float &tmin, Bool &active) {
    if (!state_)
        throw std::runtime_error("SurfelOptixScene::intersect(): scene is not built.");
    SurfelOptixState &s = *state_;
    if (!s.legacy_pipeline_var || !s.legacy_sbt_var)
        throw std::runtime_error("SurfelOptixScene::intersect(): legacy HitObject pipeline is not built.");
    size_t n = ray.o.x().size();
    SurfelOptixIntersection result;
    result.reserve((int64_t) n);

    Float start = dr::maximum(tmin, Float(0.001f));
    Float end = dr::select(dr::abs(ray.tmax) < kInf, ray.tmax, dr::full<Float>(1e8f, n));

    optix_target::TraceTarget target;
    target.ias = s.gas_handle;
    target.pipeline = s.legacy_pipeline_var;
    target.sbt = s.legacy_sbt_var;
    uint32_t handle = optix_target::make_handle_variable(target, s.gas_memory_var);
    jit_var_dec_ref(s.traversable_var);
    s.traversable_var = handle;

    Float ox = ray.o.x(), oy = ray.o.y(), oz = ray.o.z(), dx = ray.d.x(), dy = ray.d.y(), dz = ray.d.z();
    Float time(0.f);
    UInt32 mask(255u), flags((uint32_t) (OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT)),
        sbt_offset(0u), sbt_stride(1u), miss_index(0u);
    uint32_t args[15] = { handle,      ox.index(),   oy.index(),         oz.index(),         dx.index(),
                          dy.index(),  dz.index(),   start.index(),      end.index(),        time.index(),
                          mask.index(), flags.index(), sbt_offset.index(), sbt_stride.index(), miss_index.index() };
    const OptixHitObjectField fields[5] = { OptixHitObjectField::IsHit, OptixHitObjectField::RayTMax,
                                            OptixHitObjectField::Attribute0, OptixHitObjectField::Attribute1,
                                            OptixHitObjectField::PrimitiveIndex };
    uint32_t out[5] = {};
    optix_target::ray_trace(target, args, 5, fields, out, active.index());
    UInt32 is_hit = UInt32::steal(out[0]), t_bits = UInt32::steal(out[1]), b0 = UInt32::steal(out[2]),
           b1 = UInt32::steal(out[3]), prim = UInt32::steal(out[4]);

    Bool found = active && (is_hit != 0u);
    result.t = dr::select(found, dr::reinterpret_array<Float>(t_bits), Float(kInf));
    result.barycentric = Vector2f(dr::reinterpret_array<Float>(b0), dr::reinterpret_array<Float>(b1));
    result.triangle_id = dr::select(found, Int32(prim), Int32(-1));
    active = found;
    return result;
}

SurfelOptixIntersection SurfelOptixScene::intersect(const RayData<FloatAD> &ray, const Float &tmin, Bool &active) {
    return intersect(detached(ray), tmin, active);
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
