#include "optix_common.h"

#include "launch_audit.h"
#include "optix_target.h"
#include "platform/env.h"
#include "platform/optix_driver.h"
#include "platform/target.h"

#include <drjit-core/jit.h>

#if defined(ZARN_TARGET_CUDA)
#  include <drjit-core/optix.h>
#  if defined(_WIN32)
#    define WIN32_LEAN_AND_MEAN
#    define NOMINMAX
#    include <windows.h>
#    include <cfgmgr32.h>
#    pragma comment(lib, "cfgmgr32.lib")
#  else
#    include <dlfcn.h>
#    include <link.h>
#    include <climits>
#  endif
#else
#  include "platform/optix_standin.h"
#endif

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

// One process-wide table of entry points; load_optix_api fills it, and every helper below calls
// through it.
OptixApi optix_api;

namespace {

// Keys order by device ordinal, then by the context's address as an unsigned
// number.
using CapabilityKey = std::pair<int, uintptr_t>;
// Holds negative results as well as positive ones; a probe that throws stores nothing, so the next
// probe for that key tries again. optix_capability_mutex guards every access.
std::map<CapabilityKey, bool> optix_capability_cache;
std::mutex optix_capability_mutex;

// ------------------------------------------------------------ driver library
#if defined(ZARN_TARGET_CUDA) && defined(_WIN32)
void *load_driver_library() {
    if (HMODULE h = GetModuleHandleW(L"nvoptix.dll"))
        return (void *) h;
    if (HMODULE h = LoadLibraryW(L"nvoptix.dll"))
        return (void *) h;
    return find_optix_library("nvoptix.dll");
}

void *driver_symbol(void *library, const char *name) {
    return (void *) GetProcAddress((HMODULE) library, name);
}
#elif defined(ZARN_TARGET_CUDA)
constexpr const char *kOptixLibraryName = "libnvoptix.so.1";

// The OptiX library ships with the display driver, beside libcuda: look in
// the directory the loaded libcuda came from.
void *load_from_cuda_driver_directory() {
    // RTLD_NOLOAD returns a handle only if libcuda is already loaded, so libcuda is never loaded
    // just for this search; the dlclose balances that extra reference.
    void *cuda = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!cuda)
        return nullptr;
    char origin[PATH_MAX] = {};
    void *result = nullptr;
    // RTLD_DI_ORIGIN gives libcuda's directory, so an origin of "/a/b" yields
    // "/a/b/libnvoptix.so.1"; an empty origin skips the attempt.
    if (dlinfo(cuda, RTLD_DI_ORIGIN, origin) == 0 && origin[0] != '\0') {
        std::string path = std::string(origin) + "/" + kOptixLibraryName;
        result = dlopen(path.c_str(), RTLD_NOW);
    }
    dlclose(cuda);
    return result;
}

void *load_driver_library() {
    // An already loaded copy is reused first, then the loader's search path, then libcuda's
    // directory.
    if (void *h = dlopen(kOptixLibraryName, RTLD_NOW | RTLD_NOLOAD))
        return h;
    if (void *h = dlopen(kOptixLibraryName, RTLD_NOW))
        return h;
    return load_from_cuda_driver_directory();
}

void *driver_symbol(void *library, const char *name) { return dlsym(library, name); }
#else
// The cpu target's driver is the stand-in.
void *load_driver_library() { return optix_standin::driver_library(); }
void *driver_symbol(void *library, const char *name) { return optix_standin::driver_symbol(library, name); }
#endif

void *optix_driver_library() {
    // Determined once per process, null included; a throw during the search
    // leaves it to the next probe.
    static void *library = load_driver_library();
    return library;
}

[[noreturn]] void throw_code(const char *prefix, int code) {
    // For a prefix ending in "code " and code 7001 the message ends "code 7001.".
    throw std::runtime_error(std::string(prefix) + std::to_string(code) + ".");
}

void *lookup_entry(const char *name) {
#if defined(ZARN_TARGET_CUDA)
    return jit_optix_lookup(name);
#else
    return optix_standin::lookup(name);
#endif
}

// Creates exactly one group with default options; the 2048-byte log is filled by the call, but the
// thrown message carries only the label.
OptixProgramGroup create_group(OptixDeviceContext context, const OptixProgramGroupDesc &desc, const char *label) {
    OptixProgramGroupOptions options{};
    char log[2048];
    size_t log_size = sizeof log;
    OptixProgramGroup group = nullptr;
    optix_check(optix_api.optixProgramGroupCreate(context, &desc, 1, &options, log, &log_size, &group), label);
    return group;
}

} // namespace

