/*
 * Builds and maintains a bounding volume hierarchy over scene edge segments, held as Dr.Jit device
 * arrays. build() runs the native binary LBVH build and collapse kernels. It then keeps the
 * collapsed tree's boxes, child links and primitive slot list, along with per-height lists of
 * internal nodes (level_nodes). Those level lists drive every bottom-up pass: mask counting, full
 * refits and dirty-ancestor refits all walk them from the lowest height up, so children are final
 * before their parents read them. Writers of boxes or layout bump layout_generation, and refits
 * require a build made with `dynamic` set.
 */
#include "edge/scene_edge.h"

#include "platform/env.h"
#include "platform/runtime.h"
#include "scene/collapsed_bvh.h"
#include "platform/cuda_utils.h"

#include <drjit-core/jit.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

// Thresholds for the Auto refit strategy. The dirty-ancestor path needs at least this many edges,
// and at most one changed edge in kDirtyAncestorChangeRatio. For example, 1,000,000 edges with
// 10,000 changed gives 640,000 <= 1,000,000 (dirty path); with 20,000 changed, 1,280,000 exceeds
// it (full refit).
constexpr int32_t kDirtyAncestorMinPrimitives = 65536;
constexpr int64_t kDirtyAncestorChangeRatio = 64;

/// Makes `array` the only handle of an evaluated buffer before native code
/// writes into it: a handle shared with anyone else is replaced by a copy.
template <typename Array> void make_unique_for_write(Array &array) {
    dr::eval(array);
    // Index 0 is a Dr.Jit array without a variable, which has nothing to copy. A reference count
    // above 1 means another handle would see the native writes.
    if (array.index() != 0 && jit_var_ref(array.index()) > 1) {
        // steal takes over the reference returned by jit_var_copy, so the new array is its only
        // owner.
        array = Array::steal(jit_var_copy(array.index()));
        dr::eval(array);
    }
}

// Casts away const because callers hand the pointer to native kernels that write into the buffer;
// the array must be evaluated and unshared first.
template <typename T> T *device_ptr(const JitArray<T> &array) { return (T *) array.data(); }

// Gathers the three coordinates at `index`; lanes with `active` false yield 0.
Vector3f gather3(const Vector3f &source, const Int32 &index, const Bool &active = true) {
    return Vector3f(dr::gather<Float>(source.x(), index, active), dr::gather<Float>(source.y(), index, active),
                    dr::gather<Float>(source.z(), index, active));
}

void scatter3(Vector3f &target, const Vector3f &value, const Int32 &index) {
    dr::scatter(target.x(), value.x(), index);
    dr::scatter(target.y(), value.y(), index);
    dr::scatter(target.z(), value.z(), index);
}

/// Surface area of a box with extents clamped at 0, in single precision.
float box_area(const HostPoint3 &lo, const HostPoint3 &hi) {
    const float ex = std::max(hi[0] - lo[0], 0.f), ey = std::max(hi[1] - lo[1], 0.f), ez = std::max(hi[2] - lo[2], 0.f);
    return 2.f * (ex * ey + ey * ez + ez * ex);
}

} // namespace

// Any value other than the three names (or empty) throws instead of falling back to a default.
EdgeBvhRefitStrategy parse_edge_bvh_refit_strategy() {
    const std::string v = platform::env_lower("ZARN_EDGE_BVH_REFIT_STRATEGY", true);
    if (v.empty() || v == "auto")
        return EdgeBvhRefitStrategy::Auto;
    if (v == "full")
        return EdgeBvhRefitStrategy::Full;
    if (v == "dirty_ancestors")
        return EdgeBvhRefitStrategy::DirtyAncestors;
    throw std::runtime_error("Invalid ZARN_EDGE_BVH_REFIT_STRATEGY. Expected one of: auto, full, dirty_ancestors.");
}

// Read once per process; a throwing parse leaves the static uninitialised, so
// an invalid value raises again at every later use until it is valid.
EdgeBvhRefitStrategy edge_bvh_refit_strategy() {
    static const EdgeBvhRefitStrategy value = parse_edge_bvh_refit_strategy();
    return value;
}

SceneEdge::SceneEdge() = default;

