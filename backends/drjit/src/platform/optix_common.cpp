#include "optix_common.h"

#include "launch_audit.h"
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

OptixApi optix_api;

namespace {

// Keys order by device ordinal, then by the context's address as an unsigned
// number.
using CapabilityKey = std::pair<int, uintptr_t>;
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
    void *cuda = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!cuda)
        return nullptr;
    char origin[PATH_MAX] = {};
    void *result = nullptr;
    if (dlinfo(cuda, RTLD_DI_ORIGIN, origin) == 0 && origin[0] != '\0') {
        std::string path = std::string(origin) + "/" + kOptixLibraryName;
        result = dlopen(path.c_str(), RTLD_NOW);
    }
    dlclose(cuda);
    return result;
}

void *load_driver_library() {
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
    throw std::runtime_error(std::string(prefix) + std::to_string(code) + ".");
}

void *lookup_entry(const char *name) {
#if defined(ZARN_TARGET_CUDA)
    return jit_optix_lookup(name);
#else
    return optix_standin::lookup(name);
#endif
}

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
    const char *display_class = "{4d36e968-e325-11ce-bfc1-08002be10318}";
    const ULONG filter = CM_GETIDLIST_FILTER_CLASS | CM_GETIDLIST_FILTER_PRESENT;
    ULONG size = 0;
    if (CM_Get_Device_ID_List_SizeA(&size, display_class, filter) != CR_SUCCESS || size == 0)
        return nullptr;
    std::vector<char> ids(size, '\0');
    if (CM_Get_Device_ID_ListA(display_class, ids.data(), size, filter) != CR_SUCCESS)
        return nullptr;
    for (const char *id = ids.data(); *id != '\0'; id += std::strlen(id) + 1) {
        DEVINST node = 0;
        if (CM_Locate_DevNodeA(&node, (DEVINSTID_A) id, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
            continue;
        HKEY key = nullptr;
        if (CM_Open_DevNode_Key(node, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &key,
                                CM_REGISTRY_SOFTWARE) != CR_SUCCESS)
            continue;
        DWORD value_size = 0;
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
        std::string text(value.data());
        size_t slash = text.find_last_of('\\');
        if (text.empty() || slash == std::string::npos)
            continue;
        std::string path = text.substr(0, slash + 1) + dll_name;
        if (HMODULE h = LoadLibraryA(path.c_str()))
            return (void *) h;
    }
    return nullptr;
}
#endif

bool optix_disabled_by_env() {
    const std::string s = platform::env_lower("ZARN_DISABLE_OPTIX");
    return s == "1" || s == "true";
}

bool probe_optix_capability() {
    if (optix_disabled_by_env())
        return false;
    void *context = platform::optix_cuda_context();
    if (!context)
        throw std::runtime_error("OptiX capability probe requires an active Dr.Jit CUDA context.");
    CapabilityKey key(platform::optix_cuda_device(), (uintptr_t) context);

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

    void *table[ZARN_OPTIX_FUNCTION_TABLE_SIZE / sizeof(void *)] = {};
    OptixResult r = query((int) ZARN_OPTIX_ABI_VERSION, 0, nullptr, nullptr, table, ZARN_OPTIX_FUNCTION_TABLE_SIZE);
    if (r == OPTIX_ERROR_UNSUPPORTED_ABI_VERSION) {
        optix_capability_cache.emplace(key, false);
        return false;
    }
    if (r != OPTIX_SUCCESS)
        throw_code("OptiX ABI capability probe failed with error code ", (int) r);

    auto create = (OptixDeviceContextCreateFn) table[ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_CREATE / sizeof(void *)];
    auto destroy = (OptixDeviceContextDestroyFn) table[ZARN_OPTIX_TABLE_OFFSET_DEVICE_CONTEXT_DESTROY / sizeof(void *)];
    if (!create || !destroy)
        throw std::runtime_error("OptiX ABI-93 function table is missing device-context entry points.");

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
    optix_api.optixAccelComputeMemoryUsage = (OptixAccelComputeMemoryUsageFn) lookup_entry("optixAccelComputeMemoryUsage");
    optix_api.optixAccelBuild = (OptixAccelBuildFn) lookup_entry("optixAccelBuild");
    optix_api.optixAccelCompact = (OptixAccelCompactFn) lookup_entry("optixAccelCompact");
    optix_api.optixModuleCreate = (OptixModuleCreateFn) lookup_entry("optixModuleCreate");
    optix_api.optixDeviceContextGetProperty = (OptixDeviceContextGetPropertyFn) lookup_entry("optixDeviceContextGetProperty");
    optix_api.optixModuleDestroy = (OptixModuleDestroyFn) lookup_entry("optixModuleDestroy");
    optix_api.optixProgramGroupCreate = (OptixProgramGroupCreateFn) lookup_entry("optixProgramGroupCreate");
    optix_api.optixProgramGroupDestroy = (OptixProgramGroupDestroyFn) lookup_entry("optixProgramGroupDestroy");
    optix_api.optixPipelineCreate = (OptixPipelineCreateFn) lookup_entry("optixPipelineCreate");
    optix_api.optixPipelineDestroy = (OptixPipelineDestroyFn) lookup_entry("optixPipelineDestroy");
    optix_api.optixPipelineSetStackSize = (OptixPipelineSetStackSizeFn) lookup_entry("optixPipelineSetStackSize");
    optix_api.optixSbtRecordPackHeader = (OptixSbtRecordPackHeaderFn) lookup_entry("optixSbtRecordPackHeader");
    optix_api.optixLaunch = (OptixLaunchFn) lookup_entry("optixLaunch");
}

void optix_check(OptixResult result, const char *label) {
    if (result == OPTIX_SUCCESS)
        return;
    throw std::runtime_error(std::string("OptiX error in ") + label);
}

OptixProgramGroup create_raygen_program_group(OptixDeviceContext context, OptixModule module, const char *entry) {
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    desc.flags = OPTIX_PROGRAM_GROUP_FLAGS_NONE;
    desc.raygen.module = module;
    desc.raygen.entryFunctionName = entry;
    return create_group(context, desc, "optixProgramGroupCreate(raygen)");
}

OptixProgramGroup create_miss_program_group(OptixDeviceContext context, OptixModule module, const char *entry) {
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
    desc.flags = OPTIX_PROGRAM_GROUP_FLAGS_NONE;
    desc.miss.module = module;
    desc.miss.entryFunctionName = entry;
    return create_group(context, desc, "optixProgramGroupCreate(miss)");
}

OptixProgramGroup create_hitgroup_program_group(OptixDeviceContext context, OptixModule module,
                                                const char *closest_hit, const char *any_hit,
                                                const char *intersection) {
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    desc.flags = OPTIX_PROGRAM_GROUP_FLAGS_NONE;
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
    link_options.maxTraceDepth = 1;
    char log[2048];
    size_t log_size = sizeof log;
    const std::string create = std::string("optixPipelineCreate(") + name + ")";
    optix_check(optix_api.optixPipelineCreate(context, &options, &link_options, groups, count, log, &log_size, &out.p),
                create.c_str());
    const std::string stack = std::string("optixPipelineSetStackSize(") + name + ")";
    optix_check(optix_api.optixPipelineSetStackSize(out.p, 0, 0, 4096, graph_depth), stack.c_str());
}

CUdeviceptr pack_sbt_record_to_device(OptixProgramGroup group) {
    alignas(16) unsigned char record[OPTIX_SBT_RECORD_HEADER_SIZE] = {};
    optix_check(optix_api.optixSbtRecordPackHeader(group, record), "optixSbtRecordPackHeader");
    void *device = jit_malloc(kJitBackend, sizeof record, 0);
    launch_audit_count_jit_memcpy();
    jit_memcpy(kJitBackend, device, record, sizeof record);
    return (CUdeviceptr) (uintptr_t) device;
}

} // namespace zarn
