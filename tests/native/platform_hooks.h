// Test-only entry points into the platform layer (launcher, device-wide
// primitives). Plain host functions over host vectors; they copy to and from
// device memory so the same tests hold on both targets.
#pragma once

#include <cstdint>
#include <vector>

namespace zarn::testing {

struct LaunchProbe {
    std::vector<int32_t> out;  // one value per item
    int32_t max_concurrency = 0; // most blocks seen running at once
};

LaunchProbe launch_probe_kernel(uint32_t items, uint32_t block, bool measure_concurrency, uint32_t cpu_run = 0);

void sort_pairs_u32(std::vector<uint32_t> &keys, std::vector<int32_t> &values, int begin_bit, int end_bit);
void sort_pairs_u64(std::vector<uint64_t> &keys, std::vector<uint32_t> &values, int begin_bit, int end_bit);
std::vector<int32_t> scan_sum(const std::vector<int32_t> &in, bool inclusive);
int32_t reduce_max(const std::vector<int32_t> &in, int32_t init);
/// Box union of (min x, y, z, max x, y, z) rows, starting from the empty box.
std::vector<float> reduce_box_union(const std::vector<float> &boxes);
/// Non-commutative associative reduction: string-like concatenation of digits
/// as a 64-bit polynomial hash, order-sensitive.
uint64_t reduce_ordered_hash(const std::vector<uint32_t> &in);

} // namespace zarn::testing
