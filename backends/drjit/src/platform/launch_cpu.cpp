#include "launch.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace zarn::platform {

void run_blocks(uint32_t grid, void *ctx, void (*body)(void *, uint32_t, uint32_t)) {
    // One task per block at most: blocks are the unit of work a GPU would
    // schedule, and keeping them whole keeps each thread's items contiguous.
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, grid, 1),
                      [&](const tbb::blocked_range<uint32_t> &r) { body(ctx, r.begin(), r.end()); });
}

} // namespace zarn::platform
