// Process-wide counts of every native GPU step, grouped by the operation that
// caused it. Counting is always on; see native_launch_audit() in Python.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zarn {

using LaunchAuditGroupId = int32_t;

// The values index LaunchAuditTable::groups and kLaunchAuditGroupNames; 0 is where unrecognised
// ids are counted.
enum : LaunchAuditGroupId {
    kAuditUnknown = 0,
    kAuditBuild = 1,
    kAuditSync = 2,
    kAuditIntersect = 3,
    kAuditTraceReflections = 4,
    kAuditAccumulateReflections = 5,
    kAuditAccumDfr = 6,
    kAuditSurfelTrace = 7,
};

// Must stay one more than the largest id above.
inline constexpr int kLaunchAuditGroupCount = 8;

// Totals and maxima of one kernel label within one group.
struct LaunchAuditKernelEntry {
    std::string label;
    uint64_t launches = 0;
    uint64_t total_threads = 0;
    uint64_t max_threads = 0;
    uint64_t total_items = 0;
    uint64_t max_items = 0;
};

// Counts of one group; each launch_audit_count_* function adds to the field of the same name.
struct LaunchAuditGroup {
    uint64_t cuda_kernel_launches = 0;
    uint64_t cuda_kernel_total_threads = 0;
    uint64_t cuda_memcpy = 0;
    uint64_t cuda_memcpy_async = 0;
    uint64_t cuda_memset_async = 0;
    uint64_t cuda_stream_synchronize = 0;
    uint64_t cuda_event_record = 0;
    uint64_t cuda_stream_wait_event = 0;
    uint64_t cub_reduce = 0;
    uint64_t cub_sort = 0;
    uint64_t cub_scan = 0;
    uint64_t jit_memcpy = 0;
    uint64_t jit_memcpy_async = 0;
    uint64_t optix_accel_build = 0;
    uint64_t optix_accel_compact = 0;
    uint64_t optix_launch = 0;
    double optix_launch_time_ms = 0.0;
    // 0.0 until the first recorded time.
    double optix_launch_time_min_ms = 0.0;
    double optix_launch_time_max_ms = 0.0;
    // One entry per distinct label, in the order first launched.
    std::vector<LaunchAuditKernelEntry> kernels;

    void record_kernel_launch(const char *label, uint64_t threads, uint64_t items);
};

struct LaunchAuditTable {
    LaunchAuditGroup groups[kLaunchAuditGroupCount];
};

/// The group keys of native_launch_audit(), indexed by LaunchAuditGroupId.
extern const char *const kLaunchAuditGroupNames[kLaunchAuditGroupCount];

// The live table and its lock: hold launch_audit_mutex() while reading or writing the table.
LaunchAuditTable &launch_audit_table();
std::mutex &launch_audit_mutex();
// Returns the unknown group for any id outside the enum's range.
LaunchAuditGroup &launch_audit_group(LaunchAuditTable &table, LaunchAuditGroupId id);

LaunchAuditGroupId launch_audit_current_group();

/// Sets the calling thread's audit group for the lifetime of the scope.
class ScopedAuditGroup {
public:
    // Saves the thread's current group and restores it on destruction, so scopes nest; not
    // copyable, so the restore happens once.
    explicit ScopedAuditGroup(LaunchAuditGroupId id);
    ~ScopedAuditGroup();
    ScopedAuditGroup(const ScopedAuditGroup &) = delete;
    ScopedAuditGroup &operator=(const ScopedAuditGroup &) = delete;

private:
    LaunchAuditGroupId saved_;
};

void launch_audit_count_cuda_memcpy();
void launch_audit_count_cuda_memcpy_async();
void launch_audit_count_cuda_memset_async();
void launch_audit_count_cuda_stream_synchronize();
void launch_audit_count_cuda_event_record();
void launch_audit_count_cuda_stream_wait_event();
void launch_audit_count_cub_reduce();
void launch_audit_count_cub_sort();
void launch_audit_count_cub_scan();
void launch_audit_count_jit_memcpy();
void launch_audit_count_jit_memcpy_async();
void launch_audit_count_optix_accel_build();
void launch_audit_count_optix_accel_compact();
void launch_audit_count_optix_launch();

// Threads counted are the product of the grid and block sizes; `items` is the work actually asked
// for, which may be fewer.
void launch_audit_record_kernel(const char *label, uint32_t grid_x, uint32_t grid_y, uint32_t grid_z,
                                uint32_t block_x, uint32_t block_y, uint32_t block_z, uint64_t items);
void launch_audit_record_optix_time(double ms);
bool launch_audit_timing_enabled();
// A copy taken under the lock.
LaunchAuditTable launch_audit_snapshot();
void native_launch_audit_clear();

} // namespace zarn
