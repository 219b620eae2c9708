// The OptiX stand-in of the CPU target: the OptiX driver's function table,
// device contexts, acceleration structures over Embree 3, CPU-compiled
// program modules, pipelines, SBT headers and launches on a thread pool.
// System code reaches it only through the ABI-93 function table, exactly as
// it reaches the driver on the CUDA target; the few extra entry points below
// serve the availability probe, the target's allocator, Dr.Jit's recorded
// traces and the tests.
#pragma once

#include "platform/optix_abi.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zarn::optix_standin {

// ------------------------------------------------------------ driver
/// The stand-in's `optixQueryFunctionTable`.
OptixResult query_function_table(int abi_id, unsigned int num_options, OptixQueryFunctionTableOptions *option_keys,
                                 const void **option_values, void *function_table, size_t size_of_table);
/// Entry point of the stand-in by OptiX name (as Dr.Jit's lookup would give it); null when unknown.
void *lookup(const char *name);
/// What stands for the driver library (never null) and its exports.
void *driver_library();
void *driver_symbol(void *library, const char *name);
/// The handle that stands for the thread's CUDA context.
void *cuda_context();
/// The process-wide device context that stands for Dr.Jit's OptiX context.
OptixDeviceContext process_context();

/// Answers of the stand-in's driver that tests can set, to reach every branch
/// of the availability probe. Codes 0 mean "behave normally".
struct ProbeAnswers {
    int query_result = 0;              // returned by optixQueryFunctionTable
    bool export_missing = false;       // the library lacks optixQueryFunctionTable
    bool table_missing_context = false;// the table lacks the device-context entries
    int create_result = 0;             // returned by optixDeviceContextCreate
    int destroy_result = 0;            // returned by optixDeviceContextDestroy
};
void set_probe_answers(const ProbeAnswers &answers);
ProbeAnswers probe_answers();
/// Sets the handle cuda_context() returns (0 = no context); returns the old one.
void *set_cuda_context(void *context);
/// Number of function-table queries answered so far.
uint64_t function_table_query_count();

/// Modules, program groups and pipelines created and not yet destroyed, so
/// tests can see what a failed creation leaves behind.
struct LiveObjects {
    int64_t modules = 0;
    int64_t program_groups = 0;
    int64_t pipelines = 0;
};
LiveObjects live_objects();
/// Makes the next optixPipelineCreate fail with `result` (0 cancels).
void fail_next_pipeline_create(int result);
/// Runs an ignoring any-hit program up to `calls` times per candidate, as
/// OptiX may where a geometry does not ask for a single any-hit call (1, the
/// default, runs it once). For tests of programs that must stay idempotent.
void set_anyhit_calls(int calls);

// ------------------------------------------------------------ acceleration structures
/// What a built acceleration structure recorded, for tests.
struct AccelInfo {
    bool valid = false;
    int kind = 0;                  // OptixBuildInputType of its inputs
    unsigned int build_flags = 0;
    unsigned int builds = 0, updates = 0;
    bool compacted = false;
    unsigned int primitive_count = 0;  // triangles, boxes or instances
};
AccelInfo accel_info(OptixTraversableHandle handle);

/// For whoever frees memory that may hold an acceleration structure, before
/// it does: the structure built at `buffer` (if any) ends with its memory, as
/// on the device. Its handle stops resolving at once; the returned reference
/// keeps its Embree objects for the traces queued against it, and is to be
/// dropped once they have run. Null when no structure starts at `buffer`.
std::shared_ptr<void> release_accel(CUdeviceptr buffer);

/// The u32 at `data_offset` of the hit-group record data of every instance of
/// the IAS `ias` (record index = the instance's SBT offset, geometry index 0),
/// in instance order; how recorded traces on the CPU read per-instance data.
std::vector<uint32_t> instance_record_u32(OptixTraversableHandle ias, const OptixShaderBindingTable &sbt,
                                          size_t data_offset);

// ------------------------------------------------------------ recorded traces
/// What the trace functions below trace: read at every call, so the handle may
/// change between kernels.
struct JitTraceScene {
    OptixTraversableHandle handle = 0;
};
/// Trace function for jit_llvm_ray_trace with Embree 3's packet convention for
/// the given vector width (1, 4, 8 or 16); null for other widths. The ray's
/// `flags` input carries OptiX ray flags, `mask` the visibility mask.
void *jit_trace_function(uint32_t width, bool shadow);

} // namespace zarn::optix_standin
