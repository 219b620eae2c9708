/*
 * Builds, caches and runs the OptiX launch pipelines of the multipath queries. build compiles one
 * embedded module, makes its raygen, miss and hitgroup program groups, links them, packs their SBT
 * records to the device, then frees the groups and module and allocates a params buffer. launch
 * copies a caller's record into that buffer and starts the raygen picked by index, ordered after
 * the previous launch by one event. acquire_launch_pipeline shares pipelines through a
 * mutex-guarded map that lives until the process ends, keyed by the whole configuration and a
 * rounded hitgroup count. Each LaunchPipelineSlot maps to a configuration built from a module row
 * plus raygen entry names.
 */
#include "launch/launch_pipeline.h"

#include "platform/runtime.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "platform/optix_common.h"
#include "platform/optix_target.h"
#include "scene/scene_optix.h"
#include "shared/optix/accum_params.h"
#include "shared/optix/dfr_accum_params.h"
#include "shared/optix/dfr_path_params.h"
#include "shared/optix/refl_epc_params.h"
#include "shared/optix/reflection_trace_params.h"
#include "shared/optix/segment_visibility_params.h"

#include <cstring>
#include <map>
#include <stdexcept>

namespace zarn::optix_modules {
// Text and byte size of each embedded module; the size is passed with the text to create_module
// and also becomes part of the cache key.
extern const char reflection_trace[];
extern const size_t reflection_trace_size;
extern const char reflection_accumulation[];
extern const size_t reflection_accumulation_size;
extern const char reflection_epc[];
extern const size_t reflection_epc_size;
extern const char diffraction_accumulation[];
extern const size_t diffraction_accumulation_size;
extern const char diffraction_paths[];
extern const size_t diffraction_paths_size;
extern const char segment_visibility[];
extern const size_t segment_visibility_size;
} // namespace zarn::optix_modules

