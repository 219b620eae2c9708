/*
 * Builds OptiX acceleration structures for triangle meshes and traces rays against them through
 * Dr.Jit's hit-object trace. There is one GAS per mesh and one IAS over per-mesh instances. build
 * validates the meshes, then creates the pipeline and SBT or borrows them from a trace source,
 * builds every GAS, writes the instances, builds the IAS and wraps all outputs in a structures
 * variable. sync refits or rebuilds changed GASes, re-uploads dirty instance runs and updates or
 * rebuilds the IAS; it builds into new memory whenever a recorded trace still holds the old
 * structures. Each query goes through begin_trace, whose per-query handle variable keeps the
 * traced structures alive, and OptixTraceBackend can split the meshes into static and dynamic
 * scenes that share the main scene's pipeline.
 */
#include "scene/scene_optix.h"

#include "platform/env.h"
#include "platform/optix_driver.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "platform/optix_common.h"
#include "platform/optix_target.h"
#include "scene/query_lanes.h"
#include "shared/segment_margin.h"

#include <drjit-core/jit.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

// Every OptiX result of the scene goes through Dr.Jit's OptiX check with this
// file's name and the call's line.
constexpr const char *kSourceFile = "backends/drjit/src/scene/scene_optix";
#define ZARN_OPTIX_SCENE_CHECK(call) optix_target::check((int) (call), kSourceFile, __LINE__)

// Serves as the bound in the finiteness tests below, where abs(x) < kInf is false for both inf and
// NaN, and as the t reported on lanes that miss.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Read once per process; a throwing parse leaves the static uninitialised, so
// an invalid value raises again at every later use until it is valid.
OptixBuildPreference dynamic_gas_preference() {
    // An empty value or "auto" keeps the default passed here (fast trace for dynamic GASes); other
    // accepted spellings are mapped by parse_optix_build_preference.
    static const OptixBuildPreference value =
        parse_optix_build_preference("ZARN_OPTIX_DYNAMIC_GAS_PREFERENCE", kOptixPreferFastTrace);
    return value;
}

OptixBuildPreference dynamic_ias_preference() {
    // The default for dynamic IAS builds is fast build, the opposite of the dynamic GAS default
    // above.
    static const OptixBuildPreference value =
        parse_optix_build_preference("ZARN_OPTIX_DYNAMIC_IAS_PREFERENCE", kOptixPreferFastBuild);
    return value;
}

OptixSplitMode cached_split_mode() {
    // Unlike the two preferences, an unset variable here means off.
    static const OptixSplitMode value = parse_optix_split_mode();
    return value;
}

// Both helpers only reinterpret the pointer value through uintptr_t; neither copies or translates
// memory.
CUdeviceptr dev(void *p) { return (CUdeviceptr) (uintptr_t) p; }
void *ptr(CUdeviceptr p) { return (void *) (uintptr_t) p; }

// Vertices are read through the record's device copy, indices straight from the mesh's flat index
// buffer, so that buffer must stay unchanged while the build queued with this input can read it.
OptixBuildInput triangle_input(OptixGasRecord &record, Mesh &mesh, const unsigned int *geometry_flags) {
    return triangle_build_input(&record.vertex_buffer_array, (unsigned int) mesh.num_vertices,
                                dev(mesh.flat_index_buffer.data()), (unsigned int) mesh.num_faces, geometry_flags);
}

/// The GAS reads the mesh's flat buffers through raw pointers: they must
/// hold what the counts say.
void check_mesh_buffers(const Mesh &mesh, const char *caller) {
    // Example: 4 vertices and 2 faces need exactly 12 floats and 6 indices; zero or negative
    // counts are refused as well.
    if (mesh.num_vertices <= 0 || mesh.num_faces <= 0 ||
        mesh.flat_vertex_buffer.size() != 3 * (size_t) mesh.num_vertices ||
        mesh.flat_index_buffer.size() != 3 * (size_t) mesh.num_faces)
        throw std::runtime_error(std::string(caller) +
                                 "(): the mesh's flat buffers do not match its vertex and face counts.");
}

// Copies 12 bytes per vertex (three floats) synchronously into the record's vertex copy, which
// must already be sized for num_vertices; build_gas allocates it once, and rebuild_gas and
// rebuild_gas_anew check the counts before coming here.
void copy_vertices(OptixGasRecord &record, Mesh &mesh) {
    launch_audit_count_jit_memcpy();
    CUdeviceptr src = dev(mesh.flat_vertex_buffer.data());
    optix_target::memcpy(ptr(record.vertex_copy), ptr(src), (size_t) mesh.num_vertices * 12);
}

/// 1e8 stands for an infinite extent (and for NaN and -inf ones on lanes
/// `traceable_extent` leaves untraced, so that no target sees them).
Float trace_tmax(const Float &tmax, size_t n) {
    // Example: tmax 5 stays 5, tmax inf becomes 1e8, and NaN fails the test and becomes 1e8; n
    // sizes the filled array to the lane count.
    return dr::select(dr::abs(tmax) < kInf, tmax, dr::full<Float>(1e8f, n));
}

// The triangle scenes' retired list. Created on first use and never destroyed.
RetiredPipelineList &retired_scene_pipelines() {
    static auto *list = new RetiredPipelineList();
    return *list;
}

/// Sets `options` back to a plain build when the scope ends, whether the
/// update it was prepared for went through or threw: the stored options
/// always describe a build.
struct RestoreBuildOperation {
    // The guarded options live in a record or in the state, so the reset outlives this helper.
    OptixAccelBuildOptions &options;
    ~RestoreBuildOperation() { options.operation = OPTIX_BUILD_OPERATION_BUILD; }
};

/// A Dr.Jit variable that owns `bytes` bytes at `buffer`: they are freed
/// (after the work queued before) once nothing refers to the variable.
uint32_t own_buffer(CUdeviceptr buffer, size_t bytes) { return optix_target::own_device_buffer(ptr(buffer), bytes); }

/// Drops the scene's reference to the owner of `buffer` (or frees a buffer
/// that no variable owns) and clears both.
void release_buffer(uint32_t &owner, CUdeviceptr &buffer) {
    // An owner of zero means the buffer was never handed to a variable and is freed at once;
    // otherwise only the scene's reference goes, and the memory is freed after the last holder
    // lets go.
    if (owner)
        jit_var_dec_ref(owner);
    else
        optix_target::free_device(buffer);
    owner = 0;
    buffer = 0;
}

