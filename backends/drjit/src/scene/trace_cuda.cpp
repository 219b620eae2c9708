// Build and refit of the software triangle trace backend, and its device
// views.
#include "scene/trace_cuda.h"

#include "scene/bvh_levels.h"
#include "platform/runtime.h"
#include "scene/collapsed_bvh.h"
#include "platform/launch_audit.h"
#include "scene/triangle_bvh.h"
#include "shared/bvh/triangle_query.h"

#include <drjit-core/jit.h>

#include <limits>
#include <stdexcept>

namespace zarn {

namespace {

// Per-ray traversal stack of every software query.
constexpr int32_t kTraversalStackSize = shared::bvh::kTraversalStackCapacity;

// Gives null for an array with no lanes instead of calling data() on it, so a topology list that
// can be empty, such as level_nodes when no internal heights were recorded, passes null to the
// refit.
template <typename Array> const int32_t *int_data(Array &array) {
    return array.size() == 0 ? nullptr : array.data();
}

} // namespace

// Takes each of the six component pointers through data(), so the callers must keep both vectors
// alive and unassigned while the view is in use; no lane count goes into the view.
shared::bvh::MutableAabbSoAView make_aabb_soa_view(Vector3f &box_min, Vector3f &box_max) {
    shared::bvh::MutableAabbSoAView view;
    view.min_x = box_min.x().data();
    view.min_y = box_min.y().data();
    view.min_z = box_min.z().data();
    view.max_x = box_max.x().data();
    view.max_y = box_max.y().data();
    view.max_z = box_max.z().data();
    return view;
}

// Same pattern as make_aabb_soa_view for the nine corner components; the GPU code gets the
// triangle count separately.
TriBvhTrianglePtrs make_tri_bvh_triangle_ptrs(TriangleCorners &c) {
    TriBvhTrianglePtrs t;
    t.p0_x = c.p0.x().data();
    t.p0_y = c.p0.y().data();
    t.p0_z = c.p0.z().data();
    t.p1_x = c.p1.x().data();
    t.p1_y = c.p1.y().data();
    t.p1_z = c.p1.z().data();
    t.p2_x = c.p2.x().data();
    t.p2_y = c.p2.y().data();
    t.p2_z = c.p2.z().data();
    return t;
}

// Full build: new topology, level lists and traversal layout.
void CudaTraceBackend::build(const TriangleCorners &triangles, const Int32 &shape_id_,
                             const Int32 &local_prim_id_, const Bool &without_area_) {
    build_or_refit(triangles, shape_id_, local_prim_id_, without_area_, false);
}

// Refit only: the topology, level lists and packed node order of the last build are kept and their
// boxes and leaf records rewritten, so the triangle count and order must match that build.
void CudaTraceBackend::sync(const TriangleCorners &triangles, const Int32 &shape_id_,
                            const Int32 &local_prim_id_, const Bool &without_area_) {
    build_or_refit(triangles, shape_id_, local_prim_id_, without_area_, true);
}

// The inputs are stored as members before any check, so both paths and packed_arrays() read the
// same arrays; a throw below leaves them already replaced.
void CudaTraceBackend::build_or_refit(const TriangleCorners &triangles, const Int32 &shape_id_,
                                      const Int32 &local_prim_id_, const Bool &without_area_, bool refit) {
    corners = triangles;
    shape_id = shape_id_;
    local_prim_id = local_prim_id_;
    without_area = without_area_;
    // The count comes from p0.x alone; the later corner reads use the same count.
    triangle_count = (int32_t) corners.p0.x().size();
    if (triangle_count < 1)
        throw std::runtime_error("CudaTraceBackend: scene has no triangles.");
    // The packing reads one flag per triangle.
    if (without_area.size() != 0 && without_area.size() != (size_t) triangle_count)
        throw std::runtime_error("CudaTraceBackend: the area flags must have one lane per triangle.");

    // Every wait below comes after the device pointers it covers are taken:
    // dr::eval leaves a literal (the shape ids of a one-mesh scene, the ids
    // of a one-triangle mesh, a constant coordinate) as it is, and taking its
    // pointer fills new memory with work Dr.Jit may queue behind other work.
    dr::eval(corners.p0, corners.p1, corners.p2);
    TriBvhTrianglePtrs tri = make_tri_bvh_triangle_ptrs(corners);
    // Waits so that any fill queued by taking the corner pointers has finished before the device
    // code reads them.
    jit_sync_thread();

    // node_count is only set by a full build, so it being zero means sync() ran before build().
    if (refit) {
        if (node_count < 1)
            throw std::runtime_error("CudaTraceBackend::sync(): backend was never built.");
        // Every array the refit touches is evaluated first, so the data() calls below return
        // storage rather than triggering work.
        dr::eval(node_bbox_min, node_bbox_max, left_child, right_child, primitive_list, leaf_nodes, level_nodes,
                 packed_slots, packed_index, packed_nodes, packed_leaves, shape_id, local_prim_id, without_area);
        // level_offsets holds one more entry than there are height groups: {0, 3, 5} means two
        // groups, of 3 and 2 nodes; an empty vector means none.
        const int level_count = level_offsets.empty() ? 0 : (int) level_offsets.size() - 1;
        const int32_t *lc = int_data(left_child), *rc = int_data(right_child), *pl = int_data(primitive_list),
                      *leaves = int_data(leaf_nodes), *levels = int_data(level_nodes);
        shared::bvh::MutableAabbSoAView boxes = make_aabb_soa_view(node_bbox_min, node_bbox_max);
        // The packed view reads the shape ids, local ids and area flags stored above, so the refit
        // also writes the new ids into the leaf records.
        const TriBvhPackedArrays packed = packed_arrays();
        jit_sync_thread();
        refit_triangle_bvh_gpu(node_count, &tri, lc, rc, pl, leaves, (int) leaf_nodes.size(), levels,
                               level_offsets.data(), level_count, &boxes, packed);
        // built is also set here, since sync() counts as a completed build.
        built = true;
        return;
    }

    const size_t n = (size_t) triangle_count;
    Vector3f prim_min = dr::empty<Vector3f>(n), prim_max = dr::empty<Vector3f>(n);
    Int32 sorted = dr::empty<Int32>(n);
    shared::bvh::MutableAabbSoAView prim_view = make_aabb_soa_view(prim_min, prim_max);
    // Fills the triangles' boxes and their Morton order, which both the clustered and the radix
    // paths below consume.
    sort_triangles_gpu(triangle_count, &tri, &prim_view, sorted.data());

    // The tree the walks get: a clustered tree over the triangles in Morton
    // order, collapsed on the device. Where the clustering gives up (its
    // tree would not fit the walk's stack: boxes nested around a point, each
    // twice the last, make a chain) the radix tree is built and collapsed
    // instead: its height is bounded by the Morton codes.
    const size_t inner = n > 1 ? n - 1 : 1;
    // Sized n - 1 inner nodes, or 1 when n is 1, so no array is empty even though one triangle
    // gets no inner nodes.
    Int32 cluster_left = dr::empty<Int32>(inner), cluster_right = dr::empty<Int32>(inner),
          cluster_count = dr::empty<Int32>(inner), cluster_size = dr::empty<Int32>(inner),
          cluster_height = dr::empty<Int32>(inner);
    Vector3f cluster_min = dr::empty<Vector3f>(inner), cluster_max = dr::empty<Vector3f>(inner);
    shared::bvh::ClusteredInnerNodes clustered;
    clustered.left_child = cluster_left.data();
    clustered.right_child = cluster_right.data();
    clustered.bounds = make_aabb_soa_view(cluster_min, cluster_max);
    clustered.primitive_count = cluster_count.data();
    clustered.collapsed_size = cluster_size.data();
    clustered.collapsed_height = cluster_height.data();
    // rounds reports whether clustering completed and, if so, how many collapsed nodes it
    // produces; that count sizes the arrays below.
    const lbvh::ClusterRounds rounds = cluster_triangle_bvh_gpu(triangle_count, &prim_view, sorted.data(), clustered);

    CollapsedBvh collapsed;
    Int32 new_left, new_right, new_primitives;
    Vector3f new_min, new_max;
    // Clustered path: the tree is collapsed on the device straight into pre-order arrays of
    // rounds.collapsed_nodes nodes; primitive_leaf_node is not needed, hence null.
    if (rounds.complete) {
        const size_t m = (size_t) rounds.collapsed_nodes;
        new_left = dr::empty<Int32>(m);
        new_right = dr::empty<Int32>(m);
        new_primitives = dr::empty<Int32>(n);
        new_min = dr::empty<Vector3f>(m);
        new_max = dr::empty<Vector3f>(m);
        shared::bvh::MutableAabbSoAView boxes = make_aabb_soa_view(new_min, new_max);
        collapse_clustered_triangle_bvh_gpu(triangle_count, clustered, rounds, &prim_view, sorted.data(),
                                            new_left.data(), new_right.data(), &boxes, new_primitives.data(),
                                            nullptr);
        // The host keeps the topology and boxes, for the layout and the
        // refit's lists.
        collapsed.left_child = download_uint32_array(new_left);
        collapsed.right_child = download_uint32_array(new_right);
        collapsed.node_bbox_min = download_array3f(new_min);
        collapsed.node_bbox_max = download_array3f(new_max);
        collapsed.is_leaf.resize(m);
        // In this encoding a leaf is marked by a negative left child.
        for (size_t i = 0; i < m; ++i)
            collapsed.is_leaf[i] = collapsed.left_child[i] < 0;
    } else {
        // A binary radix tree over n triangles has n leaves and n - 1 inner nodes: n = 5 gives 9
        // nodes.
        const size_t nodes = 2 * n - 1;
        Vector3f bin_min = dr::empty<Vector3f>(nodes), bin_max = dr::empty<Vector3f>(nodes);
        Int32 bin_left = dr::empty<Int32>(nodes), bin_right = dr::empty<Int32>(nodes),
              bin_leaf_primitive = dr::empty<Int32>(nodes), bin_is_leaf = dr::empty<Int32>(nodes),
              bin_primitive_leaf_node = dr::empty<Int32>(n);
        shared::bvh::MutableAabbSoAView node_view = make_aabb_soa_view(bin_min, bin_max);
        build_triangle_bvh_gpu(triangle_count, &tri, &prim_view, &node_view, bin_left.data(), bin_right.data(),
                               bin_leaf_primitive.data(), bin_is_leaf.data(), bin_primitive_leaf_node.data());
        // This path collapses on the host, to leaves of at most kTriBvhLeafSize triangles, and the
        // result is uploaded again.
        collapsed = collapse_device_lbvh(bin_left, bin_right, bin_is_leaf, bin_leaf_primitive, bin_min, bin_max, n,
                                         kTriBvhLeafSize);
        // A collapse that dropped triangles would leave them unreachable by every walk, so the
        // count must still be n.
        if (collapsed.primitive_list.size() != n)
            throw std::runtime_error("CudaTraceBackend::build(): compaction lost triangle primitives.");
        new_min = upload_array3f(collapsed.node_bbox_min);
        new_max = upload_array3f(collapsed.node_bbox_max);
        new_left = upload_array<Int32>(collapsed.left_child);
        new_right = upload_array<Int32>(collapsed.right_child);
        new_primitives = upload_array<Int32>(collapsed.primitive_list);
    }
    // Taken from the host copy, which both paths fill, so node_count matches the uploaded arrays.
    node_count = (int32_t) collapsed.left_child.size();
    node_bbox_min = new_min;
    node_bbox_max = new_max;
    left_child = new_left;
    right_child = new_right;
    primitive_list = new_primitives;

    // What bounds a walk is the wide layout's stack (packed below), not this
    // depth; but a depth that fits the stack is what lets the packing fit
    // every walk into it, one binary level per entry at worst.
    const LevelizedNodes levels =
        levelize_internal_nodes(collapsed.left_child, collapsed.right_child, collapsed.is_leaf);
    // The largest height accepted is kTraversalStackSize - 1, since a walk holds one entry more
    // than the height.
    if (levels.max_height + 1 > kTraversalStackSize)
        throw std::runtime_error("CudaTraceBackend::build(): BVH depth exceeds the traversal stack capacity.");

    // Ascending by node index, which is the order packed leaf i takes from leaf_nodes[i].
    std::vector<int32_t> leaves;
    for (int32_t node = 0; node < node_count; ++node)
        if (collapsed.is_leaf[(size_t) node])
            leaves.push_back(node);
    std::vector<int32_t> flat;
    // Height 0 (the leaves) is left out, since the refit handles leaves from leaf_nodes; heights
    // with 3 and then 2 nodes give flat of 5 entries and offsets {0, 3, 5}.
    level_offsets.assign(1, 0);
    for (int32_t h = 1; h <= levels.max_height; ++h) {
        flat.insert(flat.end(), levels.levels[(size_t) h].begin(), levels.levels[(size_t) h].end());
        level_offsets.push_back((int32_t) flat.size());
    }
    level_nodes = upload_array<Int32>(flat);
    leaf_nodes = upload_array<Int32>(leaves);

    // Every software query walks with kTraversalStackSize entries and no
    // fallback but the closest-hit and occlusion repair: a tree accepted here
    // must never overflow a walk. The packing keeps the walk's stack within
    // the depth checked above; this holds it to that.
    const PackedNodeOrder order = packed_node_order(collapsed, kTraversalStackSize - 1);
    if (order.walk_stack + 1 > kTraversalStackSize)
        throw std::runtime_error("CudaTraceBackend::build(): BVH depth exceeds the traversal stack capacity.");
    // The packed arrays are only allocated here; pack_triangle_bvh_gpu fills them below from the
    // final boxes.
    packed_node_count = order.node_count();
    packed_slots = upload_array<Int32>(order.slots);
    packed_index = upload_array<Int32>(order.packed_index);
    packed_nodes = dr::empty<UInt32>((size_t) packed_node_count * kTriBvhNodeWords);
    packed_leaves = dr::empty<UInt32>(leaves.size() * kTriBvhLeafWords);

    // Evaluates everything the packing reads, including the new empty packed arrays, so each gets
    // real device storage before its pointer is taken.
    dr::eval(corners.p0, corners.p1, corners.p2, node_bbox_min, node_bbox_max, shape_id, local_prim_id, without_area,
             left_child, right_child, primitive_list, leaf_nodes, level_nodes, packed_slots, packed_index,
             packed_nodes, packed_leaves);
    {
        // The corner pointers are taken again after this eval instead of reusing tri, so they
        // refer to the current evaluated variables.
        TriBvhTrianglePtrs tri_now = make_tri_bvh_triangle_ptrs(corners);
        shared::bvh::MutableAabbSoAView boxes = make_aabb_soa_view(node_bbox_min, node_bbox_max);
        const int32_t *lc = left_child.data(), *rc = right_child.data(), *pl = primitive_list.data();
        const TriBvhPackedArrays packed = packed_arrays();
        // The packing runs on device memory directly, so queued Dr.Jit work on these arrays must
        // finish first.
        jit_sync_thread();
        pack_triangle_bvh_gpu(lc, rc, pl, &boxes, &tri_now, packed);
    }
    rt::flush_jit_malloc_cache();
    built = true;
}

// Returns one global triangle id per ray, -1 where nothing blocks; it requires a completed build
// and the same lane count in every ray array.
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
    // NaN and -inf reach the walk, which accepts no hit against them (every
    // candidate must lie within the extent).
    Float t = dr::select(tmax == std::numeric_limits<float>::infinity(), 1e8f, tmax);
    // The ignore list is repeated once per ray: n = 2 and ignore {4, 7} upload {4, 7, 4, 7}, with
    // ray i's list starting at i * k.
    const size_t k = ignore.size();
    Int32 ignore_rows;
    if (k > 0) {
        std::vector<int32_t> rows(n * k);
        for (size_t i = 0; i < n; ++i)
            std::copy(ignore.begin(), ignore.end(), rows.begin() + (ptrdiff_t) (i * k));
        ignore_rows = upload_array<Int32>(rows);
    }
    Int32 output = dr::empty<Int32>(n), overflow = dr::empty<Int32>(n);

