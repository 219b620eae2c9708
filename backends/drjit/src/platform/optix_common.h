// The host-side OptiX layer every OptiX user stands on: the availability
// probe, the process-wide table of OptiX entry points, the result check and
// the small program-group and SBT helpers.
#pragma once

#include "platform/optix_abi.h"

namespace zarn {

/// The OptiX host entry points the system calls (ABI-93 prototypes), filled
/// by load_optix_api(): from Dr.Jit's OptiX lookup on the cuda target, from
/// the stand-in on the cpu target.
struct OptixApi {
    OptixAccelComputeMemoryUsageFn optixAccelComputeMemoryUsage = nullptr;
    OptixAccelBuildFn optixAccelBuild = nullptr;
    OptixModuleCreateFn optixModuleCreate = nullptr;
    OptixDeviceContextGetPropertyFn optixDeviceContextGetProperty = nullptr;
    OptixModuleDestroyFn optixModuleDestroy = nullptr;
    OptixProgramGroupCreateFn optixProgramGroupCreate = nullptr;
    OptixProgramGroupDestroyFn optixProgramGroupDestroy = nullptr;
    OptixPipelineCreateFn optixPipelineCreate = nullptr;
    OptixPipelineDestroyFn optixPipelineDestroy = nullptr;
    OptixPipelineSetStackSizeFn optixPipelineSetStackSize = nullptr;
    OptixSbtRecordPackHeaderFn optixSbtRecordPackHeader = nullptr;
    OptixLaunchFn optixLaunch = nullptr;
    OptixAccelCompactFn optixAccelCompact = nullptr;
};

/// The process-wide table.
extern OptixApi optix_api;

/// True when OptiX is usable on the calling thread's current device and
/// context; cached per (device, context). Throws std::runtime_error without a
/// CUDA context and on unexpected driver results.
bool probe_optix_capability();
/// True when ZARN_DISABLE_OPTIX, lower-cased, is exactly "1" or "true".
bool optix_disabled_by_env();
/// Fills every entry of optix_api again.
void load_optix_api();

#if defined(_WIN32)
/// The OptiX driver library looked for in the display driver's directory.
void *find_optix_library(const char *dll_name);
#endif

/// Returns for 0; otherwise throws "OptiX error in " + label.
void optix_check(OptixResult result, const char *label);

OptixProgramGroup create_raygen_program_group(OptixDeviceContext context, OptixModule module, const char *entry);
OptixProgramGroup create_miss_program_group(OptixDeviceContext context, OptixModule module, const char *entry);
/// Any name may be null, which leaves that program slot empty.
OptixProgramGroup create_hitgroup_program_group(OptixDeviceContext context, OptixModule module,
                                                const char *closest_hit, const char *any_hit,
                                                const char *intersection);

/// Destroys the pipeline it holds unless released, so that a set built only
/// halfway does not keep it.
struct OptixPipelineGuard {
    OptixPipeline p = nullptr;
    OptixPipelineGuard() = default;
    OptixPipelineGuard(const OptixPipelineGuard &) = delete;
    OptixPipelineGuard &operator=(const OptixPipelineGuard &) = delete;
    ~OptixPipelineGuard() {
        if (p && optix_api.optixPipelineDestroy)
            (void) optix_api.optixPipelineDestroy(p);
    }
    OptixPipeline release() {
        OptixPipeline r = p;
        p = nullptr;
        return r;
    }
};

/// Links `groups` into `out` (trace depth 1), then sets a 4096-byte
/// continuation stack over traversable graphs `graph_depth` deep. Failures
/// raise "OptiX error in optixPipelineCreate(<name>)" or
/// "... optixPipelineSetStackSize(<name>)".
void create_pipeline(OptixDeviceContext context, const OptixPipelineCompileOptions &options,
                     const OptixProgramGroup *groups, unsigned int count, unsigned int graph_depth, const char *name,
                     OptixPipelineGuard &out);

/// A new 32-byte device allocation (jit_malloc; the caller frees it with
/// jit_free) holding the packed header of `group`.
CUdeviceptr pack_sbt_record_to_device(OptixProgramGroup group);

} // namespace zarn
