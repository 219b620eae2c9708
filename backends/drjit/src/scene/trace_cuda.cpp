// Build and refit of the software triangle trace backend, and its device
// views.
#include "scene/trace_cuda.h"

#include "scene/collapsed_bvh.h"
#include "scene/launch_audit.h"
#include "scene/triangle_bvh.h"
#include "shared/bvh/triangle_query.h"

#include <drjit-core/jit.h>

#include <limits>
#include <stdexcept>

namespace zarn {

namespace {

constexpr int32_t kMaxLeafSize = 4;
// Per-ray traversal stack of every software query.
constexpr int32_t kTraversalStackSize = 64;

/// Device pointer of `array`, whose handle becomes the evaluated variable.
template <typename Array> void *device_data(Array &array) {
    void *ptr = nullptr;
    uint32_t evaluated = jit_var_data(array.index(), &ptr);
    array = Array::steal(evaluated);
    return ptr;
}

template <typename Array> const int32_t *int_data(Array &array) {
    return array.size() == 0 ? nullptr : (const int32_t *) device_data(array);
}

Int32 upload(const std::vector<int32_t> &host) {
    return host.empty() ? Int32() : dr::load<Int32>(host.data(), host.size());
}

void schedule3(bool &any, Vector3f &v) {
    for (int i = 0; i < 3; ++i)
        any |= jit_var_schedule(v.entry(i).index()) != 0;
}

void schedule1(bool &any, Int32 &v) { any |= jit_var_schedule(v.index()) != 0; }

} // namespace

shared::bvh::MutableAabbSoAView make_aabb_soa_view(Vector3f &box_min, Vector3f &box_max) {
    shared::bvh::MutableAabbSoAView view;
    view.min_x = (float *) device_data(box_min.x());
    view.min_y = (float *) device_data(box_min.y());
    view.min_z = (float *) device_data(box_min.z());
    view.max_x = (float *) device_data(box_max.x());
    view.max_y = (float *) device_data(box_max.y());
    view.max_z = (float *) device_data(box_max.z());
    return view;
}

TriBvhTrianglePtrs make_tri_bvh_triangle_ptrs(Vector3f &p0, Vector3f &e1, Vector3f &e2) {
    TriBvhTrianglePtrs t;
    t.p0_x = (const float *) device_data(p0.x());
    t.p0_y = (const float *) device_data(p0.y());
    t.p0_z = (const float *) device_data(p0.z());
    t.e1_x = (const float *) device_data(e1.x());
    t.e1_y = (const float *) device_data(e1.y());
    t.e1_z = (const float *) device_data(e1.z());
    t.e2_x = (const float *) device_data(e2.x());
    t.e2_y = (const float *) device_data(e2.y());
    t.e2_z = (const float *) device_data(e2.z());
    return t;
}

void CudaTraceBackend::build(const MeshTriangleInfo<Float> &triangles, const Int32 &shape_id_,
                             const Int32 &local_prim_id_) {
    build_or_refit(triangles, shape_id_, local_prim_id_, false);
}

void CudaTraceBackend::sync(const MeshTriangleInfo<Float> &triangles, const Int32 &shape_id_,
                            const Int32 &local_prim_id_) {
    build_or_refit(triangles, shape_id_, local_prim_id_, true);
}

void CudaTraceBackend::build_or_refit(const MeshTriangleInfo<Float> &triangles, const Int32 &shape_id_,
                                      const Int32 &local_prim_id_, bool refit) {
    p0 = triangles.p0;
    e1 = triangles.e1;
    e2 = triangles.e2;
    shape_id = shape_id_;
    local_prim_id = local_prim_id_;
    triangle_count = (int32_t) p0.x().size();
    if (triangle_count < 1)
        throw std::runtime_error("CudaTraceBackend: scene has no triangles.");

    {
        bool any = false;
        schedule3(any, p0);
        schedule3(any, e1);
        schedule3(any, e2);
        if (any)
            jit_eval();
        jit_sync_thread();
    }

    if (refit) {
        if (node_count < 1)
            throw std::runtime_error("CudaTraceBackend::sync(): backend was never built.");
        bool any = false;
        schedule3(any, node_bbox_min);
        schedule3(any, node_bbox_max);
        for (Int32 *a : {&left_child, &right_child, &primitive_list, &leaf_nodes, &level_nodes})
            schedule1(any, *a);
        if (any)
            jit_eval();
        jit_sync_thread();

        const int level_count = level_offsets.empty() ? 0 : (int) level_offsets.size() - 1;
        TriBvhTrianglePtrs tri = make_tri_bvh_triangle_ptrs(p0, e1, e2);
        const int32_t *lc = int_data(left_child), *rc = int_data(right_child), *pl = int_data(primitive_list),
                      *leaves = int_data(leaf_nodes), *levels = int_data(level_nodes);
        shared::bvh::MutableAabbSoAView boxes = make_aabb_soa_view(node_bbox_min, node_bbox_max);
        refit_triangle_bvh_gpu(node_count, &tri, lc, rc, pl, leaves, (int) leaf_nodes.size(), levels,
                               level_offsets.data(), level_count, &boxes);
        built = true;
        return;
    }

    const size_t n = (size_t) triangle_count;
    const size_t nodes = 2 * n - 1;
    Vector3f prim_min = dr::empty<Vector3f>(n), prim_max = dr::empty<Vector3f>(n);
    Vector3f bin_min = dr::empty<Vector3f>(nodes), bin_max = dr::empty<Vector3f>(nodes);
    Int32 bin_left = dr::empty<Int32>(nodes), bin_right = dr::empty<Int32>(nodes),
          bin_leaf_primitive = dr::empty<Int32>(nodes), bin_is_leaf = dr::empty<Int32>(nodes),
          bin_primitive_leaf_node = dr::empty<Int32>(n);
    int *left_ptr = (int *) device_data(bin_left);
    int *right_ptr = (int *) device_data(bin_right);
    int *leaf_primitive_ptr = (int *) device_data(bin_leaf_primitive);
    int *is_leaf_ptr = (int *) device_data(bin_is_leaf);
    int *primitive_leaf_node_ptr = (int *) device_data(bin_primitive_leaf_node);

    TriBvhTrianglePtrs tri = make_tri_bvh_triangle_ptrs(p0, e1, e2);
    shared::bvh::MutableAabbSoAView prim_view = make_aabb_soa_view(prim_min, prim_max);
    shared::bvh::MutableAabbSoAView node_view = make_aabb_soa_view(bin_min, bin_max);
    build_triangle_bvh_gpu(triangle_count, &tri, &prim_view, &node_view, left_ptr, right_ptr, leaf_primitive_ptr,
                           is_leaf_ptr, primitive_leaf_node_ptr);

    std::vector<int32_t> h_left = download_uint32_array(bin_left);
    std::vector<int32_t> h_right = download_uint32_array(bin_right);
    std::vector<int32_t> h_is_leaf = download_uint32_array(bin_is_leaf);
    std::vector<int32_t> h_leaf_primitive = download_uint32_array(bin_leaf_primitive);
    std::vector<HostPoint3> h_min = download_array3f(bin_min);
    std::vector<HostPoint3> h_max = download_array3f(bin_max);

    std::vector<int32_t> subtree_counts(nodes, -1);
    subtree_node_count(0, h_left, h_right, h_is_leaf, subtree_counts);

    CollapsedBvh collapsed;
    collapsed.primitive_leaf_node.assign(n, -1);
    collapse_lbvh_leaves(0, h_left, h_right, h_leaf_primitive, h_is_leaf, subtree_counts, h_min, h_max,
                         kMaxLeafSize, collapsed);
    if (collapsed.primitive_list.size() != n)
        throw std::runtime_error("CudaTraceBackend::build(): compaction lost triangle primitives.");

    node_count = (int32_t) collapsed.left_child.size();
    node_bbox_min = upload_array3f(collapsed.node_bbox_min);
    node_bbox_max = upload_array3f(collapsed.node_bbox_max);
    left_child = upload(collapsed.left_child);
    right_child = upload(collapsed.right_child);
    primitive_list = upload(collapsed.primitive_list);

    std::vector<int32_t> heights((size_t) node_count, -1);
    const int32_t depth = subtree_depth(0, collapsed.left_child, collapsed.right_child, collapsed.is_leaf, heights);
    if (depth + 1 > kTraversalStackSize)
        throw std::runtime_error("CudaTraceBackend::build(): BVH depth exceeds the traversal stack capacity.");

    std::vector<std::vector<int32_t>> per_height((size_t) depth);
    std::vector<int32_t> leaves;
    for (int32_t node = 0; node < node_count; ++node) {
        if (collapsed.is_leaf[(size_t) node])
            leaves.push_back(node);
        else
            per_height[(size_t) heights[(size_t) node] - 1].push_back(node);
    }
    std::vector<int32_t> flat;
    level_offsets.assign(1, 0);
    for (const std::vector<int32_t> &group : per_height) {
        flat.insert(flat.end(), group.begin(), group.end());
        level_offsets.push_back((int32_t) flat.size());
    }
    level_nodes = upload(flat);
    leaf_nodes = upload(leaves);

    bool any = false;
    schedule3(any, p0);
    schedule3(any, e1);
    schedule3(any, e2);
    schedule3(any, node_bbox_min);
    schedule3(any, node_bbox_max);
    for (Int32 *a : {&shape_id, &local_prim_id, &left_child, &right_child, &primitive_list, &leaf_nodes, &level_nodes})
        schedule1(any, *a);
    if (any)
        jit_eval();
    jit_sync_thread();
    jit_flush_malloc_cache();
    built = true;
}

std::vector<int32_t> CudaTraceBackend::first_blocker_selftest(const Vector3f &origin, const Vector3f &direction,
                                                             const Float &tmax, const std::vector<int32_t> &ignore) {
    ScopedAuditGroup audit(kAuditIntersect);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::first_blocker_selftest(): backend is not built.");
    const size_t n = origin.x().size();
    if (n == 0)
        return {};
    // The query reads n lanes of every ray array.
    for (size_t w : {origin.y().size(), origin.z().size(), direction.x().size(), direction.y().size(),
                     direction.z().size(), tmax.size()})
        if (w != n)
            throw std::runtime_error("CudaTraceBackend::first_blocker_selftest(): origin, direction and tmax must "
                                     "have the same number of lanes.");

    Vector3f o = origin, d = direction;
    Float t = dr::select(dr::abs(tmax) < std::numeric_limits<float>::infinity(), tmax, 1e8f);
    const size_t k = ignore.size();
    Int32 ignore_rows;
    if (k > 0) {
        std::vector<int32_t> rows(n * k);
        for (size_t i = 0; i < n; ++i)
            std::copy(ignore.begin(), ignore.end(), rows.begin() + (ptrdiff_t) (i * k));
        ignore_rows = dr::load<Int32>(rows.data(), rows.size());
    }
    Int32 output = dr::empty<Int32>(n), stack = dr::empty<Int32>(n * 64), overflow = dr::empty<Int32>(n);

    bool any = false;
    schedule3(any, o);
    schedule3(any, d);
    any |= jit_var_schedule(t.index()) != 0;
    schedule3(any, p0);
    schedule3(any, e1);
    schedule3(any, e2);
    schedule3(any, node_bbox_min);
    schedule3(any, node_bbox_max);
    for (Int32 *a : {&left_child, &right_child, &primitive_list, &output, &stack, &overflow})
        schedule1(any, *a);
    if (k > 0)
        schedule1(any, ignore_rows);
    if (any)
        jit_eval();

    TriBvhTrianglePtrs tri = make_tri_bvh_triangle_ptrs(p0, e1, e2);
    shared::bvh::MutableAabbSoAView boxes = make_aabb_soa_view(node_bbox_min, node_bbox_max);
    const int32_t *lc = int_data(left_child), *rc = int_data(right_child), *pl = int_data(primitive_list);
    shared::bvh::TriangleRayPtrs rays;
    rays.origin_x = (const float *) device_data(o.x());
    rays.origin_y = (const float *) device_data(o.y());
    rays.origin_z = (const float *) device_data(o.z());
    rays.direction_x = (const float *) device_data(d.x());
    rays.direction_y = (const float *) device_data(d.y());
    rays.direction_z = (const float *) device_data(d.z());
    rays.tmax = (const float *) device_data(t);
    rays.active = nullptr;
    const int32_t *ignore_ptr = k > 0 ? (const int32_t *) device_data(ignore_rows) : nullptr;
    int *out_ptr = (int *) device_data(output);
    int *stack_ptr = (int *) device_data(stack);
    int *overflow_ptr = (int *) device_data(overflow);
    jit_sync_thread();

    shared::bvh::query_triangle_first_blocker_gpu((int) n, triangle_count, node_count, (int) primitive_list.size(),
                                                  0.001f, &tri, &boxes, lc, rc, pl, &rays, ignore_ptr, (int) k,
                                                  out_ptr, stack_ptr, overflow_ptr);
    return download_uint32_array(output);
}

void CudaTraceBackend::prepare_device_arrays() {
    bool any = false;
    schedule3(any, p0);
    schedule3(any, e1);
    schedule3(any, e2);
    schedule3(any, node_bbox_min);
    schedule3(any, node_bbox_max);
    for (Int32 *a : {&left_child, &right_child, &primitive_list, &shape_id, &local_prim_id})
        schedule1(any, *a);
    if (any)
        jit_eval();
    (void) make_multipath_bvh_view();
    jit_sync_thread();
}

CudaMultipathBvh CudaTraceBackend::make_multipath_bvh_view() {
    CudaMultipathBvh v;
    TriBvhTrianglePtrs t = make_tri_bvh_triangle_ptrs(p0, e1, e2);
    v.p0_x = t.p0_x;
    v.p0_y = t.p0_y;
    v.p0_z = t.p0_z;
    v.e1_x = t.e1_x;
    v.e1_y = t.e1_y;
    v.e1_z = t.e1_z;
    v.e2_x = t.e2_x;
    v.e2_y = t.e2_y;
    v.e2_z = t.e2_z;
    v.node_bbox_min_x = (const float *) device_data(node_bbox_min.x());
    v.node_bbox_min_y = (const float *) device_data(node_bbox_min.y());
    v.node_bbox_min_z = (const float *) device_data(node_bbox_min.z());
    v.node_bbox_max_x = (const float *) device_data(node_bbox_max.x());
    v.node_bbox_max_y = (const float *) device_data(node_bbox_max.y());
    v.node_bbox_max_z = (const float *) device_data(node_bbox_max.z());
    v.left_child = (const int32_t *) device_data(left_child);
    v.right_child = (const int32_t *) device_data(right_child);
    v.primitive_list = (const int32_t *) device_data(primitive_list);
    v.shape_id = (const int32_t *) device_data(shape_id);
    v.local_prim_id = (const int32_t *) device_data(local_prim_id);
    v.triangle_count = triangle_count;
    v.node_count = node_count;
    v.primitive_list_size = (int32_t) primitive_list.size();
    return v;
}

} // namespace zarn
