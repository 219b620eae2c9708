// The one kernel launcher. A kernel is a host-device callable taking the
// thread index; it runs on a grid of ceil(items / block) blocks, threads at or
// past `items` do nothing, and every launch is recorded in the launch audit
// under its label. On the cuda target this is a <<<grid, block, 0, stream>>>
// launch (include it from .cu translation units); on the cpu target the blocks
// run in parallel on a thread pool (pool.h) and the call returns when all
// are done.
#pragma once

#include "hd.h"
#include "pool.h"
#include "runtime.h"
#include "platform/launch_audit.h"

#include <cstdint>

namespace zarn::platform {

inline uint32_t grid_size(uint64_t items, uint32_t block) {
    return (uint32_t) ((items + block - 1) / block);
}

#if defined(__CUDACC__)
template <typename Kernel>
__global__ void launch_entry(uint64_t items, Kernel kernel) {
    uint64_t tid = (uint64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (tid < items)
        kernel((uint32_t) tid);
}

template <typename Kernel>
rt::Error launch(const char *label, uint64_t items, uint32_t block, rt::Stream stream, Kernel kernel,
                 uint32_t cpu_run = 0) {
    (void) cpu_run;
    if (items == 0)
        return rt::kSuccess;
    if (block == 0)
        return rt::kErrorInvalidValue;
    uint32_t grid = grid_size(items, block);
    launch_entry<<<grid, block, 0, stream>>>(items, kernel);
    launch_audit_record_kernel(label, grid, 1, 1, block, 1, 1, items);
    return cudaGetLastError();
}
#else
/// `cpu_run`: on the CPU, the threads of one unit of work when not a whole
/// block (0). Kernels whose threads are few and uneven (a path kernel's
/// thread takes 64 slots) balance over the pool only in shorter runs; for
/// kernels of many light threads, whole blocks are faster.
template <typename Kernel>
rt::Error launch(const char *label, uint64_t items, uint32_t block, rt::Stream, Kernel kernel,
                 uint32_t cpu_run = 0) {
    if (items == 0)
        return rt::kSuccess;
    if (block == 0)
        return rt::kErrorInvalidValue;
    uint32_t grid = grid_size(items, block);
#if !defined(ZARN_TARGET_CUDA)
    rt::Error rejected;
    if (rt::take_fault(rt::FaultCall::Launch, &rejected)) {
        // As on the GPU: a rejected launch is recorded but runs nothing.
        launch_audit_record_kernel(label, grid, 1, 1, block, 1, 1, items);
        return rejected;
    }
#endif
    const uint64_t run = cpu_run > 0 && cpu_run < block ? cpu_run : block;
    struct Ctx { Kernel *kernel; uint64_t items, run; } ctx{ &kernel, items, run };
    run_blocks((uint32_t) ((items + run - 1) / run), &ctx, [](void *p, uint32_t b0, uint32_t b1) {
        Ctx &c = *(Ctx *) p;
        uint64_t end = (uint64_t) b1 * c.run;
        if (end > c.items)
            end = c.items;
        for (uint64_t tid = (uint64_t) b0 * c.run; tid < end; ++tid)
            (*c.kernel)((uint32_t) tid);
    });
    launch_audit_record_kernel(label, grid, 1, 1, block, 1, 1, items);
    return rt::kSuccess;
}
#endif

/// Walks per thread: like `launch`, for kernels whose per-item work is a
/// resumable walk. `kernel` provides
///   using State = ...;                          the walk of one item
///   bool start(uint32_t i, State &s) const      false: item i is done already
///   bool step(State &s) const                   false once the walk is over
///   void finish(uint32_t i, const State &s) const
/// A GPU thread runs its item's walk to the end. A CPU thread keeps
/// kWalksInFlight items of its blocks in flight and steps them in turn, so
/// that the memory one walk waits for arrives while the others compute.
inline constexpr int kWalksInFlight = 8;

#if !defined(__CUDACC__)
/// The walks of items [begin, end) on the calling CPU thread, kWalksInFlight
/// at a time (the walk kernel of launch_walks; also for kernels that walk a
/// run of their items themselves).
template <typename Kernel> void walk_items(const Kernel &k, uint64_t begin, uint64_t end) {
    typename Kernel::State states[kWalksInFlight];
    uint32_t ids[kWalksInFlight];
    int live[kWalksInFlight];
    int in_flight = 0;
    uint64_t next = begin;
    // Fills slot w with the next item that needs a walk.
    auto refill = [&](int w) {
        while (next < end) {
            const uint32_t i = (uint32_t) next++;
            if (k.start(i, states[w])) {
                ids[w] = i;
                return 1;
            }
        }
        return 0;
    };
    for (int w = 0; w < kWalksInFlight; ++w)
        in_flight += live[w] = refill(w);
    while (in_flight > 0) {
        for (int w = 0; w < kWalksInFlight; ++w) {
            if (!live[w] || k.step(states[w]))
                continue;
            k.finish(ids[w], states[w]);
            live[w] = refill(w);
            in_flight -= 1 - live[w];
        }
    }
}
#endif

template <typename Kernel>
rt::Error launch_walks(const char *label, uint64_t items, uint32_t block, rt::Stream stream, Kernel kernel) {
#if defined(__CUDACC__)
    return launch(label, items, block, stream, [=] ZARN_HD(uint32_t i) {
        typename Kernel::State s;
        if (kernel.start(i, s)) {
            while (kernel.step(s))
                ;
            kernel.finish(i, s);
        }
    });
#else
    if (items == 0)
        return rt::kSuccess;
    if (block == 0)
        return rt::kErrorInvalidValue;
    (void) stream;
    uint32_t grid = grid_size(items, block);
    struct Ctx { Kernel *kernel; uint64_t items; uint32_t block; } ctx{ &kernel, items, block };
    run_blocks(grid, &ctx, [](void *p, uint32_t b0, uint32_t b1) {
        Ctx &c = *(Ctx *) p;
        uint64_t end = (uint64_t) b1 * c.block;
        walk_items(*c.kernel, (uint64_t) b0 * c.block, end < c.items ? end : c.items);
    });
    launch_audit_record_kernel(label, grid, 1, 1, block, 1, 1, items);
    return rt::kSuccess;
#endif
}

} // namespace zarn::platform