// Members go in reverse order of declaration: level_nodes, the Int32 arrays
// from scratch_selected_count back to left_child, then the Array3f members.
SceneEdge::~SceneEdge() = default;

// The mask size is checked before any build work, so a mismatched mask leaves the previous tree
// untouched.
void SceneEdge::build(const SceneEdgeGeometry &edges, const Bool &mask, bool dynamic) {
    if ((int64_t) mask.size() != (int64_t) edges.size())
        throw std::runtime_error("SceneEdge::build(): mask size must match the edge count.");
    build_core(edges, dynamic);
    // build_core leaves primitive_mask and the counts empty here, so there is nothing to mask.
    if (edges.size() == 0) {
        all_active = true;
        active_count = 0;
        return;
    }
    // An all-true mask (what every scene build passes) leaves the full counts.
    if (dr::all(mask))
        reset_mask_all_active();
    else
        set_mask(mask);
}

// Rebuilds the whole tree from `edges`; on return the topology, level lists and full counts agree.
// With `dynamic` false, the primitive boxes and the parent and leaf maps are dropped, so refit()
// later throws.
void SceneEdge::build_core(const SceneEdgeGeometry &edges, bool dynamic) {
    // A build replaces all layout, so cached walk records must be remade.
    ++layout_generation;
    primitive_count = edges.size();
    node_count = 0;
    // `built` stays false until the end, so a throw part-way leaves the object unbuilt and the
    // other methods refuse it.
    built = false;
    level_nodes.clear();
    active_count = 0;
    level_node_total = 0;
    dynamic_refit = dynamic;

    // With no edges, every array is emptied and the tree counts as built with zero nodes.
    if (primitive_count == 0) {
        edge_start = edge_vector = primitive_bbox_min = primitive_bbox_max = node_bbox_min = node_bbox_max = Vector3f();
        left_child = right_child = edge_primitive_list = primitive_leaf_node = leaf_nodes = Int32();
        primitive_mask = node_active_count = node_full_count = node_parent = Int32();
        dirty_marks = scratch_selected_nodes = scratch_selected_count = Int32();
        built = true;
        return;
    }

    // detach<false> drops gradient tracking; only the values are stored.
    edge_start = dr::detach<false>(edges.start);
    edge_vector = dr::detach<false>(edges.edge);

    // A binary tree over n leaves has n - 1 internal nodes, hence m = 2n - 1 slots; for example, n
    // = 5 gives 9 nodes.
    const size_t n = (size_t) primitive_count, m = 2 * n - 1;
    // The binary tree lives only until the collapse.
    Vector3f bin_min, bin_max;
    for (int a = 0; a < 3; ++a) {
        primitive_bbox_min.entry(a) = fresh_array<Float>(n);
        primitive_bbox_max.entry(a) = fresh_array<Float>(n);
        bin_min.entry(a) = fresh_array<Float>(m);
        bin_max.entry(a) = fresh_array<Float>(m);
    }
    Int32 bin_left = fresh_array<Int32>(m), bin_right = fresh_array<Int32>(m);
    Int32 leaf_primitive = fresh_array<Int32>(m), is_leaf = fresh_array<Int32>(m);
    Int32 bin_primitive_leaf_node = fresh_array<Int32>(n);
    // The previous tree's members are released before the kernel runs, so their buffers can go
    // back to Dr.Jit's cache.
    left_child = right_child = edge_primitive_list = primitive_leaf_node = Int32();
    node_bbox_min = node_bbox_max = Vector3f();
    leaf_nodes = primitive_mask = node_active_count = node_full_count = node_parent = Int32();
    dirty_marks = scratch_selected_nodes = scratch_selected_count = Int32();

    dr::eval(edge_start, edge_vector);
    const float *in[6];
    float *prim[6], *node[6];
    for (int a = 0; a < 3; ++a) {
        in[a] = device_ptr(edge_start.entry(a));
        in[3 + a] = device_ptr(edge_vector.entry(a));
        prim[a] = device_ptr(primitive_bbox_min.entry(a));
        prim[3 + a] = device_ptr(primitive_bbox_max.entry(a));
        node[a] = device_ptr(bin_min.entry(a));
        node[3 + a] = device_ptr(bin_max.entry(a));
    }
    int32_t *left_ptr = device_ptr(bin_left), *right_ptr = device_ptr(bin_right);
    int32_t *leaf_primitive_ptr = device_ptr(leaf_primitive), *is_leaf_ptr = device_ptr(is_leaf);
    int32_t *primitive_leaf_ptr = device_ptr(bin_primitive_leaf_node);
    // Taking a pointer may itself queue work (a literal gets its buffer):
    // wait after all of them.
    jit_sync_thread();

    // Temporaries come from Dr.Jit's allocator, whose cache keeps their
    // memory for the next build (fresh pages cost a fault each on first use).
    std::vector<Int32> scratch_arrays;
    // Each request is rounded up to whole int32 elements; for example, 10 bytes gives 3 elements
    // (12 bytes). The arrays stay alive in scratch_arrays until it is cleared after the kernel
    // call.
    const EdgeScratch scratch = [&](size_t bytes) -> void * {
        scratch_arrays.push_back(fresh_array<Int32>((bytes + sizeof(int32_t) - 1) / sizeof(int32_t)));
        return device_ptr(scratch_arrays.back());
    };
    // Fills, through the raw pointers taken above: the per-edge boxes, the binary tree's boxes,
    // child links and leaf flags, the primitive of each leaf, and the leaf of each primitive.
    build_edge_lbvh_gpu(primitive_count, in[0], in[1], in[2], in[3], in[4], in[5], prim[0], prim[1], prim[2], prim[3],
                        prim[4], prim[5], node[0], node[1], node[2], node[3], node[4], node[5], left_ptr, right_ptr,
                        leaf_primitive_ptr, is_leaf_ptr, primitive_leaf_ptr, scratch);
    // Releases the build's scratch; the binary tree arrays stay, as the collapse reads them.
    scratch_arrays.clear();
    // What the collapse does not read goes back to Dr.Jit's cache before the
    // collapse allocates its outputs, which then reuse that memory.
    bin_primitive_leaf_node = Int32();
    // A static tree needs no per-edge boxes after the binary build.
    if (!dynamic)
        primitive_bbox_min = primitive_bbox_max = Vector3f();

    Int32 internal_nodes, internal_height;
    const float *const bin_box[6] = { node[0], node[1], node[2], node[3], node[4], node[5] };
    // The callback receives the final counts and allocates the collapsed outputs at exactly those
    // sizes. The internal-node lists get null pointers when there are no internal nodes, and the
    // parent and leaf maps are requested only for dynamic trees.
    const EdgeCollapseSizes sizes = collapse_edge_lbvh_gpu(
        primitive_count, left_ptr, right_ptr, is_leaf_ptr, leaf_primitive_ptr, bin_box, kMaxLeafSize,
        [&](const EdgeCollapseSizes &sz) {
            const size_t nodes = (size_t) sz.node_count;
            EdgeCollapseOutput out;
            for (int a = 0; a < 3; ++a) {
                node_bbox_min.entry(a) = fresh_array<Float>(nodes);
                node_bbox_max.entry(a) = fresh_array<Float>(nodes);
                out.box[a] = device_ptr(node_bbox_min.entry(a));
                out.box[3 + a] = device_ptr(node_bbox_max.entry(a));
            }
            left_child = fresh_array<Int32>(nodes);
            right_child = fresh_array<Int32>(nodes);
            node_full_count = fresh_array<Int32>(nodes);
            edge_primitive_list = fresh_array<Int32>(n);
            leaf_nodes = fresh_array<Int32>((size_t) sz.leaf_count);
            internal_nodes = fresh_array<Int32>((size_t) sz.internal_count);
            internal_height = fresh_array<Int32>((size_t) sz.internal_count);
            out.left_child = device_ptr(left_child);
            out.right_child = device_ptr(right_child);
            // The collapse's per-node primitive counts go to node_full_count, the all-active
            // baseline that reset_mask_all_active restores.
            out.primitive_count = device_ptr(node_full_count);
            out.primitive_list = device_ptr(edge_primitive_list);
            out.leaf_nodes = device_ptr(leaf_nodes);
            out.internal_nodes = sz.internal_count > 0 ? device_ptr(internal_nodes) : nullptr;
            out.internal_height = sz.internal_count > 0 ? device_ptr(internal_height) : nullptr;
            if (dynamic) {
                primitive_leaf_node = fresh_array<Int32>(n);
                node_parent = fresh_array<Int32>(nodes);
                out.primitive_leaf_node = device_ptr(primitive_leaf_node);
                out.parent = device_ptr(node_parent);
            }
            return out;
        },
        scratch);
    scratch_arrays.clear();
    // A total that differs from the edge count means the collapsed slots do not cover every edge.
    if (sizes.primitive_count != primitive_count)
        throw std::runtime_error("SceneEdge::build(): compacted BVH lost edge primitives.");
    node_count = sizes.node_count;
    // The walks keep a kTraversalStackSize-entry stack, and a tree of height max_height needs
    // max_height + 1 entries; with 64 entries, height 63 is the deepest accepted.
    if (sizes.max_height + 1 > kTraversalStackSize)
        throw std::runtime_error("SceneEdge::build(): BVH depth exceeds traversal stack capacity.");

    // The refit levels: internal nodes by height, ascending within one.
    if (sizes.internal_count > 0) {
        const std::vector<int32_t> ids = download_uint32_array(internal_nodes);
        const std::vector<int32_t> heights = download_uint32_array(internal_height);
        // Counting sort by height: start[h + 1] counts the nodes of height h, and prefix sums turn
        // the counts into offsets. For example, heights {1, 1, 2} with max_height 2 give counts
        // [0,0,2,1] and offsets [0,0,2,3], so level 1 is sorted[0..2) and level 2 is sorted[2..3).
        std::vector<int32_t> start((size_t) sizes.max_height + 2, 0);
        for (int32_t h : heights) {
            if (h < 1 || h > sizes.max_height)
                throw std::runtime_error("SceneEdge::build(): the collapse gave an internal node without height.");
            start[(size_t) h + 1] += 1;
        }
        for (size_t h = 1; h < start.size(); ++h)
            start[h] += start[h - 1];
        std::vector<int32_t> sorted(ids.size());
        // cursor[h] is the next free position for height h; the placement is stable, so ids keep
        // their download order within a height.
        std::vector<int32_t> cursor(start.begin(), start.end() - 1);
        for (size_t i = 0; i < ids.size(); ++i)
            sorted[(size_t) cursor[(size_t) heights[i]]++] = ids[i];
        // Heights ascend, so refits and mask counts finish each child level before its parents;
        // empty heights add no list.
        for (size_t h = 1; h + 1 < start.size(); ++h) {
            if (start[h + 1] == start[h])
                continue;
            // Each level is uploaded once here and reused by every later pass.
            level_nodes.push_back(Int32::load_(sorted.data() + start[h], (size_t) (start[h + 1] - start[h])));
            level_node_total += start[h + 1] - start[h];
        }
    }

    // The tree starts all active; build() then applies the caller's mask.
    primitive_mask = dr::full<Int32>(1, n);
    // Shares node_full_count's buffer rather than copying it; update_active_counts_from_mask
    // replaces this handle instead of writing into it.
    node_active_count = node_full_count;
    dirty_marks = scratch_selected_nodes = scratch_selected_count = Int32();
    if (!dynamic)
        primitive_bbox_min = primitive_bbox_max = Vector3f();
    // A large static build leaves much memory in Dr.Jit's cache: it goes back.
    if (!dynamic && n > 500000) {
        if (dr::schedule(edge_start, edge_vector, node_bbox_min, node_bbox_max, left_child, right_child,
                         edge_primitive_list, leaf_nodes, primitive_mask, node_active_count, node_full_count))
            dr::eval();
        jit_sync_thread();
        rt::flush_jit_malloc_cache();
    }
    built = true;
}

