/*
 * Maps the runtime's portable memory, stream and event calls one to one onto the CUDA runtime and
 * returns its error codes unchanged. jit_stream hands out Dr.Jit's own stream, so asynchronous
 * copies and sets queued on it are ordered with Dr.Jit's kernels.
 */
#include "runtime.h"

#include <drjit-core/jit.h>

namespace zarn::rt {

// A CopyKind outside the four named ones becomes cudaMemcpyDefault, where CUDA infers the
// direction from the pointers themselves.
static cudaMemcpyKind to_cuda(CopyKind k) {
    switch (k) {
        case CopyKind::HostToHost: return cudaMemcpyHostToHost;
        case CopyKind::HostToDevice: return cudaMemcpyHostToDevice;
        case CopyKind::DeviceToHost: return cudaMemcpyDeviceToHost;
        case CopyKind::DeviceToDevice: return cudaMemcpyDeviceToDevice;
        default: return cudaMemcpyDefault;
    }
}

const char *error_string(Error e) { return cudaGetErrorString(e); }
Error get_last_error() { return cudaGetLastError(); }
Error malloc(void **ptr, size_t bytes) { return cudaMalloc(ptr, bytes); }
Error free(void *ptr) { return cudaFree(ptr); }
Error memcpy(void *dst, const void *src, size_t bytes, CopyKind kind) {
    return cudaMemcpy(dst, src, bytes, to_cuda(kind));
}
Error memcpy_async(void *dst, const void *src, size_t bytes, CopyKind kind, Stream stream) {
    return cudaMemcpyAsync(dst, src, bytes, to_cuda(kind), stream);
}
Error memset(void *dst, int value, size_t bytes) { return cudaMemset(dst, value, bytes); }
Error memset_async(void *dst, int value, size_t bytes, Stream stream) {
    return cudaMemsetAsync(dst, value, bytes, stream);
}
Error stream_create_nonblocking(Stream *stream) {
    return cudaStreamCreateWithFlags(stream, cudaStreamNonBlocking);
}
Error stream_destroy(Stream stream) { return cudaStreamDestroy(stream); }
Error stream_synchronize(Stream stream) { return cudaStreamSynchronize(stream); }
// Flags 0: the stream waits until the work captured by the event's latest record has completed.
Error stream_wait_event(Stream stream, Event event) { return cudaStreamWaitEvent(stream, event, 0); }
Error event_create(Event *event, bool timing) {
    // An event created with timing false cannot be passed to event_elapsed_ms, which then returns
    // an error.
    return cudaEventCreateWithFlags(event, timing ? cudaEventDefault : cudaEventDisableTiming);
}
Error event_destroy(Event event) { return cudaEventDestroy(event); }
Error event_record(Event event, Stream stream) { return cudaEventRecord(event, stream); }
Error event_synchronize(Event event) { return cudaEventSynchronize(event); }
// Both events must be created with timing and already recorded.
Error event_elapsed_ms(float *ms, Event start, Event stop) { return cudaEventElapsedTime(ms, start, stop); }
Error device_synchronize() { return cudaDeviceSynchronize(); }
Stream jit_stream() { return (Stream) jit_cuda_stream(); }
// Releases the allocations Dr.Jit keeps cached for reuse.
void flush_jit_malloc_cache() { jit_flush_malloc_cache(); }

} // namespace zarn::rt