/// The output variables a structures variable holds.
struct HeldStructures {
    // Each entry carries one reference taken in renew_structures_variable and dropped in
    // structures_freed.
    std::vector<uint32_t> variables;
};

// Acts only on the free notification; it drops every held output reference and deletes the holder,
// so the outputs may be freed only after the structures variable itself is gone.
void structures_freed(uint32_t, int free, void *data) {
    if (!free)
        return;
    auto *held = (HeldStructures *) data;
    for (uint32_t v : held->variables)
        jit_var_dec_ref(v);
    delete held;
}

/// Gives the state a structures variable over its current IAS and GASes; the
/// previous one stays alive for as long as a recorded trace holds it.
void renew_structures_variable(OptixSceneState &s) {
    // New references are taken on the IAS output and on each GAS output that exists, so the new
    // variable holds exactly the structures current at this moment.
    auto *held = new HeldStructures();
    held->variables.reserve(s.gas_records.size() + 1);
    if (s.ias_output_variable)
        held->variables.push_back(jit_var_inc_ref(s.ias_output_variable));
    for (const OptixGasRecord &r : s.gas_records)
        if (r.output_variable)
            held->variables.push_back(jit_var_inc_ref(r.output_variable));
    // The variable's value is the holder pointer; the callback registered next frees it together
    // with the references it holds.
    uint32_t index = jit_var_pointer(kJitBackend, held, 0, 0);
    jit_var_set_callback(index, structures_freed, held);
    // Only the scene's reference to the old variable goes; handle variables of recorded traces
    // that still refer to it keep it and its outputs alive.
    jit_var_dec_ref(s.structures_variable);
    s.structures_variable = index;
    // Cleared here so that begin_trace and sync renew the variable only after some build has
    // replaced an output.
    s.structures_stale = false;
}

} // namespace

// ------------------------------------------------------------ small records

OptixBuildPreference parse_optix_build_preference(const char *name, int default_value) {
    // Matching is against lower-case spellings; an empty value or "auto" returns default_value,
    // "relaxed" and "none" are aliases for fast build, and anything else throws an error that
    // names the variable.
    std::string v = platform::env_lower(name);
    if (v.empty() || v == "auto")
        return (OptixBuildPreference) default_value;
    if (v == "fast_trace" || v == "trace")
        return kOptixPreferFastTrace;
    if (v == "fast_build" || v == "build" || v == "relaxed" || v == "none")
        return kOptixPreferFastBuild;
    throw std::runtime_error(std::string("Invalid ") + name + ". Expected one of: auto, fast_trace, fast_build, relaxed.");
}

void OptixIntersection::reserve(int64_t n) {
    // When take_reserved_size returns false the four arrays are left untouched.
    if (!take_reserved_size(size, n, "OptixIntersection::reserve()"))
        return;
    // A zero size gives default (empty) arrays instead of zero-length allocations.
    if (n == 0) {
        shape_id = Int32();
        prim_id = Int32();
        barycentric = Vector2f();
        t = Float();
        return;
    }
    // The contents are uninitialised; intersect overwrites all four arrays.
    shape_id = dr::empty<Int32>((size_t) n);
    prim_id = dr::empty<Int32>((size_t) n);
    barycentric = dr::empty<Vector2f>((size_t) n);
    t = dr::empty<Float>((size_t) n);
}

// ------------------------------------------------------------ build

OptixScene::~OptixScene() {
    // Tolerates a scene that was never built, since release_optix_scene_state returns on null.
    release_optix_scene_state(state);
    state = nullptr;
}

// Throws instead of returning a null context for an unbuilt scene.
OptixDeviceContext OptixScene::context() const {
    if (!state)
        throw std::runtime_error("OptixScene::context(): scene is not built.");
    return state->context;
}

// The handle belongs to the IAS output of the last build or sync and changes when build_ias builds
// into new memory.
OptixTraversableHandle OptixScene::ias_handle() const {
    if (!state)
        throw std::runtime_error("OptixScene::ias_handle(): scene is not built.");
    return state->ias_handle;
}

// Every input is checked before the old state is released, so a rejected call leaves the previous
// scene usable.
void OptixScene::build(const std::vector<SceneMeshRef> &meshes, OptixScene *trace_source) {
    if (meshes.empty())
        throw std::runtime_error("OptixScene::build(): missing meshes.");
    if (trace_source && !trace_source->is_built())
        throw std::runtime_error("OptixScene::build(): trace_source must be built first.");
    for (const SceneMeshRef &ref : meshes) {
        if (!ref.mesh)
            throw std::runtime_error("OptixScene::build(): missing meshes.");
        check_mesh_buffers(*ref.mesh, "OptixScene::build");
    }

    // Replaces the whole state; the old one's outputs are freed only after traces that still hold
    // them have run.
    release_optix_scene_state(state);
    state = nullptr;
    load_optix_api();

    state = new OptixSceneState();
    OptixSceneState &s = *state;
    s.context = platform::optix_device_context();
    // A scene built with a trace_source borrows its pipeline and SBT; release_optix_scene_state
    // then drops these references instead of parking them.
    s.owns_pipeline = trace_source == nullptr;
    size_t n = meshes.size();

    if (trace_source) {
        // The borrowed SBT has one record per mesh_id of the source's mesh list, and instances
        // select records by mesh_id, so refs passed here must keep the source's mesh_ids. Their
        // range is not checked on this path.
        s.pipeline_variable = jit_var_inc_ref(trace_source->state->pipeline_variable);
        s.sbt_variable = jit_var_inc_ref(trace_source->state->sbt_variable);
    } else {
        // Refused before any OptiX object exists, so that nothing is left
        // behind that no pipeline owns.
        for (const SceneMeshRef &ref : meshes)
            if (ref.mesh_id < 0 || (size_t) ref.mesh_id >= n)
                throw std::runtime_error("OptixScene::build(): mesh_id is out of range for SBT records.");

        // Single-level instancing matches the IAS-over-GAS layout built below; triangles are the
        // only primitive type.
        s.pipeline_compile_options =
            pipeline_options(OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING, 0, 2,
                             (unsigned int) OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE);
        // Fills s.sbt and the program groups that the hit records below pack their headers from.
        create_hit_object_groups(s.context, s.program_group_descs, s.program_group_options, s.program_groups, s.sbt,
                                 kSourceFile, __LINE__);

        // Records are placed at mesh_id, not list position, so an instance's sbtOffset equal to
        // its mesh_id selects its own record.
        s.hitgroup_records.assign(n, OptixHitgroupRecord{});
        for (const SceneMeshRef &ref : meshes) {
            OptixHitgroupRecord &rec = s.hitgroup_records[(size_t) ref.mesh_id];
            rec.face_offset = ref.face_offset;
            rec.mesh_id = ref.mesh_id;
            // Each header is packed from program group 1 before the records are copied to the
            // device.
            ZARN_OPTIX_SCENE_CHECK(optix_api.optixSbtRecordPackHeader(s.program_groups[1], &rec));
        }

        // Example: 3 meshes need 3 * sizeof(OptixHitgroupRecord) bytes of pinned memory, and the
        // stride tells OptiX where record k starts.
        size_t bytes = n * sizeof(OptixHitgroupRecord);
        void *hit = optix_target::malloc_pinned(bytes);
        s.sbt.hitgroupRecordBase = dev(hit);
        s.sbt.hitgroupRecordStrideInBytes = sizeof(OptixHitgroupRecord);
        s.sbt.hitgroupRecordCount = (unsigned int) n;
        launch_audit_count_jit_memcpy_async();
        // The copy is queued asynchronously; its source is a member of the state, so it stays
        // valid as long as the state does.
        optix_target::memcpy_async(hit, s.hitgroup_records.data(), bytes);

        configure_hit_object_pipeline(s.pipeline_compile_options, s.program_groups, s.sbt, s.pipeline_variable,
                                      s.sbt_variable);
    }

    // GAS records follow list position, not mesh_id; sync looks them up with mesh_id, so the two
    // agree only when the list is ordered by mesh_id.
    s.gas_records.resize(n);
    for (size_t i = 0; i < n; ++i) {
        s.gas_records[i].dynamic = meshes[i].dynamic;
        // A single dynamic mesh makes the IAS updatable, in build_ias.
        s.has_dynamic_meshes = s.has_dynamic_meshes || meshes[i].dynamic;
        build_gas(s, s.gas_records[i], meshes[i]);
    }

    // The instances need every GAS handle, the IAS needs the uploaded instances, and the
    // structures variable must be renewed last so it holds the final outputs.
    s.write_instances(meshes);
    build_ias(s, false);
    renew_structures_variable(s);
}

