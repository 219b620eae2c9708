// Test hooks of the software triangle BVH: the GPU build, the clustering and
// the collapses, the refit and the three ray queries over NumPy inputs, plus
// the LBVH kernels that only the edge BVH uses (costs, treelets, dirty refit), run on
// the binary tree of a triangle build, and the bottom-up merge and the edge
// dirty-ancestor refit over caller-given trees. Device arrays are plain
// device allocations, so the same hooks hold on both targets.
#include "device_copies.h"

#include "edge/edge_bvh.h"
#include "scene/bvh_levels.h"
#include "platform/runtime.h"
#include "scene/collapsed_bvh.h"
#include "platform/cuda_utils.h"
#include "scene/triangle_bvh.h"
#include "shared/bvh/build.h"
#include "shared/bvh/triangle_query.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace zarn::testing {

namespace {

namespace bvh = shared::bvh;

using Points = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Floats = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Ints = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using IntTable = nb::ndarray<const int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

template <typename T> using NumpyArray = nb::ndarray<nb::numpy, T>;

// Moves the vector onto the heap and hands it to a capsule whose deleter frees it when NumPy drops
// the array, so the returned array stays valid after this function returns without a second copy.
// With columns above 1 the shape is (size / columns, columns); for example, 12 floats with columns
// 3 give a (4, 3) array. Otherwise the array is 1-D.
template <typename T> NumpyArray<T> to_numpy(std::vector<T> values, size_t columns = 1) {
    auto *heap = new std::vector<T>(std::move(values));
    nb::capsule owner(heap, [](void *p) noexcept { delete (std::vector<T> *) p; });
    size_t rows = columns > 1 ? heap->size() / columns : heap->size();
    if (columns > 1)
        return NumpyArray<T>(heap->data(), { rows, columns }, owner);
    return NumpyArray<T>(heap->data(), { rows }, owner);
}

// Every validation error of the TriangleBvh hooks goes through here, so messages read
// "TriangleBvh.<method>(): <sentence>". nanobind raises the std::runtime_error in Python as a
// RuntimeError.
[[noreturn]] void fail(const std::string &method, const std::string &sentence) {
    throw std::runtime_error("TriangleBvh." + method + "(): " + sentence);
}

/// Six device float arrays of boxes.
struct DeviceBoxes {
    // Components in the order min_x, min_y, min_z, max_x, max_y, max_z, as view() hands them out;
    // points(0) reads the mins and points(3) the maxes.
    CudaBuffer<float> c[6];
    size_t count = 0;

