/*
 * Builds and queries the OptiX side of a surfel scene. build() checks the proxy mesh counts,
 * discards any earlier state, optionally sets up the legacy hit-object pipeline, and then builds
 * one triangle GAS over the proxy vertices and indices. intersect() traces one ray per lane
 * against that GAS with any-hit and closest-hit disabled, and reads the nearest proxy triangle
 * back from hit-object fields. The device buffers, the GAS and the Dr.Jit variables for the
 * pipeline, SBT and traversable all live in one SurfelOptixState. destroy_surfel_optix_state tears
 * that state down after syncing the JIT thread. intersect() needs a prior build() with
 * build_legacy set.
 */
#include "surfel/surfel_optix.h"

#include "platform/optix_driver.h"
#include "platform/cuda_utils.h"
#include "platform/optix_common.h"
#include "platform/optix_target.h"

#include <drjit-core/jit.h>

#include <limits>
#include <stdexcept>

namespace zarn {

namespace {

constexpr const char *kSourceFile = "backends/drjit/src/surfel/surfel_optix";
// Every OptiX call goes through optix_target::check with this file's name and the calling line, so
// a failure reports where it happened.
#define ZARN_SURFEL_OPTIX_CHECK(call) optix_target::check((int) (call), kSourceFile, __LINE__)

constexpr float kInf = std::numeric_limits<float>::infinity();

// CUdeviceptr and host pointers convert through uintptr_t in both directions.
CUdeviceptr dev(void *p) { return (CUdeviceptr) (uintptr_t) p; }
void *ptr(CUdeviceptr p) { return (void *) (uintptr_t) p; }

// The surfel scenes' own retired list, apart from the triangle scene's.
// Created on first use and never destroyed.
RetiredPipelineList &retired_list() {
    static auto *list = new RetiredPipelineList();
    return *list;
}

void configure_legacy_pipeline(SurfelOptixState &s) {
    // Traversal is limited to a single GAS and the primitives to triangles.
    s.legacy_compile_options = pipeline_options(OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS, 0, 2,
                                                (unsigned int) OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE);
    create_hit_object_groups(s.context, s.legacy_group_descs, s.legacy_group_options, s.legacy_groups, s.legacy_sbt,
                             kSourceFile, __LINE__);
    // The hit group record carries only a header: one record in pinned host memory, with a stride
    // equal to the header size.
    void *hit = optix_target::malloc_pinned(OPTIX_SBT_RECORD_HEADER_SIZE);
    // Group 1 is the hit group whose header fills the single hit record.
    ZARN_SURFEL_OPTIX_CHECK(optix_api.optixSbtRecordPackHeader(s.legacy_groups[1], hit));
    s.legacy_sbt.hitgroupRecordBase = dev(hit);
    s.legacy_sbt.hitgroupRecordStrideInBytes = OPTIX_SBT_RECORD_HEADER_SIZE;
    s.legacy_sbt.hitgroupRecordCount = 1;

    // From here on the groups and the two records belong to Dr.Jit.
    configure_hit_object_pipeline(s.legacy_compile_options, s.legacy_groups, s.legacy_sbt, s.legacy_pipeline_var,
                                  s.legacy_sbt_var);
}

void build_gas(SurfelOptixState &s, Float &proxy_vertices, Int32 &proxy_indices) {
    // Each vertex is three floats, 12 bytes; 4 vertices take 48 bytes.
    size_t vertex_bytes = (size_t) s.vertex_count * 12;
    s.vertex_buffer = dev(optix_target::malloc_device(vertex_bytes));
    // The build input takes the address of a list of vertex buffers, so the one buffer pointer is
    // kept in a field of its own whose address can be passed.
    s.vertex_buffer_list = s.vertex_buffer;
    // data() evaluates the array in place and gives its buffer.
    const void *vertices = proxy_vertices.data();
    optix_target::memcpy(ptr(s.vertex_buffer), vertices, vertex_bytes);
    // The indices are read in place from the array's own buffer; unlike the vertices they are not
    // copied.
    const void *indices = proxy_indices.data();

    unsigned int geometry_flags = OPTIX_GEOMETRY_FLAG_NONE;
    OptixBuildInput input = triangle_build_input(&s.vertex_buffer_list, (unsigned int) s.vertex_count,
                                                 dev(const_cast<void *>(indices)), (unsigned int) s.triangle_count,
                                                 &geometry_flags);

    s.accel_options = OptixAccelBuildOptions{};
    s.accel_options.buildFlags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    s.accel_options.operation = OPTIX_BUILD_OPERATION_BUILD;
    ZARN_SURFEL_OPTIX_CHECK(
        optix_api.optixAccelComputeMemoryUsage(s.context, &s.accel_options, &input, 1, &s.accel_sizes));

    s.temp_size = s.accel_sizes.tempSizeInBytes;
    // A reported size of zero still allocates one byte, so the allocator never gets a zero
    // request; the same holds for the GAS below.
    s.temp_buffer = dev(optix_target::malloc_device(s.temp_size > 0 ? s.temp_size : 1));
    s.gas_size = s.accel_sizes.outputSizeInBytes;
    size_t gas_bytes = s.gas_size > 0 ? (size_t) s.gas_size : 1;
    void *gas = optix_target::malloc_device(gas_bytes);
    s.gas_buffer = dev(gas);
    // The GAS memory is owned by a Dr.Jit variable, so destroy_surfel_optix_state releases it
    // through jit_var_dec_ref rather than by freeing it directly.
    s.gas_memory_var = optix_target::own_device_buffer(gas, gas_bytes);

    // The stand-in reads the buffers on the host during the build.
    optix_target::wait_for_arrays();
    ZARN_SURFEL_OPTIX_CHECK(optix_api.optixAccelBuild(s.context, optix_target::stream(), &s.accel_options, &input, 1,
                                                      s.temp_buffer, s.temp_size, s.gas_buffer, s.gas_size,
                                                      &s.gas_handle, nullptr, 0));
}

} // namespace

void retire_optix_pipeline(SurfelOptixState *state) {
    // Only a state holding both the pipeline and the SBT variable has anything to park.
    if (!state || !state->legacy_pipeline_var || !state->legacy_sbt_var)
        return;
    retired_list().park(state->legacy_pipeline_var, state->legacy_sbt_var);
}

size_t retired_surfel_pipeline_count() { return retired_list().size(); }

void destroy_surfel_optix_state(SurfelOptixState *state) {
    if (!state)
        return;
    // The JIT thread is synced first, so no queued work still reads the buffers freed below.
    jit_sync_thread();
    release_surfel_trace_pipeline(*state);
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
    // When take_reserved_size declines, the arrays are left as they are.
    if (!take_reserved_size(size, n, "SurfelOptixIntersection::reserve()"))
        return;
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

    // A tmin below 0.001 is raised to it; a tmin of 0 starts the interval at 0.001.
    Float start = dr::maximum(tmin, Float(0.001f));
    // A tmax that is infinite or NaN fails the comparison and becomes 1e8, matching default_tmax.
    Float end = dr::select(dr::abs(ray.tmax) < kInf, ray.tmax, dr::full<Float>(1e8f, n));

    optix_target::TraceTarget target;
    target.ias = s.gas_handle;
    target.pipeline = s.legacy_pipeline_var;
    target.sbt = s.legacy_sbt_var;
    // Each call makes a fresh handle variable; the state drops the previous one and keeps this
    // one.
    uint32_t handle = optix_target::make_handle_variable(target, s.gas_memory_var);
    jit_var_dec_ref(s.traversable_var);
    s.traversable_var = handle;

    Float ox = ray.o.x(), oy = ray.o.y(), oz = ray.o.z(), dx = ray.d.x(), dy = ray.d.y(), dz = ray.d.z();
    Float time(0.f);
    // The visibility mask 255 accepts every instance mask. With any-hit and closest-hit disabled,
    // the hit object records only the nearest triangle.
    UInt32 mask(255u), flags((uint32_t) (OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT)),
        sbt_offset(0u), sbt_stride(1u), miss_index(0u);
    // The argument order is: handle, origin xyz, direction xyz, tmin, tmax, time, mask, flags, SBT
    // offset, SBT stride, miss index.
    uint32_t args[15] = { handle,      ox.index(),   oy.index(),         oz.index(),         dx.index(),
                          dy.index(),  dz.index(),   start.index(),      end.index(),        time.index(),
                          mask.index(), flags.index(), sbt_offset.index(), sbt_stride.index(), miss_index.index() };
    const OptixHitObjectField fields[5] = { OptixHitObjectField::IsHit, OptixHitObjectField::RayTMax,
                                            OptixHitObjectField::Attribute0, OptixHitObjectField::Attribute1,
                                            OptixHitObjectField::PrimitiveIndex };
    uint32_t out[5] = {};
    // The five fields come back as JIT variable indices in out, in the order of fields; steal
    // takes ownership of each.
    optix_target::ray_trace(target, args, 5, fields, out, active.index());
    UInt32 is_hit = UInt32::steal(out[0]), t_bits = UInt32::steal(out[1]), b0 = UInt32::steal(out[2]),
           b1 = UInt32::steal(out[3]), prim = UInt32::steal(out[4]);

    Bool found = active && (is_hit != 0u);
    // The distance is read from its raw bits; lanes that miss or are inactive get infinity.
    result.t = dr::select(found, dr::reinterpret_array<Float>(t_bits), Float(kInf));
    // The barycentrics are not masked, so they carry no meaning on lanes that missed.
    result.barycentric = Vector2f(dr::reinterpret_array<Float>(b0), dr::reinterpret_array<Float>(b1));
    result.triangle_id = dr::select(found, Int32(prim), Int32(-1));
    // active is narrowed in place to the lanes that hit, so the caller sees which rays found a
    // triangle.
    active = found;
    return result;
}

SurfelOptixIntersection SurfelOptixScene::intersect(const RayData<FloatAD> &ray, const Float &tmin, Bool &active) {
    // AD rays are traced on a detached copy, so nothing in the result carries a derivative.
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

    // state_ is cleared before load_optix_api, so a throw there leaves no pointer to freed state.
    destroy_surfel_optix_state(state_);
    state_ = nullptr;
    load_optix_api();
    state_ = new SurfelOptixState();
    SurfelOptixState &s = *state_;
    s.context = platform::optix_device_context();
    s.vertex_count = vertex_count;
    s.triangle_count = triangle_count;
    // Without build_legacy no pipeline variables exist, and intersect() throws.
    if (build_legacy)
        configure_legacy_pipeline(s);
    build_gas(s, proxy_vertices, proxy_indices);
}

} // namespace zarn
