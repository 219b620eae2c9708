// The one kernel launcher. A kernel is a host-device callable taking the
// thread index; it runs on a grid of ceil(items / block) blocks, threads at or
// past `items` do nothing, and every launch is recorded in the launch audit
// under its label. On the cuda target this is a <<<grid, block, 0, stream>>>
// launch (include it from .cu translation units); on the cpu target the blocks
// run in parallel on a thread pool and the call returns when all are done.
#pragma once

#include "hd.h"
#include "runtime.h"
#include "scene/launch_audit.h"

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
rt::Error launch(const char *label, uint64_t items, uint32_t block, rt::Stream stream, Kernel kernel) {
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
/// Runs blocks [0, grid) of a launch on the pool; `body(ctx, begin, end)` runs
/// every thread of blocks [begin, end). Returns after all blocks are done.
void run_blocks(uint32_t grid, void *ctx, void (*body)(void *ctx, uint32_t block_begin, uint32_t block_end));

template <typename Kernel>
rt::Error launch(const char *label, uint64_t items, uint32_t block, rt::Stream, Kernel kernel) {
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
    struct Ctx { Kernel *kernel; uint64_t items; uint32_t block; } ctx{ &kernel, items, block };
    run_blocks(grid, &ctx, [](void *p, uint32_t b0, uint32_t b1) {
        Ctx &c = *(Ctx *) p;
        uint64_t end = (uint64_t) b1 * c.block;
        if (end > c.items)
            end = c.items;
        for (uint64_t tid = (uint64_t) b0 * c.block; tid < end; ++tid)
            (*c.kernel)((uint32_t) tid);
    });
    launch_audit_record_kernel(label, grid, 1, 1, block, 1, 1, items);
    return rt::kSuccess;
}
#endif

} // namespace zarn::platform