namespace zarn {

namespace {

static_assert(OPTIX_SBT_RECORD_HEADER_SIZE == 32, "SBT records of launch pipelines are bare 32-byte headers");
// The params buffer never holds fewer than this many bytes: a params_size of 200 gives 1024, one
// of 4096 gives 4096.
constexpr uint64_t kMinParamsCapacity = 1024;
// Used only by segment_visibility_module, as the params size of that row.
constexpr uint64_t kSegmentVisibilityParamsSize = sizeof(shared::optix::SegmentVisibilityParams);

// The caller's handle is nulled before the destroy call, so a throw from optix_check leaves no
// handle for the destructor to destroy a second time.
void destroy_group(OptixProgramGroup &group, const char *label) {
    if (!group)
        return;
    OptixProgramGroup g = group;
    group = nullptr;
    optix_check(optix_api.optixProgramGroupDestroy(g), label);
}

} // namespace

// ------------------------------------------------------------ OptixLaunchPipeline

OptixLaunchPipeline::~OptixLaunchPipeline() {
    // Return codes are discarded because a destructor must not throw, and each destroy call runs
    // only when its entry point is set.
    if (pipeline && optix_api.optixPipelineDestroy)
        (void) optix_api.optixPipelineDestroy(pipeline);
    // After a finished build these groups and the module are already null; they are still set only
    // when build threw partway through.
    if (optix_api.optixProgramGroupDestroy) {
        if (hitgroup_group)
            (void) optix_api.optixProgramGroupDestroy(hitgroup_group);
        if (miss_group)
            (void) optix_api.optixProgramGroupDestroy(miss_group);
        for (OptixProgramGroup g : raygen_groups)
            if (g)
                (void) optix_api.optixProgramGroupDestroy(g);
    }
    if (module && optix_api.optixModuleDestroy)
        (void) optix_api.optixModuleDestroy(module);
    optix_target::free_device(params_buffer);
    optix_target::free_device(hitgroup_records);
    optix_target::free_device(miss_record);
    for (CUdeviceptr &r : raygen_records)
        optix_target::free_device(r);
    raygen_groups.clear();
    raygen_records.clear();
    // The order event exists only after the first launch, which creates it.
    if (order_event_)
        (void) rt::event_destroy((rt::Event) order_event_);
}

// hitgroup_record_count_ is the rounded capacity from acquire_launch_pipeline, not a scene's exact
// count.
void OptixLaunchPipeline::build(OptixDeviceContext context, int32_t hitgroup_record_count_,
                                const OptixLaunchPipelineConfig &config) {
    // Each check throws before any OptiX object is made, so nothing has to be released on these
    // paths.
    if (!context)
        throw std::runtime_error("OptixLaunchPipeline::build(): invalid OptiX context.");
    if (hitgroup_record_count_ < 1)
        throw std::runtime_error("OptixLaunchPipeline::build(): hitgroup_record_count must be positive.");
    if (config.raygen_entries.empty())
        throw std::runtime_error("OptixLaunchPipeline::build(): config requires at least one raygen entry.");

    // The OptiX entry points used from here on come from optix_api, which this call fills in.
    load_optix_api();

    // Unlike the other pipelines, these raise OptiX's exceptions.
    OptixPipelineCompileOptions options =
        pipeline_options(OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING, config.payload_count, 2,
                         OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE);
    // The exception flags replace whatever pipeline_options set, so stack overflow, trace depth
    // and debug exceptions are all raised.
    options.exceptionFlags =
        OPTIX_EXCEPTION_FLAG_STACK_OVERFLOW | OPTIX_EXCEPTION_FLAG_TRACE_DEPTH | OPTIX_EXCEPTION_FLAG_DEBUG;
    module = create_module(context, options, config.module_ptx, (size_t) config.module_size, "multipath");

    // Raygen groups keep the order of config.raygen_entries, so raygen index i in launch selects
    // entry i.
    raygen_groups.reserve(config.raygen_entries.size());
    for (const char *entry : config.raygen_entries)
        raygen_groups.push_back(create_raygen_program_group(context, module, entry));
    miss_group = create_miss_program_group(context, module, config.miss_entry);
    hitgroup_group = create_hitgroup_program_group(context, module, config.closesthit_entry, config.anyhit_entry,
                                                   nullptr);

    // The link list holds all raygen groups first, then the miss group, then the hitgroup group.
    std::vector<OptixProgramGroup> link(raygen_groups);
    link.push_back(miss_group);
    link.push_back(hitgroup_group);
    OptixPipelineGuard guard;
    create_pipeline(context, options, link.data(), (unsigned int) link.size(), 2, "multipath", guard);
    // The guard holds the pipeline until creation succeeds, so a throw in create_pipeline leaves
    // no pipeline stored.
    pipeline = guard.release();

    // One device record per raygen group, in the same order, so launch can pick a record by index.
    raygen_records.reserve(raygen_groups.size());
    for (OptixProgramGroup g : raygen_groups)
        raygen_records.push_back(pack_sbt_record_to_device(g));
    miss_record = pack_sbt_record_to_device(miss_group);

    // All hitgroup records are packed from the single hitgroup group, capacity of them, so every
    // instance index below that capacity finds a record.
    hitgroup_records = pack_hitgroup_records_to_device({ hitgroup_group, "optixSbtRecordPackHeader(hitgroup)" },
                                                       (size_t) hitgroup_record_count_);

    // From here on launch uses only the pipeline and the device records, so the groups and module
    // are destroyed now, each handle nulled before its destroy call as in destroy_group.
    for (OptixProgramGroup &g : raygen_groups)
        destroy_group(g, "optixProgramGroupDestroy(raygen)");
    destroy_group(hitgroup_group, "optixProgramGroupDestroy(hitgroup)");
    destroy_group(miss_group, "optixProgramGroupDestroy(miss)");
    if (module) {
        OptixModule m = module;
        module = nullptr;
        optix_check(optix_api.optixModuleDestroy(m), "optixModuleDestroy(multipath)");
    }

    params_size = config.params_size;
    // Buffer size is the larger of params_size and kMinParamsCapacity, so launch accepts records
    // from params_size up to that capacity.
    params_capacity = params_size > kMinParamsCapacity ? params_size : kMinParamsCapacity;
    params_buffer = (CUdeviceptr) (uintptr_t) optix_target::malloc_device((size_t) params_capacity);

    hitgroup_record_count = hitgroup_record_count_;
    // Set last, so a pipeline whose build threw anywhere above is refused by launch.
    ready = true;
}

// width is passed as the launch width; size bounds the copy. With params_size 200 and capacity
// 1024, a size of 300 is accepted, while 100 and 2000 throw.
void OptixLaunchPipeline::launch(int32_t raygen_index, const void *params, uint64_t size, int32_t width) {
    if (!ready)
        throw std::runtime_error("OptixLaunchPipeline::launch(): pipeline is not ready.");
    if (raygen_index < 0 || (size_t) raygen_index >= raygen_records.size())
        throw std::runtime_error("OptixLaunchPipeline::launch(): raygen index out of range.");
    // The copy below reads max(params_size, size) bytes of the caller's
    // record: a smaller record would be read past its end.
    if (size < params_size)
        throw std::runtime_error(
            "OptixLaunchPipeline::launch(): params record is smaller than the pipeline's params size.");
    const uint64_t bytes = size;
    if (bytes > params_capacity)
        throw std::runtime_error("OptixLaunchPipeline::launch(): params buffer is too small.");

    // Launches on one pipeline share params_buffer and order_event_, so they are serialized from
    // the copy through the order record.
    std::lock_guard<std::mutex> guard(launch_mutex_);
    CUstream stream = optix_target::stream();
    rt::Stream rt_stream = (rt::Stream) (void *) stream;
    // The first launch has nothing to wait on; it only creates the event recorded after its own
    // launch.
    if (!order_event_) {
        rt::Event e = nullptr;
        check_cuda(rt::event_create(&e, false), "cudaEventCreateWithFlags(order)");
        order_event_ = (void *) e;
    } else {
        // Not a counted step: it only orders this copy after the last launch.
        check_cuda(rt::stream_wait_event(rt_stream, (rt::Event) order_event_), "cudaStreamWaitEvent(order)");
    }

    // The copy is counted in the audit before it is issued.
    launch_audit_count_jit_memcpy_async();
    optix_target::memcpy_async((void *) (uintptr_t) params_buffer, params, (size_t) bytes);

    // Only the raygen record changes between launches; miss and hitgroup records are shared by
    // every raygen of this pipeline.
    const OptixShaderBindingTable sbt = launch_sbt(raygen_records[(size_t) raygen_index], miss_record,
                                                   hitgroup_records, (unsigned int) hitgroup_record_count);

    const bool timing = launch_audit_timing_enabled();
    // The guards release the timing events if any check below throws before they are destroyed
    // explicitly.
    CudaEventGuard start, stop;
    if (timing) {
        check_cuda(rt::event_create(&start.event, true), "cudaEventCreateWithFlags(start)");
        check_cuda(rt::event_create(&stop.event, true), "cudaEventCreateWithFlags(stop)");
        launch_audit_count_cuda_event_record();
        check_cuda(rt::event_record(start.event, rt_stream), "cudaEventRecord(start)");
    }

    launch_counted(pipeline, params_buffer, (size_t) bytes, sbt, (unsigned int) width, "optixLaunch(multipath)");
    // Recorded after the launch on this stream, so the next launch's copy into params_buffer waits
    // until this launch has been issued ahead of it.
    check_cuda(rt::event_record((rt::Event) order_event_, rt_stream), "cudaEventRecord(order)");

    // Synchronizing on stop blocks the host until the launch ends; the guard fields are nulled
    // before the explicit destroys so the guards do not destroy the events again.
    if (timing) {
        launch_audit_count_cuda_event_record();
        check_cuda(rt::event_record(stop.event, rt_stream), "cudaEventRecord(stop)");
        check_cuda(rt::event_synchronize(stop.event), "cudaEventSynchronize(stop)");
        float ms = 0.f;
        check_cuda(rt::event_elapsed_ms(&ms, start.event, stop.event), "cudaEventElapsedTime(optixLaunch)");
        launch_audit_record_optix_time((double) ms);
        rt::Event s = start.event, t = stop.event;
        start.event = nullptr;
        stop.event = nullptr;
        check_cuda(rt::event_destroy(s), "cudaEventDestroy(start)");
        check_cuda(rt::event_destroy(t), "cudaEventDestroy(stop)");
    }
}

// ------------------------------------------------------------ cache

std::string join_raygen_names(const std::vector<const char *> &entries) {
    // Entries are joined with newlines and a null entry adds nothing: {"a","b"} gives "a\nb" and
    // {"a",nullptr} gives "a\n", so entry order is part of the key.
    std::string joined;
    for (const char *e : entries) {
        if (!joined.empty())
            joined.push_back('\n');
        if (e)
            joined += e;
    }
    return joined;
}

// A null name and an empty name both give an empty string in the key.
std::string string_or_empty(const char *s) { return s ? std::string(s) : std::string(); }

// Rounds up to a power of two with a minimum of 64: 1 and 64 give 64, 65 and 100 give 128, and
// zero or negative counts give 64, so close counts share one cached pipeline.
int32_t launch_pipeline_capacity(int32_t hitgroup_record_count) {
    int32_t capacity = 64;
    // Counts above 2^30 would overflow the doubling; no scene has that many
    // meshes (instance ids are 28 bits).
    while (capacity < hitgroup_record_count && capacity < (1 << 30))
        capacity *= 2;
    return capacity;
}

// The module text is stored as a pointer, so two keys match only when they name the same embedded
// module, not equal text at different addresses.
LaunchPipelineKey make_launch_pipeline_key(OptixDeviceContext context, int32_t capacity,
                                           const OptixLaunchPipelineConfig &config) {
    LaunchPipelineKey key;
    key.params_size = config.params_size;
    key.payload_count = config.payload_count;
    key.hitgroup_capacity = capacity;
    key.anyhit_name = string_or_empty(config.anyhit_entry);
    key.closesthit_name = string_or_empty(config.closesthit_entry);
    key.miss_name = string_or_empty(config.miss_entry);
    key.raygen_names = join_raygen_names(config.raygen_entries);
    key.module_size = config.module_size;
    key.module_text = config.module_ptx;
    key.context = context;
    return key;
}

// Fields are compared in a fixed order, each deciding only when the earlier ones are equal, which
// gives std::map a strict weak ordering; context and module text are compared by address.
bool LaunchPipelineKey::operator<(const LaunchPipelineKey &o) const {
    const uintptr_t c = (uintptr_t) context, oc = (uintptr_t) o.context;
    if (c != oc)
        return c < oc;
    const uintptr_t m = (uintptr_t) module_text, om = (uintptr_t) o.module_text;
    if (m != om)
        return m < om;
    if (module_size != o.module_size)
        return module_size < o.module_size;
    // std::string compares bytes as unsigned chars, the shorter prefix first.
    if (int r = raygen_names.compare(o.raygen_names))
        return r < 0;
    if (int r = miss_name.compare(o.miss_name))
        return r < 0;
    if (int r = closesthit_name.compare(o.closesthit_name))
        return r < 0;
    if (int r = anyhit_name.compare(o.anyhit_name))
        return r < 0;
    if (hitgroup_capacity != o.hitgroup_capacity)
        return hitgroup_capacity < o.hitgroup_capacity;
    if (payload_count != o.payload_count)
        return payload_count < o.payload_count;
    return params_size < o.params_size;
}

namespace {

// Created on first use and never destroyed: every pipeline that enters the
// cache lives until the process ends.
std::mutex &cache_mutex() {
    // Heap-allocated and never deleted, so the mutex stays valid for calls made while static
    // objects are being destroyed.
    static std::mutex *m = new std::mutex();
    return *m;
}

using PipelineMap = std::map<LaunchPipelineKey, std::shared_ptr<OptixLaunchPipeline>>;
// Created lazily by acquire_launch_pipeline and never deleted, so cached pipelines keep one
// reference until the process ends.
PipelineMap *cache_map = nullptr;  // made while the mutex is held

} // namespace

// The lock is held across build, so concurrent callers with the same key build once, and callers
// of other keys wait meanwhile. If build throws, nothing is inserted and the next call tries
// again.
std::shared_ptr<OptixLaunchPipeline> acquire_launch_pipeline(OptixDeviceContext context,
                                                             int32_t hitgroup_record_count,
                                                             const OptixLaunchPipelineConfig &config) {
    // The key uses the rounded capacity, so counts 70 and 120 both map to capacity 128 and share
    // one pipeline.
    const int32_t capacity = launch_pipeline_capacity(hitgroup_record_count);
    LaunchPipelineKey key = make_launch_pipeline_key(context, capacity, config);
    std::lock_guard<std::mutex> guard(cache_mutex());
    if (!cache_map)
        cache_map = new PipelineMap();
    auto it = cache_map->find(key);
    if (it != cache_map->end())
        return it->second;
    auto pipeline = std::make_shared<OptixLaunchPipeline>();
    pipeline->build(context, capacity, config);
    cache_map->emplace(std::move(key), pipeline);
    return pipeline;
}

// A filled slot is kept as it is, whatever configuration or count is passed.
void ensure_launch_pipeline(std::shared_ptr<OptixLaunchPipeline> &slot, OptixDeviceContext context,
                            int32_t hitgroup_record_count, const OptixLaunchPipelineConfig &config) {
    if (slot)
        return;
    slot = acquire_launch_pipeline(context, hitgroup_record_count, config);
}

// The returned reference stays valid while the slot or the cache map holds the pipeline; the map
// never releases it.
OptixLaunchPipeline &slot_launch_pipeline(LaunchPipelineCache &cache, LaunchPipelineSlot slot,
                                          const OptixScene &scene, int32_t hitgroup_record_count) {
    std::shared_ptr<OptixLaunchPipeline> &s = launch_pipeline_slot(cache, slot);
    // A launch asks for its slots more than once: build the configuration
    // (names and a vector) only while the slot is still empty.
    if (!s)
        ensure_launch_pipeline(s, scene.context(), hitgroup_record_count, launch_pipeline_config(slot));
    return *s;
}

// Zero before any pipeline has been acquired, since the map is created only then.
size_t launch_pipeline_cache_size() {
    std::lock_guard<std::mutex> guard(cache_mutex());
    return cache_map ? cache_map->size() : 0;
}

// ------------------------------------------------------------ configurations

namespace {

// The per-module part of a configuration: entry names, payload count and params size shared by
// every raygen of that module.
struct ModuleRow {
    const char *text;
    size_t size;
    const char *miss;
    const char *closesthit;
    const char *anyhit;
    int32_t payload_count;
    uint64_t params_size;
};

// Reflection trace has no anyhit program, so its key carries an empty anyhit name.
ModuleRow reflection_trace_module() {
    return { optix_modules::reflection_trace, optix_modules::reflection_trace_size, "__miss__reflection",
             "__closesthit__reflection", nullptr, 6, sizeof(shared::optix::ReflectionTraceParams) };
}
ModuleRow reflection_accumulation_module() {
    return { optix_modules::reflection_accumulation, optix_modules::reflection_accumulation_size,
             "__miss__reflection_accumulation", "__closesthit__reflection_accumulation", nullptr, 6,
             sizeof(shared::optix::AccumParams) };
}
// The EPC module is the only reflection module with an anyhit program; its three configurations
// differ only in raygen entry.
ModuleRow reflection_epc_module() {
    return { optix_modules::reflection_epc, optix_modules::reflection_epc_size, "__miss__reflection_epc",
             "__closesthit__reflection_epc", "__anyhit__reflection_epc", 6, sizeof(shared::optix::ReflEpcParams) };
}
// Diffraction accumulation uses 9 payload values, the most of any module here.
ModuleRow diffraction_accumulation_module() {
    return { optix_modules::diffraction_accumulation, optix_modules::diffraction_accumulation_size,
             "__miss__diffraction_accumulation", "__closesthit__diffraction_accumulation",
             "__anyhit__diffraction_accumulation", 9, sizeof(shared::optix::DfrAccumParams) };
}
// No closest-hit program: this pipeline's hitgroup is built from the anyhit program alone.
ModuleRow diffraction_paths_module() {
    return { optix_modules::diffraction_paths, optix_modules::diffraction_paths_size, "__miss__diffraction_paths",
             nullptr, "__anyhit__diffraction_paths", 6, sizeof(shared::optix::DfrPathParams) };
}
// Segment visibility uses 3 payload values; its params size comes from
// kSegmentVisibilityParamsSize.
ModuleRow segment_visibility_module() {
    return { optix_modules::segment_visibility, optix_modules::segment_visibility_size,
             "__miss__segment_visibility", "__closesthit__segment_visibility", "__anyhit__segment_visibility", 3,
             kSegmentVisibilityParamsSize };
}

// raygens is taken by value and moved in, so the braced lists of the callers become the
// configuration's list.
OptixLaunchPipelineConfig make_config(const ModuleRow &row, std::vector<const char *> raygens) {
    OptixLaunchPipelineConfig c;
    c.module_ptx = row.text;
    c.module_size = (uint64_t) row.size;
    c.raygen_entries = std::move(raygens);
    c.miss_entry = row.miss;
    c.closesthit_entry = row.closesthit;
    c.anyhit_entry = row.anyhit;
    c.payload_count = row.payload_count;
    c.params_size = row.params_size;
    return c;
}

// Replaces the raygen list with the single given entry and keeps the module, program names,
// payload count and params size; a three-entry base becomes one entry.
OptixLaunchPipelineConfig with_raygen(OptixLaunchPipelineConfig base, const char *raygen) {
    base.raygen_entries = { raygen };
    return base;
}

} // namespace

OptixLaunchPipelineConfig reflection_trace_config() {
    return make_config(reflection_trace_module(), { "__raygen__reflection_trace" });
}
OptixLaunchPipelineConfig reflection_accumulation_config() {
    return make_config(reflection_accumulation_module(), { "__raygen__reflection_accumulation" });
}
OptixLaunchPipelineConfig reflection_epc_config() {
    return make_config(reflection_epc_module(), { "__raygen__reflection_epc" });
}
OptixLaunchPipelineConfig reflection_epc_direct_config() {
    return make_config(reflection_epc_module(), { "__raygen__reflection_epc_direct" });
}
OptixLaunchPipelineConfig reflection_epc_direct_primary_config() {
    return make_config(reflection_epc_module(), { "__raygen__reflection_epc_direct_primary" });
}

// This base lists three raygens; every derived configuration below keeps its module row but
// launches one raygen of its own.
OptixLaunchPipelineConfig diffraction_accumulation_config() {
    return make_config(diffraction_accumulation_module(),
                       { "__raygen__diffraction_order1_accumulation", "__raygen__diffraction_chain_accumulation",
                         "__raygen__diffraction_order1_coherent_accumulation" });
}
OptixLaunchPipelineConfig diffraction_order1_accumulation_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_order1_accumulation");
}
OptixLaunchPipelineConfig diffraction_order1_accumulation_primary_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_order1_accumulation_primary");
}
OptixLaunchPipelineConfig diffraction_order1_accumulation_no_suffix_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_order1_accumulation_no_suffix");
}
OptixLaunchPipelineConfig diffraction_order1_accumulation_no_suffix_primary_config() {
    return with_raygen(diffraction_accumulation_config(),
                       "__raygen__diffraction_order1_accumulation_no_suffix_primary");
}
OptixLaunchPipelineConfig diffraction_order1_accumulation_suffix_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_order1_accumulation_suffix");
}
OptixLaunchPipelineConfig diffraction_order1_accumulation_suffix_primary_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_order1_accumulation_suffix_primary");
}
OptixLaunchPipelineConfig diffraction_order1_source_visibility_primary_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_order1_source_visibility_primary");
}
OptixLaunchPipelineConfig diffraction_order1_no_suffix_target_accumulation_primary_config() {
    return with_raygen(diffraction_accumulation_config(),
                       "__raygen__diffraction_order1_no_suffix_target_accumulation_primary");
}
OptixLaunchPipelineConfig diffraction_order1_suffix_first_visibility_primary_config() {
    return with_raygen(diffraction_accumulation_config(),
                       "__raygen__diffraction_order1_suffix_first_visibility_primary");
}
OptixLaunchPipelineConfig diffraction_order1_suffix_target_accumulation_primary_config() {
    return with_raygen(diffraction_accumulation_config(),
                       "__raygen__diffraction_order1_suffix_target_accumulation_primary");
}
OptixLaunchPipelineConfig diffraction_chain_accumulation_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_chain_accumulation");
}
OptixLaunchPipelineConfig diffraction_chain_accumulation_primary_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_chain_accumulation_primary");
}
OptixLaunchPipelineConfig diffraction_order1_coherent_accumulation_config() {
    return with_raygen(diffraction_accumulation_config(), "__raygen__diffraction_order1_coherent_accumulation");
}
OptixLaunchPipelineConfig diffraction_order1_coherent_accumulation_primary_config() {
    return with_raygen(diffraction_accumulation_config(),
                       "__raygen__diffraction_order1_coherent_accumulation_primary");
}

