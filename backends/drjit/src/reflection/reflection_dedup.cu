// The deduplication's five kernels and its host steps (sorts and scans
// through the primitives wrapper), all on Dr.Jit's stream of the thread.
#include "reflection/reflection_dedup.h"

#include "platform/device_primitives.h"
#include "platform/hd.h"
#include "platform/launch.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace zarn::shared::multipath {

namespace {

constexpr uint64_t kEmptyKey = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr uint32_t kBlock = 256;

ZARN_HD inline int64_t quantise(float x, float inv) {
    // In 64 bits: cells beyond 2^31 tolerances apart stay apart instead of
    // saturating into one cell.
    const float q = rintf(x * inv);
    if (q != q)
        return 0;
    if (q >= 9.2233720e18f)
        return INT64_MAX;
    if (q <= -9.2233720e18f)
        return INT64_MIN;
    return (int64_t) q;
}

/// Part of the spatial hash from one coordinate: the 32-bit product for
/// values in the 32-bit range (exactly the classic hash there), with the
/// high half of larger values mixed in.
ZARN_HD inline uint32_t hash_term(int64_t q, uint32_t prime) {
    uint32_t h = (uint32_t) ((uint64_t) q * prime);
    if (q < INT32_MIN || q > INT32_MAX) {
        const uint32_t hi = (uint32_t) ((uint64_t) q >> 32);
        h ^= (hi * 0x9E3779B1u) ^ 0x85EBCA6Bu;
    }
    return h;
}

ZARN_HD inline uint32_t spatial_hash(float x, float y, float z, float tolerance) {
    const float inv = 1.f / (tolerance > 1e-12f ? tolerance : 1e-12f);
    return hash_term(quantise(x, inv), 73856093u) ^ hash_term(quantise(y, inv), 19349663u) ^
           hash_term(quantise(z, inv), 83492791u);
}

struct reflection_dedup_build_keys_kernel {
    ReflectionDedupBuildKeysParams p;
    ZARN_HD void operator()(uint32_t i) const {
        if (i >= (uint32_t) p.n_rays)
            return;
        p.ray_index_out[i] = (int32_t) i;
        const int32_t c = p.bounce_count[i];
        if (c <= 0) {
            p.keys_out[i] = kEmptyKey;
            return;
        }
        uint64_t h = kFnvOffset;
        const int32_t n = c < p.max_bounces ? c : p.max_bounces;
        for (int32_t j = 0; j < n; ++j) {
            const uint64_t e = (uint64_t) i * (uint64_t) p.max_bounces + (uint64_t) j;
            const int32_t s = p.shape_ids[e];
            const int32_t base = (s >= 0 && s < p.mesh_count) ? p.face_offsets[s] : 0;
            int32_t g = base + p.local_prim_ids[e];
            if (p.canonical_table && g >= 0 && g < p.canonical_count && p.canonical_table[g] >= 0)
                g = p.canonical_table[g];
            h = (h ^ (uint64_t) (uint32_t) g) * kFnvPrime;
        }
        p.keys_out[i] = h ^ ((uint64_t) (uint32_t) c << 56);
    }
};

struct reflection_dedup_mark_boundaries_kernel {
    int32_t n;
    const uint64_t *keys;
    int32_t *flags;
    ZARN_HD void operator()(uint32_t i) const {
        if (i >= (uint32_t) n)
            return;
        flags[i] = keys[i] == kEmptyKey ? 0 : ((i == 0 || keys[i] != keys[i - 1]) ? 1 : 0);
    }
};

struct reflection_dedup_zero_base_ids_kernel {
    int32_t n;
    const uint64_t *keys;
    int32_t *ids;
    ZARN_HD void operator()(uint32_t i) const {
        if (i < (uint32_t) n && keys[i] != kEmptyKey)
            ids[i] -= 1;
    }
};

struct reflection_dedup_sub_cluster_kernel {
    ReflectionDedupSubClusterParams p;
    ZARN_HD void operator()(uint32_t i) const {
        if (i >= (uint32_t) p.n_rays)
            return;
        const int32_t r = p.sorted_ray_index[i];
        p.second_ray_index_out[i] = r;
        if (p.sorted_keys[i] == kEmptyKey) {
            p.second_keys_out[i] = kEmptyKey;
            return;
        }
        const int32_t c = p.bounce_count[r];
        const int32_t last = c > 0 ? (c <= p.max_bounces ? c - 1 : p.max_bounces - 1) : 0;
        const uint64_t e = (uint64_t) r * (uint64_t) p.max_bounces + (uint64_t) last;
        const uint32_t s = spatial_hash(p.image_source[0][e], p.image_source[1][e], p.image_source[2][e],
                                        p.image_source_tolerance);
        p.second_keys_out[i] = ((uint64_t) (uint32_t) p.group_ids[i] << 32) | (uint64_t) s;
    }
};

struct reflection_dedup_compact_kernel {
    ReflectionDedupCompactParams p;
    ZARN_HD void operator()(uint32_t i) const {
        if (i >= (uint32_t) p.n_rays || p.sorted_second_keys[i] == kEmptyKey)
            return;
        const int32_t k = p.cluster_ids[i];
        hd::atomic_add(&p.discovery_out[k], 1);
        if (i != 0 && p.cluster_ids[i - 1] == k)
            return;
        hd::atomic_max(p.unique_counter, k + 1);
        const int32_t r = p.sorted_second_ray_index[i];
        p.representative_out[k] = r;
        int32_t c = p.bounce_count_in[r];
        p.bounce_count_out[k] = c;
        if (c > p.max_bounces)
            c = p.max_bounces;
        const uint64_t B = (uint64_t) p.max_bounces;
        for (int32_t j = 0; j < c; ++j) {
            const uint64_t from = (uint64_t) r * B + (uint64_t) j, to = (uint64_t) k * B + (uint64_t) j;
            for (int a = 0; a < 14; ++a)
                ((uint32_t *) p.rows_out[a])[to] = ((const uint32_t *) p.rows_in[a])[from];
        }
    }
};

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("reflection_dedup_gpu(): " + what); }

