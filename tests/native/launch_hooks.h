// Probe kernels started through the multipath launch shapes (compiled like the
// system's kernels: launch_kernel_hooks.cu), for launch_hooks.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::testing {

/// Words each probe thread writes per item.
inline constexpr int kLauncherProbeWords = 16;

struct LauncherProbeRun {
    std::string launcher;     // "reflection_trace", ..., "dfr_accum_chain"
    int32_t n = 0;
    bool flag_a = false;      // direct / no_suffix
    bool flag_b = false;      // primary / suffix
    int32_t mode = 0;         // segment visibility
    uint64_t traversable = 0; // first field of the record sent
    uint32_t tail = 0;        // last four bytes of the record sent
    int fault_call = -1;      // rt::FaultCall armed after the probe's own buffer exists
    int fault_skip = 0;
    int fault_error = 0;
};

/// Per item: visits, number of kernels seen, the kernels' tags in the order
/// they ran (up to 8), the record's first field (low word) and tail as the
/// kernel read them, whether its deepest stack entry held, and the mode.
std::vector<uint32_t> run_launcher_probe(const LauncherProbeRun &run);
/// `threads` threads run `run` `runs` times each, every run with its own
/// record; returns how many runs saw another run's record.
int launcher_probe_from_threads(const LauncherProbeRun &run, int threads, int runs);
uint64_t multipath_stack_index_probe(int level, int32_t n, uint32_t item);
uint64_t multipath_stack_entries_probe(int32_t n);

} // namespace zarn::testing
