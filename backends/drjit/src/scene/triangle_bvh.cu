// Build and refit of the software triangle BVH on the device. Every launch,
// copy, memset, wait and device-wide primitive is counted in the launch audit
// under the caller's group ("build" or "sync").
#include "scene/triangle_bvh.h"

#include "platform/launch.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "scene/lbvh_build_steps.h"
#include "platform/errors.h"
#include "shared/bvh/traversal.h"

#include <stdexcept>
#include <string>

namespace zarn {

using shared::bvh::BvhBounds3;
using shared::bvh::MutableAabbSoAView;

namespace {

constexpr uint32_t kBlock = 256;

ZARN_HD inline BvhBounds3 triangle_bounds(const TriBvhTrianglePtrs &t, int i) {
    const float p0x = t.p0_x[i], p0y = t.p0_y[i], p0z = t.p0_z[i];
    const float p1x = t.p1_x[i], p1y = t.p1_y[i], p1z = t.p1_z[i];
    const float p2x = t.p2_x[i], p2y = t.p2_y[i], p2z = t.p2_z[i];
    return BvhBounds3{ fminf(fminf(p0x, p1x), p2x), fminf(fminf(p0y, p1y), p2y), fminf(fminf(p0z, p1z), p2z),
                       fmaxf(fmaxf(p0x, p1x), p2x), fmaxf(fmaxf(p0y, p1y), p2y), fmaxf(fmaxf(p0z, p1z), p2z) };
}

ZARN_HD inline void triangle_bounds_kernel(int i, int count, const TriBvhTrianglePtrs &triangles,
                                           const MutableAabbSoAView &boxes, BvhBounds3 *out) {
    if (i >= count)
        return;
    BvhBounds3 b = triangle_bounds(triangles, i);
    shared::bvh::store_bounds(boxes, i, b);
    out[i] = b;
}

ZARN_HD inline void refit_leaf_bounds_kernel(int i, int leaf_count, const int *leaf_nodes, const int *left_child,
                                             const int *right_child, const int *primitive_list,
                                             const TriBvhTrianglePtrs &triangles,
                                             const MutableAabbSoAView &node_bounds) {
    if (i >= leaf_count)
        return;
    const int m = leaf_nodes[i];
    const int first = ~left_child[m], count = right_child[m];
    BvhBounds3 b = shared::bvh::empty_bounds();
    for (int j = 0; j < count; ++j)
        b = shared::bvh::bounds_union(b, triangle_bounds(triangles, primitive_list[first + j]));
    shared::bvh::store_bounds(node_bounds, m, b);
}

ZARN_HD inline void refit_internal_level_kernel(int i, int count, const int *level_nodes, const int *left_child,
                                                const int *right_child, const MutableAabbSoAView &node_bounds) {
    if (i >= count)
        return;
    const int m = level_nodes[i];
    shared::bvh::store_bounds(node_bounds, m,
                              shared::bvh::bounds_union(shared::bvh::load_bounds(node_bounds, left_child[m]),
                                                        shared::bvh::load_bounds(node_bounds, right_child[m])));
}

/// Slot c of packed node `out` from collapsed node `m` (-1: unused).
ZARN_HD inline void pack_slot(TriBvhNode &out, int c, int m, const int *left_child, const int *right_child,
                              const int *packed_index, const MutableAabbSoAView &boxes) {
    if (m < 0) {
        // A leaf of no records whose finite box keeps the slab test on its
        // NaN-free path.
        out.lo_x[c] = out.lo_y[c] = out.lo_z[c] = 0.f;
        out.hi_x[c] = out.hi_y[c] = out.hi_z[c] = 0.f;
        out.child[c] = ~0;
        out.count[c] = 0;
        return;
    }
    out.lo_x[c] = boxes.min_x[m];
    out.lo_y[c] = boxes.min_y[m];
    out.lo_z[c] = boxes.min_z[m];
    out.hi_x[c] = boxes.max_x[m];
    out.hi_y[c] = boxes.max_y[m];
    out.hi_z[c] = boxes.max_z[m];
    const int l = left_child[m];
    if (l < 0) {
        out.child[c] = ~packed_index[m];
        out.count[c] = right_child[m];
    } else {
        out.child[c] = packed_index[m];
        out.count[c] = 0;
    }
}

ZARN_HD inline void pack_node_kernel(int j, int count, const int *slots, const int *packed_index,
                                     const int *left_child, const int *right_child, const MutableAabbSoAView &boxes,
                                     TriBvhNode *nodes) {
    if (j >= count)
        return;
    TriBvhNode out;
    for (int c = 0; c < kTriBvhWidth; ++c)
        pack_slot(out, c, slots[(int64_t) j * kTriBvhWidth + c], left_child, right_child, packed_index, boxes);
    nodes[j] = out;
}

ZARN_HD inline void pack_leaf_kernel(int i, int count, const int *leaf_nodes, const int *left_child,
                                     const int *right_child, const int *primitive_list, const int *shape_ids,
                                     const int *local_prim_ids, const bool *without_area,
                                     const TriBvhTrianglePtrs &t, TriBvhLeaf *leaves) {
    if (i >= count)
        return;
    const int m = leaf_nodes[i];
    const int first = ~left_child[m], n = right_child[m];
    TriBvhLeaf out;
    for (int j = 0; j < kTriBvhLeafSize; ++j) {
        // Unused lanes repeat lane 0, so that their arithmetic stays finite.
        const bool used = j < n;
        const int k = primitive_list[first + (used ? j : 0)];
        const float c[3][3] = { { t.p0_x[k], t.p0_y[k], t.p0_z[k] },
                                { t.p1_x[k], t.p1_y[k], t.p1_z[k] },
                                { t.p2_x[k], t.p2_y[k], t.p2_z[k] } };
        // A triangle without area (judged in its mesh's own coordinates,
        // as the OptiX structure judges it) is met by no ray: NaN corners
        // fail every test of the walk (its box, from the triangle arrays,
        // stays).
        const bool no_area = used && without_area && without_area[k];
        for (int a = 0; a < 3; ++a) {
            out.p0[a][j] = no_area ? NAN : c[0][a];
            out.p1[a][j] = no_area ? NAN : c[1][a];
            out.p2[a][j] = no_area ? NAN : c[2][a];
        }
        out.index[j] = used ? k : -1;
        out.shape_id[j] = used && shape_ids ? shape_ids[k] : -1;
        out.local_prim_id[j] = used && local_prim_ids ? local_prim_ids[k] : -1;
    }
    leaves[i] = out;
}

/// Launches both packing kernels on `stream`.
void launch_pack(const int *left_child, const int *right_child, const int *primitive_list,
                 const MutableAabbSoAView &boxes, const TriBvhTrianglePtrs &triangles,
                 const TriBvhPackedArrays &packed, rt::Stream stream, const char *caller) {
    const int nodes = packed.packed_count, count = packed.leaf_count;
    const int *slots = packed.slots, *index = packed.packed_index;
    TriBvhNode *out_nodes = packed.nodes;
    TriBvhLeaf *leaves = packed.leaves;
    const int *leaf_nodes = packed.leaf_nodes;
    const int *shape_ids = packed.shape_ids, *local_prim_ids = packed.local_prim_ids;
    const bool *without_area = packed.without_area;
    rt::Error err = platform::launch("pack_triangle_bvh_nodes_kernel", (uint64_t) nodes, kBlock, stream,
                                     [=] ZARN_HD(uint32_t j) {
                                         pack_node_kernel((int) j, nodes, slots, index, left_child, right_child,
                                                          boxes, out_nodes);
                                     });
    check_cuda(err, (std::string(caller) + "(): failed to launch node packing").c_str());
    err = platform::launch("pack_triangle_leaves_kernel", (uint64_t) count, kBlock, stream,
                           [=] ZARN_HD(uint32_t i) {
                               pack_leaf_kernel((int) i, count, leaf_nodes, left_child, right_child, primitive_list,
                                                shape_ids, local_prim_ids, without_area, triangles, leaves);
                           });
    check_cuda(err, (std::string(caller) + "(): failed to launch triangle packing").c_str());
}

using lbvh::synchronize_step;

constexpr const char *kBuildCaller = "build_triangle_bvh_gpu";

/// Scratch of sort_steps; the caller keeps it until its next wait.
struct SortScratch {
    CudaBuffer<BvhBounds3> reduction_boxes, scene_box;
    CudaBuffer<uint32_t> codes, sorted_codes;
    CudaBuffer<int32_t> indices;
    CudaBuffer<uint8_t> reduce_temp, sort_temp;
};

/// The steps the build and the sort share: the triangles' boxes (into
/// `primitive_bounds`, count n), the scene box and the Morton codes, sorted
/// with the triangles' indices into scratch.sorted_codes and
/// `sorted_indices`. Waits once, for the scene box.
void sort_steps(const char *caller, int n, const TriBvhTrianglePtrs &triangles,
                const MutableAabbSoAView &primitive_bounds, int32_t *sorted_indices, SortScratch &scratch,
                rt::Stream stream) {
    const std::string name = caller;
    scratch.reduction_boxes.allocate(n);
    scratch.scene_box.allocate(1);
    scratch.codes.allocate(n);
    scratch.sorted_codes.allocate(n);
    scratch.indices.allocate(n);

    {
        BvhBounds3 *out = scratch.reduction_boxes.data();
        rt::Error err = platform::launch("triangle_bounds_kernel", (uint64_t) n, kBlock, stream,
                                         [=] ZARN_HD(uint32_t i) {
                                             triangle_bounds_kernel((int) i, n, triangles, primitive_bounds, out);
                                         });
        check_cuda(err, (name + "(): failed to launch triangle-bounds kernel").c_str());
    }

    // Scene box, for the quantisation of the Morton codes.
    BvhBounds3 scene;
    lbvh::reduce_scene_bounds(caller, scratch.reduction_boxes.data(), n, scratch.scene_box.data(),
                              scratch.reduce_temp, scene, stream);

    shared::bvh::InitSequenceParams sequence{ scratch.indices.data(), n, stream };
    check_cuda(sequence.launch_init_sequence(), (name + "(): failed to launch index initialization").c_str());

    // The host copy of the scene box is valid after this wait.
    synchronize_step(stream, (name + "(): failed to reduce scene bounds").c_str());

    lbvh::compute_morton_codes(caller, primitive_bounds, scene, scratch.codes.data(), stream);
    lbvh::sort_morton_codes(caller, scratch.codes.data(), scratch.sorted_codes.data(), scratch.indices.data(),
                            sorted_indices, n, scratch.sort_temp, stream);
}

void build_impl(int n, const TriBvhTrianglePtrs &triangles, const MutableAabbSoAView &primitive_bounds_in,
                const MutableAabbSoAView &node_bounds_in, int *left_child, int *right_child, int *leaf_primitive,
                int *is_leaf, int *primitive_leaf_node) {
    const int nodes = 2 * n - 1;

    // Declared before the buffers: the stream goes after them.
    CudaStreamGuard guard;
    check_cuda(rt::stream_create_nonblocking(&guard.stream), "triangle_bvh(): failed to create CUDA stream");
    rt::Stream stream = guard.stream;

    SortScratch scratch;
    CudaBuffer<int32_t> sorted_indices, parent, merge_counters;
    sorted_indices.allocate(n);
    parent.allocate(nodes > 1 ? nodes : 1);
    merge_counters.allocate(n - 1 > 1 ? n - 1 : 1);

    MutableAabbSoAView primitive_bounds = primitive_bounds_in;
    primitive_bounds.count = n;
    MutableAabbSoAView node_bounds = node_bounds_in;
    node_bounds.count = nodes;

    sort_steps(kBuildCaller, n, triangles, primitive_bounds, sorted_indices.data(), scratch, stream);

    const lbvh::TreeArrays tree{ left_child,          right_child,   leaf_primitive,        is_leaf,
                                 primitive_leaf_node, parent.data(), merge_counters.data(), merge_counters.count() };
    lbvh::preset_tree("build_triangle_bvh_gpu(): init ", tree, n, stream);
    lbvh::build_radix_tree(kBuildCaller, scratch.sorted_codes.data(), sorted_indices.data(), tree, n, stream);
    lbvh::finalize_leaves_and_bounds(kBuildCaller, sorted_indices.data(), primitive_bounds, node_bounds, tree, n,
                                     stream);

    synchronize_step(stream, "build_triangle_bvh_gpu(): failed to complete build");
}

void refit_impl(int node_count, const TriBvhTrianglePtrs &triangles, const int *left_child, const int *right_child,
                const int *primitive_list, const int *leaf_nodes, int leaf_count, const int *level_nodes,
                const int *level_offsets, int level_count, const MutableAabbSoAView &node_bounds_in,
                const TriBvhPackedArrays &packed) {
    CudaStreamGuard guard;
    check_cuda(rt::stream_create_nonblocking(&guard.stream), "triangle_bvh(): failed to create CUDA stream");
    rt::Stream stream = guard.stream;

    MutableAabbSoAView view = node_bounds_in;
    view.count = node_count;

    if (leaf_count > 0) {
        rt::Error err = platform::launch("refit_leaf_bounds_kernel", (uint64_t) leaf_count, kBlock, stream,
                                         [=] ZARN_HD(uint32_t i) {
                                             refit_leaf_bounds_kernel((int) i, leaf_count, leaf_nodes, left_child,
                                                                      right_child, primitive_list, triangles, view);
                                         });
        check_cuda(err, "refit_triangle_bvh_gpu(): failed to launch leaf-bounds refit");
    }
    for (int level = 0; level < level_count; ++level) {
        const int first = level_offsets[level];
        const int m = level_offsets[level + 1] - first;
        if (m <= 0)
            continue;
        const int *nodes = level_nodes + first;
        rt::Error err = platform::launch("refit_internal_level_kernel", (uint64_t) m, kBlock, stream,
                                         [=] ZARN_HD(uint32_t i) {
                                             refit_internal_level_kernel((int) i, m, nodes, left_child, right_child,
                                                                         view);
                                         });
        check_cuda(err, "refit_triangle_bvh_gpu(): failed to launch internal-node refit");
    }
    launch_pack(left_child, right_child, primitive_list, view, triangles, packed, stream, "refit_triangle_bvh_gpu");
    synchronize_step(stream, "refit_triangle_bvh_gpu(): failed to complete refit");
}

} // namespace

void build_triangle_bvh_gpu(int primitive_count, const TriBvhTrianglePtrs *triangles,
                            const MutableAabbSoAView *primitive_bounds, const MutableAabbSoAView *node_bounds,
                            int *left_child, int *right_child, int *leaf_primitive, int *is_leaf,
                            int *primitive_leaf_node) {
    if (primitive_count < 1)
        throw std::runtime_error("build_triangle_bvh_gpu(): primitive_count must be positive.");
    try {
        build_impl(primitive_count, *triangles, *primitive_bounds, *node_bounds, left_child, right_child,
                   leaf_primitive, is_leaf, primitive_leaf_node);
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("build_triangle_bvh_gpu");
    }
}

void sort_triangles_gpu(int primitive_count, const TriBvhTrianglePtrs *triangles,
                        const MutableAabbSoAView *primitive_bounds, int *sorted_indices) {
    if (primitive_count < 1)
        throw std::runtime_error("sort_triangles_gpu(): primitive_count must be positive.");
    try {
        CudaStreamGuard guard;
        check_cuda(rt::stream_create_nonblocking(&guard.stream), "triangle_bvh(): failed to create CUDA stream");
        SortScratch scratch;
        MutableAabbSoAView bounds = *primitive_bounds;
        bounds.count = primitive_count;
        sort_steps("sort_triangles_gpu", primitive_count, *triangles, bounds, sorted_indices, scratch, guard.stream);
        synchronize_step(guard.stream, "sort_triangles_gpu(): failed to complete the sort");
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("sort_triangles_gpu");
    }
}

lbvh::ClusterRounds cluster_triangle_bvh_gpu(int primitive_count, const MutableAabbSoAView *primitive_bounds,
                                             const int *sorted_indices,
                                             const shared::bvh::ClusteredInnerNodes &tree) {
    static_assert(kTriBvhLeafSize <= shared::bvh::kMaxClusterLeafSize, "leaf size");
    try {
        CudaStreamGuard guard;
        check_cuda(rt::stream_create_nonblocking(&guard.stream), "triangle_bvh(): failed to create CUDA stream");
        MutableAabbSoAView bounds = *primitive_bounds;
        bounds.count = primitive_count;
        // A collapsed height of at most the walk's stack less one is what
        // lets the wide layout fit every walk into the stack.
        return lbvh::cluster_leaves("cluster_triangle_bvh_gpu", bounds, sorted_indices, tree, primitive_count,
                                    kTriBvhLeafSize, shared::bvh::kTraversalStackCapacity - 1, guard.stream);
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("cluster_triangle_bvh_gpu");
    }
}

void collapse_clustered_triangle_bvh_gpu(int primitive_count, const shared::bvh::ClusteredInnerNodes &tree,
                                         const lbvh::ClusterRounds &rounds,
                                         const MutableAabbSoAView *primitive_bounds, const int *sorted_indices,
                                         int *left_child, int *right_child,
                                         const MutableAabbSoAView *bounds, int *primitive_list,
                                         int *primitive_leaf_node) {
    try {
        CudaStreamGuard guard;
        check_cuda(rt::stream_create_nonblocking(&guard.stream), "triangle_bvh(): failed to create CUDA stream");
        lbvh::collapse_clustered_tree("collapse_clustered_triangle_bvh_gpu", tree, rounds, *primitive_bounds,
                                      sorted_indices, primitive_count, kTriBvhLeafSize, left_child, right_child,
                                      *bounds, primitive_list, primitive_leaf_node, guard.stream);
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("collapse_clustered_triangle_bvh_gpu");
    }
}

void refit_triangle_bvh_gpu(int node_count, const TriBvhTrianglePtrs *triangles, const int *left_child,
                            const int *right_child, const int *primitive_list, const int *leaf_nodes, int leaf_count,
                            const int *level_nodes, const int *level_offsets, int level_count,
                            const MutableAabbSoAView *node_bounds, const TriBvhPackedArrays &packed) {
    try {
        refit_impl(node_count, *triangles, left_child, right_child, primitive_list, leaf_nodes, leaf_count,
                   level_nodes, level_offsets, level_count, *node_bounds, packed);
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("refit_triangle_bvh_gpu");
    }
}

void pack_triangle_bvh_gpu(const int *left_child, const int *right_child, const int *primitive_list,
                           const MutableAabbSoAView *node_bounds, const TriBvhTrianglePtrs *triangles,
                           const TriBvhPackedArrays &packed) {
    try {
        CudaStreamGuard guard;
        check_cuda(rt::stream_create_nonblocking(&guard.stream), "triangle_bvh(): failed to create CUDA stream");
        launch_pack(left_child, right_child, primitive_list, *node_bounds, *triangles, packed, guard.stream,
                    "pack_triangle_bvh_gpu");
        synchronize_step(guard.stream, "pack_triangle_bvh_gpu(): failed to complete packing");
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("pack_triangle_bvh_gpu");
    }
}

} // namespace zarn
