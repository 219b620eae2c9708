// The host-side OptiX layer every OptiX user stands on: the availability
// probe, the process-wide table of OptiX entry points, the result check, the
// options, program groups, SBT records and launches that the OptiX users
// (triangle scene, launch pipelines, edge structure, surfels) make alike, and
// the lists in which released pipelines wait for their kernels to go.
#pragma once

#include "platform/optix_abi.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace zarn {

/// The OptiX host entry points the system calls, each `X(Name)` for the
/// entry optix<Name> of prototype Optix<Name>Fn (ABI 93).
#define ZARN_OPTIX_HOST_ENTRIES(X)                                                                                  \
    X(AccelComputeMemoryUsage) X(AccelBuild) X(AccelCompact) X(ModuleCreate) X(DeviceContextGetProperty)          \
    X(ModuleDestroy) X(ProgramGroupCreate) X(ProgramGroupDestroy) X(PipelineCreate) X(PipelineDestroy)            \
    X(PipelineSetStackSize) X(SbtRecordPackHeader) X(Launch)

/// The table of those entry points, filled by load_optix_api(): from Dr.Jit's
/// OptiX lookup on the cuda target, from the stand-in on the cpu target.
struct OptixApi {
#define ZARN_OPTIX_API_MEMBER(Name) Optix##Name##Fn optix##Name = nullptr;
    ZARN_OPTIX_HOST_ENTRIES(ZARN_OPTIX_API_MEMBER)
#undef ZARN_OPTIX_API_MEMBER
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

/// Pipeline options as every pipeline of the system has them (no motion blur,
/// no exceptions, the launch record named "params", no opacity micromaps),
/// with the traversable graph, payload and attribute counts and primitive
/// types of the pipeline's own programs.
OptixPipelineCompileOptions pipeline_options(unsigned int graph, int payloads, int attributes,
                                             unsigned int primitives);

/// Compiles the module text `text` (`size` bytes) as every module of the
/// system is: the default register count, optimisation level 3, no debug
/// information. A failure raises "OptiX error in optixModuleCreate(<name>)".
OptixModule create_module(OptixDeviceContext context, const OptixPipelineCompileOptions &options, const char *text,
                          size_t size, const char *name);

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

/// One hit-group record of a launch pipeline: the group whose header it
/// holds, and the label of the packing call in a failure message.
struct HitgroupHeader {
    OptixProgramGroup group;
    const char *label;
};

/// A new device allocation (the caller frees it) holding the packed headers
/// of `headers`, 32 bytes each, in the order given; one counted synchronous
/// copy. A failed packing raises "OptiX error in <label>".
CUdeviceptr pack_hitgroup_records_to_device(std::initializer_list<HitgroupHeader> headers);
/// The same with `count` records that all hold the header of one group.
CUdeviceptr pack_hitgroup_records_to_device(const HitgroupHeader &header, size_t count);

/// The SBT of one launch over bare 32-byte records: a raygen record, one miss
/// record and `hitgroup_count` hit-group records.
OptixShaderBindingTable launch_sbt(CUdeviceptr raygen, CUdeviceptr miss, CUdeviceptr hitgroups,
                                   unsigned int hitgroup_count);

/// One launch of `width` items on the thread's Dr.Jit stream, counted in the
/// launch audit. The programs read the arrays the record points to through
/// raw pointers, so Dr.Jit's queued work on them is waited for first. A
/// failure raises "OptiX error in <label>".
void launch_counted(OptixPipeline pipeline, CUdeviceptr record, size_t record_size,
                    const OptixShaderBindingTable &sbt, unsigned int width, const char *label);
/// The same after a counted asynchronous copy of `record` into the
/// pipeline's parameter buffer `buffer`.
void launch_with_record(OptixPipeline pipeline, CUdeviceptr buffer, const void *record, size_t record_size,
                        const OptixShaderBindingTable &sbt, unsigned int width, const char *label);

/// Destroys the pipeline, then `groups` in the order given, then the module,
/// each only when it is set and its entry point is loaded, and clears them.
/// Results are not checked: this runs in destructors and while a failed
/// creation is cleaned up.
void destroy_optix_objects(OptixPipeline &pipeline, std::initializer_list<OptixProgramGroup *> groups,
                           OptixModule &module);

/// One build input over an indexed triangle list: `vertex_count` float3
/// vertices and `triangle_count` unsigned int3 triplets, each 12 bytes apart,
/// no pre-transform, one SBT record whose geometry flags are `flags`.
OptixBuildInput triangle_build_input(const CUdeviceptr *vertex_buffers, unsigned int vertex_count,
                                     CUdeviceptr indices, unsigned int triangle_count, const unsigned int *flags);

// ------------------------------------------------------------ HitObject pipelines

/// Creates, in one driver call, the two program groups of a pipeline whose
/// traces read their hits from the hit object (`descs` and `groups`: [0] an
/// empty miss group, [1] a hit group without programs, so built-in triangle
/// intersection), then packs the miss header into a 32-byte pinned record,
/// the one miss record of `sbt`. Each result goes to optix_target::check with
/// `file` and `line`.
void create_hit_object_groups(OptixDeviceContext context, OptixProgramGroupDesc (&descs)[2],
                              const OptixProgramGroupOptions &options, OptixProgramGroup (&groups)[2],
                              OptixShaderBindingTable &sbt, const char *file, int line);

/// Moves the pinned miss and hit-group records of `sbt` to device memory and
/// hands them, with `groups` and `options`, to Dr.Jit: the pipeline and SBT
/// variables written to `pipeline_variable` and `sbt_variable` own them from
/// then on.
void configure_hit_object_pipeline(const OptixPipelineCompileOptions &options, OptixProgramGroup (&groups)[2],
                                   OptixShaderBindingTable &sbt, uint32_t &pipeline_variable,
                                   uint32_t &sbt_variable);

// ------------------------------------------------------------ retired pipelines

/// A parked pair of Dr.Jit variable references {pipeline, SBT}; destroying
/// it releases the SBT reference, then the pipeline reference.
struct RetiredOptixPipelineVars {
    uint32_t pipeline = 0;
    uint32_t sbt = 0;