// Serves the first build and rebuild_gas_anew; both end with a new output buffer and a new handle.
void OptixScene::build_gas(OptixSceneState &state, OptixGasRecord &record, const SceneMeshRef &ref) {
    Mesh &mesh = *ref.mesh;
    check_mesh_buffers(mesh, "OptixScene::build_gas");
    size_t nv = (size_t) mesh.num_vertices;

    // The device vertex copy and the recorded counts are set only once per record, which is why
    // later rebuilds must keep the vertex and face counts.
    if (!record.vertex_copy) {
        record.vertex_copy = dev(optix_target::malloc_device(nv * 12));
        record.vertex_buffer_array = record.vertex_copy;
        record.vertex_count = mesh.num_vertices;
        record.face_count = mesh.num_faces;
    }
    copy_vertices(record, mesh);

    unsigned int geometry_flags = OPTIX_GEOMETRY_FLAG_NONE;
    OptixBuildInput input = triangle_input(record, mesh, &geometry_flags);

    // Static meshes get compaction and fast trace; dynamic ones allow updates and trace faster
    // unless ZARN_OPTIX_DYNAMIC_GAS_PREFERENCE selects fast build.
    unsigned int flags;
    if (!record.dynamic)
        flags = OPTIX_BUILD_FLAG_ALLOW_COMPACTION | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    else
        flags = OPTIX_BUILD_FLAG_ALLOW_UPDATE |
                (dynamic_gas_preference() == kOptixPreferFastBuild ? 0u : (unsigned int) OPTIX_BUILD_FLAG_PREFER_FAST_TRACE);
    record.build_options = OptixAccelBuildOptions{};
    record.build_options.buildFlags = flags;
    record.build_options.operation = OPTIX_BUILD_OPERATION_BUILD;

    ZARN_OPTIX_SCENE_CHECK(
        optix_api.optixAccelComputeMemoryUsage(state.context, &record.build_options, &input, 1, &record.buffer_sizes));

    // Sized for the larger of build and update scratch, so a later rebuild_gas finds enough temp
    // memory.
    optix_target::ensure_scratch(record.temp_buffer, record.temp_size,
                                 std::max(record.buffer_sizes.tempSizeInBytes, record.buffer_sizes.tempUpdateSizeInBytes),
                                 false);

    // A GAS built before stays with the traces recorded against it.
    release_buffer(record.output_variable, record.output_buffer);
    // Marks the structures variable as out of date, so begin_trace or the end of sync renews it.
    state.structures_stale = true;
    record.output_size = record.buffer_sizes.outputSizeInBytes;
    record.output_buffer = dev(optix_target::malloc_device(record.output_size));
    // The new output belongs to a fresh owner variable from the start, so a throw further down
    // leaves no untracked allocation.
    record.output_variable = own_buffer(record.output_buffer, record.output_size);

    OptixAccelEmitDesc emit{};
    CUdeviceptr compacted_word = 0;
    // Only static GASes emit their compacted size, into 8 bytes of device memory read back below.
    if (!record.dynamic) {
        compacted_word = dev(optix_target::malloc_device(8));
        emit.result = compacted_word;
        emit.type = OPTIX_PROPERTY_TYPE_COMPACTED_SIZE;
    }

    // The stand-in reads the buffers on the host during the build.
    optix_target::wait_for_arrays();
    launch_audit_count_optix_accel_build();
    ZARN_OPTIX_SCENE_CHECK(optix_api.optixAccelBuild(
        state.context, optix_target::stream(), &record.build_options, &input, 1, record.temp_buffer,
        record.temp_size, record.output_buffer, record.output_size, &record.gas_handle,
        record.dynamic ? nullptr : &emit, record.dynamic ? 0u : 1u));

    // The synchronous copy waits for the build's emitted size. Example: an output of 1 MiB that
    // compacts to 600 KiB moves to a new 600 KiB buffer; if the size is not smaller, the build
    // output stays.
    if (!record.dynamic) {
        uint64_t compacted = 0;
        launch_audit_count_jit_memcpy();
        optix_target::memcpy(&compacted, ptr(compacted_word), sizeof compacted);
        optix_target::free_device(compacted_word);
        if (compacted < record.output_size) {
            CUdeviceptr buffer = dev(optix_target::malloc_device((size_t) compacted));
            // The owner exists before the compact call, so a failing compact frees the new buffer
            // through the catch below.
            uint32_t owner = own_buffer(buffer, (size_t) compacted);
            launch_audit_count_optix_accel_compact();
            try {
                ZARN_OPTIX_SCENE_CHECK(optix_api.optixAccelCompact(state.context, optix_target::stream(),
                                                                   record.gas_handle, buffer, (size_t) compacted,
                                                                   &record.gas_handle));
            } catch (...) {
                jit_var_dec_ref(owner);
                throw;
            }
            // The compact queued on the stream still reads the old output; release_buffer only
            // drops the reference, and freeing waits for the queued work.
            release_buffer(record.output_variable, record.output_buffer);
            record.output_buffer = buffer;
            record.output_variable = owner;
            record.output_size = (size_t) compacted;
        }
    }
}