// All eighteen arrays go into one dr::eval call, so their pending work is evaluated together.
void SceneEdge::materialize() {
    if (!built)
        throw std::runtime_error("SceneEdge::materialize(): BVH is not built.");
    dr::eval(edge_start, edge_vector, primitive_bbox_min, primitive_bbox_max, node_bbox_min, node_bbox_max, left_child,
             right_child, edge_primitive_list, primitive_leaf_node, leaf_nodes, primitive_mask, node_active_count,
             node_full_count, node_parent, dirty_marks, scratch_selected_nodes, scratch_selected_count);
}

// Validates state and size, then delegates the counting, which repeats the same checks.
void SceneEdge::set_mask(const Bool &mask) {
    if (!built)
        throw std::runtime_error("SceneEdge::set_mask(): BVH is not built.");
    if ((int64_t) mask.size() != (int64_t) primitive_count)
        throw std::runtime_error("SceneEdge::set_mask(): mask size must match the BVH edge count.");
    update_active_counts_from_mask(mask);
}

void SceneEdge::update_active_counts_from_mask(const Bool &mask) {
    if (!built)
        throw std::runtime_error("SceneEdge::update_active_counts_from_mask(): BVH is not built.");
    if ((int64_t) mask.size() != (int64_t) primitive_count)
        throw std::runtime_error(
            "SceneEdge::update_active_counts_from_mask(): mask size must match the BVH edge count.");
    // Keeps the gathers below away from empty arrays; no count is kept.
    if (primitive_count == 0 || node_count == 0) {
        all_active = true;
        active_count = 0;
        primitive_mask = Int32();
        node_active_count = Int32();
        return;
    }
    // The mask becomes 0/1 integers, so leaf sums count active edges.
    primitive_mask = dr::select(mask, Int32(1), Int32(0));
    node_active_count = dr::zeros<Int32>((size_t) node_count);
    if (leaf_nodes.size() > 0) {
        // A leaf stores -(first + 1) in left_child and its slot count in right_child; for example,
        // left -9 and right 3 mean slots 8, 9 and 10.
        const Int32 first = -dr::gather<Int32>(left_child, leaf_nodes) - 1;
        const Int32 count = dr::gather<Int32>(right_child, leaf_nodes);
        Int32 sum = dr::zeros<Int32>(leaf_nodes.size());
        // Runs a fixed kMaxLeafSize rounds with a per-lane validity mask; slots beyond a leaf's
        // count are not read and add 0.
        for (int k = 0; k < kMaxLeafSize; ++k) {
            const Bool valid = count > k;
            const Int32 p = dr::gather<Int32>(edge_primitive_list, first + k, valid);
            sum += dr::select(valid, dr::gather<Int32>(primitive_mask, p, valid), 0);
        }
        dr::scatter(node_active_count, sum, leaf_nodes);
    }
    // Levels ascend, so both children's counts are final when their parent sums them.
    for (const Int32 &level : level_nodes) {
        const Int32 l = dr::gather<Int32>(left_child, level), r = dr::gather<Int32>(right_child, level);
        const Int32 value = dr::gather<Int32>(node_active_count, l) + dr::gather<Int32>(node_active_count, r);
        dr::eval(value); // else the scatter copies the counts it still reads
        dr::scatter(node_active_count, value, level);
    }
    {
        // Node 0 is the root; its count is the total of active edges, read back to the host.
        Int32 head = dr::gather<Int32>(node_active_count, Int32(0));
        std::vector<int32_t> values = download_uint32_array(head);
        active_count = values.empty() ? 0 : values[0];
    }
    // When every edge is active, the full-count buffer is shared again, so the all-active state
    // looks the same whichever path set it.
    all_active = active_count == primitive_count;
    if (all_active)
        reset_mask_all_active();
}

