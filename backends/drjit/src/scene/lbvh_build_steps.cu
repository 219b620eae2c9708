#include "scene/lbvh_build_steps.h"

#include "platform/device_primitives.h"
#include "scene/launch_audit.h"

#include <string>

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

} // namespace zarn::lbvh