    // All inputs and outputs are scheduled together so that a single eval materialises them, and
    // that eval only runs if something was queued.
    bool any = dr::schedule(o, d, t, packed_nodes, packed_leaves, output, overflow);
    if (k > 0)
        any |= dr::schedule(ignore_rows);
    if (any)
        dr::eval();

    const TriBvhView bvh = traversal_view();
    shared::bvh::TriangleRayPtrs rays;
    rays.origin_x = o.x().data();
    rays.origin_y = o.y().data();
    rays.origin_z = o.z().data();
    rays.direction_x = d.x().data();
    rays.direction_y = d.y().data();
    rays.direction_z = d.z().data();
    rays.tmax = t.data();
    // A null active mask makes every lane walk.
    rays.active = nullptr;
    const int32_t *ignore_ptr = k > 0 ? ignore_rows.data() : nullptr;
    int *out_ptr = output.data();
    int *overflow_ptr = overflow.data();
    jit_sync_thread();

    shared::bvh::query_triangle_first_blocker_gpu((int) n, &bvh, 0.001f, &rays, ignore_ptr, (int) k, out_ptr,
                                                  overflow_ptr);
    // The device ids come back as int32 values, with -1 left where no triangle blocked.
    return download_uint32_array(output);
}

// Evaluates the arrays of the multipath view, then builds the view and discards it only for the
// data() calls that replace each handle with its evaluated variable, and finally waits so the
// pointers later views return need no further work.
void CudaTraceBackend::prepare_device_arrays() {
    dr::eval(corners.p0, corners.p1, corners.p2, node_bbox_min, node_bbox_max, left_child, right_child,
             primitive_list, shape_id, local_prim_id, packed_nodes, packed_leaves);
    (void) make_multipath_bvh_view();
    jit_sync_thread();
}

