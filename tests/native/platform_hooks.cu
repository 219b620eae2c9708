#include "platform_hooks.h"

#include "device_copies.h"

#include "platform/device_primitives.h"
#include "platform/launch.h"
#include "platform/cuda_utils.h"

#if !defined(ZARN_TARGET_CUDA)
#  include <chrono>
#  include <thread>
#endif

namespace zarn::testing {

namespace {

struct Box { float lo[3]; float hi[3]; };
struct BoxUnion {
    ZARN_HD Box operator()(const Box &a, const Box &b) const {
        Box r;
        for (int k = 0; k < 3; ++k) {
            r.lo[k] = a.lo[k] < b.lo[k] ? a.lo[k] : b.lo[k];
            r.hi[k] = a.hi[k] > b.hi[k] ? a.hi[k] : b.hi[k];
        }
        return r;
    }
};
struct MaxOp { ZARN_HD int32_t operator()(int32_t a, int32_t b) const { return a > b ? a : b; } };

// (h, n) pairs compose like strings: associative, not commutative.
struct Hash { uint64_t h; uint64_t pow; };
struct HashConcat {
    ZARN_HD Hash operator()(const Hash &a, const Hash &b) const { return Hash{ a.h * b.pow + b.h, a.pow * b.pow }; }
};

template <typename T, typename Op> T run_reduce(const std::vector<T> &in, Op op, T init) {
    CudaBuffer<T> d_in = upload(in), d_out;
    d_out.allocate(1);
    size_t bytes = 0;
    check_cuda(prims::reduce<T, Op>(nullptr, bytes, d_in.data(), d_out.data(), (int) in.size(), op, init, nullptr), "reduce size");
    CudaBuffer<uint8_t> temp;
    temp.allocate(bytes);
    check_cuda(prims::reduce<T, Op>(temp.data(), bytes, d_in.data(), d_out.data(), (int) in.size(), op, init, nullptr), "reduce");
    std::vector<T> out;
    download(d_out, out);
    return out[0];
}

template <typename K, typename V>
void run_sort(std::vector<K> &keys, std::vector<V> &values, int begin_bit, int end_bit) {
    CudaBuffer<K> kin = upload(keys), kout;
    CudaBuffer<V> vin = upload(values), vout;
    kout.allocate(keys.size());
    vout.allocate(values.size());
    size_t bytes = 0;
    int n = (int) keys.size();
    check_cuda(prims::radix_sort_pairs(nullptr, bytes, kin.data(), kout.data(), vin.data(), vout.data(), n, begin_bit, end_bit, nullptr), "sort size");
    CudaBuffer<uint8_t> temp;
    temp.allocate(bytes);
    check_cuda(prims::radix_sort_pairs(temp.data(), bytes, kin.data(), kout.data(), vin.data(), vout.data(), n, begin_bit, end_bit, nullptr), "sort");
    download(kout, keys);
    download(vout, values);
}

} // namespace

LaunchProbe launch_probe_kernel(uint32_t items, uint32_t block, bool measure_concurrency, uint32_t cpu_run) {
    CudaBuffer<int32_t> out;
    out.allocate(items);
    CudaBuffer<int32_t> state; // [0] blocks running now, [1] most seen at once
    state.allocate(2);
    check_cuda(rt::memset(state.data(), 0, 2 * sizeof(int32_t)), "memset");
    int32_t *o = out.data(), *s = state.data();
    check_cuda(platform::launch("test_probe_kernel", items, block, nullptr,
        [=] ZARN_HD (uint32_t i) {
            o[i] = (int32_t) (3 * i + 1);
#if !defined(__CUDA_ARCH__) && !defined(ZARN_TARGET_CUDA)
            // The first thread of each block waits (bounded) for another
            // block to be running: only a parallel launch ever sees two.
            if (measure_concurrency && i % block == 0) {
                int32_t now = hd::atomic_add(&s[0], 1) + 1;
                hd::atomic_max(&s[1], now);
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                while (hd::atomic_load(&s[1]) < 2 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                hd::atomic_add(&s[0], -1);
            }
#endif
        }, cpu_run), "launch");
    check_cuda(rt::device_synchronize(), "sync");
    LaunchProbe probe;
    download(out, probe.out);
    std::vector<int32_t> st;
    download(state, st);
    probe.max_concurrency = st[1];
    return probe;
}

void sort_pairs_u32(std::vector<uint32_t> &keys, std::vector<int32_t> &values, int begin_bit, int end_bit) {
    run_sort(keys, values, begin_bit, end_bit);
}

void sort_pairs_u64(std::vector<uint64_t> &keys, std::vector<uint32_t> &values, int begin_bit, int end_bit) {
    run_sort(keys, values, begin_bit, end_bit);
}

std::vector<int32_t> scan_sum(const std::vector<int32_t> &in, bool inclusive) {
    CudaBuffer<int32_t> d_in = upload(in), d_out;
    d_out.allocate(in.size());
    size_t bytes = 0;
    int n = (int) in.size();
    auto scan = inclusive ? prims::inclusive_sum : prims::exclusive_sum;
    check_cuda(scan(nullptr, bytes, d_in.data(), d_out.data(), n, nullptr), "scan size");
    CudaBuffer<uint8_t> temp;
    temp.allocate(bytes);
    check_cuda(scan(temp.data(), bytes, d_in.data(), d_out.data(), n, nullptr), "scan");
    std::vector<int32_t> out;
    download(d_out, out);
    return out;
}

int32_t reduce_max(const std::vector<int32_t> &in, int32_t init) { return run_reduce(in, MaxOp{}, init); }

std::vector<float> reduce_box_union(const std::vector<float> &boxes) {
    std::vector<Box> in(boxes.size() / 6);
    for (size_t i = 0; i < in.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            in[i].lo[k] = boxes[6 * i + k];
            in[i].hi[k] = boxes[6 * i + 3 + k];
        }
    Box empty{ { 1e30f, 1e30f, 1e30f }, { -1e30f, -1e30f, -1e30f } };
    Box r = run_reduce(in, BoxUnion{}, empty);
    return { r.lo[0], r.lo[1], r.lo[2], r.hi[0], r.hi[1], r.hi[2] };
}

uint64_t reduce_ordered_hash(const std::vector<uint32_t> &in) {
    std::vector<Hash> h(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        h[i] = Hash{ in[i], 1000003ull };
    return run_reduce(h, HashConcat{}, Hash{ 0, 1 }).h;
}

} // namespace zarn::testing