// Fills one instance: the world transform's top three rows become OptiX's row-major 3x4 matrix,
// and the GAS handle and mesh_id are written in.
void make_optix_instance(OptixInstance &instance, const SceneMeshRef &ref, const OptixGasRecord &record) {
    std::memset(&instance, 0, sizeof instance);
    const Mesh &mesh = *ref.mesh;
    Matrix4fAD world = mesh.world_transform();

    Float entries[4][4];
    // All 16 detached entries are scheduled first so one jit_eval computes them together instead
    // of one evaluation per entry.
    bool scheduled = false;
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) {
            entries[r][c] = detached(world(r, c));
            scheduled |= jit_var_schedule(entries[r][c].index()) != 0;
        }
    if (scheduled)
        jit_eval();
    // Waits for the evaluation before the entries are read on the host.
    jit_sync_thread();

    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 4; ++c) {
            // release hands over the entry's reference, so it is dropped exactly once whether the
            // copy succeeds or throws; the fourth row's entries go with the array.
            uint32_t index = entries[r][c].release();
            try {
                copy_to_host(index, &instance.transform[r * 4 + c], 1);
            } catch (...) {
                jit_var_dec_ref(index);
                throw;
            }
            jit_var_dec_ref(index);
        }

    // The same mesh_id reaches intersect as shape_id through the InstanceId field and picks the
    // hit record through sbtOffset.
    instance.instanceId = (unsigned int) ref.mesh_id;
    instance.sbtOffset = (unsigned int) ref.mesh_id;
    // All mask bits are set, matching the ray mask of 255 that begin_trace passes.
    instance.visibilityMask = 255;
    instance.flags = OPTIX_INSTANCE_FLAG_NONE;
    instance.traversableHandle = record.gas_handle;
}

void OptixSceneState::write_instances(const std::vector<SceneMeshRef> &meshes) {
    // Resizing only adds default entries; each entry is then fully rewritten from its mesh and GAS
    // record.
    instances.resize(meshes.size(), OptixInstance{});
    for (size_t i = 0; i < meshes.size(); ++i)
        make_optix_instance(instances[i], meshes[i], gas_records[i]);
    // Uploads every instance, whatever was there before.
    upload_instances(0, meshes.size());
}

void OptixSceneState::upload_instances(size_t first, size_t count) {
    if (count == 0)
        return;
    // Written as count > size - first so the sum cannot overflow; example: 4 instances, first 3,
    // count 2 gives 2 > 1 and throws.
    if (first > instances.size() || count > instances.size() - first)
        throw std::runtime_error("OptixScene::sync(): dirty instance index is out of range.");
    // The device buffer is allocated on the first upload, sized for the instance count at that
    // time.
    if (!instances.empty() && !instance_buffer)
        instance_buffer = dev(optix_target::malloc_device(instances.size() * sizeof(OptixInstance)));
    launch_audit_count_jit_memcpy();
    // A synchronous copy of count instances to byte offset first * sizeof(OptixInstance).
    optix_target::memcpy((char *) ptr(instance_buffer) + first * sizeof(OptixInstance), &instances[first],
                         count * sizeof(OptixInstance));
}

void OptixScene::build_ias(OptixSceneState &s, bool update) {
    // Cached trace tables describe the old IAS, so they are dropped before anything changes, even
    // if the build below throws.
    s.trace_tables.reset();
    if (s.instances.empty())
        throw std::runtime_error("OptixScene: missing instances for IAS build.");

    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    input.instanceArray.instances = s.instance_buffer;
    input.instanceArray.numInstances = (unsigned int) s.instances.size();
    input.instanceArray.instanceStride = sizeof(OptixInstance);

    unsigned int flags;
    // Static scenes trace fast; scenes with dynamic meshes allow updates and trace fast only when
    // ZARN_OPTIX_DYNAMIC_IAS_PREFERENCE asks for it.
    if (!s.has_dynamic_meshes)
        flags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    else
        flags = OPTIX_BUILD_FLAG_ALLOW_UPDATE |
                (dynamic_ias_preference() == kOptixPreferFastTrace ? (unsigned int) OPTIX_BUILD_FLAG_PREFER_FAST_TRACE : 0u);
    s.ias_build_options.buildFlags = flags;
    s.ias_build_options.operation = update ? OPTIX_BUILD_OPERATION_UPDATE : OPTIX_BUILD_OPERATION_BUILD;
    s.ias_build_options.motionOptions = OptixMotionOptions{};
    // Whatever happens below, the stored operation is back to BUILD when this call returns.
    RestoreBuildOperation restore{ s.ias_build_options };

    // A full build gets new output memory and a new owner; an update rewrites the existing output
    // and reuses the sizes from the last full build.
    if (!update) {
        ZARN_OPTIX_SCENE_CHECK(optix_api.optixAccelComputeMemoryUsage(s.context, &s.ias_build_options, &input, 1,
                                                                      &s.ias_buffer_sizes));
        // An IAS built before stays with the traces recorded against it.
        release_buffer(s.ias_output_variable, s.ias_output_buffer);
        s.structures_stale = true;
        s.ias_output_size = s.ias_buffer_sizes.outputSizeInBytes;
        s.ias_output_buffer = dev(optix_target::malloc_device(s.ias_output_size));
        s.ias_output_variable = own_buffer(s.ias_output_buffer, s.ias_output_size);
        optix_target::ensure_scratch(s.ias_temp_buffer, s.ias_temp_size,
                                     std::max(s.ias_buffer_sizes.tempSizeInBytes, s.ias_buffer_sizes.tempUpdateSizeInBytes),
                                     false);
    }

    optix_target::wait_for_arrays();
    launch_audit_count_optix_accel_build();
    // The scratch size passed matches the operation: tempUpdateSizeInBytes for updates,
    // tempSizeInBytes for builds.
    ZARN_OPTIX_SCENE_CHECK(optix_api.optixAccelBuild(
        s.context, optix_target::stream(), &s.ias_build_options, &input, 1, s.ias_temp_buffer,
        update ? s.ias_buffer_sizes.tempUpdateSizeInBytes : s.ias_buffer_sizes.tempSizeInBytes,
        s.ias_output_buffer, s.ias_output_size, &s.ias_handle, nullptr, 0));
}