// Restores the unmasked state without kernel work: the mask becomes all ones and the node counts
// share node_full_count.
void SceneEdge::reset_mask_all_active() {
    primitive_mask = primitive_count > 0 ? dr::full<Int32>(1, (size_t) primitive_count) : Int32();
    node_active_count = node_full_count;
    active_count = primitive_count;
    all_active = true;
}

// Only edges in `changed` are re-read; the others keep the values stored at the build or at
// earlier refits. Leaf boxes are rewritten first, then internal boxes through the chosen strategy.
void SceneEdge::refit(const SceneEdgeGeometry &edges, const std::vector<EdgeRange> &changed) {
    if (!built)
        throw std::runtime_error("SceneEdge::refit(): BVH is not built.");
    if (!dynamic_refit)
        throw std::runtime_error("SceneEdge::refit(): BVH was built without dynamic-refit state.");
    // An empty change list leaves layout_generation untouched.
    if (primitive_count == 0 || changed.empty())
        return;

    int64_t changed_count = 0;
    std::vector<Int32> dirty_leaves;
    for (const EdgeRange &range : changed) {
        // Empty or negative ranges are skipped and do not count toward the change ratio.
        if (range.count <= 0)
            continue;
        changed_count += range.count;
        // Builds the index list start .. start + count - 1; for example, start 10 with count 3
        // gives 10, 11, 12.
        const Int32 indices = dr::arange<Int32>((size_t) range.count) + range.start;
        Int32 leaves = update_changed_edges(edges, indices);
        if (leaves.size() > 0)
            dirty_leaves.push_back(std::move(leaves));
    }

    const EdgeBvhRefitStrategy strategy = edge_bvh_refit_strategy();
    // A forced DirtyAncestors strategy applies even to small scenes. Auto picks it only under the
    // thresholds above; otherwise refit_full recomputes every internal box.
    const bool dirty_path =
        strategy == EdgeBvhRefitStrategy::DirtyAncestors ||
        (strategy == EdgeBvhRefitStrategy::Auto && changed_count > 0 &&
         primitive_count >= kDirtyAncestorMinPrimitives &&
         kDirtyAncestorChangeRatio * changed_count <= (int64_t) primitive_count);
    if (dirty_path)
        refit_dirty_ancestors(dirty_leaves);
    else
        refit_full();
}

