#include "runtime.h"
#include "pool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zarn::rt {

// Work submitted to a cpu stream has finished when the call returns, so a
// stream only exists to be created and destroyed; an event only keeps the
// host time at which it was recorded.
struct CpuStream { int unused = 0; };
struct CpuEvent {
    bool timing = false;
    bool recorded = false;
    std::chrono::steady_clock::time_point time{};
};

namespace {
thread_local Error last_error = kSuccess;
Error fail(Error e) { last_error = e; return e; }

struct Fault {
    std::atomic<int> armed{ 0 };
    std::atomic<int> skip{ 0 };
    std::atomic<int> error{ 0 };
};
Fault faults[(int) FaultCall::Count];
std::atomic<bool> any_fault{ false };
std::atomic<int64_t> stream_count{ 0 }, allocation_count{ 0 };
} // namespace

void inject_fault(FaultCall call, int skip, Error error) {
    Fault &f = faults[(int) call];
    f.skip = skip;
    f.error = (int) error;
    f.armed = 1;
    any_fault = true;
}

void clear_faults() {
    for (Fault &f : faults)
        f.armed = 0;
    any_fault = false;
}

bool take_fault(FaultCall call, Error *error) {
    if (!any_fault.load(std::memory_order_relaxed))
        return false;
    Fault &f = faults[(int) call];
    if (!f.armed)
        return false;
    if (f.skip.fetch_sub(1) > 0)
        return false;
    f.armed = 0;
    *error = (Error) f.error.load();
    return true;
}

int64_t live_streams() { return stream_count.load(); }
int64_t live_allocations() { return allocation_count.load(); }

const char *error_string(Error e) {
    switch (e) {
        case kSuccess: return "no error";
        case kErrorInvalidValue: return "invalid argument";
        case kErrorMemoryAllocation: return "out of memory";
        case kErrorNotReady: return "device not ready";
        case kErrorInvalidResourceHandle: return "invalid resource handle";
        default: return "unrecognized error code";
    }
}

Error get_last_error() {
    Error e = last_error;
    last_error = kSuccess;
    return e;
}

Error malloc(void **ptr, size_t bytes) {
    if (!ptr)
        return fail(kErrorInvalidValue);
    Error injected;
    if (take_fault(FaultCall::Malloc, &injected)) {
        *ptr = nullptr;
        return fail(injected);
    }
    // 64-byte alignment matches what kernels may assume of device allocations;
    // 16 extra bytes keep vector loads past the last element readable. A size
    // that would wrap around is more memory than exists.
    if (bytes > SIZE_MAX - (16 + 63)) {
        *ptr = nullptr;
        return fail(kErrorMemoryAllocation);
    }
    size_t size = ((bytes + 16 + 63) / 64) * 64;
    void *p = std::aligned_alloc(64, size == 0 ? 64 : size);
    if (!p) {
        *ptr = nullptr;
        return fail(kErrorMemoryAllocation);
    }
    *ptr = p;
    ++allocation_count;
    return kSuccess;
}

Error free(void *ptr) {
    if (ptr)
        --allocation_count;
    std::free(ptr);
    return kSuccess;
}

// Large fills and copies run on the pool. Their target is mostly memory
// that nobody has written yet (a build's node arrays), and on a machine that
// has been idle a while the first write to each page costs several times
// what the copy itself does: one thread writing a build's 11 MB arrays
// took longer than the build's kernels.
constexpr size_t kParallelBytes = size_t(4) << 20, kChunkBytes = size_t(1) << 20;

Error memcpy(void *dst, const void *src, size_t bytes, CopyKind) {
    if (bytes == 0)
        return kSuccess;
    if (!dst || !src)
        return fail(kErrorInvalidValue);
    char *d = (char *) dst;
    const char *s = (const char *) src;
    if (bytes < kParallelBytes || (d < s + bytes && s < d + bytes)) {
        std::memmove(dst, src, bytes);
        return kSuccess;
    }
    platform::parallel_ranges(bytes, kChunkBytes, [&](size_t b, size_t e) { std::memcpy(d + b, s + b, e - b); });
    return kSuccess;
}

Error memcpy_async(void *dst, const void *src, size_t bytes, CopyKind kind, Stream) {
    Error injected;
    if (take_fault(FaultCall::MemcpyAsync, &injected))
        return fail(injected);
    return memcpy(dst, src, bytes, kind);
}

Error memset(void *dst, int value, size_t bytes) {
    if (bytes == 0)
        return kSuccess;
    if (!dst)
        return fail(kErrorInvalidValue);
    if (bytes < kParallelBytes) {
        std::memset(dst, value, bytes);
        return kSuccess;
    }
    char *d = (char *) dst;
    platform::parallel_ranges(bytes, kChunkBytes, [&](size_t b, size_t e) { std::memset(d + b, value, e - b); });
    return kSuccess;
}

Error memset_async(void *dst, int value, size_t bytes, Stream) { return memset(dst, value, bytes); }

/// A new stream or event, unless `call` has a fault injected.
template <typename Handle> Error create_handle(Handle **out, FaultCall call) {
    if (!out)
        return fail(kErrorInvalidValue);
    Error injected;
    if (take_fault(call, &injected)) {
        *out = nullptr;
        return fail(injected);
    }
    *out = new (std::nothrow) Handle();
    if (!*out)
        return fail(kErrorMemoryAllocation);
    return kSuccess;
}

Error stream_create_nonblocking(Stream *stream) {
    const Error result = create_handle(stream, FaultCall::StreamCreate);
    if (result == kSuccess)
        ++stream_count;
    return result;
}

Error stream_destroy(Stream stream) {
    if (stream)
        --stream_count;
    delete stream;
    return kSuccess;
}

Error stream_synchronize(Stream) {
    Error injected;
    if (take_fault(FaultCall::StreamSynchronize, &injected))
        return fail(injected);
    return kSuccess;
}
Error stream_wait_event(Stream, Event) { return kSuccess; }

Error event_create(Event *event, bool timing) {
    const Error result = create_handle(event, FaultCall::EventCreate);
    if (result == kSuccess)
        (*event)->timing = timing;
    return result;
}

Error event_destroy(Event event) {
    delete event;
    return kSuccess;
}

Error event_record(Event event, Stream) {
    if (!event)
        return fail(kErrorInvalidResourceHandle);
    Error injected;
    if (take_fault(FaultCall::EventRecord, &injected))
        return fail(injected);
    event->recorded = true;
    event->time = std::chrono::steady_clock::now();
    return kSuccess;
}

Error event_synchronize(Event event) {
    return event ? kSuccess : fail(kErrorInvalidResourceHandle);
}

Error event_elapsed_ms(float *ms, Event start, Event stop) {
    if (!ms || !start || !stop)
        return fail(kErrorInvalidValue);
    if (!start->timing || !stop->timing)
        return fail(kErrorInvalidResourceHandle);
    if (!start->recorded || !stop->recorded)
        return fail(kErrorNotReady);
    *ms = std::chrono::duration<float, std::milli>(stop->time - start->time).count();
    return kSuccess;
}

Error device_synchronize() { return kSuccess; }

Stream jit_stream() { return nullptr; }

// Deliberately nothing: on the cpu target the cache holds host memory, which
// is not the scarce resource device memory is, and memory handed back would
// have to be faulted in afresh, page by page, by the next build's
// allocations (a large part of a first build's time).
void flush_jit_malloc_cache() {}

} // namespace zarn::rt