    RetiredOptixPipelineVars() = default;
    RetiredOptixPipelineVars(uint32_t pipeline, uint32_t sbt) : pipeline(pipeline), sbt(sbt) {}
    RetiredOptixPipelineVars(const RetiredOptixPipelineVars &) = delete;
    RetiredOptixPipelineVars &operator=(const RetiredOptixPipelineVars &) = delete;
    RetiredOptixPipelineVars(RetiredOptixPipelineVars &&o) noexcept : pipeline(o.pipeline), sbt(o.sbt) {
        o.pipeline = o.sbt = 0;
    }
    RetiredOptixPipelineVars &operator=(RetiredOptixPipelineVars &&o) noexcept;
    ~RetiredOptixPipelineVars();
};

/// Drops one reference each to a pipeline and its SBT variable, the SBT
/// first, and zeroes both.
void release_pipeline_pair(uint32_t &pipeline, uint32_t &sbt);

/// Where the Dr.Jit pipeline and SBT variables of a released OptiX state wait
/// instead of being let go at once (kernels compiled against them stay in
/// Dr.Jit's cache): once 32 pairs are parked, the kernel cache is emptied and
/// every pair released. Each OptiX user that configures Dr.Jit pipelines
/// keeps a process-wide list of its own, made on first use and never
/// destroyed; its mutex is the only lock taken while it parks or flushes.
class RetiredPipelineList {
public:
    static constexpr size_t kFlushThreshold = 32;

    /// Parks new references to `pipeline` and `sbt`, releases the caller's
    /// (the SBT first) and clears both; at the threshold, flushes.
    void park(uint32_t &pipeline, uint32_t &sbt);
    /// Pairs parked now.
    size_t size();

private:
    std::mutex mutex_;
    std::vector<RetiredOptixPipelineVars> pairs_;
};

} // namespace zarn