#if defined(ZARN_TARGET_CUDA) && defined(_WIN32)
void *find_optix_library(const char *dll_name) {
    // The id list is filtered to present devices of the class named by display_class; the first
    // call only reports the buffer size, and a zero size ends the search.
    const char *display_class = "{4d36e968-e325-11ce-bfc1-08002be10318}";
    const ULONG filter = CM_GETIDLIST_FILTER_CLASS | CM_GETIDLIST_FILTER_PRESENT;
    ULONG size = 0;
    if (CM_Get_Device_ID_List_SizeA(&size, display_class, filter) != CR_SUCCESS || size == 0)
        return nullptr;
    std::vector<char> ids(size, '\0');
    if (CM_Get_Device_ID_ListA(display_class, ids.data(), size, filter) != CR_SUCCESS)
        return nullptr;
    // The list is NUL-separated and ends at an empty string, so each step skips one id and its
    // terminator.
    for (const char *id = ids.data(); *id != '\0'; id += std::strlen(id) + 1) {
        DEVINST node = 0;
        if (CM_Locate_DevNodeA(&node, (DEVINSTID_A) id, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
            continue;
        HKEY key = nullptr;
        if (CM_Open_DevNode_Key(node, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &key,
                                CM_REGISTRY_SOFTWARE) != CR_SUCCESS)
            continue;
        DWORD value_size = 0;
        // The first query, with a null buffer, only reports the value's size; devices whose key or
        // value cannot be opened or read are skipped.
        if (RegQueryValueExA(key, "OpenGLDriverName", nullptr, nullptr, nullptr, &value_size) != ERROR_SUCCESS) {
            RegCloseKey(key);
            continue;
        }
        // One byte more than the value: a stored string need not end in a NUL.
        std::vector<char> value(value_size + 1, '\0');
        LONG read = RegQueryValueExA(key, "OpenGLDriverName", nullptr, nullptr, (LPBYTE) value.data(), &value_size);
        RegCloseKey(key);
        if (read != ERROR_SUCCESS)
            continue;
        // Stops at the first NUL, so a multi-string value gives only its first entry.
        std::string text(value.data());
        size_t slash = text.find_last_of('\\');
        if (text.empty() || slash == std::string::npos)
            continue;
        // Everything up to and including the last backslash is kept: a value "C:\X\Y\drv.dll" with
        // dll_name "nvoptix.dll" gives "C:\X\Y\nvoptix.dll". The first device whose path loads
        // wins.
        std::string path = text.substr(0, slash + 1) + dll_name;
        if (HMODULE h = LoadLibraryA(path.c_str()))
            return (void *) h;
    }
    return nullptr;
}
#endif

bool optix_disabled_by_env() {
    // Only "1" and "true", as returned by env_lower, disable OptiX; any other value, including an
    // empty one, leaves it enabled.
    const std::string s = platform::env_lower("ZARN_DISABLE_OPTIX");
    return s == "1" || s == "true";
}

bool probe_optix_capability() {
    // The variable is checked before the context, so disabling OptiX returns false even when no
    // CUDA context exists.
    if (optix_disabled_by_env())
        return false;
    void *context = platform::optix_cuda_context();
    if (!context)
        throw std::runtime_error("OptiX capability probe requires an active Dr.Jit CUDA context.");
    CapabilityKey key(platform::optix_cuda_device(), (uintptr_t) context);

    // The lock is held for the whole probe, so concurrent callers with the same key wait and then
    // read the cached answer instead of probing twice.
    std::lock_guard<std::mutex> guard(optix_capability_mutex);
    auto it = optix_capability_cache.find(key);
    if (it != optix_capability_cache.end())
        return it->second;

    void *library = optix_driver_library();
    auto query = library ? (OptixQueryFunctionTableFn) driver_symbol(library, "optixQueryFunctionTable") : nullptr;
    if (!query) {
        optix_capability_cache.emplace(key, false);
        return false;
    }

    // 400 / 8 = 50 zeroed slots, so any slot the driver leaves unfilled reads as null.
    void *table[ZARN_OPTIX_FUNCTION_TABLE_SIZE / sizeof(void *)] = {};
    OptixResult r = query((int) ZARN_OPTIX_ABI_VERSION, 0, nullptr, nullptr, table, ZARN_OPTIX_FUNCTION_TABLE_SIZE);
    if (r == OPTIX_ERROR_UNSUPPORTED_ABI_VERSION) {
        optix_capability_cache.emplace(key, false);
        return false;
    }
    // Any query failure other than an unsupported ABI throws and is not cached.
    if (r != OPTIX_SUCCESS)
        throw_code("OptiX ABI capability probe failed with error code ", (int) r);

    // Slot 2 holds the create entry and slot 3 the destroy entry.
    auto create = (OptixDeviceContextCreateFn) table[ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_CREATE / sizeof(void *)];
    auto destroy = (OptixDeviceContextDestroyFn) table[ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_DESTROY / sizeof(void *)];
    if (!create || !destroy)
        throw std::runtime_error("OptiX ABI-93 function table is missing device-context entry points.");

    // Zero-filled options: no log callback, log level 0 and validation off.
    OptixDeviceContextOptions options{};
    OptixDeviceContext trial = nullptr;
    r = create((CUcontext) context, &options, &trial);
    if (r == OPTIX_SUCCESS) {
        OptixResult d = destroy(trial);
        if (d != OPTIX_SUCCESS)
            throw_code("OptiX device capability probe cleanup failed with error code ", (int) d);
        optix_capability_cache.emplace(key, true);
        return true;
    }
    // Only these two codes mean "OptiX cannot be used here" and are cached as false; any other
    // failure throws.
    if (r == OPTIX_ERROR_NOT_COMPATIBLE || r == OPTIX_ERROR_NOT_SUPPORTED) {
        optix_capability_cache.emplace(key, false);
        return false;
    }
    throw_code("OptiX device capability probe failed with error code ", (int) r);
}

void load_optix_api() {
#if defined(ZARN_TARGET_CUDA)
    (void) jit_optix_context();
#endif
// For Name = ModuleCreate the macro expands to optix_api.optixModuleCreate = (OptixModuleCreateFn)
// lookup_entry("optixModuleCreate"), once for each name ZARN_OPTIX_HOST_ENTRIES lists.
#define ZARN_LOAD_OPTIX_ENTRY(Name) optix_api.optix##Name = (Optix##Name##Fn) lookup_entry("optix" #Name);
    ZARN_OPTIX_HOST_ENTRIES(ZARN_LOAD_OPTIX_ENTRY)
#undef ZARN_LOAD_OPTIX_ENTRY
}

void optix_check(OptixResult result, const char *label) {
    if (result == OPTIX_SUCCESS)
        return;
    // The message names only the label; the numeric result code is not included.
    throw std::runtime_error(std::string("OptiX error in ") + label);
}

OptixPipelineCompileOptions pipeline_options(unsigned int graph, int payloads, int attributes,
                                             unsigned int primitives) {
    // Value-initialization leaves allowClusteredGeometry zero, as the 48-byte copy of this record
    // requires. Device programs must name their launch-parameter variable "params" to match this
    // setting.
    OptixPipelineCompileOptions options{};
    options.usesMotionBlur = 0;
    options.traversableGraphFlags = graph;
    options.numPayloadValues = payloads;
    options.numAttributeValues = attributes;
    options.exceptionFlags = OPTIX_EXCEPTION_FLAG_NONE;
    options.pipelineLaunchParamsVariableName = "params";
    options.usesPrimitiveTypeFlags = primitives;
    options.allowOpacityMicromaps = 0;
    return options;
}

// Fixed at optimization level 3 with no debug information; for name "foo" a failure reads "OptiX
// error in optixModuleCreate(foo)".
OptixModule create_module(OptixDeviceContext context, const OptixPipelineCompileOptions &options, const char *text,
                          size_t size, const char *name) {
    OptixModuleCompileOptions module_options{};
    module_options.maxRegisterCount = OPTIX_COMPILE_DEFAULT_MAX_REGISTER_COUNT;
    module_options.optLevel = OPTIX_COMPILE_OPTIMIZATION_LEVEL_3;
    module_options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    char log[2048];
    size_t log_size = sizeof log;
    OptixModule module = nullptr;
    const std::string label = std::string("optixModuleCreate(") + name + ")";
    optix_check(optix_api.optixModuleCreate(context, &module_options, &options, text, size, log, &log_size, &module),
                label.c_str());
    return module;
}

namespace {

// Raygen and miss groups name one program of one module alike.
OptixProgramGroup create_single_program_group(OptixDeviceContext context, OptixProgramGroupKind kind,
                                              OptixModule module, const char *entry, const char *label) {
    OptixProgramGroupDesc desc{};
    desc.kind = kind;
    desc.flags = OPTIX_PROGRAM_GROUP_FLAGS_NONE;
    // Raygen and miss are the same type at the same union offset, so one reference serves both
    // kinds.
    OptixProgramGroupSingleModule &program = kind == OPTIX_PROGRAM_GROUP_KIND_RAYGEN ? desc.raygen : desc.miss;
    program.module = module;
    program.entryFunctionName = entry;
    return create_group(context, desc, label);
}

} // namespace

OptixProgramGroup create_raygen_program_group(OptixDeviceContext context, OptixModule module, const char *entry) {
    return create_single_program_group(context, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module, entry,
                                       "optixProgramGroupCreate(raygen)");
}

OptixProgramGroup create_miss_program_group(OptixDeviceContext context, OptixModule module, const char *entry) {
    return create_single_program_group(context, OPTIX_PROGRAM_GROUP_KIND_MISS, module, entry,
                                       "optixProgramGroupCreate(miss)");
}

OptixProgramGroup create_hitgroup_program_group(OptixDeviceContext context, OptixModule module,
                                                const char *closest_hit, const char *any_hit,
                                                const char *intersection) {
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    desc.flags = OPTIX_PROGRAM_GROUP_FLAGS_NONE;
    // A null entry name leaves that program's module and name zero from the value-initialization,
    // so a group may hold any subset of the three programs, all from the one module.
    if (closest_hit) {
        desc.hitgroup.moduleCH = module;
        desc.hitgroup.entryFunctionNameCH = closest_hit;
    }
    if (any_hit) {
        desc.hitgroup.moduleAH = module;
        desc.hitgroup.entryFunctionNameAH = any_hit;
    }
    if (intersection) {
        desc.hitgroup.moduleIS = module;
        desc.hitgroup.entryFunctionNameIS = intersection;
    }
    return create_group(context, desc, "optixProgramGroupCreate(hitgroup)");
}

void create_pipeline(OptixDeviceContext context, const OptixPipelineCompileOptions &options,
                     const OptixProgramGroup *groups, unsigned int count, unsigned int graph_depth, const char *name,
                     OptixPipelineGuard &out) {
    OptixPipelineLinkOptions link_options{};
    // A trace depth of 1 allows each ray a single trace level.
    link_options.maxTraceDepth = 1;
    char log[2048];
    size_t log_size = sizeof log;
    const std::string create = std::string("optixPipelineCreate(") + name + ")";
    // The pipeline is stored in out.p before the stack size is set, so if the second call throws
    // the created pipeline is still held in out.
    optix_check(optix_api.optixPipelineCreate(context, &options, &link_options, groups, count, log, &log_size, &out.p),
                create.c_str());
    const std::string stack = std::string("optixPipelineSetStackSize(") + name + ")";
    // Both direct-callable stack sizes are 0, the continuation stack is 4096, and graph_depth sets
    // the maximum traversable graph depth.
    optix_check(optix_api.optixPipelineSetStackSize(out.p, 0, 0, 4096, graph_depth), stack.c_str());
}

CUdeviceptr pack_sbt_record_to_device(OptixProgramGroup group) {
    // A bare 32-byte header aligned to 16, as OPTIX_SBT_RECORD_ALIGNMENT requires. Each call
    // allocates new device memory, which the caller then owns.
    alignas(16) unsigned char record[OPTIX_SBT_RECORD_HEADER_SIZE] = {};
    optix_check(optix_api.optixSbtRecordPackHeader(group, record), "optixSbtRecordPackHeader");
    void *device = jit_malloc(kJitBackend, sizeof record, 0);
    launch_audit_count_jit_memcpy();
    jit_memcpy(kJitBackend, device, record, sizeof record);
    return (CUdeviceptr) (uintptr_t) device;
}

namespace {

// Record i holds the header of headers[i % header_count].
CUdeviceptr pack_hitgroup_headers(const HitgroupHeader *headers, size_t header_count, size_t record_count) {
    constexpr size_t kRecordSize = OPTIX_SBT_RECORD_HEADER_SIZE;
    // Packed headers must be 16-byte aligned; new[] gives at least that.
    std::vector<unsigned char> host(record_count * kRecordSize, 0);
    for (size_t i = 0; i < record_count; ++i) {
        const HitgroupHeader &h = headers[i % header_count];
        optix_check(optix_api.optixSbtRecordPackHeader(h.group, host.data() + i * kRecordSize), h.label);
    }
    CUdeviceptr device = (CUdeviceptr) (uintptr_t) optix_target::malloc_device(host.size());
    launch_audit_count_jit_memcpy();
    optix_target::memcpy((void *) (uintptr_t) device, host.data(), host.size());
    return device;
}

} // namespace

CUdeviceptr pack_hitgroup_records_to_device(std::initializer_list<HitgroupHeader> headers) {
    // One record per header, in list order.
    return pack_hitgroup_headers(headers.begin(), headers.size(), headers.size());
}

CUdeviceptr pack_hitgroup_records_to_device(const HitgroupHeader &header, size_t count) {
    // count copies of one header.
    return pack_hitgroup_headers(&header, 1, count);
}

OptixShaderBindingTable launch_sbt(CUdeviceptr raygen, CUdeviceptr miss, CUdeviceptr hitgroups,
                                   unsigned int hitgroup_count) {
    // Both strides are 32 bytes, so every miss and hitgroup record is a bare header. There is one
    // miss record, no exception record and no callables.
    OptixShaderBindingTable sbt{};
    sbt.raygenRecord = raygen;
    sbt.exceptionRecord = 0;
    sbt.missRecordBase = miss;
    sbt.missRecordStrideInBytes = (unsigned int) OPTIX_SBT_RECORD_HEADER_SIZE;
    sbt.missRecordCount = 1;
    sbt.hitgroupRecordBase = hitgroups;
    sbt.hitgroupRecordStrideInBytes = (unsigned int) OPTIX_SBT_RECORD_HEADER_SIZE;
    sbt.hitgroupRecordCount = hitgroup_count;
    return sbt;
}

void launch_counted(OptixPipeline pipeline, CUdeviceptr record, size_t record_size,
                    const OptixShaderBindingTable &sbt, unsigned int width, const char *label) {
    // Waits for pending array work before launching, then counts the launch for the audit before
    // issuing it on the target's stream.
    optix_target::wait_for_arrays();
    launch_audit_count_optix_launch();
    optix_check(optix_api.optixLaunch(pipeline, optix_target::stream(), record, record_size, &sbt, width, 1, 1),
                label);
}

void launch_with_record(OptixPipeline pipeline, CUdeviceptr buffer, const void *record, size_t record_size,
                        const OptixShaderBindingTable &sbt, unsigned int width, const char *label) {
    launch_audit_count_jit_memcpy_async();
    // The record copy into buffer is issued before the launch that reads buffer as its launch
    // parameters; buffer must hold at least record_size bytes.
    optix_target::memcpy_async((void *) (uintptr_t) buffer, record, record_size);
    launch_counted(pipeline, buffer, record_size, sbt, width, label);
}

void destroy_optix_objects(OptixPipeline &pipeline, std::initializer_list<OptixProgramGroup *> groups,
                           OptixModule &module) {
    // Released in order pipeline, program groups, module. Results are ignored, a destroy entry
    // missing from optix_api skips that call, and each handle is nulled, so a second call does
    // nothing.
    if (pipeline && optix_api.optixPipelineDestroy)
        (void) optix_api.optixPipelineDestroy(pipeline);
    pipeline = nullptr;
    for (OptixProgramGroup *g : groups) {
        if (*g && optix_api.optixProgramGroupDestroy)
            (void) optix_api.optixProgramGroupDestroy(*g);
        *g = nullptr;
    }
    if (module && optix_api.optixModuleDestroy)
        (void) optix_api.optixModuleDestroy(module);
    module = nullptr;
}

// Vertices are float3 with a 12-byte stride and indices are uint3 with a 12-byte stride; with
// numSbtRecords 1, flags must point to one readable unsigned int.
OptixBuildInput triangle_build_input(const CUdeviceptr *vertex_buffers, unsigned int vertex_count,
                                     CUdeviceptr indices, unsigned int triangle_count, const unsigned int *flags) {
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    OptixBuildInputTriangleArray &t = input.triangleArray;
    t.vertexBuffers = vertex_buffers;
    t.numVertices = vertex_count;
    t.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    t.vertexStrideInBytes = 12;
    t.indexBuffer = indices;
    t.numIndexTriplets = triangle_count;
    t.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    t.indexStrideInBytes = 12;
    t.preTransform = 0;
    t.flags = flags;
    t.numSbtRecords = 1;
    t.sbtIndexOffsetBuffer = 0;
    t.primitiveIndexOffset = 0;
    return input;
}

// ------------------------------------------------------------ HitObject pipelines

void create_hit_object_groups(OptixDeviceContext context, OptixProgramGroupDesc (&descs)[2],
                              const OptixProgramGroupOptions &options, OptixProgramGroup (&groups)[2],
                              OptixShaderBindingTable &sbt, const char *file, int line) {
    // Both descriptions are zeroed and only their kinds set, so the miss and hitgroup groups name
    // no module or entry function; both groups come from one create call.
    descs[0] = OptixProgramGroupDesc{};
    descs[1] = OptixProgramGroupDesc{};
    descs[0].kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
    descs[1].kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    char log[1024];
    size_t log_size = sizeof log;
    optix_target::check((int) optix_api.optixProgramGroupCreate(context, descs, 2, &options, log, &log_size, groups),
                        file, line);

    // The miss header is packed straight into pinned host memory; configure_hit_object_pipeline
    // later moves it to the device. hitgroupRecordBase is left for the caller to fill.
    void *miss = optix_target::malloc_pinned(OPTIX_SBT_RECORD_HEADER_SIZE);
    sbt.missRecordBase = (CUdeviceptr) (uintptr_t) miss;
    sbt.missRecordStrideInBytes = OPTIX_SBT_RECORD_HEADER_SIZE;
    sbt.missRecordCount = 1;
    optix_target::check((int) optix_api.optixSbtRecordPackHeader(groups[0], miss), file, line);
}

void configure_hit_object_pipeline(const OptixPipelineCompileOptions &options, OptixProgramGroup (&groups)[2],
                                   OptixShaderBindingTable &sbt, uint32_t &pipeline_variable,
                                   uint32_t &sbt_variable) {
    // Both record bases are replaced by their device copies, so hitgroupRecordBase must already
    // hold a valid pointer; the returned variables are Dr.Jit ids, and the SBT variable is tied to
    // the pipeline variable.
    sbt.missRecordBase =
        (CUdeviceptr) (uintptr_t) optix_target::migrate_to_device((void *) (uintptr_t) sbt.missRecordBase);
    sbt.hitgroupRecordBase =
        (CUdeviceptr) (uintptr_t) optix_target::migrate_to_device((void *) (uintptr_t) sbt.hitgroupRecordBase);
    pipeline_variable = optix_target::configure_pipeline(&options, groups, 2);
    sbt_variable = optix_target::configure_sbt(&sbt, pipeline_variable);
}

// ------------------------------------------------------------ retired pipelines

void release_pipeline_pair(uint32_t &pipeline, uint32_t &sbt) {
    // The SBT reference is dropped before the pipeline's; both ids are zeroed so a repeated
    // release finds zeros.
    jit_var_dec_ref(sbt);
    jit_var_dec_ref(pipeline);
    pipeline = sbt = 0;
}

RetiredOptixPipelineVars &RetiredOptixPipelineVars::operator=(RetiredOptixPipelineVars &&o) noexcept {
    if (this != &o) {
        // The target's own pair is released first; moving onto itself changes nothing.
        release_pipeline_pair(pipeline, sbt);
        pipeline = o.pipeline;
        sbt = o.sbt;
        o.pipeline = o.sbt = 0;
    }
    return *this;
}

RetiredOptixPipelineVars::~RetiredOptixPipelineVars() { release_pipeline_pair(pipeline, sbt); }

// Holds new references in the list, then drops the caller's and zeroes the caller's ids; once
// kFlushThreshold pairs are parked, every parked pair is released together.
void RetiredPipelineList::park(uint32_t &pipeline, uint32_t &sbt) {
    std::lock_guard<std::mutex> guard(mutex_);
    {
        // Should the append fail, the pair gives its new references back.
        RetiredOptixPipelineVars pair(jit_var_inc_ref(pipeline), jit_var_inc_ref(sbt));
        pairs_.push_back(std::move(pair));
    }
    release_pipeline_pair(pipeline, sbt);

    if (pairs_.size() >= kFlushThreshold) {
        // Kernels compiled against the parked pipelines go first.
        jit_flush_kernel_cache();
        for (RetiredOptixPipelineVars &pair : pairs_)
            release_pipeline_pair(pair.pipeline, pair.sbt);
        pairs_.clear();
    }
}

size_t RetiredPipelineList::size() {
    // Read under the same mutex that park takes.
    std::lock_guard<std::mutex> guard(mutex_);
    return pairs_.size();
}

} // namespace zarn