// ------------------------------------------------------------ traces

struct OptixScene::Trace {
    // Filled from the scene state in begin_trace and passed to every trace of this query.
    optix_target::TraceTarget target;
    // The handle, ray and constant arguments stay referenced until the trace
    // is recorded.
    Float ox, oy, oz, dx, dy, dz, tmin, tmax, time;
    // The ray arguments are Dr.Jit arrays so that their variable indices stay valid in args while
    // the Trace exists.
    UInt32 mask, flags, sbt_offset, sbt_stride, miss_index;
    // Order: handle, origin x y z, direction x y z, tmin, tmax, time, mask, flags, SBT offset, SBT
    // stride, miss index; the members above own these indices.
    uint32_t args[15];

    // Outputs come back in the order of fields; each index is stolen, so the returned arrays carry
    // the references the trace produced.
    std::vector<UInt32> run(std::initializer_list<OptixHitObjectField> fields, const Bool &active) {
        std::vector<OptixHitObjectField> f(fields);
        std::vector<uint32_t> out(f.size(), 0);
        optix_target::ray_trace(target, args, (uint32_t) f.size(), f.data(), out.data(), active.index());
        std::vector<UInt32> r;
        r.reserve(out.size());
        for (uint32_t index : out)
            r.push_back(UInt32::steal(index));
        return r;
    }
};

// Every query goes through here; the returned Trace is used right away, before any sync can change
// the state.
OptixScene::Trace OptixScene::begin_trace(const Vector3f &o, const Vector3f &d, const Float &tmin,
                                          const Float &tmax, uint32_t ray_flags, const char *caller) {
    // Callers check readiness first; a null state must still not be read.
    if (!state)
        throw std::runtime_error(std::string(caller) + "(): scene is not built.");
    // instances points into the state's vector and stays valid only until that vector is resized.
    OptixSceneState &s = *state;
    Trace t;
    t.target.ias = s.ias_handle;
    t.target.instances = s.instances.data();
    t.target.instance_count = s.instances.size();
    t.target.pipeline = s.pipeline_variable;
    t.target.sbt = s.sbt_variable;
    t.target.tables = &s.trace_tables;

    // Only after a sync that failed part-way can the structures have changed
    // since the last build or sync.
    if (s.structures_stale)
        renew_structures_variable(s);
    // A new handle variable per query; the previous one goes when nothing
    // refers to it any more. Each holds the structures it traces.
    uint32_t handle = optix_target::make_handle_variable(t.target, s.structures_variable);
    // The scene keeps one reference to its last handle; sync drops it before counting who else
    // holds the structures.
    jit_var_dec_ref(s.handle_variable);
    s.handle_variable = handle;

    t.ox = o.x(), t.oy = o.y(), t.oz = o.z();
    t.dx = d.x(), t.dy = d.y(), t.dz = d.z();
    t.tmin = tmin;
    t.tmax = tmax;
    // Constant arguments: time 0, mask 255, SBT offset 0 and stride 1, so the hit record is the
    // instance's sbtOffset, and miss index 0.
    t.time = Float(0.f);
    t.mask = UInt32(255u);
    t.flags = UInt32(ray_flags);
    t.sbt_offset = UInt32(0u);
    t.sbt_stride = UInt32(1u);
    t.miss_index = UInt32(0u);
    uint32_t args[15] = { handle,         t.ox.index(),   t.oy.index(),       t.oz.index(),
                          t.dx.index(),   t.dy.index(),   t.dz.index(),       t.tmin.index(),
                          t.tmax.index(), t.time.index(), t.mask.index(),     t.flags.index(),
                          t.sbt_offset.index(), t.sbt_stride.index(), t.miss_index.index() };
    // The indices stay valid when the Trace is returned, because its members keep their variables
    // referenced.
    std::memcpy(t.args, args, sizeof args);
    return t;
}

// Finds the closest hit per lane, with a fixed tmin of 0.001 and no hit programs.
OptixIntersection OptixScene::intersect(const RayDataJit &rays, Bool &active) {
    size_t n = ray_lane_count("OptixScene::intersect", rays, active);
    OptixIntersection result;
    result.reserve((int64_t) n);
    // A trace of no lanes would hand Dr.Jit's trace empty (null) variables.
    if (n == 0) {
        active = Bool();
        return result;
    }

    // Hits are read from the hit object: no program runs.
    constexpr uint32_t kFlags = OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    Trace trace = begin_trace(rays.o, rays.d, Float(0.001f), trace_tmax(rays.tmax, n), kFlags,
                              "OptixScene::intersect");
    // Lanes whose extent traceable_extent rejects are not traced, so the 1e8 put in by trace_tmax
    // never counts as a hit.
    const Bool traced = active && traceable_extent(rays.tmax);
    std::vector<UInt32> f = trace.run({ OptixHitObjectField::IsHit, OptixHitObjectField::RayTMax,
                                        OptixHitObjectField::Attribute0, OptixHitObjectField::Attribute1,
                                        OptixHitObjectField::PrimitiveIndex, OptixHitObjectField::InstanceId },
                                      traced);

    // The IsHit output counts only on traced lanes.
    Bool valid = traced && (f[0] != 0u);
    result.t = dr::reinterpret_array<Float>(f[1]);
    result.barycentric = Vector2f(dr::reinterpret_array<Float>(f[2]), dr::reinterpret_array<Float>(f[3]));
    // prim_id is the primitive index inside the mesh; unlike segment_visibility, no face offset is
    // added.
    result.prim_id = Int32(f[4]);
    result.shape_id = Int32(f[5]);

    // Lanes that miss get t = inf and shape_id = prim_id = -1; active ends as the lanes that hit.
    result.t = dr::select(valid, result.t, Float(kInf));
    result.shape_id = dr::select(valid, result.shape_id, Int32(-1));
    result.prim_id = dr::select(valid, result.prim_id, Int32(-1));
    active = valid;
    return result;
}

OptixIntersection OptixScene::intersect(const RayDataAD &rays, Bool &active) {
    // Traces the detached rays, so no gradient flows through the hit; the caller's active is
    // narrowed to the lanes that hit.
    Bool a = active;
    OptixIntersection result = intersect(detached(rays), a);
    active = active && a;
    return result;
}