// The single-raygen base of the two primary diffraction path configurations.
OptixLaunchPipelineConfig diffraction_paths_order1_config() {
    return make_config(diffraction_paths_module(), { "__raygen__diffraction_paths_order1" });
}
OptixLaunchPipelineConfig diffraction_paths_order1_source_visibility_primary_config() {
    return with_raygen(diffraction_paths_order1_config(),
                       "__raygen__diffraction_paths_order1_source_visibility_primary");
}
OptixLaunchPipelineConfig diffraction_paths_order1_target_export_primary_config() {
    return with_raygen(diffraction_paths_order1_config(), "__raygen__diffraction_paths_order1_target_export_primary");
}

// The base of the pair, axial edge and chain visibility configurations, which change only the
// raygen entry.
OptixLaunchPipelineConfig segment_visibility_config() {
    return make_config(segment_visibility_module(), { "__raygen__segment_visibility" });
}
OptixLaunchPipelineConfig segment_pair_visibility_config() {
    return with_raygen(segment_visibility_config(), "__raygen__segment_pair_visibility");
}
OptixLaunchPipelineConfig axial_edge_visibility_config() {
    return with_raygen(segment_visibility_config(), "__raygen__axial_edge_visibility");
}
OptixLaunchPipelineConfig segment_chain_visibility_config() {
    return with_raygen(segment_visibility_config(), "__raygen__segment_chain_visibility");
}

