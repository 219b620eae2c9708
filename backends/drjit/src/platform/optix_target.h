// What the OptiX triangle scene needs of the target beyond the OptiX host
// table and the device context (platform/optix_driver.h): Dr.Jit's stream,
// allocator and result check, the Dr.Jit variables that own a configured
// pipeline and SBT, and the recorded trace. On the cuda target these are
// Dr.Jit's OptiX integration; on the cpu target the same operations go to the
// OptiX stand-in, with the trace inserted through jit_llvm_ray_trace so that
// it stays lazy and works inside recorded loops.
#pragma once

#include "platform/optix_abi.h"

#include <drjit-core/jit.h>
#include <drjit-core/optix.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarn::optix_target {

/// The stream OptiX work is ordered on (Dr.Jit's CUDA stream; null on cpu).
CUstream stream();
/// Raises through Dr.Jit's OptiX check (cuda) or with the same form (cpu)
/// when `result` is not 0.
void check(int result, const char *file, int line);

void *malloc_device(size_t size);
void *malloc_pinned(size_t size);
void free(void *ptr);
/// Synchronous copy on the Dr.Jit backend.
void memcpy(void *dst, const void *src, size_t size);
void memcpy_async(void *dst, const void *src, size_t size);
/// Moves a pinned host allocation to device memory, releasing the source.
void *migrate_to_device(void *ptr);

/// A Dr.Jit variable of `bytes` (at least 1) UInt8 lanes that owns `ptr`, a
/// buffer of `malloc_device`: once nothing refers to the variable, the buffer
/// goes as with `free`, after the work queued before.
uint32_t own_device_buffer(void *ptr, size_t bytes);

/// Frees a buffer of `malloc_device`, if any, and clears the pointer.
inline void free_device(CUdeviceptr &buffer) {
    if (buffer)
        free((void *) (uintptr_t) buffer);
    buffer = 0;
}

/// Grow-only scratch: a buffer of at least `needed` bytes stays, a smaller one
/// is replaced by one of `needed` bytes and `size` says so. A request of 0
/// bytes allocates nothing, unless `non_null` asks for a buffer anyway (of 1
/// byte) for callers that hand the pointer on whatever the size.
template <typename Size> void ensure_scratch(CUdeviceptr &buffer, Size &size, size_t needed, bool non_null) {
    if (needed == 0 && !non_null)
        return;
    if (buffer && size >= needed)
        return;
    free_device(buffer);
    size = 0;
    buffer = (CUdeviceptr) (uintptr_t) malloc_device(needed > 0 ? needed : 1);
    size = (Size) needed;
}

/// Waits until buffers of evaluated Dr.Jit arrays may be read by the OptiX
/// builds issued next (the cpu stand-in reads them on the host at once).
void wait_for_arrays();

/// Dr.Jit variables that keep a configured pipeline and SBT alive; the
/// program groups and the SBT's record buffers belong to them from then on.
uint32_t configure_pipeline(const OptixPipelineCompileOptions *options, const OptixProgramGroup *groups,
                            uint32_t count);
uint32_t configure_sbt(const OptixShaderBindingTable *sbt, uint32_t pipeline);

/// Per-instance tables that recorded traces gather from on the cpu target
/// (instance ids, SBT data words), made at the first trace that needs them.
/// The scene owns them and drops them whenever it is built, updated or
/// released; a dropped table stays alive for as long as a pending kernel
/// reads it, and a changed scene gets new ones (never written in place).
struct TraceTables;
using TraceTablesSlot = std::shared_ptr<TraceTables>;

/// What a recorded trace needs to know of the scene it traces.
struct TraceTarget {
    OptixTraversableHandle ias = 0;
    const OptixInstance *instances = nullptr;  // host copy, in instance order
    size_t instance_count = 0;
    uint32_t pipeline = 0;
    uint32_t sbt = 0;
    TraceTablesSlot *tables = nullptr;         // the scene's cache; null: none kept
};

/// A one-lane variable standing for the IAS handle in traces (the stored
/// UInt64 literal on cuda); the caller owns the returned reference. A nonzero
/// `keep_alive` is a variable the handle holds a reference to for as long as
/// it lives (and so does every trace recorded with it), for structures whose
/// memory must outlive their owner while such traces are pending.
uint32_t make_handle_variable(const TraceTarget &target, uint32_t keep_alive = 0);

/// Records one trace: `args` holds the fifteen OptiX trace arguments
/// (handle, ox, oy, oz, dx, dy, dz, tmin, tmax, time, mask, flags,
/// sbt offset, sbt stride, miss index); the requested hit-object fields come
/// back as new UInt32 variables (owned by the caller) in `out`.
void ray_trace(const TraceTarget &target, const uint32_t args[15], uint32_t field_count,
               const OptixHitObjectField *fields, uint32_t *out, uint32_t mask);

/// The 32-bit value at `offset` of the hit's SBT data, where `mask` is set.
uint32_t sbt_data_load_u32(const TraceTarget &target, uint32_t sbt_data_pointer, uint32_t offset, uint32_t mask);

} // namespace zarn::optix_target