// Stops at the first hit within the extent and reports occlusion only on traced lanes; zero lanes
// give an empty mask.
Bool OptixScene::shadow_test(const RayDataJit &rays, const Bool &active) {
    size_t n = ray_lane_count("OptixScene::shadow_test", rays, active);
    if (n == 0)
        return Bool();
    constexpr uint32_t kFlags = OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT |
                                OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    Trace trace = begin_trace(rays.o, rays.d, Float(0.001f), trace_tmax(rays.tmax, n), kFlags,
                              "OptixScene::shadow_test");
    const Bool traced = active && traceable_extent(rays.tmax);
    std::vector<UInt32> f = trace.run({ OptixHitObjectField::IsHit }, traced);
    return traced && (f[0] != 0u);
}

Bool OptixScene::shadow_test(const RayDataAD &rays, const Bool &active) {
    // Detaches the rays; occlusion carries no gradient.
    return shadow_test(detached(rays), active);
}

// Tests whether anything blocks each start-to-end segment. The traced ray is shortened by a margin
// at both ends, so surfaces at the endpoints do not count as blockers.
OptixSegmentHit OptixScene::segment_visibility(const Vector3f &start, const Vector3f &end, const Bool &active) {
    const size_t n = query_lane_count("OptixScene::segment_visibility", "start, end and active",
                                      { start.x().size(), start.y().size(), start.z().size(), end.x().size(),
                                        end.y().size(), end.z().size(), active.size() });
    // A trace of no lanes would hand Dr.Jit's trace empty (null) variables.
    if (n == 0)
        return OptixSegmentHit{ Bool(), Bool(), Int32() };
    // Lanes with any inf or NaN coordinate are neither traced nor reported visible or blocked.
    Bool finite = active;
    for (size_t i = 0; i < 3; ++i)
        finite = finite && (dr::abs(start[i]) < kInf) && (dr::abs(end[i]) < kInf);
    Bool a = finite;

    // The margin of the launched segment programs, in array arithmetic.
    struct Ops {
        static Float abs(const Float &x) { return dr::abs(x); }
        static Float max(const Float &x, const Float &y) { return dr::maximum(x, y); }
    };
    // The margin follows the same formula as the launched segment programs, evaluated on arrays.
    const Float margin =
        shared::segment_margin<Float, Ops>(1e-5f, start.x(), start.y(), start.z(), end.x(), end.y(), end.z());

    Vector3f delta = end - start;
    Float l2 = dr::squared_norm(delta);
    Float l = dr::sqrt(l2);
    // Segments no longer than twice the margin are not traced; len becomes 1 there only to keep
    // the division finite, and such lanes count as visible.
    Bool long_ = l > 2.f * margin;
    Float len = dr::select(long_, l, Float(1.f));
    Vector3f dir = delta * (1.f / len);

    // Example: length 10 and margin 0.01 put the origin 0.01 along the segment, with t in [0.01,
    // 9.98], covering points 0.02 to 9.99 from start.
    Vector3f origin = start + margin * dir;
    Float tmax = dr::maximum(len - 2.f * margin, 0.f);

    constexpr uint32_t kFlags = OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT |
                                OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    Trace trace = begin_trace(origin, dir, margin, tmax, kFlags, "OptixScene::segment_visibility");
    Bool mask = a && long_;
    std::vector<UInt32> f = trace.run({ OptixHitObjectField::IsHit, OptixHitObjectField::PrimitiveIndex,
                                        OptixHitObjectField::SBTDataPointer },
                                      mask);

    OptixSegmentHit hit;
    hit.blocked = mask && (f[0] != 0u);
    UInt32 face_offset =
        UInt32::steal(optix_target::sbt_data_load_u32(trace.target, f[2].index(), 0, hit.blocked.index()));
    // Lanes that are not blocked get -1.
    hit.blocker_prim_id = dr::select(hit.blocked, Int32(f[1]) + Int32(face_offset), dr::full<Int32>(-1, n));
    // Untraced short segments count as visible, traced ones are visible unless blocked, and
    // non-finite lanes are never visible.
    hit.visible = a && (!long_ || !hit.blocked);
    return hit;
}

// ------------------------------------------------------------ updates

void OptixScene::rebuild_gas(OptixSceneState &s, OptixGasRecord &record, Mesh *mesh) {
    // The refit writes into buffers sized at the build.
    if (!mesh || mesh->num_vertices != record.vertex_count || mesh->num_faces != record.face_count)
        throw std::runtime_error("OptixScene::rebuild_gas(): vertex and face counts must match the build.");
    // The counts are checked first because the update writes into the vertex copy and output sized
    // at the build.
    check_mesh_buffers(*mesh, "OptixScene::rebuild_gas");

    // The update rewrites the vertex copy and the output in place; sync takes this path only when
    // no recorded trace still holds them.
    copy_vertices(record, *mesh);
    unsigned int geometry_flags = OPTIX_GEOMETRY_FLAG_NONE;
    OptixBuildInput input = triangle_input(record, *mesh, &geometry_flags);

    // The guard below returns the record's options to BUILD when the update ends or throws.
    record.build_options.operation = OPTIX_BUILD_OPERATION_UPDATE;
    RestoreBuildOperation restore{ record.build_options };
    // Usually a no-op, since build_gas already reserved room for the update scratch.
    optix_target::ensure_scratch(record.temp_buffer, record.temp_size, record.buffer_sizes.tempUpdateSizeInBytes,
                                 false);
    optix_target::wait_for_arrays();
    launch_audit_count_optix_accel_build();
    ZARN_OPTIX_SCENE_CHECK(optix_api.optixAccelBuild(
        s.context, optix_target::stream(), &record.build_options, &input, 1, record.temp_buffer,
        record.buffer_sizes.tempUpdateSizeInBytes, record.output_buffer, record.output_size, &record.gas_handle,
        nullptr, 0));
}

// Used by sync while traces are pending; build_gas gives the GAS new output memory and a new
// handle, and leaves the old output to its holders.
void OptixScene::rebuild_gas_anew(OptixSceneState &s, OptixGasRecord &record, const SceneMeshRef &ref) {
    // The build reuses the vertex copy sized at the first build.
    if (!ref.mesh || ref.mesh->num_vertices != record.vertex_count || ref.mesh->num_faces != record.face_count)
        throw std::runtime_error("OptixScene::rebuild_gas(): vertex and face counts must match the build.");
    build_gas(s, record, ref);
}

