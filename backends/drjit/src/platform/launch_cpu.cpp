#include "launch.h"

#include <nanothread/nanothread.h>

namespace zarn::platform {

void run_blocks(uint32_t grid, void *ctx, void (*body)(void *, uint32_t, uint32_t)) {
    // On Dr.Jit's own pool: its workers spin for a while after each Dr.Jit
    // kernel, and a second pool's threads would share the cores with them
    // (a query launched right after evaluating its inputs lost 5-8% so).
    // Work units are runs of whole blocks (the unit a GPU would schedule,
    // keeping each thread's items contiguous), several per thread so that
    // uneven blocks balance out.
    if (grid == 0)
        return;
    uint32_t threads = pool_size(nullptr);
    uint32_t units = threads < 1 ? 1 : threads * 16;
    if (units > grid)
        units = grid;
    struct Split { void *ctx; void (*body)(void *, uint32_t, uint32_t); uint32_t grid, units; } split{ ctx, body, grid, units };
    if (units == 1) {
        body(ctx, 0, grid);
        return;
    }
    task_submit_and_wait(nullptr, units, [](uint32_t u, void *p) {
        const Split &s = *(const Split *) p;
        const uint32_t b0 = (uint32_t) ((uint64_t) s.grid * u / s.units);
        const uint32_t b1 = (uint32_t) ((uint64_t) s.grid * (u + 1) / s.units);
        s.body(s.ctx, b0, b1);
    }, &split);
}

} // namespace zarn::platform
