/*
 * Provides an OptiX-based structure for edge queries. Each edge becomes a custom primitive whose
 * box a native kernel derives from the edge and a stage radius, with one geometry acceleration
 * structure per radius. compute_stage_radii picks an ascending list of radii from the scene extent
 * and edge lengths, ending at the scene diagonal, and build_stage_gases fills one stage per
 * radius. ensure_pipeline() creates the module, program groups, SBT records and parameter buffer
 * once before the first build; launch() then picks the raygen record by query kind. refit() copies
 * all edges again and updates the structures in place when every radius moved by at most 1%.
 */
#include "edge/scene_edge_optix.h"

#include "platform/optix_driver.h"
#include "platform/runtime.h"
#include "scene/collapsed_bvh.h"
#include "platform/launch_audit.h"
#include "platform/optix_common.h"
#include "platform/optix_target.h"

#include <drjit-core/jit.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zarn::optix_modules {
extern const char edge_query[];
extern const size_t edge_query_size;
} // namespace zarn::optix_modules

namespace zarn {

namespace {

// Bytes per box record: six floats, in the OptixAabb layout, also used as the build input's
// stride.
constexpr size_t kAabbBytes = 24;

// Reports a failing OptiX result code with the call site's file and line.
#define ZARN_EDGE_OPTIX_CHECK(expr) optix_target::check((int) (expr), __FILE__, __LINE__)

using optix_target::free_device;

// Frees a stage's three device buffers and resets its sizes, capacities and handle to defaults.
void release_stage(EdgeStageGas &stage) {
    free_device(stage.output_buffer);
    free_device(stage.temp_buffer);
    free_device(stage.aabb_buffer);
    stage = EdgeStageGas();
}

/// Destroys the query pipeline, its program groups and its module, whatever
/// of them exists, and clears them.
void destroy_query_objects(SceneEdgeOptixState &s) {
    destroy_optix_objects(s.pipeline,
                          { &s.hitgroup_topk, &s.hitgroup_ray, &s.hitgroup_point, &s.miss, &s.raygen_topk,
                            &s.raygen_ray, &s.raygen_point },
                          s.module);
}

void free_query_buffers(SceneEdgeOptixState &s) {
    free_device(s.params_buffer);
    free_device(s.hitgroup_records);
    free_device(s.miss_record);
    free_device(s.raygen_topk_record);
    free_device(s.raygen_ray_record);
    free_device(s.raygen_point_record);
}

} // namespace

// The state starts empty; nothing is created on the device until the first build.
SceneEdgeOptix::SceneEdgeOptix() : state(new SceneEdgeOptixState()) {}

SceneEdgeOptix::~SceneEdgeOptix() {
    // Pending device work may still use these buffers, so the thread is synchronised before
    // anything is freed.
    jit_sync_thread();
    if (state) {
        SceneEdgeOptixState &s = *state;
        destroy_query_objects(s);
        for (EdgeStageGas &stage : s.stages)
            release_stage(stage);
        free_query_buffers(s);
        state.reset();
    }
}

// Creates the query pipeline once per object; later calls return at once while s.pipeline is set.
void SceneEdgeOptix::ensure_pipeline() {
    SceneEdgeOptixState &s = *state;
    if (s.pipeline)
        return;
    load_optix_api();
    s.context = platform::optix_device_context();

    // Sixteen payloads: the top-k list of up to eight slots lives in them.
    const OptixPipelineCompileOptions options = pipeline_options(OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS, 16, 3,
                                                                 (unsigned int) OPTIX_PRIMITIVE_TYPE_FLAGS_CUSTOM);

    // A failure part-way leaves what was made in the state; the destructor
    // releases it, and the pipeline (set last) stays null, so a later build
    // starts over.
    try {
        s.module = create_module(s.context, options, optix_modules::edge_query, optix_modules::edge_query_size, "edge");

        s.raygen_point = create_raygen_program_group(s.context, s.module, "__raygen__edge_point");
        s.raygen_ray = create_raygen_program_group(s.context, s.module, "__raygen__edge_ray");
        s.raygen_topk = create_raygen_program_group(s.context, s.module, "__raygen__edge_topk_point");
        s.miss = create_miss_program_group(s.context, s.module, "__miss__edge_query");
        s.hitgroup_point = create_hitgroup_program_group(s.context, s.module, "__closesthit__edge_point", nullptr,
                                                         "__intersection__edge_point");
        s.hitgroup_ray =
            create_hitgroup_program_group(s.context, s.module, nullptr, "__anyhit__edge_ray", "__intersection__edge_ray");
        s.hitgroup_topk = create_hitgroup_program_group(s.context, s.module, nullptr, "__anyhit__edge_topk_point",
                                                        "__intersection__edge_topk_point");

        const OptixProgramGroup groups[7] = { s.raygen_point,   s.raygen_ray,   s.raygen_topk,  s.miss,
                                              s.hitgroup_point, s.hitgroup_ray, s.hitgroup_topk };
        OptixPipelineGuard guard;
        create_pipeline(s.context, options, groups, 7, 1, "edge", guard);

        s.raygen_point_record = pack_sbt_record_to_device(s.raygen_point);
        s.raygen_ray_record = pack_sbt_record_to_device(s.raygen_ray);
        s.raygen_topk_record = pack_sbt_record_to_device(s.raygen_topk);
        s.miss_record = pack_sbt_record_to_device(s.miss);
        // Packs three hitgroup records in the order point, ray, top-k; launch passes a count of 3
        // for them.
        s.hitgroup_records =
            pack_hitgroup_records_to_device({ { s.hitgroup_point, "optixSbtRecordPackHeader(edge point hitgroup)" },
                                              { s.hitgroup_ray, "optixSbtRecordPackHeader(edge ray hitgroup)" },
                                              { s.hitgroup_topk, "optixSbtRecordPackHeader(edge topk hitgroup)" } });
        s.params_buffer = (CUdeviceptr) (uintptr_t) optix_target::malloc_device(sizeof(shared::optix::EdgeQueryParams));
        // The guard hands over the pipeline only after every record and the params buffer exist.
        s.pipeline = guard.release();
    } catch (...) {
        destroy_query_objects(s);
        free_query_buffers(s);
        throw;
    }
}

void SceneEdgeOptix::launch(shared::optix::EdgeQueryKind kind, const shared::optix::EdgeQueryParams &params) {
    SceneEdgeOptixState &s = *state;
    // The ray and top-k kinds get their own raygen records; any other kind falls back to the point
    // query.
    const CUdeviceptr raygen = kind == shared::optix::EdgeQueryRay    ? s.raygen_ray_record
                               : kind == shared::optix::EdgeQueryTopK ? s.raygen_topk_record
                                                                       : s.raygen_point_record;
    // The launch width is params.query_count, one launch index per query.
    launch_with_record(s.pipeline, s.params_buffer, &params, sizeof params,
                       launch_sbt(raygen, s.miss_record, s.hitgroup_records, 3), params.query_count,
                       "optixLaunch(edge query)");
}

// Pipeline creation comes first, so a failure there leaves the geometry and `built` unchanged.
void SceneEdgeOptix::build(const SceneEdgeGeometry &edges, const Bool &mask) {
    if ((int64_t) mask.size() != (int64_t) edges.size())
        throw std::runtime_error("SceneEdgeOptix::build(): mask size must match the edge count.");
    ensure_pipeline();
    copy_edge_geometry(edges);
    // The mask is only stored here; no structure is built from it, so set_mask can change it
    // without a rebuild.
    edge_mask = mask;
    stage_radii = compute_stage_radii(edges);
    // Passes update false, so every stage gets a full build.
    build_stage_gases(false);
    built = true;
}

// The change list only gates the call: all edges are copied again and every stage is rebuilt or
// updated.
void SceneEdgeOptix::refit(const SceneEdgeGeometry &edges, const std::vector<EdgeRange> &changed) {
    if (!built)
        throw std::runtime_error("SceneEdgeOptix::refit(): GAS is not built.");
    if (edge_count == 0 || changed.empty())
        return;
    std::vector<float> radii = compute_stage_radii(edges);
    // An in-place update is used only when the edge count and the stage count match and each
    // radius stays within 1%; for example, a stage of 2.0 accepts 1.98 to 2.02.
    bool update = radii.size() == stage_radii.size() && edges.size() == edge_count;
    for (size_t i = 0; update && i < radii.size(); ++i) {
        const float lo = stage_radii[i] * 0.99f, hi = stage_radii[i] * 1.01f;
        update = lo <= radii[i] && radii[i] <= hi;
    }
    // The new radii are stored either way, and the next refit compares against them.
    stage_radii = std::move(radii);
    copy_edge_geometry(edges);
    build_stage_gases(update);
}

void SceneEdgeOptix::set_mask(const Bool &mask) {
    if (!built)
        throw std::runtime_error("SceneEdgeOptix::set_mask(): GAS is not built.");
    if ((int64_t) mask.size() != (int64_t) edge_count)
        throw std::runtime_error("SceneEdgeOptix::set_mask(): mask size must match the edge count.");
    edge_mask = mask;
}

SceneEdgeBVHStats SceneEdgeOptix::stats() const {
    if (!built)
        throw std::runtime_error("SceneEdgeOptix::stats(): GAS is not built.");
    // A flat structure: one conceptual node over single-edge leaves. Nothing
    // is divided, so an empty structure reports zeros throughout.
    SceneEdgeBVHStats s;
    const int n = edge_count;
    s.primitive_count = n;
    s.node_count = n > 0 ? 1 : 0;
    s.leaf_node_count = n > 0 ? n : 0;
    s.min_leaf_size = s.max_leaf_size = n > 0 ? 1 : 0;
    s.avg_leaf_size = n > 0 ? 1.0 : 0.0;
    s.leaf_size_histogram = { 0, n > 0 ? n : 0 };
    return s;
}

void SceneEdgeOptix::copy_edge_geometry(const SceneEdgeGeometry &edges) {
    edge_count = edges.size();
    edge_start = dr::detach<false>(edges.start);
    edge_vector = dr::detach<false>(edges.edge);
}

// Radii ascend across stages, and the last is always the diagonal L of the scene's box.
std::vector<float> SceneEdgeOptix::compute_stage_radii(const SceneEdgeGeometry &edges) const {
    std::vector<float> radii;
    const int n = edges.size();
    if (n < 1)
        return radii;
    const Vector3f start = dr::detach<false>(edges.start), vec = dr::detach<false>(edges.edge);
    dr::eval(start, vec);
    const std::vector<float> sx = download_uint32_array(start.x()), sy = download_uint32_array(start.y()),
                             sz = download_uint32_array(start.z()), vx = download_uint32_array(vec.x()),
                             vy = download_uint32_array(vec.y()), vz = download_uint32_array(vec.z());

    const float inf = std::numeric_limits<float>::infinity();
    float lo[3] = { inf, inf, inf }, hi[3] = { -inf, -inf, -inf };
    float g = 0.f;
    std::vector<float> lengths;
    lengths.reserve((size_t) n);
    // A downloaded array of one element is a broadcast value and serves every index.
    auto at = [](const std::vector<float> &v, size_t i) { return v.size() == 1 ? v[0] : v[i]; };
    for (size_t i = 0; i < (size_t) n; ++i) {
        const float s[3] = { at(sx, i), at(sy, i), at(sz, i) };
        const float v[3] = { at(vx, i), at(vy, i), at(vz, i) };
        for (int a = 0; a < 3; ++a) {
            const float e = s[a] + v[a];
            lo[a] = std::min(lo[a], std::min(s[a], e));
            hi[a] = std::max(hi[a], std::max(s[a], e));
        }
        // g tracks the longest edge, while `lengths` keeps only the positive, finite lengths for
        // the median.
        const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        g = std::max(g, length);
        if (length > 0.f && std::isfinite(length))
            lengths.push_back(length);
    }
    float d[3];
    for (int a = 0; a < 3; ++a)
        d[a] = std::max(0.f, hi[a] - lo[a]);
    // L is the diagonal of the scene's box, at least 0.001; C is the longest edge length, but at
    // least L * 1e-4.
    const float L = std::max(0.001f, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    const float C = std::max(L * 1e-4f, g);

    std::vector<float> candidates;
    // The candidates are 4C, 34C and L, each clamped into [1e-5, L]; for example, L = 10 and C =
    // 0.1 give 0.4, 3.4 and 10.
    for (float c : { 4.f * C, 34.f * C, L })
        if (std::isfinite(c) && c > 0.f)
            candidates.push_back(std::min(std::max(c, 1e-5f), L));
    std::sort(candidates.begin(), candidates.end());
    // A sorted candidate within 1% (plus 1e-6) of the last kept radius is dropped; for example,
    // with C = 1 and L = 10, the values 4, 10, 10 keep only 4 and 10.
    for (float c : candidates)
        if (radii.empty() || c > radii.back() * 1.01f + 1e-6f)
            radii.push_back(c);
    // The last stage is set to exactly L; L is appended when the largest kept radius is below
    // 0.999 L.
    if (radii.empty() || L * 0.999f > radii.back())
        radii.push_back(L);
    else
        radii.back() = L;
    // The longest edge sets the first stage, and every query tests every edge
    // within its radius: where most edges are far shorter (a few long ones,
    // noisy geometry), that is a fixed share of the whole scene per query.
    // Such a scene gets a first stage in front, from its median edge length
    // in place of the longest.
    if (!lengths.empty()) {
        // nth_element places the element at size / 2 (the upper middle for even counts) without a
        // full sort.
        std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
        const float median = lengths[lengths.size() / 2];
        const float first = std::min(std::max(4.f * std::max(L * 1e-4f, median), 1e-5f), L);
        // The median stage is added only when it is at most half the current first radius. For
        // example, median 0.01 with L = 10 gives 0.04, and 0.08 <= 0.4 puts it ahead of 0.4, 3.4
        // and 10.
        if (first * 2.f <= radii.front())
            radii.insert(radii.begin(), first);
    }
    return radii;
}

// Builds or updates one structure per stage radius; `update` takes effect only for stages that
// already have an output from an earlier build.
void SceneEdgeOptix::build_stage_gases(bool update) {
    std::vector<EdgeStageGas> &stages = state->stages;
    // With no edges, all stages and their buffers are released.
    if (edge_count <= 0) {
        for (EdgeStageGas &stage : stages)
            release_stage(stage);
        stages.clear();
        return;
    }
    // The native box kernel reads raw pointers, so the edge arrays are evaluated first.
    if (dr::schedule(edge_start.x(), edge_start.y(), edge_start.z(), edge_vector.x(), edge_vector.y(),
                     edge_vector.z()))
        dr::eval();

    // Stages past the new radius count free their buffers before the vector shrinks.
    for (size_t i = stage_radii.size(); i < stages.size(); ++i)
        release_stage(stages[i]);
    stages.resize(stage_radii.size());

    for (size_t i = 0; i < stages.size(); ++i) {
        EdgeStageGas &stage = stages[i];
        const float radius = stage_radii[i];
        // The edge builds get a buffer even for 0 bytes (non_null).
        optix_target::ensure_scratch(stage.aabb_buffer, stage.aabb_capacity, (size_t) edge_count * kAabbBytes, true);

        const float *sx = edge_start.x().data(), *sy = edge_start.y().data(), *sz = edge_start.z().data();
        const float *vx = edge_vector.x().data(), *vy = edge_vector.y().data(), *vz = edge_vector.z().data();
        // The box kernel runs outside Dr.Jit's stream: the edge arrays must be
        // complete before it reads them.
        jit_sync_thread();
        compute_edge_optix_aabbs_gpu(edge_count, sx, sy, sz, vx, vy, vz, radius, (void *) stage.aabb_buffer);
        stage.radius = radius;

        const CUdeviceptr aabb = stage.aabb_buffer;
        const unsigned int geometry_flags[1] = { OPTIX_GEOMETRY_FLAG_NONE };
        OptixBuildInput input{};
        input.type = OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES;
        input.customPrimitiveArray.aabbBuffers = &aabb;
        input.customPrimitiveArray.numPrimitives = (unsigned int) edge_count;
        input.customPrimitiveArray.strideInBytes = (unsigned int) kAabbBytes;
        input.customPrimitiveArray.flags = geometry_flags;
        input.customPrimitiveArray.numSbtRecords = 1;
        input.customPrimitiveArray.sbtIndexOffsetBuffer = 0;
        input.customPrimitiveArray.sbtIndexOffsetSizeInBytes = 0;
        input.customPrimitiveArray.sbtIndexOffsetStrideInBytes = 0;
        input.customPrimitiveArray.primitiveIndexOffset = 0;

        OptixAccelBuildOptions options{};
        options.buildFlags = OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
        // A stage without an output buffer, such as one just added by the resize, always gets a
        // full build.
        const bool do_update = update && stage.output_buffer != 0;
        options.operation = do_update ? OPTIX_BUILD_OPERATION_UPDATE : OPTIX_BUILD_OPERATION_BUILD;

        uint64_t temp_needed = 0;
        if (!do_update) {
            OptixAccelBufferSizes sizes{};
            ZARN_EDGE_OPTIX_CHECK(optix_api.optixAccelComputeMemoryUsage(state->context, &options, &input, 1, &sizes));
            stage.output_size_needed = sizes.outputSizeInBytes;
            stage.temp_size_build = sizes.tempSizeInBytes;
            stage.temp_size_update = sizes.tempUpdateSizeInBytes;
            // The temp buffer is sized for the larger of build and update, so later updates fit
            // without growing it.
            optix_target::ensure_scratch(stage.temp_buffer, stage.temp_capacity,
                                         std::max(stage.temp_size_build, stage.temp_size_update), true);
            free_device(stage.output_buffer);
            stage.output_buffer =
                (CUdeviceptr) optix_target::malloc_device((size_t) std::max<uint64_t>(stage.output_size_needed, 1));
            stage.output_size = stage.output_size_needed;
            temp_needed = stage.temp_size_build;
        } else {
            optix_target::ensure_scratch(stage.temp_buffer, stage.temp_capacity, stage.temp_size_update, true);
            temp_needed = stage.temp_size_update;
        }

        launch_audit_count_optix_accel_build();
        // Runs on Dr.Jit's stream, so later Dr.Jit work is ordered after it; stage.handle receives
        // this stage's traversable.
        ZARN_EDGE_OPTIX_CHECK(optix_api.optixAccelBuild(state->context, (CUstream) rt::jit_stream(), &options, &input,
                                                        1, stage.temp_buffer, (size_t) temp_needed,
                                                        stage.output_buffer, (size_t) stage.output_size,
                                                        &stage.handle, nullptr, 0));
    }
}

} // namespace zarn
