#include "launch.h"

#include <nanothread/nanothread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace zarn::platform {

void run_blocks(uint32_t grid, void *ctx, void (*body)(void *, uint32_t, uint32_t)) {
    // One task per block at most: blocks are the unit of work a GPU would
    // schedule, and keeping them whole keeps each thread's items contiguous.
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, grid, 1),
                      [&](const tbb::blocked_range<uint32_t> &r) { body(ctx, r.begin(), r.end()); });
}

void run_walk_blocks(uint32_t grid, void *ctx, void (*body)(void *, uint32_t, uint32_t)) {
    // Ray walks start right after Dr.Jit evaluated their inputs, while
    // Dr.Jit's workers still spin: on a second pool they would share the
    // cores with the walk (5-10% of a query). So walks run on Dr.Jit's own
    // pool, as runs of whole blocks, 64 per thread so that uneven blocks
    // balance out (16 per thread left 2-4% on the table). (Short kernels,
    // which builds launch back to back, stay on the other pool: waking
    // these workers for each costs more.)
    if (grid == 0)
        return;
    const uint32_t threads = pool_size(nullptr);
    uint32_t units = threads < 1 ? 1 : threads * 64;
    if (units > grid)
        units = grid;
    if (units == 1) {
        body(ctx, 0, grid);
        return;
    }
    struct Split {
        void *ctx;
        void (*body)(void *, uint32_t, uint32_t);
        uint32_t grid, units;
    } split{ ctx, body, grid, units };
    task_submit_and_wait(nullptr, units, [](uint32_t u, void *p) {
        const Split &s = *(const Split *) p;
        s.body(s.ctx, (uint32_t) ((uint64_t) s.grid * u / s.units), (uint32_t) ((uint64_t) s.grid * (u + 1) / s.units));
    }, &split);
}

} // namespace zarn::platform