// Only pointers and counts are gathered here; the arrays must already be evaluated, and none of
// them is waited on.
TriBvhPackedArrays CudaTraceBackend::packed_arrays() {
    TriBvhPackedArrays a;
    a.packed_count = packed_node_count;
    a.slots = packed_slots.data();
    a.packed_index = packed_index.data();
    a.nodes = (TriBvhNode *) packed_nodes.data();
    a.leaves = (TriBvhLeaf *) packed_leaves.data();
    a.leaf_count = (int) leaf_nodes.size();
    a.leaf_nodes = leaf_nodes.data();
    a.shape_ids = shape_id.data();
    a.local_prim_ids = local_prim_id.data();
    // An area-flag array with no lanes becomes null, which the packing reads as no triangle being
    // flagged.
    a.without_area = without_area.size() == 0 ? nullptr : without_area.data();
    return a;
}

// The node count comes from the build's packed order and the leaf count from leaf_nodes, whose
// order the packed leaves follow.
TriBvhView CudaTraceBackend::traversal_view() {
    TriBvhView v;
    v.nodes = (const TriBvhNode *) packed_nodes.data();
    v.node_count = packed_node_count;
    v.leaves = (const TriBvhLeaf *) packed_leaves.data();
    v.leaf_count = (int64_t) leaf_nodes.size();
    return v;
}

// Callers must run prepare_device_arrays() before the device reads these pointers, because this
// function does not wait.
CudaMultipathBvh CudaTraceBackend::make_multipath_bvh_view() {
    CudaMultipathBvh v;
    v.triangles = make_tri_bvh_triangle_ptrs(corners);
    v.node_bbox_min_x = node_bbox_min.x().data();
    v.node_bbox_min_y = node_bbox_min.y().data();
    v.node_bbox_min_z = node_bbox_min.z().data();
    v.node_bbox_max_x = node_bbox_max.x().data();
    v.node_bbox_max_y = node_bbox_max.y().data();
    v.node_bbox_max_z = node_bbox_max.z().data();
    v.left_child = left_child.data();
    v.right_child = right_child.data();
    v.primitive_list = primitive_list.data();
    v.shape_id = shape_id.data();
    v.local_prim_id = local_prim_id.data();
    v.triangle_count = triangle_count;
    v.node_count = node_count;
    // primitive_list_size is taken from the device array, which holds n entries on either build
    // path.
    v.primitive_list_size = (int32_t) primitive_list.size();
    v.traversal = traversal_view();
    return v;
}

} // namespace zarn