void check(rt::Error e, const char *what) {
    if (e != rt::kSuccess) {
        (void) rt::get_last_error(); // raised here: not to be seen again by the next launch
        fail(std::string(what) + ": " + rt::error_string(e));
    }
}

/// One device block of `count` elements of T, freed by its owner.
template <typename T> class DedupDeviceBuffer {
public:
    DedupDeviceBuffer() = default;
    DedupDeviceBuffer(const DedupDeviceBuffer &) = delete;
    DedupDeviceBuffer &operator=(const DedupDeviceBuffer &) = delete;
    DedupDeviceBuffer(DedupDeviceBuffer &&o) noexcept : ptr_(o.ptr_), count_(o.count_) {
        o.ptr_ = nullptr;
        o.count_ = 0;
    }
    ~DedupDeviceBuffer() { release(); }
    void allocate(size_t count) {
        release();
        count_ = count;
        if (count == 0)
            return;
        void *p = nullptr;
        rt::Error e = count > SIZE_MAX / sizeof(T) ? rt::kErrorMemoryAllocation : rt::malloc(&p, count * sizeof(T));
        if (e != rt::kSuccess) {
            (void) rt::get_last_error();
            count_ = 0;
            fail(std::string("cudaMalloc failed: ") + rt::error_string(e));
        }
        ptr_ = (T *) p;
    }
    T *get() const { return ptr_; }

private:
    void release() {
        if (ptr_)
            rt::free(ptr_);
        ptr_ = nullptr;
        count_ = 0;
    }
    T *ptr_ = nullptr;
    size_t count_ = 0;
};

template <typename Kernel> void start(const char *label, int n, rt::Stream stream, const Kernel &k, const char *what) {
    rt::Error e = platform::launch(label, (uint64_t) n, kBlock, stream, k);
    if (e == rt::kSuccess)
        e = rt::get_last_error();
    check(e, what);
}

} // namespace