// Refits only the internal nodes whose subtree holds a changed leaf. It first marks their
// ancestors, then for each level selects the marked nodes and recomputes their boxes from their
// children.
void SceneEdge::refit_dirty_ancestors(const std::vector<Int32> &dirty_leaves) {
    if (level_nodes.empty() || dirty_leaves.empty())
        return;
    // Bumped up front, as the full-refit fallback below also changes boxes.
    ++layout_generation;
    // Needs the parent map of a dynamic build and at least one internal node; otherwise the full
    // refit is used.
    if ((int64_t) node_parent.size() != (int64_t) node_count || level_node_total <= 0) {
        refit_full();
        return;
    }
    const size_t nodes = (size_t) node_count;
    // Scratch is allocated on first use, or after a rebuild changed node_count, and is reused
    // across refits.
    if (dirty_marks.size() != nodes || scratch_selected_nodes.size() != nodes || scratch_selected_count.size() != 1) {
        dirty_marks = fresh_array<Int32>(nodes);
        scratch_selected_nodes = fresh_array<Int32>(nodes);
        scratch_selected_count = fresh_array<Int32>(1);
    }
    // Native kernels write through raw pointers, so each buffer must belong to this object alone.
    make_unique_for_write(dirty_marks);
    make_unique_for_write(scratch_selected_nodes);
    make_unique_for_write(scratch_selected_count);

    // Each batch of leaves is marked by its own launch; the last argument is true only for the
    // first batch.
    for (size_t i = 0; i < dirty_leaves.size(); ++i) {
        const Int32 &leaves = dirty_leaves[i];
        int32_t *marks = device_ptr(dirty_marks);
        const int32_t *parent = device_ptr(node_parent);
        const int32_t *leaf_ptr = device_ptr(leaves);
        // The kernels run outside Dr.Jit's stream: wait until its work on
        // these arrays has finished.
        jit_sync_thread();
        mark_edge_bvh_dirty_ancestors_gpu(node_count, (int32_t) leaves.size(), leaf_ptr, parent, marks, i == 0);
    }

    // The box arrays are unshared only now; any other handle to them keeps the pre-refit values
    // instead of seeing the kernel's writes.
    for (int a = 0; a < 3; ++a) {
        make_unique_for_write(node_bbox_min.entry(a));
        make_unique_for_write(node_bbox_max.entry(a));
    }
    // One launch per level, in ascending order, so each parent reads children that an earlier
    // launch already refit; the selected-node buffers are reused by every level.
    for (const Int32 &level : level_nodes) {
        if (level.size() == 0)
            continue;
        float *max_x = device_ptr(node_bbox_max.x()), *max_y = device_ptr(node_bbox_max.y()),
              *max_z = device_ptr(node_bbox_max.z());
        float *min_x = device_ptr(node_bbox_min.x()), *min_y = device_ptr(node_bbox_min.y()),
              *min_z = device_ptr(node_bbox_min.z());
        const int32_t *right = device_ptr(right_child), *left = device_ptr(left_child);
        int32_t *count = device_ptr(scratch_selected_count), *selected = device_ptr(scratch_selected_nodes);
        const int32_t *marks = device_ptr(dirty_marks), *level_ptr = device_ptr(level);
        jit_sync_thread();
        compact_and_refit_edge_bvh_level_gpu((int32_t) level.size(), level_ptr, marks, selected, count, left, right,
                                             min_x, min_y, min_z, max_x, max_y, max_z);
    }
    // Later Dr.Jit work reads the boxes on its own stream: let the kernels finish.
    check_cuda(rt::stream_synchronize(nullptr), "SceneEdge::refit(): failed to finish dirty-ancestor refit");
}

