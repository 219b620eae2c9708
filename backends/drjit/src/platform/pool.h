// The cpu target's thread pools for native work. Kernel launches, ray walks,
// the device-wide primitives and the OptiX stand-in's launches run on the
// pool Dr.Jit's own kernels run on: a query's native work starts right after
// Dr.Jit evaluated its inputs, while that pool's workers still spin waiting
// for more, and a second pool would have to wake its own workers and share
// the cores with the spinning ones (at a thousand rays that cost more than
// the work itself).
//
// Builds and refits are the exception (BuildScope): they launch many short
// kernels with host work between them (and Embree's own build), and each
// task leaves Dr.Jit's workers spinning for the next 20 ms, on through all of
// that; oneTBB's workers go to sleep as soon as they run out of work. On a
// busy machine the builds took twice as long on Dr.Jit's pool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::platform {

#if !defined(__CUDACC__)
/// Threads of the pool native work runs on now, the calling thread (which
/// joins the work) included.
uint32_t pool_threads();

/// Runs `body(ctx, begin, end)` over disjoint runs of [0, grid) that cover it,
/// in parallel; returns when all are done. An exception thrown by `body`
/// reaches the caller (one of them, if several threw).
void run_blocks(uint32_t grid, void *ctx, void (*body)(void *ctx, uint32_t begin, uint32_t end));

/// `fn(begin, end)` over runs of [0, n) of `grain` items (the last one
/// shorter), in parallel.
template <typename Fn> void parallel_ranges(size_t n, size_t grain, Fn &&fn) {
    if (n == 0)
        return;
    if (grain == 0)
        grain = 1;
    const size_t runs = (n + grain - 1) / grain;
    struct Ctx { Fn *fn; size_t n, grain; } ctx{ &fn, n, grain };
    run_blocks((uint32_t) runs, &ctx, [](void *p, uint32_t r0, uint32_t r1) {
        const Ctx &c = *(const Ctx *) p;
        const size_t end = (size_t) r1 * c.grain;
        (*c.fn)((size_t) r0 * c.grain, end < c.n ? end : c.n);
    });
}
#endif

#if defined(ZARN_TARGET_CUDA)
/// Nothing to choose on the cuda target: kernels run on the GPU.
class BuildScope {
public:
    BuildScope() {}
};
#else
/// While one lives, the native work the calling thread starts runs on
/// oneTBB's pool (see above).
class BuildScope {
public:
    BuildScope();
    ~BuildScope();
    BuildScope(const BuildScope &) = delete;
    BuildScope &operator=(const BuildScope &) = delete;
};
#endif

} // namespace zarn::platform