// Applies mesh updates by refitting or rebuilding each changed GAS, re-uploading dirty instances
// and updating or rebuilding the IAS; gas_update_ms and ias_update_ms record the time spent.
void OptixScene::sync(const std::vector<SceneMeshRef> &meshes, const std::vector<MeshUpdate> &updates) {
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    };

    if (!state)
        throw std::runtime_error("OptixScene::sync(): scene is not built.");
    // The timings reset on every call, so an empty update list reports zero.
    gas_update_ms = 0.0;
    ias_update_ms = 0.0;
    if (updates.empty())
        return;

    OptixSceneState &s = *state;
    // Instances and GASes change from here on, also when a step below throws.
    s.trace_tables.reset();
    // Every recorded trace holds the structures variable through its handle
    // variable until it has run or been dropped. The scene's own reference
    // to the handle of its last query is none of them; without it, any
    // holder besides the scene is a pending trace, which must go on seeing
    // the structures as they were: then the changed ones are built anew in
    // new memory instead of being updated in place.
    jit_var_dec_ref(s.handle_variable);
    // Dropped so that it does not count toward pending below.
    s.handle_variable = 0;
    // Example: only the scene holds the structures variable, giving a count of 1 and in-place
    // updates; a recorded trace that has not run adds a reference, giving 2 and rebuilds in new
    // memory.
    const bool pending = s.structures_variable && jit_var_ref(s.structures_variable) > 1;
    // A trace that another thread launched since the caller last waited
    // held the structures until then and may still be running: updates in
    // place wait for it. (No new one can be recorded: that takes the
    // interpreter lock this call holds.)
    if (!pending)
        jit_sync_device();
    // One byte per mesh position; mesh_id is used as that position for meshes, GAS records and
    // instances.
    std::vector<uint8_t> dirty(meshes.size(), 0);
    bool gas_changed = false;

    for (const MeshUpdate &u : updates) {
        if (u.mesh_id < 0 || (size_t) u.mesh_id >= s.gas_records.size())
            throw std::runtime_error("OptixScene::sync(): mesh_id is out of range.");
        // The dirty bytes and the mesh list are indexed by the same position.
        if ((size_t) u.mesh_id >= meshes.size())
            throw std::runtime_error("OptixScene::sync(): instance cache size does not match the scene mesh count.");
        // A transform change only rewrites the instance; the GAS stays.
        if (u.transform_changed)
            dirty[(size_t) u.mesh_id] = 1;
        if (u.vertices_changed) {
            OptixGasRecord &record = s.gas_records[(size_t) u.mesh_id];
            if (!record.dynamic)
                throw std::runtime_error("OptixScene::sync(): attempted to update a non-dynamic mesh.");
            gas_changed = true;
            // A GAS that got a new handle must be rewritten into its instance; refits in place
            // normally keep the handle.
            OptixTraversableHandle before = record.gas_handle;
            auto t0 = clock::now();
            if (pending)
                rebuild_gas_anew(s, record, meshes[(size_t) u.mesh_id]);
            else
                rebuild_gas(s, record, meshes[(size_t) u.mesh_id].mesh);
            gas_update_ms += ms_since(t0);
            if (record.gas_handle != before)
                dirty[(size_t) u.mesh_id] = 1;
        }
    }

    // Positions are collected in ascending order, which the run grouping below relies on.
    std::vector<size_t> positions;
    for (size_t i = 0; i < dirty.size(); ++i)
        if (dirty[i])
            positions.push_back(i);

    if (!positions.empty()) {
        if (s.instances.size() != meshes.size() || s.gas_records.size() != meshes.size())
            throw std::runtime_error("OptixScene::sync(): instance cache size does not match the scene mesh count.");
        for (size_t d : positions) {
            if (d >= meshes.size())
                throw std::runtime_error("OptixScene::sync(): dirty instance index is out of range.");
            make_optix_instance(s.instances[d], meshes[d], s.gas_records[d]);
        }
        // Example: dirty {1,2,3,7} out of 10 uploads one run (first 1, count 3) and one run (7,
        // 1); when every instance is dirty, one upload covers all of them.
        if (positions.size() == s.instances.size()) {
            s.upload_instances(0, s.instances.size());
        } else {
            size_t i = 0;
            while (i < positions.size()) {
                size_t j = i + 1;
                while (j < positions.size() && positions[j] == positions[j - 1] + 1)
                    ++j;
                s.upload_instances(positions[i], j - i);
                i = j;
            }
        }
    }

    if (gas_changed || !positions.empty()) {
        auto t0 = clock::now();
        // The IAS is updated in place when nothing holds the old one and built anew in new memory
        // otherwise.
        build_ias(s, !pending);
        ias_update_ms = ms_since(t0);
    }
    // The old structures go once the traces that hold them have run.
    if (s.structures_stale)
        renew_structures_variable(s);
}

// ------------------------------------------------------------ release

void deferred_jit_optix_release(OptixSceneState *state) {
    // Nothing is parked when neither variable exists.
    if (!state || (!state->pipeline_variable && !state->sbt_variable))
        return;
    // The retired list keeps the pipeline and SBT variables instead of dropping them here.
    retired_scene_pipelines().park(state->pipeline_variable, state->sbt_variable);
}

// Reports how many pipelines the retired list of triangle scenes holds.
size_t retired_scene_pipeline_count() { return retired_scene_pipelines().size(); }

void release_optix_scene_state(OptixSceneState *state) {
    if (!state)
        return;
    // Waits for this thread's queued work before the buffers below are freed.
    jit_sync_thread();
    // A scene that owns its pipeline parks it; a scene that borrowed one drops its references
    // through release_pipeline_pair.
    if (state->owns_pipeline) {
        deferred_jit_optix_release(state);
    } else {
        release_pipeline_pair(state->pipeline_variable, state->sbt_variable);
    }
    for (OptixGasRecord &r : state->gas_records) {
        // The vertex copies and the scratch memory belong to the scene alone and are freed
        // directly.
        optix_target::free_device(r.vertex_copy);
        r.vertex_buffer_array = 0;
        optix_target::free_device(r.temp_buffer);
        r.temp_size = 0;
        // Pending traces keep the structures they trace until they have run.
        release_buffer(r.output_variable, r.output_buffer);
        r.output_size = 0;
        r.gas_handle = 0;
    }
    // The instance buffer and the IAS scratch are freed directly; the IAS output waits for its
    // remaining holders.
    optix_target::free_device(state->instance_buffer);
    optix_target::free_device(state->ias_temp_buffer);
    release_buffer(state->ias_output_variable, state->ias_output_buffer);
    jit_var_dec_ref(state->handle_variable);
    state->handle_variable = 0;
    // Dropping the structures variable lets its callback release the outputs once no trace handle
    // holds it.
    jit_var_dec_ref(state->structures_variable);
    state->structures_variable = 0;
    state->trace_tables.reset();
    delete state;
}

