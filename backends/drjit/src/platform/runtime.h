// The device runtime as the system uses it: memory, copies, memsets, streams
// and events. On the cuda target these are the CUDA runtime calls; on the cpu
// target "device" memory is host memory, streams run work synchronously and
// events read the host clock. Results keep the CUDA convention (0 = success)
// so that check_cuda() reports both targets the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(ZARN_TARGET_CUDA)
#  include <cuda_runtime.h>
#endif

namespace zarn::rt {

#if defined(ZARN_TARGET_CUDA)
using Error = cudaError_t;
using Stream = cudaStream_t;
using Event = cudaEvent_t;
inline constexpr Error kSuccess = cudaSuccess;
inline constexpr Error kErrorInvalidValue = cudaErrorInvalidValue;
inline constexpr Error kErrorMemoryAllocation = cudaErrorMemoryAllocation;
#else
enum Error : int {
    kSuccess = 0,
    kErrorInvalidValue = 1,
    kErrorMemoryAllocation = 2,
    kErrorNotReady = 600,
    kErrorInvalidResourceHandle = 400,
};
struct CpuStream;
struct CpuEvent;
using Stream = CpuStream *;
using Event = CpuEvent *;
#endif

enum class CopyKind { HostToHost = 0, HostToDevice = 1, DeviceToHost = 2, DeviceToDevice = 3, Default = 4 };

const char *error_string(Error e);
Error get_last_error();

Error malloc(void **ptr, size_t bytes);
Error free(void *ptr);
Error memcpy(void *dst, const void *src, size_t bytes, CopyKind kind);
Error memcpy_async(void *dst, const void *src, size_t bytes, CopyKind kind, Stream stream);
Error memset(void *dst, int value, size_t bytes);
Error memset_async(void *dst, int value, size_t bytes, Stream stream);

Error stream_create_nonblocking(Stream *stream);
Error stream_destroy(Stream stream);
Error stream_synchronize(Stream stream);
Error stream_wait_event(Stream stream, Event event);

Error event_create(Event *event, bool timing);
Error event_destroy(Event event);
Error event_record(Event event, Stream stream);
Error event_synchronize(Event event);
Error event_elapsed_ms(float *ms, Event start, Event stop);

Error device_synchronize();

/// Dr.Jit's stream of the calling thread (null on the cpu target).
Stream jit_stream();

/// Hands the allocations Dr.Jit keeps cached and no array holds back to the
/// system (jit_flush_malloc_cache), after builds that made many temporaries.
void flush_jit_malloc_cache();

#if !defined(ZARN_TARGET_CUDA)
// Test support of the cpu target: one chosen call of the facade can be made
// to fail, so that tests reach the error paths of its users, and the streams
// and allocations alive are counted, so that tests see them released.
enum class FaultCall : int { Malloc = 0, StreamCreate, StreamSynchronize, MemcpyAsync, EventCreate, EventRecord,
                             Launch, Count };
/// The call after `skip` further calls of `call` returns `error` (once).
void inject_fault(FaultCall call, int skip, Error error);
void clear_faults();
/// True (with the error) when the current call of `call` is to fail.
bool take_fault(FaultCall call, Error *error);
int64_t live_streams();
int64_t live_allocations();
#endif

// Copy into a parameter record that kernels read as a constant (declared with
// ZARN_CONSTANT). A template so that on the cuda target the symbol resolves in
// the translation unit that declares it.
#if defined(__CUDACC__)
template <typename T>
inline Error copy_to_constant(const T &symbol, const void *src, size_t bytes, Stream stream) {
    return cudaMemcpyToSymbolAsync(symbol, src, bytes, 0, cudaMemcpyHostToDevice, stream);
}
#else
template <typename T>
inline Error copy_to_constant(T &symbol, const void *src, size_t bytes, Stream stream) {
    if (bytes > sizeof(T))
        return kErrorInvalidValue;
    return memcpy_async((void *) &symbol, src, bytes, CopyKind::HostToDevice, stream);
}
#endif

} // namespace zarn::rt
