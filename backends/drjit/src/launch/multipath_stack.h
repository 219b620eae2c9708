// The traversal stack of the multipath kernels: 64 int32 entries per item,
// level-major (the entry of level l of item i at l * n + i). The index is
// 64-bit: l * n passes 2^31 from n = 33,554,432 on.
#pragma once

#include "platform/hd.h"

#include <cstdint>

namespace zarn {

inline constexpr int kMultipathStackDepth = 64;

ZARN_HD ZARN_INLINE uint64_t multipath_stack_index(int level, int32_t n, uint32_t item) {
    return (uint64_t) level * (uint64_t) n + item;
}

/// Entries of the whole stack of an n-item launch.
ZARN_HD ZARN_INLINE uint64_t multipath_stack_entries(int32_t n) {
    return (uint64_t) kMultipathStackDepth * (uint64_t) n;
}

} // namespace zarn