// Each slot maps to one configuration; Reserved, and any value not listed, falls through to the
// throw.
OptixLaunchPipelineConfig launch_pipeline_config(LaunchPipelineSlot slot) {
    using S = LaunchPipelineSlot;
    switch (slot) {
        case S::ReflectionTrace: return reflection_trace_config();
        case S::ReflectionAccumulation: return reflection_accumulation_config();
        case S::DiffractionOrder1Accumulation: return diffraction_order1_accumulation_config();
        case S::DiffractionOrder1AccumulationPrimary: return diffraction_order1_accumulation_primary_config();
        case S::DiffractionOrder1AccumulationNoSuffix: return diffraction_order1_accumulation_no_suffix_config();
        case S::DiffractionOrder1AccumulationNoSuffixPrimary:
            return diffraction_order1_accumulation_no_suffix_primary_config();
        case S::DiffractionOrder1AccumulationSuffix: return diffraction_order1_accumulation_suffix_config();
        case S::DiffractionOrder1AccumulationSuffixPrimary: return diffraction_order1_accumulation_suffix_primary_config();
        case S::DiffractionOrder1SourceVisibilityPrimary: return diffraction_order1_source_visibility_primary_config();
        case S::DiffractionOrder1NoSuffixTargetAccumulationPrimary:
            return diffraction_order1_no_suffix_target_accumulation_primary_config();
        case S::DiffractionOrder1SuffixFirstVisibilityPrimary:
            return diffraction_order1_suffix_first_visibility_primary_config();
        case S::DiffractionOrder1SuffixTargetAccumulationPrimary:
            return diffraction_order1_suffix_target_accumulation_primary_config();
        case S::DiffractionChainAccumulation: return diffraction_chain_accumulation_config();
        case S::DiffractionChainAccumulationPrimary: return diffraction_chain_accumulation_primary_config();
        case S::DiffractionOrder1CoherentAccumulation: return diffraction_order1_coherent_accumulation_config();
        case S::DiffractionOrder1CoherentAccumulationPrimary:
            return diffraction_order1_coherent_accumulation_primary_config();
        case S::DiffractionPathsOrder1SourceVisibilityPrimary:
            return diffraction_paths_order1_source_visibility_primary_config();
        case S::DiffractionPathsOrder1TargetExportPrimary: return diffraction_paths_order1_target_export_primary_config();
        case S::DiffractionPathsOrder1: return diffraction_paths_order1_config();
        case S::ReflectionEpc: return reflection_epc_config();
        case S::ReflectionEpcDirect: return reflection_epc_direct_config();
        case S::ReflectionEpcDirectPrimary: return reflection_epc_direct_primary_config();
        case S::SegmentVisibility: return segment_visibility_config();
        case S::SegmentPairVisibility: return segment_pair_visibility_config();
        case S::AxialEdgeVisibility: return axial_edge_visibility_config();
        case S::SegmentChainVisibility: return segment_chain_visibility_config();
        case S::Reserved: break;
    }
    throw std::out_of_range("launch_pipeline_config(): slot has no configuration.");
}

} // namespace zarn
