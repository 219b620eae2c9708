#include "launch.h"
#include "pool.h"

#include <nanothread/nanothread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace zarn::platform {

namespace {
thread_local int build_scopes = 0;
} // namespace

BuildScope::BuildScope() { ++build_scopes; }
BuildScope::~BuildScope() { --build_scopes; }

uint32_t pool_threads() {
    const int threads = build_scopes > 0 ? tbb::this_task_arena::max_concurrency() : (int) pool_size(nullptr);
    return threads < 1 ? 1u : (uint32_t) threads;
}

void run_blocks(uint32_t grid, void *ctx, void (*body)(void *, uint32_t, uint32_t)) {
    if (grid == 0)
        return;
    if (build_scopes > 0) {
        tbb::parallel_for(tbb::blocked_range<uint32_t>(0, grid, 1),
                          [&](const tbb::blocked_range<uint32_t> &r) { body(ctx, r.begin(), r.end()); });
        return;
    }
    // Runs of whole blocks (a block is the unit of work a GPU would
    // schedule, and keeping it whole keeps each thread's items contiguous),
    // 64 runs per thread so that uneven blocks balance out (16 per thread
    // left 2-4% of a ray query on the table).
    uint32_t units = pool_threads() * 64;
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
