// The device-wide primitives the system needs, with CUB's calling convention:
// call once with temp == nullptr to learn temp_bytes, then again with a buffer
// of that size to run. On the cuda target these are CUB's algorithms (include
// this header from .cu translation units); on the cpu target oneTBB runs them
// on the host with the same results (the radix sort is stable, as CUB's is).
// Callers count each call in the launch audit (cub_sort, cub_scan, cub_reduce),
// as they would count the CUB call itself.
#pragma once

#include "runtime.h"

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#  include <cub/device/device_radix_sort.cuh>
#  include <cub/device/device_reduce.cuh>
#  include <cub/device/device_scan.cuh>
#else
#  include <algorithm>
#  include <numeric>
#  include <tbb/blocked_range.h>
#  include <tbb/parallel_for.h>
#  include <tbb/parallel_reduce.h>
#  include <tbb/parallel_scan.h>
#  include <tbb/parallel_sort.h>
#endif

namespace zarn::prims {

#if defined(__CUDACC__)

template <typename Key, typename Value>
rt::Error radix_sort_pairs(void *temp, size_t &temp_bytes, const Key *keys_in, Key *keys_out,
                           const Value *values_in, Value *values_out, int n, int begin_bit,
                           int end_bit, rt::Stream stream) {
    return cub::DeviceRadixSort::SortPairs(temp, temp_bytes, keys_in, keys_out, values_in, values_out,
                                           n, begin_bit, end_bit, stream);
}

inline rt::Error exclusive_sum(void *temp, size_t &temp_bytes, const int32_t *in, int32_t *out, int n,
                               rt::Stream stream) {
    return cub::DeviceScan::ExclusiveSum(temp, temp_bytes, in, out, n, stream);
}

inline rt::Error inclusive_sum(void *temp, size_t &temp_bytes, const int32_t *in, int32_t *out, int n,
                               rt::Stream stream) {
    return cub::DeviceScan::InclusiveSum(temp, temp_bytes, in, out, n, stream);
}

template <typename T, typename Op>
rt::Error reduce(void *temp, size_t &temp_bytes, const T *in, T *out, int n, Op op, T init,
                 rt::Stream stream) {
    return cub::DeviceReduce::Reduce(temp, temp_bytes, in, out, n, op, init, stream);
}

#else

namespace detail {
// Scratch that scans and reductions ask for although the host versions need
// none: callers then exercise the same allocate-and-run path on both targets.
inline constexpr size_t kMinTempBytes = 16;
} // namespace detail

template <typename Key, typename Value>
rt::Error radix_sort_pairs(void *temp, size_t &temp_bytes, const Key *keys_in, Key *keys_out,
                           const Value *values_in, Value *values_out, int n, int begin_bit,
                           int end_bit, rt::Stream) {
    static_assert(sizeof(Key) == 4 || sizeof(Key) == 8, "32- or 64-bit keys");
    size_t needed = sizeof(uint32_t) * (size_t) (n > 0 ? n : 1);
    if (!temp) {
        temp_bytes = needed;
        return rt::kSuccess;
    }
    if (n < 0 || temp_bytes < needed || begin_bit < 0 || end_bit > (int) (8 * sizeof(Key)) || begin_bit > end_bit)
        return rt::kErrorInvalidValue;
    if (n == 0)
        return rt::kSuccess;
    const int bits = end_bit - begin_bit;
    const Key mask = bits >= (int) (8 * sizeof(Key)) ? ~Key(0) : ((Key(1) << bits) - 1);
    auto digit = [&](uint32_t i) { return (Key) ((keys_in[i] >> begin_bit) & mask); };
    uint32_t *perm = (uint32_t *) temp;
    std::iota(perm, perm + n, 0u);
    // Ties keep input order, which is what makes the sort stable like CUB's.
    tbb::parallel_sort(perm, perm + n, [&](uint32_t a, uint32_t b) {
        Key ka = digit(a), kb = digit(b);
        return ka < kb || (ka == kb && a < b);
    });
    tbb::parallel_for(tbb::blocked_range<int>(0, n), [&](const tbb::blocked_range<int> &r) {
        for (int i = r.begin(); i < r.end(); ++i) {
            keys_out[i] = keys_in[perm[i]];
            values_out[i] = values_in[perm[i]];
        }
    });
    return rt::kSuccess;
}

namespace detail {
template <bool Inclusive>
rt::Error scan_sum(void *temp, size_t &temp_bytes, const int32_t *in, int32_t *out, int n) {
    if (!temp) {
        temp_bytes = kMinTempBytes;
        return rt::kSuccess;
    }
    if (n < 0)
        return rt::kErrorInvalidValue;
    if (n == 0)
        return rt::kSuccess;
    tbb::parallel_scan(
        tbb::blocked_range<int>(0, n), (int32_t) 0,
        [&](const tbb::blocked_range<int> &r, int32_t sum, bool final) {
            for (int i = r.begin(); i < r.end(); ++i) {
                int32_t v = in[i]; // read before the write: in and out may alias
                // Wrap-around like the device's two's-complement adds.
                int32_t next = (int32_t) ((uint32_t) sum + (uint32_t) v);
                if (final)
                    out[i] = Inclusive ? next : sum;
                sum = next;
            }
            return sum;
        },
        [](int32_t a, int32_t b) { return (int32_t) ((uint32_t) a + (uint32_t) b); });
    return rt::kSuccess;
}
} // namespace detail

inline rt::Error exclusive_sum(void *temp, size_t &temp_bytes, const int32_t *in, int32_t *out, int n,
                               rt::Stream) {
    return detail::scan_sum<false>(temp, temp_bytes, in, out, n);
}

inline rt::Error inclusive_sum(void *temp, size_t &temp_bytes, const int32_t *in, int32_t *out, int n,
                               rt::Stream) {
    return detail::scan_sum<true>(temp, temp_bytes, in, out, n);
}

template <typename T, typename Op>
rt::Error reduce(void *temp, size_t &temp_bytes, const T *in, T *out, int n, Op op, T init, rt::Stream) {
    if (!temp) {
        temp_bytes = detail::kMinTempBytes;
        return rt::kSuccess;
    }
    if (n < 0 || !out)
        return rt::kErrorInvalidValue;
    if (n == 0) {
        *out = init;
        return rt::kSuccess;
    }
    // parallel_reduce regroups but never reorders, so an associative operator
    // need not be commutative (as with CUB). The caller's operator has no
    // identity we could seed subranges with, so each partial carries a flag.
    struct Partial { bool has; T value; };
    Partial total = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, n), Partial{ false, init },
        [&](const tbb::blocked_range<int> &r, Partial acc) {
            for (int i = r.begin(); i < r.end(); ++i) {
                acc.value = acc.has ? op(acc.value, in[i]) : in[i];
                acc.has = true;
            }
            return acc;
        },
        [&](const Partial &a, const Partial &b) {
            if (!a.has) return b;
            if (!b.has) return a;
            return Partial{ true, op(a.value, b.value) };
        });
    T partial = total.value;
    *out = op(init, partial);
    return rt::kSuccess;
}

#endif

} // namespace zarn::prims