// ------------------------------------------------------------ backend

OptixSplitMode parse_optix_split_mode() {
    // An empty value means off; build splits only for on, so auto_ currently leaves one scene too.
    std::string v = platform::env_lower("ZARN_OPTIX_SPLIT_MODE");
    if (v.empty())
        return OptixSplitMode::off;
    if (v == "auto")
        return OptixSplitMode::auto_;
    if (v == "off" || v == "false" || v == "0")
        return OptixSplitMode::off;
    if (v == "on" || v == "true" || v == "1")
        return OptixSplitMode::on;
    throw std::runtime_error("Invalid ZARN_OPTIX_SPLIT_MODE. Expected one of: auto, off, on.");
}

OptixTraceBackend::~OptixTraceBackend() = default;

bool OptixTraceBackend::is_built() const {
    // In split mode all three scenes must exist and be built.
    if (split)
        return main_scene && static_scene && dynamic_scene && main_scene->is_built() && static_scene->is_built() &&
               dynamic_scene->is_built();
    return main_scene && main_scene->is_built();
}

void OptixTraceBackend::build(const std::vector<SceneMeshRef> &meshes, const std::vector<bool> &dynamic) {
    // Example: dynamic flags {false, true, false} give d = 1 and s = 2; the meshes split only when
    // both counts are non-zero and the mode is on.
    mesh_count = (int32_t) meshes.size();
    size_t d = (size_t) std::count(dynamic.begin(), dynamic.end(), true);
    size_t s = dynamic.size() - d;

    OptixSplitMode mode = cached_split_mode();
    split = s > 0 && d > 0 && mode == OptixSplitMode::on;

    dynamic_mesh_ids.clear();
    dynamic_index.assign(dynamic.size(), -1);

    // All three scenes are recreated on each build, releasing the previous ones; without a split,
    // the static and dynamic scenes stay unbuilt.
    main_scene = std::make_unique<OptixScene>();
    static_scene = std::make_unique<OptixScene>();
    dynamic_scene = std::make_unique<OptixScene>();

    if (!split) {
        // Without a split, each GAS takes its dynamic flag from SceneMeshRef::dynamic, not from
        // the vector.
        main_scene->build(meshes, nullptr);
        return;
    }

    // Split lists take refs by position.
    if (dynamic.size() > meshes.size())
        throw std::runtime_error("OptixTraceBackend::build(): the dynamic flags do not match the mesh list.");
    std::vector<SceneMeshRef> static_list, dynamic_list;
    static_list.reserve(s);
    dynamic_list.reserve(d);
    // Example: flags {false, true, false, true} give dynamic_mesh_ids {1, 3} and dynamic_index
    // {-1, 0, -1, 1}.
    for (size_t k = 0; k < dynamic.size(); ++k) {
        if (dynamic[k]) {
            dynamic_mesh_ids.push_back((int32_t) k);
            dynamic_index[k] = (int32_t) dynamic_list.size();
            dynamic_list.push_back(meshes[k]);
        } else {
            static_list.push_back(meshes[k]);
        }
    }
    // The main scene is built first so it owns the pipeline and SBT; the other two borrow them,
    // and their refs keep the original mesh_ids that select the main scene's records.
    main_scene->build(meshes, nullptr);
    static_scene->build(static_list, main_scene.get());
    dynamic_scene->build(dynamic_list, main_scene.get());
}

void OptixTraceBackend::sync(double times[2], const std::vector<SceneMeshRef> &meshes,
                             const std::vector<MeshUpdate> &updates) {
    // The times are zeroed first, so scenes that are not synced add nothing.
    times[0] = times[1] = 0.0;
    if (!split) {
        main_scene->sync(meshes, updates);
        times[0] = main_scene->gas_update_ms;
        times[1] = main_scene->ias_update_ms;
        return;
    }

    bool main_synced = false, dynamic_synced = false;
    if (!updates.empty()) {
        // The main scene receives every update with the original mesh_ids; the static scene is
        // never synced.
        main_scene->sync(meshes, updates);
        main_synced = true;
    }

    std::vector<SceneMeshRef> dynamic_list;
    dynamic_list.reserve(dynamic_mesh_ids.size());
    // The dynamic list is rebuilt by position from the caller's current refs, in the order used at
    // build.
    for (int32_t id : dynamic_mesh_ids) {
        if ((size_t) id >= meshes.size())
            throw std::runtime_error("OptixScene::sync(): instance cache size does not match the scene mesh count.");
        dynamic_list.push_back(meshes[(size_t) id]);
    }

    std::vector<MeshUpdate> dynamic_updates;
    for (const MeshUpdate &u : updates) {
        // Updates for static meshes are skipped here; the rest are renumbered, e.g. mesh 3 becomes
        // dynamic mesh 1.
        if (u.mesh_id < 0 || (size_t) u.mesh_id >= dynamic_index.size() || dynamic_index[(size_t) u.mesh_id] < 0)
            continue;
        MeshUpdate c = u;
        c.mesh_id = dynamic_index[(size_t) u.mesh_id];
        dynamic_updates.push_back(c);
    }
    if (!dynamic_updates.empty()) {
        dynamic_scene->sync(dynamic_list, dynamic_updates);
        dynamic_synced = true;
    }

    // Times of the scenes that were synced are added together.
    if (main_synced) {
        times[0] += main_scene->gas_update_ms;
        times[1] += main_scene->ias_update_ms;
    }
    if (dynamic_synced) {
        times[0] += dynamic_scene->gas_update_ms;
        times[1] += dynamic_scene->ias_update_ms;
    }
}

OptixLaunchScenes OptixTraceBackend::launch_scenes() const {
    OptixLaunchScenes r;
    // With a split, launches use the static and dynamic scenes; otherwise the main scene alone,
    // with no dynamic scene.
    r.primary = split ? static_scene.get() : main_scene.get();
    r.dynamic = split ? dynamic_scene.get() : nullptr;
    r.split = split ? 1u : 0u;
    r.mesh_count = mesh_count;
    return r;
}

} // namespace zarn
