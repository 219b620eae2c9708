// The device-wide primitives the system needs, with CUB's calling convention:
// call once with temp == nullptr to learn temp_bytes, then again with a buffer
// of that size to run. On the cuda target these are CUB's algorithms (include
// this header from .cu translation units); on the cpu target they run on the
// native pool (pool.h) with the same results (the radix sort is stable, as
// CUB's is).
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
#  include "pool.h"
#  include <algorithm>
#  include <numeric>
#  include <vector>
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
        platform::parallel_ranges(chunks, 1, [&](size_t c0, size_t c1) {
            for (size_t c = c0; c != c1; ++c) {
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
        platform::parallel_ranges(chunks, 1, [&](size_t c0, size_t c1) {
            for (size_t c = c0; c != c1; ++c) {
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
// Scans and reductions split their input into at most this many runs per
// thread of the pool, each of at least kMinRun items.
inline constexpr size_t kRunsPerThread = 4;
inline constexpr size_t kMinRun = 16384;

inline size_t run_count(size_t n) {
    return std::max<size_t>(1, std::min(platform::pool_threads() * kRunsPerThread, (n + kMinRun - 1) / kMinRun));
}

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
    // Each run sums its items, the runs' sums give each run its start, and
    // each run writes its prefix sums from there. Adds wrap around like the
    // device's two's-complement adds, so the grouping changes nothing.
    const size_t total = (size_t) n, runs = run_count(total), run = (total + runs - 1) / runs;
    std::vector<uint32_t> start(runs, 0u);
    platform::parallel_ranges(runs, 1, [&](size_t r0, size_t r1) {
        for (size_t r = r0; r != r1; ++r) {
            uint32_t sum = 0;
            for (size_t i = r * run, end = std::min(total, (r + 1) * run); i < end; ++i)
                sum += (uint32_t) in[i];
            start[r] = sum;
        }
    });
    uint32_t sum = 0;
    for (size_t r = 0; r < runs; ++r) {
        const uint32_t run_sum = start[r];
        start[r] = sum;
        sum += run_sum;
    }
    platform::parallel_ranges(runs, 1, [&](size_t r0, size_t r1) {
        for (size_t r = r0; r != r1; ++r) {
            uint32_t acc = start[r];
            for (size_t i = r * run, end = std::min(total, (r + 1) * run); i < end; ++i) {
                const uint32_t v = (uint32_t) in[i]; // read before the write: in and out may alias
                const uint32_t next = acc + v;
                out[i] = (int32_t) (Inclusive ? next : acc);
                acc = next;
            }
        }
    });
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
    // Runs are reduced in order and their results combined in order:
    // regrouped but never reordered, so an associative operator need not be
    // commutative (as with CUB). The caller's operator has no identity to
    // start a run from, so each run starts from its first item.
    const size_t count = (size_t) n, runs = detail::run_count(count), run = (count + runs - 1) / runs;
    std::vector<T> partials((count + run - 1) / run);
    platform::parallel_ranges(partials.size(), 1, [&](size_t r0, size_t r1) {
        for (size_t r = r0; r != r1; ++r) {
            const size_t begin = r * run, end = std::min(count, begin + run);
            T acc = in[begin];
            for (size_t i = begin + 1; i < end; ++i)
                acc = op(acc, in[i]);
            partials[r] = acc;
        }
    });
    T partial = partials[0];
    for (size_t r = 1; r < partials.size(); ++r)
        partial = op(partial, partials[r]);
    *out = op(init, partial);
    return rt::kSuccess;
}

#endif

} // namespace zarn::prims
