// What OptiX device programs compiled for the CPU target see of the stand-in:
// the per-thread state of the running program and the calls that traverse,
// report and end rays. optix_device.h maps the OptiX device API onto this.
#pragma once

#include "platform/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::optix_standin {

using ProgramFn = void (*)();
using ParamsAddressFn = void *(*)();

/// Registers one program of a CPU module under its entry name
/// (`__raygen__...`, `__miss__...`, `__closesthit__...`, `__anyhit__...`,
/// `__intersection__...`). The module name is the module's "PTX text".
struct ProgramRegistration {
    ProgramRegistration(const char *module, const char *entry, ProgramFn fn);
};

/// Registers a module's launch-parameter variable: `address` returns the
/// calling thread's copy, which every launch fills before running programs.
struct ParamsRegistration {
    ParamsRegistration(const char *module, const char *name, size_t size, ParamsAddressFn address);
};

/// State of the program running on the calling thread. Which fields mean
/// something depends on the program kind, as in OptiX.
struct DeviceState {
    unsigned launch_index[3];
    unsigned launch_dims[3];
    CUdeviceptr sbt_data;             // record address + 32

    float world_origin[3], world_direction[3];
    float object_origin[3], object_direction[3];
    float tmin, tmax, time;           // tmax: current (IS), candidate t (AH), committed t (CH)
    unsigned ray_flags, ray_mask;
    unsigned *payload;                // the trace's payload registers
    unsigned payload_count;

    unsigned primitive_index, instance_id, instance_index, sbt_gas_index, hit_kind;
    float barycentrics[2];
    unsigned attributes[8];
    OptixTraversableHandle gas_handle;
};

/// The state of the calling thread's running program (null outside programs).
DeviceState *device_state();

void trace(OptixTraversableHandle handle, const float origin[3], const float direction[3], float tmin, float tmax,
           float time, unsigned mask, unsigned ray_flags, unsigned sbt_offset, unsigned sbt_stride,
           unsigned miss_index, unsigned *payload, unsigned payload_count);
bool report_intersection(float t, unsigned hit_kind, const unsigned *attributes, unsigned attribute_count);
void ignore_intersection();
void terminate_ray();

/// CPU only, no OptiX counterpart: `fn(ctx, instance id, primitive index)`
/// runs for every triangle a trace of the calling thread commits to, while
/// its traversal goes on, until set again (null: none). A program that reads
/// memory of the hit triangle after the trace asks for it there.
using CommitHint = void (*)(const void *ctx, unsigned instance_id, unsigned primitive_index);
void set_commit_hint(CommitHint fn, const void *ctx);

} // namespace zarn::optix_standin