// Relies on a dynamic build, since primitive_leaf_node and the primitive boxes exist only then.
// Returns the leaf of each index, with repeats when several indices share a leaf.
Int32 SceneEdge::update_changed_edges(const SceneEdgeGeometry &edges, const Int32 &indices) {
    if (primitive_count == 0 || indices.size() == 0)
        return Int32();
    ++layout_generation;
    // Reads only the requested lanes of the caller's geometry, with gradients detached.
    const Vector3f s = gather3(dr::detach<false>(edges.start), indices);
    const Vector3f v = gather3(dr::detach<false>(edges.edge), indices);
    const Vector3f e = s + v;
    // Computes the axis-aligned box of the segment from s to s + v; for example, s = (1,0,0) and v
    // = (-2,0,0) give lo x = -1 and hi x = 1.
    const Vector3f lo = dr::minimum(s, e), hi = dr::maximum(s, e);
    const Int32 leaf = dr::gather<Int32>(primitive_leaf_node, indices);

    // The new primitive boxes are scattered before the leaf loop gathers them, so each leaf box
    // includes the edited edges.
    scatter3(edge_start, s, indices);
    scatter3(edge_vector, v, indices);
    scatter3(primitive_bbox_min, lo, indices);
    scatter3(primitive_bbox_max, hi, indices);

    // Uses the same leaf slot encoding as update_active_counts_from_mask.
    const Int32 first = -dr::gather<Int32>(left_child, leaf) - 1;
    const Int32 count = dr::gather<Int32>(right_child, leaf);
    Vector3f box_lo = dr::zeros<Vector3f>(indices.size()), box_hi = dr::zeros<Vector3f>(indices.size());
    Bool seen = dr::full<Bool>(false, indices.size());
    // The first valid slot takes its box outright and later ones merge, so the zero starting boxes
    // never enter the result. A leaf of 3 takes slot 0, merges slots 1 and 2, and skips slot 3.
    for (int k = 0; k < kMaxLeafSize; ++k) {
        const Bool valid = count > k;
        const Int32 p = dr::gather<Int32>(edge_primitive_list, first + k, valid);
        const Vector3f p_lo = gather3(primitive_bbox_min, p, valid), p_hi = gather3(primitive_bbox_max, p, valid);
        const Bool take = valid & !seen, merge = valid & seen;
        box_lo = dr::select(take, p_lo, dr::select(merge, dr::minimum(box_lo, p_lo), box_lo));
        box_hi = dr::select(take, p_hi, dr::select(merge, dr::maximum(box_hi, p_hi), box_hi));
        seen = seen | valid;
    }
    // Indices that share a leaf compute the same box, so duplicate scatter targets write equal
    // values.
    scatter3(node_bbox_min, box_lo, leaf);
    scatter3(node_bbox_max, box_hi, leaf);
    return leaf;
}

