#include "scene/lbvh_build_steps.h"

#include "platform/device_primitives.h"
#include "platform/launch_audit.h"

#include <string>
#include <stdexcept>
#include <utility>

namespace zarn::lbvh {

void check_step(rt::Error result, const char *caller, const char *what) {
    if (result != rt::kSuccess)
        check_cuda(result, (std::string(caller) + "(): " + what).c_str());
}

void memset_step(void *ptr, int value, size_t bytes, rt::Stream stream, const char *message) {
    launch_audit_count_cuda_memset_async();
    check_cuda(rt::memset_async(ptr, value, bytes, stream), message);
}

void synchronize_step(rt::Stream stream, const char *message) {
    launch_audit_count_cuda_stream_synchronize();
    check_cuda(rt::stream_synchronize(stream), message);
}

void reduce_scene_bounds(const char *caller, const BvhBounds3 *boxes, int n, BvhBounds3 *device_box,
                         CudaBuffer<uint8_t> &temp, BvhBounds3 &host_scene, rt::Stream stream) {
    const BvhBounds3 empty = shared::bvh::empty_bounds();
    size_t bytes = 0;
    launch_audit_count_cub_reduce();
    check_step(prims::reduce(nullptr, bytes, boxes, device_box, n, shared::bvh::BoundsUnion(), empty, stream), caller,
               "failed to size scene-bound reduction");
    if (bytes > 0)
        temp.allocate(bytes);
    launch_audit_count_cub_reduce();
    check_step(prims::reduce((void *) temp.data(), bytes, boxes, device_box, n, shared::bvh::BoundsUnion(), empty,
                             stream),
               caller, "failed to reduce scene bounds");
    check_step(rt::get_last_error(), caller, "failed to launch scene-bound reduction");

    host_scene = empty;
    launch_audit_count_cuda_memcpy_async();
    check_step(rt::memcpy_async(&host_scene, device_box, sizeof(BvhBounds3), rt::CopyKind::DeviceToHost, stream),
               caller, "failed to copy scene bounds");
}

void compute_morton_codes(const char *caller, const MutableAabbSoAView &primitive_bounds, const BvhBounds3 &scene,
                          uint32_t *codes, rt::Stream stream) {
    shared::bvh::MortonCodeParams morton;
    morton.primitive_bounds = primitive_bounds;
    morton.scene_bounds = scene;
    morton.morton_codes = codes;
    morton.stream = stream;
    check_step(morton.launch_compute_morton_codes(), caller, "failed to launch Morton-code kernel");
}

void sort_morton_codes(const char *caller, const uint32_t *codes, uint32_t *sorted_codes, const int32_t *indices,
                       int32_t *sorted_indices, int n, CudaBuffer<uint8_t> &temp, rt::Stream stream) {
    size_t bytes = 0;
    launch_audit_count_cub_sort();
    check_step(prims::radix_sort_pairs(nullptr, bytes, codes, sorted_codes, indices, sorted_indices, n, 0, 32, stream),
               caller, "failed to size radix sort");
    if (bytes > 0)
        temp.allocate(bytes);
    launch_audit_count_cub_sort();
    check_step(prims::radix_sort_pairs((void *) temp.data(), bytes, codes, sorted_codes, indices, sorted_indices, n,
                                       0, 32, stream),
               caller, "failed to sort Morton codes");
    check_step(rt::get_last_error(), caller, "failed to launch Morton sort");
}

void preset_tree(const char *init_message, const TreeArrays &tree, int n, rt::Stream stream) {
    // Bytes 0xFF make every 32-bit entry -1.
    const size_t node_bytes = (size_t) (2 * n - 1) * sizeof(int32_t);
    const struct {
        void *ptr;
        int value;
        size_t bytes;
        const char *name;
    } fills[] = {
        { tree.left_child, 0xFF, node_bytes, "left_child" },
        { tree.right_child, 0xFF, node_bytes, "right_child" },
        { tree.leaf_primitive, 0xFF, node_bytes, "leaf_primitive" },
        { tree.is_leaf, 0, node_bytes, "is_leaf" },
        { tree.primitive_leaf_node, 0xFF, (size_t) n * sizeof(int32_t), "primitive_leaf_node" },
        { tree.parent, 0xFF, node_bytes, "parent" },
        { tree.merge_counters, 0, (size_t) tree.merge_counter_count * sizeof(int32_t), "merge counters" },
    };
    for (const auto &f : fills)
        memset_step(f.ptr, f.value, f.bytes, stream, (std::string(init_message) + f.name).c_str());
}

void build_radix_tree(const char *caller, const uint32_t *sorted_codes, const int32_t *sorted_indices,
                      const TreeArrays &tree, int n, rt::Stream stream) {
    if (n - 1 <= 0)
        return;
    shared::bvh::RadixTreeParams radix;
    radix.sorted_codes = sorted_codes;
    radix.sorted_indices = sorted_indices;
    radix.left_child = tree.left_child;
    radix.right_child = tree.right_child;
    radix.parent = tree.parent;
    radix.primitive_count = n;
    radix.stream = stream;
    check_step(radix.launch_build_radix_tree(), caller, "failed to launch radix-tree kernel");
}

void finalize_leaves_and_bounds(const char *caller, const int32_t *sorted_indices,
                                const MutableAabbSoAView &primitive_bounds, const MutableAabbSoAView &node_bounds,
                                const TreeArrays &tree, int n, rt::Stream stream) {
    shared::bvh::LeafBoundsFinalizeParams finalize;
    finalize.sorted_indices = sorted_indices;
    finalize.parent = tree.parent;
    finalize.primitive_bounds = primitive_bounds;
    finalize.left_child = tree.left_child;
    finalize.right_child = tree.right_child;
    finalize.node_bounds = node_bounds;
    finalize.leaf_primitive = tree.leaf_primitive;
    finalize.is_leaf = tree.is_leaf;
    finalize.primitive_leaf_node = tree.primitive_leaf_node;
    finalize.merge_counters = tree.merge_counters;
    finalize.primitive_count = n;
    finalize.stream = stream;
    check_step(finalize.launch_finalize_leaves_and_bounds(), caller, "failed to launch bounds-finalization kernel");
}

namespace {

// Clusters left when the rest of a clustering runs in one thread. On the CPU
// each launched round waits several times for every thread of the pool,
// which on a busy machine costs milliseconds; one thread takes about as long
// for the last 16k clusters' rounds together (3-4 clusters' worth of rounds
// per cluster). A GPU launches rounds for a few microseconds, and one of its
// threads is slow.
#if defined(__CUDACC__)
constexpr int kSerialClusters = 0;
#else
constexpr int kSerialClusters = 16384;
#endif

/// Six device float arrays of `n` boxes.
struct BoxBuffers {
    CudaBuffer<float> component[6];

