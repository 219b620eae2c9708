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

namespace detail {
inline constexpr int kRadixBits = 8;
inline constexpr int kRadixBuckets = 1 << kRadixBits;
inline constexpr size_t kRadixMinChunk = 16384;
inline constexpr size_t kRadixMaxChunks = 128;

inline size_t radix_chunks(size_t n) {
    return std::max<size_t>(1, std::min(kRadixMaxChunks, (n + kRadixMinChunk - 1) / kRadixMinChunk));
}

inline size_t align_up(size_t bytes) { return (bytes + 63) / 64 * 64; }
} // namespace detail

// A least-significant-digit radix sort, 8 bits per pass: each chunk of the
// input counts its digits, the counts give every (digit, chunk) its place,
// and each chunk moves its items there in order, so every pass is stable.
// Passes whose digit is the same for every key are skipped.
template <typename Key, typename Value>
rt::Error radix_sort_pairs(void *temp, size_t &temp_bytes, const Key *keys_in, Key *keys_out,
                           const Value *values_in, Value *values_out, int n, int begin_bit,
                           int end_bit, rt::Stream) {
    static_assert(sizeof(Key) == 4 || sizeof(Key) == 8, "32- or 64-bit keys");
    using namespace detail;
    const size_t count = (size_t) (n > 0 ? n : 1), chunks = radix_chunks(count);
    const size_t key_bytes = align_up(count * sizeof(Key)), value_bytes = align_up(count * sizeof(Value));
    const size_t needed = key_bytes + value_bytes + chunks * kRadixBuckets * sizeof(uint32_t);
    if (!temp) {
        temp_bytes = needed;
        return rt::kSuccess;
    }
    if (n < 0 || temp_bytes < needed || begin_bit < 0 || end_bit > (int) (8 * sizeof(Key)) || begin_bit > end_bit)
        return rt::kErrorInvalidValue;
    if (n == 0)
        return rt::kSuccess;
    Key *key_tmp = (Key *) temp;
    Value *value_tmp = (Value *) ((char *) temp + key_bytes);
    uint32_t *offsets = (uint32_t *) ((char *) temp + key_bytes + value_bytes);
    const size_t total = (size_t) n, chunk = (total + chunks - 1) / chunks;

    const Key *keys = keys_in;
    const Value *values = values_in;
    for (int shift = begin_bit; shift < end_bit; shift += kRadixBits) {
        const int bits = std::min(kRadixBits, end_bit - shift);
        const Key mask = (Key) ((1u << bits) - 1);
        tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t> &r) {
            for (size_t c = r.begin(); c != r.end(); ++c) {
                uint32_t *h = offsets + c * kRadixBuckets;
                std::fill(h, h + kRadixBuckets, 0u);
                const size_t end = std::min(total, (c + 1) * chunk);
                for (size_t i = c * chunk; i < end; ++i)
                    ++h[(keys[i] >> shift) & mask];
            }
        });
        // Exclusive offsets, digit-major then chunk; a digit held by every
        // key leaves the order as it is.
        uint32_t sum = 0;
        bool identity = false;
        for (int d = 0; d < kRadixBuckets; ++d) {
            uint32_t digit_total = 0;
            for (size_t c = 0; c < chunks; ++c) {
                uint32_t &o = offsets[c * kRadixBuckets + (size_t) d];
                const uint32_t k = o;
                o = sum + digit_total;
                digit_total += k;
            }
            identity |= digit_total == (uint32_t) total;
            sum += digit_total;
        }
        if (identity)
            continue;
        // The last pass that moves anything must land in the outputs: write
        // into whichever buffer is not being read, outputs first.
        Key *next_keys = keys == keys_out ? key_tmp : keys_out;
        Value *next_values = keys == keys_out ? value_tmp : values_out;
        tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t> &r) {
            for (size_t c = r.begin(); c != r.end(); ++c) {
                uint32_t *o = offsets + c * kRadixBuckets;
                const size_t end = std::min(total, (c + 1) * chunk);
                for (size_t i = c * chunk; i < end; ++i) {
                    const uint32_t at = o[(keys[i] >> shift) & mask]++;
                    next_keys[at] = keys[i];
                    next_values[at] = values[i];
                }
            }
        });
        keys = next_keys;
        values = next_values;
    }
    if (keys != keys_out) {
        std::copy(keys, keys + total, keys_out);
        std::copy(values, values + total, values_out);
    }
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
