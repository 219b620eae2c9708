/*
 * Checks a query's output sizes before anything is allocated. grid_cells refuses cell counts
 * beyond the 32-bit range through the caller's `fail`. process_memory_limit estimates the bytes
 * this process can have, and check_output_bytes refuses outputs above that estimate.
 */
#include "platform/output_size.h"

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  define NOMINMAX
#  include <windows.h>
#else
#  include <sys/resource.h>
#  include <unistd.h>
#endif

namespace zarn::platform {

int32_t grid_cells(const OpError &fail, const char *sentence, int32_t r0, int32_t r1) {
    // The product is taken in 64 bits so that 65536 x 32768 = 2147483648 is seen as too large
    // rather than wrapping.
    const int64_t cells = (int64_t) r0 * (int64_t) r1;
    if (cells > (int64_t) INT32_MAX)
        fail(std::string(sentence) + " " + std::to_string(r0) + " x " + std::to_string(r1) + " is " +
             std::to_string(cells) + " cells; at most 2147483647.");
    return (int32_t) cells;
}

std::string grid_bytes_text(int32_t r0, int32_t r1, uint64_t bytes_per_cell) {
    return std::to_string(r0) + " x " + std::to_string(r1) + " cells x " + std::to_string(bytes_per_cell) + " bytes";
}

uint64_t process_memory_limit() {
    uint64_t limit = 0;
#if defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status))
        limit = (uint64_t) status.ullTotalPhys;
#else
    // sysconf returns -1 when it cannot tell, so both values must be positive or the limit stays
    // 0.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0)
        limit = (uint64_t) pages * (uint64_t) page;
    // A finite, nonzero soft limit lowers the limit. With 16 GiB of RAM and RLIMIT_AS at 4 GiB,
    // the result is 4 GiB. When physical memory is unknown, the rlimit alone sets the limit.
    for (int resource : { RLIMIT_AS, RLIMIT_DATA }) {
        struct rlimit r;
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur > 0) {
            const uint64_t cap = (uint64_t) r.rlim_cur;
            if (limit == 0 || cap < limit)
                limit = cap;
        }
    }
#endif
    return limit;
}

void check_output_bytes(const OpError &fail, const std::string &what, uint64_t bytes) {
    const uint64_t limit = process_memory_limit();
    // A limit of 0 means none could be told, so nothing is refused.
    if (limit != 0 && bytes > limit)
        fail("output exceeds memory. " + what + " is " + std::to_string(bytes) +
             " bytes; this process can have at most " + std::to_string(limit) + " bytes.");
}

} // namespace zarn::platform