// Recomputes every internal box from its children, level by level; leaf boxes must already be
// current.
void SceneEdge::refit_full() {
    for (const Int32 &level : level_nodes) {
        const Int32 l = dr::gather<Int32>(left_child, level), r = dr::gather<Int32>(right_child, level);
        const Vector3f lo = dr::minimum(gather3(node_bbox_min, l), gather3(node_bbox_min, r));
        const Vector3f hi = dr::maximum(gather3(node_bbox_max, l), gather3(node_bbox_max, r));
        // Evaluated first: a scatter into boxes that pending work still
        // reads would copy all of them, level after level.
        dr::eval(lo, hi);
        write_node_bounds(level, lo, hi);
    }
}

// Bumps layout_generation so the walk records are remade after these box writes.
void SceneEdge::write_node_bounds(const Int32 &nodes, const Vector3f &box_min, const Vector3f &box_max) {
    ++layout_generation;
    scatter3(node_bbox_min, box_min, nodes);
    scatter3(node_bbox_max, box_max, nodes);
}

// Downloads children and boxes and walks them on the host, so its cost grows with the tree.
SceneEdgeBVHStats SceneEdge::stats() const {
    if (!built)
        throw std::runtime_error("SceneEdge::stats(): BVH is not built.");
    SceneEdgeBVHStats s;
    s.primitive_count = primitive_count;
    s.refit_level_count = (int) level_nodes.size();
    // Holds slots for leaf sizes 0 to kMaxLeafSize; grown below if a larger leaf appears.
    s.leaf_size_histogram.assign(5, 0);
    if (node_count <= 0)
        return s;

    Int32 left_handle = left_child, right_handle = right_child;
    Vector3f min_handle = node_bbox_min, max_handle = node_bbox_max;
    const std::vector<int32_t> left = download_uint32_array(left_handle);
    const std::vector<int32_t> right = download_uint32_array(right_handle);
    const std::vector<HostPoint3> lo = download_array3f(min_handle);
    const std::vector<HostPoint3> hi = download_array3f(max_handle);
    const size_t nodes = left.size();
    std::vector<int32_t> is_leaf(nodes, 0);
    // Leaves are recognised by a negative left link with a positive count, the encoding the
    // collapse writes.
    for (size_t i = 0; i < nodes; ++i)
        is_leaf[i] = left[i] < 0 && right[i] > 0 ? 1 : 0;
    std::vector<int32_t> height(nodes, -1);
    // Depth is measured from the root, node 0; nodes the walk leaves at height -1 are not counted
    // below.
    s.max_height = subtree_depth(0, left, right, is_leaf, height);
    s.root_surface_area = box_area(lo[0], hi[0]);

    int64_t size_sum = 0;
    bool first_leaf = true;
    for (size_t i = 0; i < nodes; ++i) {
        if (height[i] < 0)
            continue;
        s.node_count += 1;
        if (!is_leaf[i]) {
            s.internal_node_count += 1;
            s.internal_surface_area_sum += box_area(lo[i], hi[i]);
            const size_t l = (size_t) left[i], r = (size_t) right[i];
            float o[3];
            for (int a = 0; a < 3; ++a)
                o[a] = std::min(hi[l][a], hi[r][a]) - std::max(lo[l][a], lo[r][a]);
            if (o[0] > 0.f && o[1] > 0.f && o[2] > 0.f)
                s.sibling_overlap_surface_area_sum += 2.f * (o[0] * o[1] + o[1] * o[2] + o[2] * o[0]);
            continue;
        }
        s.leaf_node_count += 1;
        const int32_t size = right[i];
        if (size > 0) {
            size_sum += size;
            // min_leaf_size is seeded by the first leaf rather than by the struct's default.
            s.min_leaf_size = first_leaf ? size : std::min(size, s.min_leaf_size);
            first_leaf = false;
            s.max_leaf_size = std::max(size, s.max_leaf_size);
            if ((size_t) size + 1 > s.leaf_size_histogram.size())
                s.leaf_size_histogram.resize((size_t) size + 1, 0);
            s.leaf_size_histogram[(size_t) size] += 1;
        }
    }
    // Each ratio stays 0 when its denominator is 0 (no leaf, no internal
    // node, or internal boxes without area).
    if (s.leaf_node_count > 0)
        s.avg_leaf_size = (double) size_sum / (double) s.leaf_node_count;
    if (s.internal_node_count > 0)
        s.sibling_overlap_surface_area_avg = s.sibling_overlap_surface_area_sum / (double) s.internal_node_count;
    if (s.internal_surface_area_sum > 0.0)
        s.normalized_sibling_overlap = s.sibling_overlap_surface_area_sum / s.internal_surface_area_sum;
    return s;
}

} // namespace zarn