    // Sets count before allocating, so view() and points() report the new size even before the
    // boxes are written.
    void allocate(size_t n) {
        count = n;
        for (auto &b : c)
            b.allocate(n);
    }
    // The view only borrows the six buffers: it is valid while this object lives and no component
    // is reassigned, because several methods replace c[k] with a fresh upload.
    bvh::MutableAabbSoAView view() const {
        bvh::MutableAabbSoAView v;
        v.min_x = c[0].data(); v.min_y = c[1].data(); v.min_z = c[2].data();
        v.max_x = c[3].data(); v.max_y = c[4].data(); v.max_z = c[5].data();
        v.count = (int64_t) count;
        return v;
    }
    // Downloads the three components starting at `first` and interleaves them into one point per
    // box. Every call copies from the device again, so it always shows the boxes' current state.
    std::vector<HostPoint3> points(int first) const {
        std::vector<HostPoint3> out(count);
        for (int a = 0; a < 3; ++a) {
            std::vector<float> comp = download(c[first + a].data(), count);
            for (size_t i = 0; i < count; ++i)
                out[i][a] = comp[i];
        }
        return out;
    }
};

// Row-major x, y, z per point, so that to_numpy(..., 3) turns n points into an (n, 3) array.
std::vector<float> flatten(const std::vector<HostPoint3> &pts) {
    std::vector<float> out;
    out.reserve(pts.size() * 3);
    for (auto &p : pts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Device triangles from (n, 3) arrays p0, e1, e2, held as the corners p0,
/// p0 + e1 and p0 + e2 (float32 sums).
struct DeviceTriangles {
    // Corner components in the order p0 x y z, p1 x y z, p2 x y z, matching ptrs().
    CudaBuffer<float> c[9];
    int count = 0;

    // Rejecting n above INT32_MAX / 2 keeps the binary node count 2n - 1, which the constructor
    // derives from count, within int32. A shape error throws before any buffer is replaced, so a
    // failed refit leaves the old triangles in place.
    void upload_from(const char *method, const Points &p0, const Points &e1, const Points &e2) {
        const Points *src[3] = { &p0, &e1, &e2 };
        size_t n = p0.shape(0);
        for (auto *s : src)
            if (s->shape(0) != n || s->shape(1) != 3)
                fail(method, "p0, e1 and e2 must be arrays of shape (n, 3).");
        if (n > (size_t) INT32_MAX / 2)
            fail(method, "too many triangles.");
        count = (int) n;
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) {
                std::vector<float> comp(n);
                const float *d = src[k]->data(), *o = p0.data();
                for (size_t i = 0; i < n; ++i)
                    comp[i] = k == 0 ? d[3 * i + a] : o[3 * i + a] + d[3 * i + a];
                c[3 * k + a] = upload(comp);
            }
    }
    TriBvhTrianglePtrs ptrs() const {
        TriBvhTrianglePtrs t;
        t.p0_x = c[0].data(); t.p0_y = c[1].data(); t.p0_z = c[2].data();
        t.p1_x = c[3].data(); t.p1_y = c[4].data(); t.p1_z = c[5].data();
        t.p2_x = c[6].data(); t.p2_y = c[7].data(); t.p2_z = c[8].data();
        return t;
    }
};

/// Rays of one query on the device.
struct DeviceRays {
    // Components in the order origin x y z, direction x y z, tmax. `active` is uploaded only when
    // the caller gives a mask.
    CudaBuffer<float> c[7];
    CudaBuffer<int32_t> active;
    int count = 0;

    DeviceRays(const char *method, const Points &origin, const Points &direction, const Floats &tmax,
               const std::optional<Ints> &active_in) {
        size_t n = origin.shape(0);
        if (origin.shape(1) != 3 || direction.shape(1) != 3 || direction.shape(0) != n || tmax.shape(0) != n)
            fail(method, "origin and direction must have shape (n, 3) and tmax shape (n,).");
        if (active_in && active_in->shape(0) != n)
            fail(method, "active must have one entry per ray.");
        // n at most INT32_MAX / kTraversalStackCapacity keeps n times the stack capacity within
        // int32.
        if (n > (size_t) INT32_MAX / bvh::kTraversalStackCapacity)
            fail(method, "too many rays.");
        count = (int) n;
        const Points *src[2] = { &origin, &direction };
        for (int k = 0; k < 2; ++k)
            for (int a = 0; a < 3; ++a) {
                std::vector<float> comp(n);
                for (size_t i = 0; i < n; ++i)
                    comp[i] = src[k]->data()[3 * i + a];
                c[3 * k + a] = upload(comp);
            }
        // tmax is already one value per ray, so it is uploaded directly without being split into
        // components.
        c[6] = upload(tmax.data(), n);
        if (active_in)
            active = upload(active_in->data(), n);
    }
    bvh::TriangleRayPtrs ptrs() const {
        bvh::TriangleRayPtrs r;
        r.origin_x = c[0].data(); r.origin_y = c[1].data(); r.origin_z = c[2].data();
        r.direction_x = c[3].data(); r.direction_y = c[4].data(); r.direction_z = c[5].data();
        r.tmax = c[6].data();
        r.active = active.data();
        return r;
    }
};

/// A triangle BVH as the CUDA trace backend keeps it: the binary GPU build
/// (its radix tree kept for `binary`), the tree clustered over its leaves
/// and collapsed on the device (leaves of at most 4), or where the
/// clustering gives up the radix tree's host collapse, and the collapsed
/// tree on the device with the leaf and level lists that drive the refit.
class TriangleBvh {
public:
    // Each triangle defaults to shape 0 and to its own index as local id; the optional arrays
    // replace these and must have one entry per triangle. The binary buffers are sized for 2n - 1
    // nodes and n primitives before the GPU build fills them. collapse() then reads that binary
    // tree, so it must run after the build.
    TriangleBvh(const Points &p0, const Points &e1, const Points &e2, std::optional<Ints> shape_ids,
                std::optional<Ints> local_prim_ids) {
        tris_.upload_from("__init__", p0, e1, e2);
        const int n = tris_.count;
        std::vector<int32_t> shapes(n, 0), locals(n);
        for (int i = 0; i < n; ++i)
            locals[i] = i;
        if (shape_ids) {
            if (shape_ids->shape(0) != (size_t) n)
                fail("__init__", "shape_ids must have one entry per triangle.");
            std::copy(shape_ids->data(), shape_ids->data() + n, shapes.begin());
        }
        if (local_prim_ids) {
            if (local_prim_ids->shape(0) != (size_t) n)
                fail("__init__", "local_prim_ids must have one entry per triangle.");
            std::copy(local_prim_ids->data(), local_prim_ids->data() + n, locals.begin());
        }
        shape_ids_ = upload(shapes);
        local_ids_ = upload(locals);

        // A binary tree over n leaves has n - 1 internal nodes, so 2n - 1 in all (n = 4 gives 7).
        // An empty input allocates no nodes.
        const size_t nodes = n > 0 ? (size_t) (2 * n - 1) : 0;
        prim_boxes_.allocate(n);
        node_boxes_.allocate(nodes);
        b_left_.allocate(nodes);
        b_right_.allocate(nodes);
        b_leaf_prim_.allocate(nodes);
        b_is_leaf_.allocate(nodes);
        b_prim_leaf_.allocate(n);
        TriBvhTrianglePtrs t = tris_.ptrs();
        bvh::MutableAabbSoAView pv = prim_boxes_.view(), nv = node_boxes_.view();
        build_triangle_bvh_gpu(n, &t, &pv, &nv, b_left_.data(), b_right_.data(), b_leaf_prim_.data(),
                               b_is_leaf_.data(), b_prim_leaf_.data());
        collapse(n, nodes);
    }

    // Downloads the binary tree as the build left it. After optimize_treelets or dirty_refit the
    // same call shows the rewritten children or boxes, because it reads the device buffers again.
    nb::dict binary() const {
        const int n = tris_.count;
        const size_t nodes = node_boxes_.count;
        nb::dict d;
        d["left_child"] = to_numpy(download(b_left_.data(), nodes));
        d["right_child"] = to_numpy(download(b_right_.data(), nodes));
        d["leaf_primitive"] = to_numpy(download(b_leaf_prim_.data(), nodes));
        d["is_leaf"] = to_numpy(download(b_is_leaf_.data(), nodes));
        d["primitive_leaf_node"] = to_numpy(download(b_prim_leaf_.data(), (size_t) n));
        d["node_min"] = to_numpy(flatten(node_boxes_.points(0)), 3);
        d["node_max"] = to_numpy(flatten(node_boxes_.points(3)), 3);
        d["primitive_min"] = to_numpy(flatten(prim_boxes_.points(0)), 3);
        d["primitive_max"] = to_numpy(flatten(prim_boxes_.points(3)), 3);
        return d;
    }

    // Topology and node boxes come from the host copy made during collapse(); refit() does not
    // update that copy. So node_min and node_max here stay at build time, while node_bounds()
    // shows the refitted boxes. packed_slots is reshaped into rows of kTriBvhWidth.
    nb::dict collapsed() const {
        nb::dict d;
        d["left_child"] = to_numpy(host_.left_child);
        d["right_child"] = to_numpy(host_.right_child);
        d["is_leaf"] = to_numpy(host_.is_leaf);
        d["primitive_leaf_node"] = to_numpy(host_.primitive_leaf_node);
        d["primitive_list"] = to_numpy(host_.primitive_list);
        d["node_min"] = to_numpy(flatten(host_.node_bbox_min), 3);
        d["node_max"] = to_numpy(flatten(host_.node_bbox_max), 3);
        d["depth"] = depth_;
        d["walk_stack"] = walk_stack_;
        d["clustered"] = clustered_;
        d["cluster_rounds"] = rounds_;
        d["leaf_nodes"] = to_numpy(leaf_list_);
        d["level_nodes"] = to_numpy(level_list_);
        d["level_offsets"] = to_numpy(level_offsets_);
        d["packed_slots"] = to_numpy(download(packed_slots_.data(), packed_slots_.count()), kTriBvhWidth);
        d["packed_index"] = to_numpy(download(packed_index_.data(), packed_index_.count()));
        return d;
    }

    /// Current boxes of the collapsed tree on the device.
    nb::tuple node_bounds() const {
        // Reads the collapsed tree's device boxes, which refit() updates in place; the result
        // holds (min, max) arrays of shape (nodes, 3).
        return nb::make_tuple(to_numpy(flatten(c_boxes_.points(0)), 3), to_numpy(flatten(c_boxes_.points(3)), 3));
    }

    // The new triangles go into a temporary first, so a shape error or a changed count leaves
    // tris_ and the tree untouched. The refit keeps the collapsed topology and rewrites c_boxes_
    // and the packed arrays passed through packed(). It works from the leaf list and the
    // per-height level list that collapse() recorded.
    void refit(const Points &p0, const Points &e1, const Points &e2) {
        DeviceTriangles moved;
        moved.upload_from("refit", p0, e1, e2);
        if (moved.count != tris_.count)
            fail("refit", "the triangle count must not change.");
        tris_ = std::move(moved);
        TriBvhTrianglePtrs t = tris_.ptrs();
        bvh::MutableAabbSoAView v = c_boxes_.view();
        // The level count is level_offsets_ minus one; for example, offsets [0, 2, 3, 4] describe
        // three heights.
        refit_triangle_bvh_gpu((int) c_boxes_.count, &t, c_left_.data(), c_right_.data(), c_prims_.data(),
                               leaf_nodes_.data(), (int) leaf_list_.size(), level_nodes_.data(),
                               level_offsets_.data(), (int) level_offsets_.size() - 1, &v, packed());
    }

    nb::dict closest_hit(const Points &origin, const Points &direction, const Floats &tmax,
                         std::optional<Ints> active, float tmin, int stack_capacity) const {
        // All per-ray outputs are allocated on the device, filled by one query launch and
        // downloaded into the result dict. stack_capacity goes unchanged to the kernel, which
        // reports per-ray overflow in `overflow`.
        DeviceRays rays("closest_hit", origin, direction, tmax, active);
        const int m = rays.count;
        CudaBuffer<float> t, u, v;
        CudaBuffer<int32_t> shape, local, overflow;
        t.allocate(m); u.allocate(m); v.allocate(m);
        shape.allocate(m); local.allocate(m);
        overflow.allocate(m);
        const TriBvhView view = traversal_view();
        bvh::TriangleRayPtrs r = rays.ptrs();
        bvh::query_triangle_closest_hit_gpu(m, &view, tmin, &r, t.data(), u.data(), v.data(), shape.data(), local.data(), overflow.data(),
                                            stack_capacity);
        nb::dict d;
        d["t"] = to_numpy(download(t.data(), m));
        d["u"] = to_numpy(download(u.data(), m));
        d["v"] = to_numpy(download(v.data(), m));
        d["shape_id"] = to_numpy(download(shape.data(), m));
        d["local_prim_id"] = to_numpy(download(local.data(), m));
        d["overflow"] = to_numpy(download(overflow.data(), m));
        return d;
    }

    nb::dict occluded(const Points &origin, const Points &direction, const Floats &tmax, std::optional<Ints> active,
                      float tmin, int stack_capacity) const {
        // Same path as closest_hit, but the kernel writes only an occlusion flag and an overflow
        // flag per ray.
        DeviceRays rays("occluded", origin, direction, tmax, active);
        const int m = rays.count;
        CudaBuffer<int32_t> occ, overflow;
        occ.allocate(m);
        overflow.allocate(m);
        const TriBvhView view = traversal_view();
        bvh::TriangleRayPtrs r = rays.ptrs();
        bvh::query_triangle_occluded_gpu(m, &view, tmin, &r, occ.data(), overflow.data(), stack_capacity);
        nb::dict d;
        d["occluded"] = to_numpy(download(occ.data(), m));
        d["overflow"] = to_numpy(download(overflow.data(), m));
        return d;
    }

    NumpyArray<int32_t> first_blocker(const Points &origin, const Points &direction, const Floats &tmax,
                                      std::optional<IntTable> ignore, float tmin, int stack_capacity) const {
        // This query never uses an active mask, so every ray is traced.
        DeviceRays rays("first_blocker", origin, direction, tmax, std::nullopt);
        const int m = rays.count;
        CudaBuffer<int32_t> ignore_dev;
        int k = 0;
        if (ignore) {
            // The ignore table has one row per ray and at most 1024 columns. It is uploaded
            // row-major, so row i holds ray i's k entries. With no table, or with k = 0, nothing
            // is uploaded and the kernel gets k = 0.
            if (ignore->shape(0) != (size_t) m || ignore->shape(1) > 1024)
                fail("first_blocker", "ignore must have shape (n, k) with k at most 1024.");
            k = (int) ignore->shape(1);
            if (k > 0)
                ignore_dev = upload(ignore->data(), (size_t) m * k);
        }
        CudaBuffer<int32_t> out, overflow;
        out.allocate(m);
        overflow.allocate(m);
        const TriBvhView view = traversal_view();
        bvh::TriangleRayPtrs r = rays.ptrs();
        bvh::query_triangle_first_blocker_gpu(m, &view, tmin, &r, ignore_dev.data(), k, out.data(), overflow.data(),
                                              stack_capacity);
        // Only the blocker per ray is returned; the overflow flags the kernel writes are not
        // reported.
        return to_numpy(download(out.data(), m));
    }

    // --- LBVH kernels of the edge BVH, on this build's binary tree ---

    /// Surface-area costs of every binary node (leaf pass, then the bottom-up
    /// internal pass).
    NumpyArray<float> binary_costs(float extent_pad) const {
        // parent_device() returns a temporary buffer, which lives until the end of this full
        // expression and so lasts through the whole run_costs call, including its download. keep
        // is null, so the device cost buffer is dropped after the copy.
        std::vector<float> cost = run_costs(extent_pad, b_left_.data(), b_right_.data(), parent_device().data(),
                                            node_boxes_.view(), nullptr);
        return to_numpy(std::move(cost));
    }

    /// Treelet restructuring of the binary tree, one launch per node height
    /// (lowest first). Returns the rewritten tree.
    nb::dict optimize_treelets(float extent_pad) {
        // The costs are kept on the device in `cost`, because the treelet launches read and update
        // node_cost. The parent links are rebuilt from the current children, and the treelet
        // kernels get the same parent buffer to keep up to date.
        const size_t nodes = node_boxes_.count;
        CudaBuffer<int32_t> parent = parent_device();
        CudaBuffer<float> cost;
        run_costs(extent_pad, b_left_.data(), b_right_.data(), parent.data(), node_boxes_.view(), &cost);

        const LevelizedNodes levels = binary_levels(nodes);
        // One launch per height, from 1 up to max_height. Each launch gets the internal nodes of
        // that height as treelet roots, so a lower height is always finished before a higher one
        // starts.
        for (int32_t height = 1; height <= levels.max_height; ++height) {
            const std::vector<int32_t> &roots = levels.levels[(size_t) height];
            CudaBuffer<int32_t> selected = upload(roots);
            bvh::TreeletOptimizeParams p;
            p.selected_nodes = selected.data();
            p.is_leaf = b_is_leaf_.data();
            p.left_child = b_left_.data();
            p.right_child = b_right_.data();
            p.parent = parent.data();
            p.node_bounds = node_boxes_.view();
            p.leaf_primitive = b_leaf_prim_.data();
            p.node_cost = cost.data();
            p.extent_pad = extent_pad;
            p.selected_count = (int32_t) roots.size();
            check_cuda(p.launch_optimize_selected_treelets(), "optimize_treelets");
        }
        // binary() downloads b_left_, b_right_ and the boxes again, so the dict shows the
        // rewritten tree. The collapsed and packed trees are not rebuilt, so the traversal queries
        // still use the tree from construction.
        nb::dict d = binary();
        d["parent"] = to_numpy(download(parent.data(), nodes));
        d["cost"] = to_numpy(download(cost.data(), nodes));
        return d;
    }

    /// Moves the given triangles (new p0, e1, e2 rows for `indices`), then
    /// refits the binary tree through the dirty-ancestor kernels: mark from
    /// the moved leaves, then per height compact the dirty nodes and refit
    /// them, `capacity` nodes at most per launch. Returns the node boxes.
    nb::tuple dirty_refit(const Ints &indices, const Points &p0, const Points &e1, const Points &e2, int capacity) {
        // Shapes and indices are all checked before anything changes. Each index is mapped to its
        // binary leaf through primitive_leaf_node, and those leaves become the start nodes of the
        // dirty marking.
        const int n = tris_.count;
        const size_t nodes = node_boxes_.count;
        const size_t k = indices.shape(0);
        if (p0.shape(0) != k || e1.shape(0) != k || e2.shape(0) != k || p0.shape(1) != 3 || e1.shape(1) != 3 ||
            e2.shape(1) != 3)
            fail("dirty_refit", "p0, e1 and e2 must have shape (k, 3) for k indices.");
        std::vector<int32_t> prim_leaf = download(b_prim_leaf_.data(), (size_t) n);
        std::vector<int32_t> starts(k);
        for (size_t j = 0; j < k; ++j) {
            int32_t i = indices.data()[j];
            if (i < 0 || i >= n)
                fail("dirty_refit", "index out of range.");
            starts[j] = prim_leaf[i];
        }
        // New triangle rows, new leaf boxes for the moved triangles.
        const Points *src[3] = { &p0, &e1, &e2 };
        std::vector<int32_t> leaf_prim = download(b_leaf_prim_.data(), nodes);
        // For component c, c / 3 picks the source (p0, e1 or e2) and c % 3 the axis. The p1 and p2
        // corners are stored as p0 plus the edge: for c = 5, p1_z = p0_z + e1_z. If an index
        // repeats, its last row wins.
        for (int c = 0; c < 9; ++c) {
            std::vector<float> comp = download(tris_.c[c].data(), (size_t) n);
            for (size_t j = 0; j < k; ++j) {
                const float v = src[c / 3]->data()[3 * j + c % 3];
                comp[indices.data()[j]] = c < 3 ? v : p0.data()[3 * j + c % 3] + v;
            }
            tris_.c[c] = upload(comp);
        }
        std::vector<float> box[6];
        for (int c = 0; c < 6; ++c)
            box[c] = download(node_boxes_.c[c].data(), nodes);
        // Each moved leaf's box is recomputed on the host as the per-axis min and max of its three
        // new corners. The corners are read back one float at a time from the updated device
        // triangles.
        for (size_t j = 0; j < k; ++j) {
            int32_t leaf = starts[j], t = leaf_prim[leaf];
            float p[3][3];
            for (int a = 0; a < 3; ++a) {
                for (int q = 0; q < 3; ++q)
                    p[q][a] = download(tris_.c[3 * q + a].data() + t, 1)[0];
                box[a][leaf] = std::min({ p[0][a], p[1][a], p[2][a] });
                box[3 + a][leaf] = std::max({ p[0][a], p[1][a], p[2][a] });
            }
        }
        for (int c = 0; c < 6; ++c)
            node_boxes_.c[c] = upload(box[c]);

        // The marks start at zero, so only ancestors of the k start leaves get marked.
        CudaBuffer<int32_t> parent = parent_device();
        CudaBuffer<int32_t> start_dev = upload(starts);
        std::vector<int32_t> zeros(nodes, 0);
        CudaBuffer<int32_t> marks = upload(zeros);
        bvh::MarkDirtyAncestorsParams mark{ start_dev.data(), parent.data(), marks.data(), (int32_t) k, nullptr };
        check_cuda(mark.launch_mark_dirty_ancestors(), "mark");

        const LevelizedNodes levels = binary_levels(nodes);
        // Per height: the level's nodes are uploaded, the compaction kernel packs the marked ones
        // into `selected` and bumps a device counter reset to 0, and the host reads back `found`.
        for (int32_t height = 1; height <= levels.max_height; ++height) {
            const std::vector<int32_t> &level = levels.levels[(size_t) height];
            CudaBuffer<int32_t> level_dev = upload(level);
            CudaBuffer<int32_t> selected;
            selected.allocate(level.size());
            int32_t zero = 0;
            CudaBuffer<int32_t> counter = upload(&zero, 1);
            bvh::CompactDirtyLevelParams compact{ level_dev.data(), marks.data(), selected.data(), counter.data(),
                                                  (int32_t) level.size(), nullptr };
            check_cuda(compact.launch_compact_dirty_level(), "compact");
            int32_t found = download(counter.data(), 1)[0];
            // The refit is split into launches of at most `capacity` nodes. Each launch gets the
            // remaining count and a pointer offset by `done`: with found = 10 and capacity = 4,
            // launches start at 0, 4 and 8 with counts 10, 6 and 2. When capacity is not positive,
            // `done` would never advance, so the loop stops after one launch.
            for (int32_t done = 0; done < found; done += capacity) {
                bvh::RefitSelectedNodesParams refit;
                std::vector<int32_t> rest_count{ found - done };
                CudaBuffer<int32_t> rest = upload(rest_count);
                refit.selected_count = rest.data();
                refit.selected_nodes = selected.data() + done;
                refit.left_child = b_left_.data();
                refit.right_child = b_right_.data();
                refit.node_bounds = node_boxes_.view();
                refit.capacity = capacity;
                check_cuda(refit.launch_refit_selected_internal_nodes(), "refit");
                if (capacity <= 0)
                    break;
            }
        }
        // Returns the refitted node boxes and the marks, so a test can see which ancestors were
        // dirtied.
        return nb::make_tuple(to_numpy(flatten(node_boxes_.points(0)), 3), to_numpy(flatten(node_boxes_.points(3)), 3),
                              to_numpy(download(marks.data(), nodes)));
    }

    /// One launch of the selected-node refit over internal nodes whose boxes
    /// were first set to a sentinel: `counter` is the device count,
    /// `capacity` the launch's item count. Returns the node boxes.
    nb::tuple refit_selected(const Ints &selected, int counter, int capacity) {
        // Selected nodes must be internal, that is in [0, n - 2], and counter may not exceed their
        // number. The internal boxes of all six components are overwritten with -7 while leaf
        // boxes stay as they are. With n = 4, nodes 0 to 2 get -7 and leaves 3 to 6 keep their
        // boxes, so any internal node the launch skips still shows -7. The sentinel stays in
        // node_boxes_ after the call.
        const int n = tris_.count;
        const size_t nodes = node_boxes_.count;
        for (size_t j = 0; j < selected.shape(0); ++j)
            if (selected.data()[j] < 0 || selected.data()[j] >= n - 1)
                fail("refit_selected", "selected nodes must be internal nodes.");
        if (counter < 0 || (size_t) counter > selected.shape(0))
            fail("refit_selected", "counter must not exceed the number of selected nodes.");
        for (int c = 0; c < 6; ++c) {
            std::vector<float> box = download(node_boxes_.c[c].data(), nodes);
            std::fill(box.begin(), box.begin() + (n - 1), -7.f);
            node_boxes_.c[c] = upload(box);
        }
        CudaBuffer<int32_t> sel = upload(selected.data(), selected.shape(0));
        CudaBuffer<int32_t> count = upload(&counter, 1);
        bvh::RefitSelectedNodesParams refit;
        refit.selected_count = count.data();
        refit.selected_nodes = sel.data();
        refit.left_child = b_left_.data();
        refit.right_child = b_right_.data();
        refit.node_bounds = node_boxes_.view();
        refit.capacity = capacity;
        check_cuda(refit.launch_refit_selected_internal_nodes(), "refit_selected");
        return nb::make_tuple(to_numpy(flatten(node_boxes_.points(0)), 3), to_numpy(flatten(node_boxes_.points(3)), 3));
    }

private:
    // Traversal reads only the packed wide nodes and packed leaves, not the collapsed binary
    // arrays.
    TriBvhView traversal_view() const {
        TriBvhView v;
        v.nodes = packed_nodes_.data();
        v.node_count = (int64_t) packed_nodes_.count();
        v.leaves = packed_leaves_.data();
        v.leaf_count = (int64_t) packed_leaves_.count();
        return v;
    }

    // Pointers shared by the pack step in collapse() and by refit(): the packed nodes and leaves,
    // the slot table and index that place collapsed nodes into packed nodes, and the leaf list and
    // per-triangle ids.
    TriBvhPackedArrays packed() const {
        TriBvhPackedArrays a;
        a.packed_count = (int) packed_nodes_.count();
        a.slots = packed_slots_.data();
        a.packed_index = packed_index_.data();
        a.nodes = packed_nodes_.data();
        a.leaves = packed_leaves_.data();
        a.leaf_count = (int) packed_leaves_.count();
        a.leaf_nodes = leaf_nodes_.data();
        a.shape_ids = shape_ids_.data();
        a.local_prim_ids = local_ids_.data();
        return a;
    }

    /// Internal nodes of the binary tree per height, as the kernels are run.
    LevelizedNodes binary_levels(size_t nodes) const {
        // Downloads the current children and leaf flags, so after optimize_treelets the levels
        // follow the rewritten tree.
        return levelize_internal_nodes(download(b_left_.data(), nodes), download(b_right_.data(), nodes),
                                       download(b_is_leaf_.data(), nodes));
    }

    /// Parent links of the binary tree, rebuilt from the child arrays.
    CudaBuffer<int32_t> parent_device() const {
        // Nodes with a non-negative left child count as internal, and both children point back to
        // them. The root and any unreached node keep -1. Each call rebuilds the links from the
        // current child arrays.
        const size_t nodes = node_boxes_.count;
        std::vector<int32_t> left = download(b_left_.data(), nodes), right = download(b_right_.data(), nodes);
        std::vector<int32_t> parent(nodes, -1);
        for (size_t i = 0; i < nodes; ++i)
            if (left[i] >= 0) {
                parent[left[i]] = (int32_t) i;
                parent[right[i]] = (int32_t) i;
            }
        return upload(parent);
    }

    // The arrival counters start at zero for the bottom-up internal pass. The leaf pass must run
    // first, because the internal pass combines children's costs. The result is always downloaded;
    // when keep is given, the device buffer is moved into it for further kernels.
    std::vector<float> run_costs(float extent_pad, const int32_t *left, const int32_t *right, const int32_t *parent,
                                 const bvh::MutableAabbSoAView &boxes, CudaBuffer<float> *keep) const {
        const int n = tris_.count;
        const size_t nodes = node_boxes_.count;
        CudaBuffer<float> cost;
        cost.allocate(nodes);
        std::vector<int32_t> zeros(nodes, 0);
        CudaBuffer<int32_t> arrivals = upload(zeros);
        bvh::LeafCostParams leaf;
        leaf.node_bounds = boxes;
        leaf.node_cost = cost.data();
        leaf.extent_pad = extent_pad;
        leaf.leaf_count = n;
        check_cuda(leaf.launch_initialize_leaf_costs(), "leaf costs");
        bvh::InternalCostParams internal;
        internal.left_child = left;
        internal.right_child = right;
        internal.parent = parent;
        internal.node_bounds = boxes;
        internal.node_cost = cost.data();
        internal.arrival_counters = arrivals.data();
        internal.extent_pad = extent_pad;
        internal.leaf_count = n;
        check_cuda(internal.launch_initialize_internal_costs(), "internal costs");
        std::vector<float> out = download(cost.data(), nodes);
        if (keep)
            *keep = std::move(cost);
        return out;
    }

    /// As the backend builds: the clustered tree collapsed on the device,
    /// or where its height does not fit the stack, the radix tree collapsed
    /// on the host.
    void collapse(int n, size_t nodes) {
        // inner is at least 1, so the cluster buffers are never empty even for a single triangle.
        // The clustering result decides the path. A complete clustering is collapsed on the device
        // and copied to host_. Otherwise the radix tree is collapsed on the host with leaves of at
        // most 4 and uploaded. Both paths meet in the shared level, leaf and pack steps below.
        // Only the constructor calls this, so the lists it appends to start empty.
        const size_t inner = n > 1 ? (size_t) n - 1 : 1;
        DeviceBoxes cluster_boxes;
        cluster_boxes.allocate(inner);
        CudaBuffer<int32_t> cluster[5];
        for (auto &c : cluster)
            c.allocate(inner);
        bvh::ClusteredInnerNodes tree;
        tree.left_child = cluster[0].data();
        tree.right_child = cluster[1].data();
        tree.bounds = cluster_boxes.view();
        tree.primitive_count = cluster[2].data();
        tree.collapsed_size = cluster[3].data();
        tree.collapsed_height = cluster[4].data();
        // The radix tree's leaves are the triangles in Morton order.
        bvh::MutableAabbSoAView pv = prim_boxes_.view();
        // Leaf slots start at index n - 1 in the binary arrays, so this pointer gives the triangle
        // of each leaf in leaf order.
        const int32_t *sorted = b_leaf_prim_.data() + (n - 1);
        const lbvh::ClusterRounds rounds = cluster_triangle_bvh_gpu(n, &pv, sorted, tree);
        // rounds_ counts merge rounds for reporting; complete decides between the device collapse
        // and the host fallback.
        rounds_ = (int32_t) rounds.merges.size();
        clustered_ = rounds.complete;
        if (clustered_) {
            const size_t m = (size_t) rounds.collapsed_nodes;
            c_boxes_.allocate(m);
            c_left_.allocate(m);
            c_right_.allocate(m);
            c_prims_.allocate((size_t) n);
            CudaBuffer<int32_t> prim_leaf;
            prim_leaf.allocate((size_t) n);
            bvh::MutableAabbSoAView cv = c_boxes_.view();
            collapse_clustered_triangle_bvh_gpu(n, tree, rounds, &pv, sorted, c_left_.data(), c_right_.data(), &cv,
                                                c_prims_.data(), prim_leaf.data());
            // The host copy is downloaded because the depth, the level lists and the packing below
            // work on host_. A negative left child marks a leaf.
            host_.left_child = download(c_left_.data(), m);
            host_.right_child = download(c_right_.data(), m);
            host_.is_leaf.resize(m);
            for (size_t i = 0; i < m; ++i)
                host_.is_leaf[i] = host_.left_child[i] < 0;
            host_.primitive_leaf_node = download(prim_leaf.data(), (size_t) n);
            host_.primitive_list = download(c_prims_.data(), (size_t) n);
            host_.node_bbox_min = c_boxes_.points(0);
            host_.node_bbox_max = c_boxes_.points(3);
        } else {
            std::vector<int32_t> left = download(b_left_.data(), nodes), right = download(b_right_.data(), nodes);
            std::vector<int32_t> is_leaf = download(b_is_leaf_.data(), nodes);
            std::vector<int32_t> leaf_prim = download(b_leaf_prim_.data(), nodes);
            std::vector<HostPoint3> bmin = node_boxes_.points(0), bmax = node_boxes_.points(3);
            // Subtree node counts must be filled before collapse_lbvh_leaves reads them.
            // primitive_leaf_node is preset to -1 so that any triangle the collapse does not place
            // stays visible.
            std::vector<int32_t> counts(nodes, -1);
            subtree_node_count(0, left, right, is_leaf, counts);
            host_.primitive_leaf_node.assign((size_t) n, -1);
            collapse_lbvh_leaves(0, left, right, leaf_prim, is_leaf, counts, bmin, bmax, 4, host_);
        }

        const size_t m = host_.left_child.size();
        std::vector<int32_t> memo(m, -1);
        // memo receives each node's height, which buckets the internal nodes below.
        depth_ = subtree_depth(0, host_.left_child, host_.right_child, host_.is_leaf, memo);
        std::vector<std::vector<int32_t>> levels((size_t) depth_ + 1);
        // Leaves go to leaf_list_, and internal nodes go to the bucket of their height.
        for (size_t i = 0; i < m; ++i) {
            if (host_.is_leaf[i])
                leaf_list_.push_back((int32_t) i);
            else
                levels[memo[i]].push_back((int32_t) i);
        }
        // Heights 1 to depth_ are concatenated into level_list_, with level_offsets_ as prefix
        // sums. For example, heights {3, 4}, {1} and {0} give level_list [3, 4, 1, 0] and offsets
        // [0, 2, 3, 4], so the refit walks the heights bottom-up.
        level_offsets_.push_back(0);
        for (int32_t h = 1; h <= depth_; ++h) {
            level_list_.insert(level_list_.end(), levels[h].begin(), levels[h].end());
            level_offsets_.push_back((int32_t) level_list_.size());
        }

        // On the host path the collapsed tree exists only in host_, so it is uploaded here. From
        // this point both paths hold the same device arrays.
        if (!clustered_) {
            c_boxes_.allocate(m);
            for (int a = 0; a < 3; ++a) {
                std::vector<float> lo(m), hi(m);
                for (size_t i = 0; i < m; ++i) {
                    lo[i] = host_.node_bbox_min[i][a];
                    hi[i] = host_.node_bbox_max[i][a];
                }
                c_boxes_.c[a] = upload(lo);
                c_boxes_.c[3 + a] = upload(hi);
            }
            c_left_ = upload(host_.left_child);
            c_right_ = upload(host_.right_child);
            c_prims_ = upload(host_.primitive_list);
        }
        leaf_nodes_ = upload(leaf_list_);
        level_nodes_ = upload(level_list_);

        // The wide-node order is computed within a stack budget of kTraversalStackCapacity - 1.
        // The packed buffers are sized from it, with one packed leaf per collapsed leaf. The pack
        // kernel reads leaf_nodes_ through packed(), so the uploads above must come first.
        const PackedNodeOrder order = packed_node_order(host_, bvh::kTraversalStackCapacity - 1);
        walk_stack_ = order.walk_stack;
        packed_slots_ = upload(order.slots);
        packed_index_ = upload(order.packed_index);
        packed_nodes_.allocate((size_t) order.node_count());
        packed_leaves_.allocate(leaf_list_.size());
        TriBvhTrianglePtrs t = tris_.ptrs();
        bvh::MutableAabbSoAView boxes = c_boxes_.view();
        pack_triangle_bvh_gpu(c_left_.data(), c_right_.data(), c_prims_.data(), &boxes, &t, packed());
    }

    // Current triangle corners; refit() and dirty_refit() replace them.
    DeviceTriangles tris_;
    CudaBuffer<int32_t> shape_ids_, local_ids_;
    DeviceBoxes prim_boxes_, node_boxes_;
    // The binary radix tree from the GPU build: children, leaf primitive, leaf flag and
    // per-triangle leaf node. optimize_treelets and dirty_refit change these in place.
    CudaBuffer<int32_t> b_left_, b_right_, b_leaf_prim_, b_is_leaf_, b_prim_leaf_;
    // Host copy of the collapsed tree as built; refit() does not change it.
    CollapsedBvh host_;
    int32_t depth_ = 0;
    int32_t walk_stack_ = 0;
    int32_t rounds_ = 0;
    bool clustered_ = false;
    std::vector<int32_t> leaf_list_, level_list_, level_offsets_;
    // The collapsed tree on the device; its boxes are the ones refit() updates.
    DeviceBoxes c_boxes_;
    CudaBuffer<int32_t> c_left_, c_right_, c_prims_, leaf_nodes_, level_nodes_;
    CudaBuffer<int32_t> packed_slots_, packed_index_;
    CudaBuffer<TriBvhNode> packed_nodes_;
    CudaBuffer<TriBvhLeaf> packed_leaves_;
};

/// Parent links of a binary LBVH layout given by its child arrays (internal
/// nodes 0 .. n - 2, leaves n - 1 .. 2n - 2). The kernels climb these links,
/// so anything but one tree under node 0 is refused.
std::vector<int32_t> lbvh_parents(const char *function, const Ints &left, const Ints &right) {
    // With m nodes, n = (m + 1) / 2 leaves; m = 5 gives internal nodes 0 and 1 and leaves 2, 3 and
    // 4. A depth-first walk from node 0 follows the children of internal nodes (node < n - 1) and
    // records each child's parent. It refuses an out-of-range child, a node reached twice (a cycle
    // or a shared child), and any node left unreached.
    const std::string name = function;
    const size_t m = left.shape(0);
    if (m == 0 || m % 2 == 0 || right.shape(0) != m || m > (size_t) INT32_MAX)
        throw std::runtime_error(name + "(): left and right must have one odd length.");
    const size_t n = (m + 1) / 2;
    std::vector<int32_t> parent(m, -1);
    std::vector<char> seen(m, 0);
    std::vector<int32_t> todo{ 0 };
    size_t reached = 0;
    while (!todo.empty()) {
        const int32_t node = todo.back();
        todo.pop_back();
        if (node < 0 || (size_t) node >= m || seen[(size_t) node])
            throw std::runtime_error(name + "(): the children must form a tree under node 0.");
        seen[(size_t) node] = 1;
        ++reached;
        if ((size_t) node + 1 < n)
            for (int32_t child : { left.data()[node], right.data()[node] }) {
                if (child < 0 || (size_t) child >= m)
                    throw std::runtime_error(name + "(): the children must form a tree under node 0.");
                parent[(size_t) child] = node;
                todo.push_back(child);
            }
    }
    if (reached != m)
        throw std::runtime_error(name + "(): the children must form a tree under node 0.");
    return parent;
}

// Splits the (count, 3) min and max arrays into the six device components. Only lo's row count is
// read, so the callers check both shapes first.
void upload_boxes(DeviceBoxes &boxes, const Points &lo, const Points &hi) {
    boxes.allocate(lo.shape(0));
    const Points *src[2] = { &lo, &hi };
    for (int k = 0; k < 2; ++k)
        for (int a = 0; a < 3; ++a) {
            std::vector<float> comp(boxes.count);
            for (size_t i = 0; i < boxes.count; ++i)
                comp[i] = src[k]->data()[3 * i + (size_t) a];
            boxes.c[3 * k + a] = upload(comp);
        }
}

/// One launch of the build's bottom-up box merge over a given tree: leaf
/// n - 1 + k takes primitive sorted_indices[k]. Internal boxes start as NaN,
/// so a node that no thread finished stays visible. Returns the boxes and
/// the merge counters (every internal node is reached twice).
nb::dict finalize_lbvh_bounds(const Ints &left, const Ints &right, const Ints &sorted_indices, const Points &prim_min,
                              const Points &prim_max) {
    // sorted_indices must be a permutation of 0 .. n - 1, checked with a seen flag per primitive.
    // The output arrays start as NaN boxes, -1 leaf primitives, 0 leaf flags and -1 leaf nodes, so
    // every entry the kernel leaves alone stays recognisable.
    const char *name = "finalize_lbvh_bounds";
    std::vector<int32_t> parent = lbvh_parents(name, left, right);
    const size_t m = parent.size(), n = (m + 1) / 2;
    if (sorted_indices.shape(0) != n)
        throw std::runtime_error("finalize_lbvh_bounds(): sorted_indices must hold one entry per leaf.");
    std::vector<char> used(n, 0);
    for (size_t k = 0; k < n; ++k) {
        const int32_t p = sorted_indices.data()[k];
        if (p < 0 || (size_t) p >= n || used[(size_t) p])
            throw std::runtime_error("finalize_lbvh_bounds(): sorted_indices must be a permutation of the primitives.");
        used[(size_t) p] = 1;
    }
    if (prim_min.shape(0) != n || prim_max.shape(0) != n || prim_min.shape(1) != 3 || prim_max.shape(1) != 3)
        throw std::runtime_error("finalize_lbvh_bounds(): primitive boxes must have shape (n, 3).");

    DeviceBoxes prims, nodes;
    upload_boxes(prims, prim_min, prim_max);
    nodes.allocate(m);
    std::vector<float> unset(m, NAN);
    for (auto &c : nodes.c)
        c = upload(unset);
    CudaBuffer<int32_t> sorted = upload(sorted_indices.data(), n), parent_dev = upload(parent);
    CudaBuffer<int32_t> left_dev = upload(left.data(), m), right_dev = upload(right.data(), m);
    CudaBuffer<int32_t> leaf_prim = upload(std::vector<int32_t>(m, -1)), is_leaf = upload(std::vector<int32_t>(m, 0));
    CudaBuffer<int32_t> prim_leaf = upload(std::vector<int32_t>(n, -1));
    // There is one merge counter per internal node, with at least one entry so the buffer is not
    // empty for n = 1.
    CudaBuffer<int32_t> counters = upload(std::vector<int32_t>(std::max<size_t>(n - 1, 1), 0));

    bvh::LeafBoundsFinalizeParams p;
    p.sorted_indices = sorted.data();
    p.parent = parent_dev.data();
    p.primitive_bounds = prims.view();
    p.left_child = left_dev.data();
    p.right_child = right_dev.data();
    p.node_bounds = nodes.view();
    p.leaf_primitive = leaf_prim.data();
    p.is_leaf = is_leaf.data();
    p.primitive_leaf_node = prim_leaf.data();
    p.merge_counters = counters.data();
    p.primitive_count = (int32_t) n;
    check_cuda(p.launch_finalize_leaves_and_bounds(), "finalize_lbvh_bounds(): launch failed");
    // The synchronise makes a kernel fault show up under this name rather than in a later
    // download.
    check_cuda(rt::stream_synchronize(nullptr), "finalize_lbvh_bounds(): kernel failed");

    nb::dict d;
    d["node_min"] = to_numpy(flatten(nodes.points(0)), 3);
    d["node_max"] = to_numpy(flatten(nodes.points(3)), 3);
    // Only the n - 1 real counters are returned, which is none for a single leaf.
    d["merge_counters"] = to_numpy(download(counters.data(), n - 1));
    d["leaf_primitive"] = to_numpy(download(leaf_prim.data(), m));
    d["primitive_leaf_node"] = to_numpy(download(prim_leaf.data(), n));
    return d;
}

/// The edge BVH's dirty-ancestor refit (its two native entry points, as
/// SceneEdge::refit calls them) over a given binary tree whose leaf boxes the
/// caller has already updated: marks from `starts`, then one compaction and
/// refit per height. Returns the marks and the node boxes.
nb::tuple refit_dirty_tree(const Ints &left, const Ints &right, const Points &node_min, const Points &node_max,
                           const Ints &starts) {
    // Leaves are taken to be nodes n - 1 to m - 1. Node heights come from subtree_depth and drive
    // the per-height loop. The mark kernel climbs from each start node over the parent links. Then
    // each height from 1 to depth gets one compaction and refit launch over its internal nodes.
    const char *name = "refit_dirty_tree";
    std::vector<int32_t> parent = lbvh_parents(name, left, right);
    const size_t m = parent.size(), n = (m + 1) / 2;
    if (node_min.shape(0) != m || node_max.shape(0) != m || node_min.shape(1) != 3 || node_max.shape(1) != 3)
        throw std::runtime_error("refit_dirty_tree(): node boxes must have shape (2n - 1, 3).");
    for (size_t i = 0; i < starts.shape(0); ++i)
        if (starts.data()[i] < 0 || (size_t) starts.data()[i] >= m)
            throw std::runtime_error("refit_dirty_tree(): start nodes must be nodes of the tree.");
    std::vector<int32_t> l(left.data(), left.data() + m), r(right.data(), right.data() + m), leaf(m, 0);
    for (size_t i = n - 1; i < m; ++i)
        leaf[i] = 1;
    std::vector<int32_t> height(m, -1);
    const int32_t depth = subtree_depth(0, l, r, leaf, height);

    DeviceBoxes boxes;
    upload_boxes(boxes, node_min, node_max);
    CudaBuffer<int32_t> parent_dev = upload(parent), left_dev = upload(l), right_dev = upload(r);
    CudaBuffer<int32_t> start_dev = upload(starts.data(), starts.shape(0));
    CudaBuffer<int32_t> marks, selected, count;
    marks.allocate(m);
    selected.allocate(m);
    count.allocate(1);
    mark_edge_bvh_dirty_ancestors_gpu((int32_t) m, (int32_t) starts.shape(0), start_dev.data(), parent_dev.data(),
                                      marks.data(), true);
    for (int32_t h = 1; h <= depth; ++h) {
        std::vector<int32_t> level;
        // Only internal nodes, index below n - 1, are gathered for each height, so leaf boxes are
        // never rewritten.
        for (size_t i = 0; i + 1 < n; ++i)
            if (height[i] == h)
                level.push_back((int32_t) i);
        CudaBuffer<int32_t> level_dev = upload(level);
        compact_and_refit_edge_bvh_level_gpu((int32_t) level.size(), level_dev.data(), marks.data(), selected.data(),
                                             count.data(), left_dev.data(), right_dev.data(), boxes.c[0].data(),
                                             boxes.c[1].data(), boxes.c[2].data(), boxes.c[3].data(),
                                             boxes.c[4].data(), boxes.c[5].data());
    }
    return nb::make_tuple(to_numpy(download(marks.data(), m)), to_numpy(flatten(boxes.points(0)), 3),
                          to_numpy(flatten(boxes.points(3)), 3));
}

} // namespace

// Registers the hooks. The ray queries default to tmin = 0.001 and to the full traversal stack
// capacity, which DeviceRays also uses to bound the ray count.
void bind_bvh_hooks(nb::module_ &m) {
    nb::class_<TriangleBvh>(m, "TriangleBvh")
        .def(nb::init<const Points &, const Points &, const Points &, std::optional<Ints>, std::optional<Ints>>(),
             nb::arg("p0"), nb::arg("e1"), nb::arg("e2"), nb::arg("shape_ids") = nb::none(),
             nb::arg("local_prim_ids") = nb::none())
        .def("binary", &TriangleBvh::binary)
        .def("collapsed", &TriangleBvh::collapsed)
        .def("node_bounds", &TriangleBvh::node_bounds)
        .def("refit", &TriangleBvh::refit)
        .def("closest_hit", &TriangleBvh::closest_hit, nb::arg("origin"), nb::arg("direction"), nb::arg("tmax"),
             nb::arg("active") = nb::none(), nb::arg("tmin") = 0.001f,
             nb::arg("stack_capacity") = bvh::kTraversalStackCapacity)
        .def("occluded", &TriangleBvh::occluded, nb::arg("origin"), nb::arg("direction"), nb::arg("tmax"),
             nb::arg("active") = nb::none(), nb::arg("tmin") = 0.001f,
             nb::arg("stack_capacity") = bvh::kTraversalStackCapacity)
        .def("first_blocker", &TriangleBvh::first_blocker, nb::arg("origin"), nb::arg("direction"), nb::arg("tmax"),
             nb::arg("ignore") = nb::none(), nb::arg("tmin") = 0.001f,
             nb::arg("stack_capacity") = bvh::kTraversalStackCapacity)
        .def("binary_costs", &TriangleBvh::binary_costs, nb::arg("extent_pad"))
        .def("optimize_treelets", &TriangleBvh::optimize_treelets, nb::arg("extent_pad"))
        .def("refit_selected", &TriangleBvh::refit_selected, nb::arg("selected"), nb::arg("counter"),
             nb::arg("capacity"))
        .def("dirty_refit", &TriangleBvh::dirty_refit, nb::arg("indices"), nb::arg("p0"), nb::arg("e1"),
             nb::arg("e2"), nb::arg("capacity"));

    // Host collapse of a given binary tree (leaves: is_leaf 1), and the wide
    // traversal nodes over it packed within a stack budget.
    m.def("collapse_lbvh", [](std::vector<int32_t> left, std::vector<int32_t> right, std::vector<int32_t> leaf_prim,
                              std::vector<int32_t> is_leaf, std::vector<HostPoint3> bmin,
                              std::vector<HostPoint3> bmax, int32_t primitive_count, int32_t max_leaf_size,
                              int32_t stack_budget) {
        // All per-node arrays must have one shared, non-zero length, and there must be at least
        // one primitive.
        size_t nodes = left.size();
        if (right.size() != nodes || leaf_prim.size() != nodes || is_leaf.size() != nodes || bmin.size() != nodes ||
            bmax.size() != nodes || nodes == 0 || primitive_count < 1)
            throw std::runtime_error("collapse_lbvh(): the node arrays must be non-empty and of one length.");
        // The collapse indexes with these values and recurses along them:
        // accept only a proper binary tree under node 0.
        std::vector<char> seen(nodes, 0);
        std::vector<int32_t> todo{ 0 };
        // Leaves are not descended, and only their primitive is range-checked. Unlike
        // lbvh_parents, nodes unreachable from 0 are accepted; only reached nodes must be valid
        // and reached once.
        while (!todo.empty()) {
            int32_t node = todo.back();
            todo.pop_back();
            if (node < 0 || (size_t) node >= nodes || seen[node])
                throw std::runtime_error("collapse_lbvh(): the children must form a tree under node 0.");
            seen[node] = 1;
            if (is_leaf[node] > 0) {
                if (leaf_prim[node] < 0 || leaf_prim[node] >= primitive_count)
                    throw std::runtime_error("collapse_lbvh(): leaf primitive out of range.");
            } else {
                todo.push_back(left[node]);
                todo.push_back(right[node]);
            }
        }
        // The subtree counts must be filled before the collapse reads them. primitive_leaf_node
        // starts at -1 for every primitive.
        std::vector<int32_t> counts(nodes, -1);
        subtree_node_count(0, left, right, is_leaf, counts);
        CollapsedBvh out;
        out.primitive_leaf_node.assign((size_t) primitive_count, -1);
        collapse_lbvh_leaves(0, left, right, leaf_prim, is_leaf, counts, bmin, bmax, max_leaf_size, out);
        std::vector<int32_t> memo(out.left_child.size(), -1);
        nb::dict d;
        d["left_child"] = out.left_child;
        d["right_child"] = out.right_child;
        d["is_leaf"] = out.is_leaf;
        d["primitive_leaf_node"] = out.primitive_leaf_node;
        d["primitive_list"] = out.primitive_list;
        d["node_min"] = out.node_bbox_min;
        d["node_max"] = out.node_bbox_max;
        d["depth"] = subtree_depth(0, out.left_child, out.right_child, out.is_leaf, memo);
        // A separate memo is needed here, because the first one already holds subtree depths
        // rather than primitive counts.
        std::vector<int32_t> pmemo(out.left_child.size(), -1);
        d["primitive_count"] = subtree_primitive_count(0, out.left_child, out.right_child, out.is_leaf, pmemo);
        // The packed order uses the caller's stack budget, which defaults to the one the
        // TriangleBvh build uses.
        const PackedNodeOrder order = packed_node_order(out, stack_budget);
        d["packed_slots"] = to_numpy(order.slots, kTriBvhWidth);
        d["packed_index"] = to_numpy(order.packed_index);
        d["walk_stack"] = order.walk_stack;
        return d;
    }, nb::arg("left"), nb::arg("right"), nb::arg("leaf_prim"), nb::arg("is_leaf"), nb::arg("bmin"), nb::arg("bmax"),
       nb::arg("primitive_count"), nb::arg("max_leaf_size"), nb::arg("stack_budget") = bvh::kTraversalStackCapacity - 1);

    m.def("finalize_lbvh_bounds", &finalize_lbvh_bounds, nb::arg("left"), nb::arg("right"), nb::arg("sorted_indices"),
          nb::arg("prim_min"), nb::arg("prim_max"));
    m.def("refit_dirty_tree", &refit_dirty_tree, nb::arg("left"), nb::arg("right"), nb::arg("node_min"),
          nb::arg("node_max"), nb::arg("starts"));

    // Three overloads share one Python name, and nanobind picks one by the argument's Dr.Jit type.
    m.def("download_uint32_array", [](Int32 a) { return download_uint32_array(a); });
    m.def("download_uint32_array", [](UInt32 a) { return download_uint32_array(a); });
    m.def("download_uint32_array", [](Float a) { return download_uint32_array(a); });
    m.def("download_array3f", [](Vector3f a) { return download_array3f(a); });
    m.def("upload_array3f", [](std::vector<HostPoint3> p) { return upload_array3f(p); });
}

} // namespace zarn::testing