int reflection_dedup_gpu(int n_rays, int max_bounces, const ReflectionDedupArrays &a) {
    if (n_rays < 0)
        fail("n_rays must be non-negative.");
    if (max_bounces < 1)
        fail("max_bounces must be positive.");
    if (n_rays == 0)
        return 0;
    rt::Stream stream = rt::jit_stream();
#if defined(ZARN_TARGET_CUDA)
    if (!stream)
        fail("CUDA stream is unavailable.");
#endif
    const size_t R = (size_t) n_rays;
    DedupDeviceBuffer<uint64_t> keys, sorted_keys, second_keys, sorted_second_keys;
    DedupDeviceBuffer<int32_t> ray_index, sorted_ray_index, flags, group_ids, second_ray_index,
        sorted_second_ray_index, cluster_ids, counter;
    DedupDeviceBuffer<unsigned char> sort1_temp, scan_temp, sort2_temp;
    keys.allocate(R);
    sorted_keys.allocate(R);
    ray_index.allocate(R);
    sorted_ray_index.allocate(R);
    flags.allocate(R);
    group_ids.allocate(R);
    second_keys.allocate(R);
    sorted_second_keys.allocate(R);
    second_ray_index.allocate(R);
    sorted_second_ray_index.allocate(R);
    cluster_ids.allocate(R);
    counter.allocate(1);

    launch_audit_count_cuda_memset_async();
    check(rt::memset_async(a.discovery_out, 0, R * sizeof(int32_t), stream), "failed to clear discovery counts");
    launch_audit_count_cuda_memset_async();
    check(rt::memset_async(a.representative_out, 0xFF, R * sizeof(int32_t), stream),
          "failed to clear representative indices");
    launch_audit_count_cuda_memset_async();
    check(rt::memset_async(counter.get(), 0, sizeof(int32_t), stream), "failed to clear unique counter");

    ReflectionDedupBuildKeysParams kp{};
    kp.n_rays = n_rays;
    kp.max_bounces = max_bounces;
    kp.bounce_count = a.bounce_count;
    kp.shape_ids = (const int32_t *) a.rows[0];
    kp.local_prim_ids = (const int32_t *) a.rows[1];
    kp.face_offsets = a.face_offsets;
    kp.mesh_count = a.mesh_count;
    kp.canonical_table = a.canonical_table;
    kp.canonical_count = a.canonical_table ? a.canonical_count : 0;
    kp.keys_out = keys.get();
    kp.ray_index_out = ray_index.get();
    kp.stream = (void *) stream;
    start("reflection_dedup_build_keys_kernel", n_rays, stream, reflection_dedup_build_keys_kernel{ kp },
          "failed to launch build-keys kernel");

    size_t bytes = 0;
    launch_audit_count_cub_sort();
    check(prims::radix_sort_pairs<uint64_t, int32_t>(nullptr, bytes, keys.get(), sorted_keys.get(), ray_index.get(),
                                                     sorted_ray_index.get(), n_rays, 0, 64, stream),
          "failed to size first radix sort");
    sort1_temp.allocate(bytes > 0 ? bytes : 1);
    launch_audit_count_cub_sort();
    check(prims::radix_sort_pairs<uint64_t, int32_t>(sort1_temp.get(), bytes, keys.get(), sorted_keys.get(),
                                                     ray_index.get(), sorted_ray_index.get(), n_rays, 0, 64, stream),
          "failed to run first radix sort");

    start("reflection_dedup_mark_boundaries_kernel", n_rays, stream,
          reflection_dedup_mark_boundaries_kernel{ n_rays, sorted_keys.get(), flags.get() },
          "failed to launch first boundary kernel");
    size_t scan_bytes = 0;
    launch_audit_count_cub_scan();
    check(prims::inclusive_sum(nullptr, scan_bytes, flags.get(), group_ids.get(), n_rays, stream),
          "failed to size first scan");
    scan_temp.allocate(scan_bytes > 0 ? scan_bytes : 1);
    launch_audit_count_cub_scan();
    check(prims::inclusive_sum(scan_temp.get(), scan_bytes, flags.get(), group_ids.get(), n_rays, stream),
          "failed to run first scan");
    start("reflection_dedup_zero_base_ids_kernel", n_rays, stream,
          reflection_dedup_zero_base_ids_kernel{ n_rays, sorted_keys.get(), group_ids.get() },
          "failed to launch first id-fix kernel");

    ReflectionDedupSubClusterParams sp{};
    sp.n_rays = n_rays;
    sp.max_bounces = max_bounces;
    sp.sorted_keys = sorted_keys.get();
    sp.sorted_ray_index = sorted_ray_index.get();
    sp.group_ids = group_ids.get();
    sp.bounce_count = a.bounce_count;
    for (int k = 0; k < 3; ++k)
        sp.image_source[k] = (const float *) a.rows[11 + k];
    sp.image_source_tolerance = a.image_source_tolerance;
    sp.second_keys_out = second_keys.get();
    sp.second_ray_index_out = second_ray_index.get();
    sp.stream = (void *) stream;
    start("reflection_dedup_sub_cluster_kernel", n_rays, stream, reflection_dedup_sub_cluster_kernel{ sp },
          "failed to launch sub-cluster kernel");

    bytes = 0;
    launch_audit_count_cub_sort();
    check(prims::radix_sort_pairs<uint64_t, int32_t>(nullptr, bytes, second_keys.get(), sorted_second_keys.get(),
                                                     second_ray_index.get(), sorted_second_ray_index.get(), n_rays,
                                                     0, 64, stream),
          "failed to size second radix sort");
    sort2_temp.allocate(bytes > 0 ? bytes : 1);
    launch_audit_count_cub_sort();
    check(prims::radix_sort_pairs<uint64_t, int32_t>(sort2_temp.get(), bytes, second_keys.get(),
                                                     sorted_second_keys.get(), second_ray_index.get(),
                                                     sorted_second_ray_index.get(), n_rays, 0, 64, stream),
          "failed to run second radix sort");
    start("reflection_dedup_mark_boundaries_kernel", n_rays, stream,
          reflection_dedup_mark_boundaries_kernel{ n_rays, sorted_second_keys.get(), flags.get() },
          "failed to launch second boundary kernel");
    launch_audit_count_cub_scan();
    check(prims::inclusive_sum(scan_temp.get(), scan_bytes, flags.get(), cluster_ids.get(), n_rays, stream),
          "failed to run second scan");
    start("reflection_dedup_zero_base_ids_kernel", n_rays, stream,
          reflection_dedup_zero_base_ids_kernel{ n_rays, sorted_second_keys.get(), cluster_ids.get() },
          "failed to launch second id-fix kernel");

    ReflectionDedupCompactParams cp{};
    cp.n_rays = n_rays;
    cp.max_bounces = max_bounces;
    cp.sorted_second_keys = sorted_second_keys.get();
    cp.sorted_second_ray_index = sorted_second_ray_index.get();
    cp.cluster_ids = cluster_ids.get();
    cp.bounce_count_in = a.bounce_count;
    for (int k = 0; k < 14; ++k) {
        cp.rows_in[k] = a.rows[k];
        cp.rows_out[k] = a.rows_out[k];
    }
    cp.unique_counter = counter.get();
    cp.bounce_count_out = a.bounce_count_out;
    cp.discovery_out = a.discovery_out;
    cp.representative_out = a.representative_out;
    cp.stream = (void *) stream;
    start("reflection_dedup_compact_kernel", n_rays, stream, reflection_dedup_compact_kernel{ cp },
          "failed to launch compact kernel");

    int32_t unique = 0;
    launch_audit_count_cuda_memcpy_async();
    check(rt::memcpy_async(&unique, counter.get(), sizeof(int32_t), rt::CopyKind::DeviceToHost, stream),
          "failed to copy unique count");
    launch_audit_count_cuda_stream_synchronize();
    check(rt::stream_synchronize(stream), "failed to finish dedup stream");
    return unique;
}

} // namespace zarn::shared::multipath
