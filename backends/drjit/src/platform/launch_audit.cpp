/*
 * Keeps the process-wide launch counts: one table of per-group counters behind a single mutex,
 * with the group chosen per thread by ScopedAuditGroup. Each recording entry point takes the
 * mutex, looks up the calling thread's current group (ids out of range fold into unknown) and adds
 * to its fields; kernel launches also update a list of per-label entries. launch_audit_snapshot
 * copies the table under the lock, and native_launch_audit_clear resets every group.
 */
#include "launch_audit.h"

#include <cstdlib>
#include <cstring>

namespace zarn {

// Indexed by LaunchAuditGroupId, so the order must follow the enum values.
const char *const kLaunchAuditGroupNames[kLaunchAuditGroupCount] = {
    "unknown", "build", "sync", "intersect", "trace_reflections",
    "accumulate_reflections", "accum_dfr", "surfel_trace",
};

namespace {
// Per thread, so a scope set on one thread never redirects counts made on another; a thread that
// never sets one counts under unknown.
thread_local LaunchAuditGroupId current_group = kAuditUnknown;

using Counter = uint64_t LaunchAuditGroup::*;

// A pointer to member lets one function bump whichever counter the macro below names.
void launch_audit_count(Counter counter) {
    std::lock_guard<std::mutex> guard(launch_audit_mutex());
    launch_audit_group(launch_audit_table(), current_group).*counter += 1;
}
} // namespace

// Function-local statics are built on first use, so counting works even from other translation
// units' static initialisers.
LaunchAuditTable &launch_audit_table() {
    static LaunchAuditTable table;
    return table;
}

std::mutex &launch_audit_mutex() {
    static std::mutex mutex;
    return mutex;
}

LaunchAuditGroup &launch_audit_group(LaunchAuditTable &table, LaunchAuditGroupId id) {
    // Negative ids and ids of 8 or more land in the unknown group, as does id 0 itself.
    if (id < 1 || id >= kLaunchAuditGroupCount)
        id = kAuditUnknown;
    return table.groups[id];
}

LaunchAuditGroupId launch_audit_current_group() { return current_group; }

ScopedAuditGroup::ScopedAuditGroup(LaunchAuditGroupId id) : saved_(current_group) { current_group = id; }
ScopedAuditGroup::~ScopedAuditGroup() { current_group = saved_; }

// Called with the mutex held; entries are matched by exact label text with a linear search, and a
// null label counts as "unnamed".
void LaunchAuditGroup::record_kernel_launch(const char *label, uint64_t threads, uint64_t items) {
    const char *text = label ? label : "unnamed";
    size_t len = std::strlen(text);
    for (LaunchAuditKernelEntry &e : kernels) {
        if (e.label.size() == len && std::memcmp(e.label.data(), text, len) == 0) {
            e.launches += 1;
            e.total_threads += threads;
            if (threads > e.max_threads) e.max_threads = threads;
            e.total_items += items;
            if (items > e.max_items) e.max_items = items;
            return;
        }
    }
    kernels.push_back(LaunchAuditKernelEntry{ std::string(text, len), 1, threads, threads, items, items });
}

// Each expansion defines launch_audit_count_<field>, which adds one to that field of the current
// group.
#define ZARN_AUDIT_COUNTER(name) \
    void launch_audit_count_##name() { launch_audit_count(&LaunchAuditGroup::name); }
ZARN_AUDIT_COUNTER(cuda_memcpy)
ZARN_AUDIT_COUNTER(cuda_memcpy_async)
ZARN_AUDIT_COUNTER(cuda_memset_async)
ZARN_AUDIT_COUNTER(cuda_stream_synchronize)
ZARN_AUDIT_COUNTER(cuda_event_record)
ZARN_AUDIT_COUNTER(cuda_stream_wait_event)
ZARN_AUDIT_COUNTER(cub_reduce)
ZARN_AUDIT_COUNTER(cub_sort)
ZARN_AUDIT_COUNTER(cub_scan)
ZARN_AUDIT_COUNTER(jit_memcpy)
ZARN_AUDIT_COUNTER(jit_memcpy_async)
ZARN_AUDIT_COUNTER(optix_accel_build)
ZARN_AUDIT_COUNTER(optix_accel_compact)
ZARN_AUDIT_COUNTER(optix_launch)
#undef ZARN_AUDIT_COUNTER

void launch_audit_record_kernel(const char *label, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t bx,
                                uint32_t by, uint32_t bz, uint64_t items) {
    // Multiplied in 64 bits: a grid of 100000 blocks of 256 threads gives 25600000 threads, and
    // larger grids would overflow 32 bits.
    uint64_t threads = (uint64_t) gx * (uint64_t) gy * (uint64_t) gz * (uint64_t) bx * (uint64_t) by *
                       (uint64_t) bz;
    std::lock_guard<std::mutex> guard(launch_audit_mutex());
    LaunchAuditGroup &g = launch_audit_group(launch_audit_table(), current_group);
    g.cuda_kernel_launches += 1;
    g.cuda_kernel_total_threads += threads;
    g.record_kernel_launch(label, threads, items);
}

void launch_audit_record_optix_time(double ms) {
    std::lock_guard<std::mutex> guard(launch_audit_mutex());
    LaunchAuditGroup &g = launch_audit_group(launch_audit_table(), current_group);
    g.optix_launch_time_ms += ms;
    // A minimum of 0.0 stands for "no time recorded yet", so the first time recorded always sets
    // it.
    if (g.optix_launch_time_min_ms == 0.0 || g.optix_launch_time_min_ms > ms)
        g.optix_launch_time_min_ms = ms;
    if (ms > g.optix_launch_time_max_ms)
        g.optix_launch_time_max_ms = ms;
}

bool launch_audit_timing_enabled() {
    // Read once on first call: enabled when the variable is set, non-empty and does not start with
    // '0', e.g. "1" or "yes" but not "0".
    static const bool enabled = [] {
        const char *v = std::getenv("ZARN_NATIVE_LAUNCH_AUDIT_TIMING");
        return v && v[0] != '\0' && v[0] != '0';
    }();
    return enabled;
}

// Returns a copy, so the caller reads it without holding the lock while other threads keep
// counting.
LaunchAuditTable launch_audit_snapshot() {
    std::lock_guard<std::mutex> guard(launch_audit_mutex());
    return launch_audit_table();
}

void native_launch_audit_clear() {
    std::lock_guard<std::mutex> guard(launch_audit_mutex());
    // Assigning a default group zeroes every counter and time.
    for (LaunchAuditGroup &g : launch_audit_table().groups) {
        LaunchAuditGroup empty;
        g = std::move(empty); // releases the kernel list's storage too
    }
}

} // namespace zarn