    MutableAabbSoAView allocate(int n) {
        for (CudaBuffer<float> &c : component)
            c.allocate(n);
        MutableAabbSoAView v;
        v.min_x = component[0].data();
        v.min_y = component[1].data();
        v.min_z = component[2].data();
        v.max_x = component[3].data();
        v.max_y = component[4].data();
        v.max_z = component[5].data();
        v.count = n;
        return v;
    }
};

} // namespace

ClusterRounds cluster_leaves(const char *caller, const MutableAabbSoAView &primitive_bounds,
                             const int32_t *sorted_indices, const shared::bvh::ClusteredInnerNodes &tree, int n,
                             int max_leaf_size, int height_limit, rt::Stream stream) {
    ClusterRounds rounds;
    const std::string name = caller;
    if (max_leaf_size < 1 || max_leaf_size > shared::bvh::kMaxClusterLeafSize)
        throw std::runtime_error(name + "(): leaf size out of range.");
    if (n < 2)
        return rounds;
    CudaBuffer<int32_t> clusters[2], neighbour, keep, keep_sum, status;
    BoxBuffers box_data[2];
    MutableAabbSoAView boxes[2];
    CudaBuffer<uint8_t> temp;
    for (int b = 0; b < 2; ++b) {
        clusters[b].allocate(n);
        boxes[b] = box_data[b].allocate(n);
    }
    for (CudaBuffer<int32_t> *buffer : { &neighbour, &keep, &keep_sum })
        buffer->allocate(n);
    // status[0]: a node grew too tall; [1] and [2]: what the last rounds in
    // one thread report.
    status.allocate(3);
    memset_step(status.data(), 0, 3 * sizeof(int32_t), stream, (name + "(): init cluster status").c_str());

    shared::bvh::ClusterInitParams init;
    init.primitive_bounds = primitive_bounds;
    init.sorted_indices = sorted_indices;
    init.clusters = clusters[0].data();
    init.boxes = boxes[0];
    init.count = n;
    init.stream = stream;
    check_step(init.launch_init_clusters(), caller, "failed to launch cluster initialization");

    // Waits for the stream and reads `count` ints of device memory.
    auto read_back = [&](int32_t *host, const int32_t *device, int count, const char *what) {
        launch_audit_count_cuda_memcpy_async();
        check_step(rt::memcpy_async(host, device, count * sizeof(int32_t), rt::CopyKind::DeviceToHost, stream),
                   caller, what);
        synchronize_step(stream, (name + "(): " + what).c_str());
    };

    // Every round writes into the one tree, under the same limits.
    const auto round = [&](int32_t first_node, int32_t count) {
        shared::bvh::ClusterRound r;
        r.tree = tree;
        r.leaf_base = n - 1;
        r.max_leaf_size = max_leaf_size;
        r.height_limit = height_limit;
        r.too_tall = status.data();
        r.first_node = first_node;
        r.count = count;
        return r;
    };
    size_t temp_bytes = 0;
    bool sized = false;
    // Ordinary geometry visits 3.5 to 5 times n clusters in all its rounds.
    const int64_t work_limit = 16 * (int64_t) n + 4096;
    int64_t work = 0;
    int count = n, next_node = n - 2, in = 0;
    while (count > 1) {
        if (count <= kSerialClusters) {
            shared::bvh::ClusterTailParams tail;
            shared::bvh::ClusterRound &tail_round = tail;
            tail_round = round(next_node, count);
            for (int b = 0; b < 2; ++b) {
                tail.clusters[b] = clusters[b].data();
                tail.boxes[b] = boxes[b];
            }
            tail.in = in;
            tail.neighbour = neighbour.data();
            tail.keep = keep.data();
            tail.keep_sum = keep_sum.data();
            tail.work = work;
            tail.work_limit = work_limit;
            tail.status = status.data() + 1;
            tail.stream = stream;
            check_step(tail.launch_cluster_tail(), caller, "failed to launch the last cluster rounds");
            int32_t tall_made_gave_up[3];
            read_back(tall_made_gave_up, status.data(), 3, "failed to copy the cluster status");
            if (tall_made_gave_up[0] || tall_made_gave_up[2]) {
                rounds.complete = false;
                return rounds;
            }
            rounds.serial_nodes = tall_made_gave_up[1];
            next_node -= tall_made_gave_up[1];
            break;
        }
        work += count;
        if (work > work_limit) {
            rounds.complete = false;
            return rounds;
        }

        shared::bvh::ClusterNeighbourParams near;
        near.boxes = boxes[in];
        near.neighbour = neighbour.data();
        near.count = count;
        near.stream = stream;
        check_step(near.launch_find_cluster_neighbours(), caller, "failed to launch cluster search");

        shared::bvh::ClusterMergeFlagsParams flags;
        flags.neighbour = neighbour.data();
        flags.keep = keep.data();
        flags.count = count;
        flags.stream = stream;
        check_step(flags.launch_flag_cluster_merges(), caller, "failed to launch cluster pairing");

        if (!sized) {
            // The first round has the most clusters.
            launch_audit_count_cub_scan();
            check_step(prims::inclusive_sum(nullptr, temp_bytes, keep.data(), keep_sum.data(), count, stream), caller,
                       "failed to size cluster scan");
            if (temp_bytes > 0)
                temp.allocate(temp_bytes);
            sized = true;
        }
        size_t bytes = temp_bytes;
        launch_audit_count_cub_scan();
        check_step(prims::inclusive_sum((void *) temp.data(), bytes, keep.data(), keep_sum.data(), count, stream),
                   caller, "failed to scan cluster merges");

        shared::bvh::ClusterMergeParams merge;
        shared::bvh::ClusterRound &merge_round = merge;
        merge_round = round(next_node, count);
        merge.neighbour = neighbour.data();
        merge.keep = keep.data();
        merge.keep_sum = keep_sum.data();
        merge.clusters_in = clusters[in].data();
        merge.boxes_in = boxes[in];
        merge.clusters_out = clusters[1 - in].data();
        merge.boxes_out = boxes[1 - in];
        merge.stream = stream;
        check_step(merge.launch_merge_clusters(), caller, "failed to launch cluster merge");

        // The clusters left: the last inclusive sum; then the height flag.
        int32_t left_over_tall[2];
        launch_audit_count_cuda_memcpy_async();
        check_step(rt::memcpy_async(&left_over_tall[0], keep_sum.data() + (count - 1), sizeof(int32_t),
                                    rt::CopyKind::DeviceToHost, stream),
                   caller, "failed to copy the cluster count");
        read_back(&left_over_tall[1], status.data(), 1, "failed to copy the cluster status");
        if (left_over_tall[1]) {
            rounds.complete = false;
            return rounds;
        }
        const int left_over = left_over_tall[0];
        // The best pair of a round always merges: anything else is a fault
        // that would otherwise never end.
        if (left_over < 1 || left_over >= count)
            throw std::runtime_error(name + "(): clustering made no progress.");
        rounds.first_node.push_back(next_node);
        rounds.merges.push_back(count - left_over);
        next_node -= count - left_over;
        count = left_over;
        in = 1 - in;
    }
    if (next_node != -1)
        throw std::runtime_error(name + "(): clustering lost inner nodes.");

    int32_t root[2] = { 1, 0 };
    launch_audit_count_cuda_memcpy_async();
    check_step(rt::memcpy_async(&root[0], tree.collapsed_size, sizeof(int32_t), rt::CopyKind::DeviceToHost, stream),
               caller, "failed to copy the collapsed size");
    read_back(&root[1], tree.collapsed_height, 1, "failed to copy the collapsed height");
    rounds.collapsed_nodes = root[0];
    rounds.collapsed_height = root[1];
    return rounds;
}

void collapse_clustered_tree(const char *caller, const shared::bvh::ClusteredInnerNodes &tree,
                             const ClusterRounds &rounds, const MutableAabbSoAView &primitive_bounds,
                             const int32_t *sorted_indices, int n, int max_leaf_size, int32_t *left_child,
                             int32_t *right_child, const MutableAabbSoAView &bounds, int32_t *primitive_list,
                             int32_t *primitive_leaf_node, rt::Stream stream) {
    if (max_leaf_size < 1 || max_leaf_size > shared::bvh::kMaxClusterLeafSize)
        throw std::runtime_error(std::string(caller) + "(): leaf size out of range.");
    if (!rounds.complete || n < 1)
        throw std::runtime_error(std::string(caller) + "(): no clustered tree to collapse.");
    const size_t nodes = 2 * (size_t) n - 1;
    CudaBuffer<int32_t> place, first_primitive;
    place.allocate(nodes);
    first_primitive.allocate(nodes);
    memset_step(place.data(), 0xFF, nodes * sizeof(int32_t), stream,
                (std::string(caller) + "(): init collapsed places").c_str());

    // Passes places down from inner nodes first .. first + count - 1.
    const auto pass_places = [&](int32_t first, int32_t count, bool serial) {
        shared::bvh::CollapsePlacesParams places;
        places.tree = tree;
        places.place = place.data();
        places.first_primitive = first_primitive.data();
        places.leaf_base = n - 1;
        places.max_leaf_size = max_leaf_size;
        places.first = first;
        places.count = count;
        places.serial = serial;
        places.stream = stream;
        check_step(places.launch_collapse_places(), caller, "failed to launch collapse places");
    };
    // Parents before children: the last rounds first. A round whose nodes
    // hold at most 2^(round + 1) primitives makes only leaves.
    if (rounds.serial_nodes > 0)
        pass_places(0, rounds.serial_nodes, true);
    for (size_t r = rounds.merges.size(); r-- > 0;) {
        if (r + 1 < 31 && (int64_t(1) << (r + 1)) <= max_leaf_size)
            break;
        pass_places(rounds.first_node[r] - rounds.merges[r] + 1, rounds.merges[r], false);
    }

    shared::bvh::CollapseWriteParams write;
    write.tree = tree;
    write.place = place.data();
    write.first_primitive = first_primitive.data();
    write.primitive_bounds = primitive_bounds;
    write.sorted_indices = sorted_indices;
    write.left_child = left_child;
    write.right_child = right_child;
    write.bounds = bounds;
    write.primitive_list = primitive_list;
    write.primitive_leaf_node = primitive_leaf_node;
    write.leaf_base = n - 1;
    write.max_leaf_size = max_leaf_size;
    write.stream = stream;
    check_step(write.launch_write_collapsed_nodes(), caller, "failed to launch collapsed-node writes");
    synchronize_step(stream, (std::string(caller) + "(): failed to complete the collapse").c_str());
}

} // namespace zarn::lbvh
