// Test hooks of the edge structures: the device LBVH build over NumPy edge
// sets, SceneEdge and SceneEdgeOptix driven through NumPy edge geometry, and
// the argument checks of the native refit entry points.
#include "device_copies.h"

#include "edge/edge_bvh.h"
#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"
#include "platform/runtime.h"
#include "scene/collapsed_bvh.h"
#include "platform/cuda_utils.h"

#if !defined(ZARN_TARGET_CUDA)
#  include "platform/optix_standin.h"
#endif

#include <drjit-core/jit.h>
#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace zarn::testing {

namespace {

using Points = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Flags = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// NumPy-framed ndarray of element type T; every array this file hands back to Python takes this
// form.
template <typename T> using NumpyArray = nb::ndarray<nb::numpy, T>;
using Ranges = std::vector<std::pair<int32_t, int32_t>>;

// Every argument error goes through here, so the Python side sees a RuntimeError whose message
// reads "where(): sentence".
[[noreturn]] void fail(const std::string &where, const std::string &sentence) {
    throw std::runtime_error(where + "(): " + sentence);
}

// The values move onto the heap, and a capsule owns them, so the vector lives exactly as long as
// the NumPy array that views it. With columns > 1 the flat data is viewed as (size / columns,
// columns): for example, 12 floats with columns 3 become 4 rows.
template <typename T> NumpyArray<T> to_numpy(std::vector<T> values, size_t columns = 1) {
    auto *heap = new std::vector<T>(std::move(values));
    nb::capsule owner(heap, [](void *p) noexcept { delete (std::vector<T> *) p; });
    if (columns > 1)
        return NumpyArray<T>(heap->data(), { heap->size() / columns, columns }, owner);
    return NumpyArray<T>(heap->data(), { heap->size() }, owner);
}

size_t checked_rows(const char *where, const Points &p) {
    if (p.shape(1) != 3)
        fail(where, "edge arrays must have shape (n, 3).");
    // The INT32_MAX / 2 cap keeps a node count of 2n - 1 for n edges within int32 range.
    if (p.shape(0) > (size_t) (INT32_MAX / 2))
        fail(where, "too many edges.");
    return p.shape(0);
}

// Reads element 3i + axis of the row-major (n, 3) array, so one call extracts one coordinate for
// every row.
std::vector<float> column(const Points &p, int axis) {
    std::vector<float> out(p.shape(0));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = p.data()[3 * i + (size_t) axis];
    return out;
}

// An empty vector yields a default, empty Float instead of a zero-length copy. Otherwise the data
// is copied to the backend, and steal takes over the returned variable's reference.
Float float_array(const std::vector<float> &v) {
    if (v.empty())
        return Float();
    return Float::steal(jit_var_mem_copy(kJitBackend, VarType::Float32, v.data(), v.size(), 1));
}

/// With `lazy`, each component is a pending expression (half + half, exact)
/// rather than an evaluated array, as the scene's arrays often are.
Vector3fAD points_ad(const Points &p, bool lazy) {
    // The components are built as plain Float arrays and are only wrapped in FloatAD at the end.
    Vector3f out;
    for (int a = 0; a < 3; ++a) {
        std::vector<float> c = column(p, a);
        if (!lazy) {
            out.entry(a) = float_array(c);
            continue;
        }
        for (float &x : c)
            x *= 0.5f;
        Float half = float_array(c);
        // The sum stays unevaluated, so the edge structures receive an expression instead of
        // stored memory.
        out.entry(a) = half + half;
    }
    return Vector3fAD(FloatAD(out.x()), FloatAD(out.y()), FloatAD(out.z()));
}

/// The scene's edge record over NumPy starts and edge vectors.
SceneEdgeGeometry edge_geometry(const char *where, const Points &start, const Points &vec, bool lazy) {
    // Both arrays pass the (n, 3) and size-cap checks before their row counts are compared.
    const size_t n = checked_rows(where, start);
    if (checked_rows(where, vec) != n)
        fail(where, "start and edge must have the same number of rows.");
    SceneEdgeGeometry g;
    g.start = points_ad(start, lazy);
    g.edge = points_ad(vec, lazy);
    // One false boundary flag per edge; zero edges give an empty BoolAD.
    g.is_boundary = n ? BoolAD(dr::zeros<Bool>(n)) : BoolAD();
    return g;
}

// Copies one byte per NumPy bool as VarType::Bool; an empty mask gives an empty Bool.
Bool bool_array(const Flags &f) {
    if (f.shape(0) == 0)
        return Bool();
    return Bool::steal(jit_var_mem_copy(kJitBackend, VarType::Bool, f.data(), f.shape(0), 1));
}

std::vector<EdgeRange> checked_ranges(const char *where, const Ranges &ranges, int32_t edge_count) {
    std::vector<EdgeRange> out;
    for (auto [start, count] : ranges) {
        // The sum is formed in int64, so a start and count near INT32_MAX cannot wrap. For
        // example, start 5 and count 3 fit an edge count of 8 but not 7. Zero-length ranges pass,
        // and an empty list yields no ranges.
        if (start < 0 || count < 0 || (int64_t) start + count > edge_count)
            fail(where, "changed ranges must lie within the edge count.");
        out.push_back(EdgeRange{ start, count });
    }
    return out;
}

// Goes through download_uint32_array and returns a one-dimensional NumPy array; it is used for the
// Int32 index arrays below.
template <typename Array> NumpyArray<dr::value_t<Array>> array_numpy(const Array &a) {
    return to_numpy(download_uint32_array(a));
}

// Downloads the points from a local copy, then flattens them row by row into an (n, 3) float
// array.
NumpyArray<float> points_numpy(const Vector3f &v) {
    Vector3f copy = v;
    std::vector<HostPoint3> pts = download_array3f(copy);
    std::vector<float> flat;
    flat.reserve(pts.size() * 3);
    for (auto &p : pts)
        flat.insert(flat.end(), p.begin(), p.end());
    return NumpyArray<float>(to_numpy(std::move(flat), 3));
}

// Copies every statistics field into a dict under its own field name, including the leaf-size
// histogram.
nb::dict stats_dict(const SceneEdgeBVHStats &s) {
    nb::dict d;
    d["primitive_count"] = s.primitive_count;
    d["node_count"] = s.node_count;
    d["internal_node_count"] = s.internal_node_count;
    d["leaf_node_count"] = s.leaf_node_count;
    d["max_height"] = s.max_height;
    d["refit_level_count"] = s.refit_level_count;
    d["min_leaf_size"] = s.min_leaf_size;
    d["max_leaf_size"] = s.max_leaf_size;
    d["avg_leaf_size"] = s.avg_leaf_size;
    d["root_surface_area"] = s.root_surface_area;
    d["internal_surface_area_sum"] = s.internal_surface_area_sum;
    d["sibling_overlap_surface_area_sum"] = s.sibling_overlap_surface_area_sum;
    d["sibling_overlap_surface_area_avg"] = s.sibling_overlap_surface_area_avg;
    d["normalized_sibling_overlap"] = s.normalized_sibling_overlap;
    d["leaf_size_histogram"] = s.leaf_size_histogram;
    return d;
}

/// build_edge_lbvh_gpu over NumPy edges; the binary tree comes back as NumPy.
nb::dict build_lbvh(const Points &start, const Points &vec, std::optional<int32_t> primitive_count) {
    // where prefixes every error message raised by this hook.
    const char *where = "edge_hooks.build_edge_lbvh";
    const size_t rows = checked_rows(where, start);
    if (checked_rows(where, vec) != rows)
        fail(where, "start and edge must have the same number of rows.");
    // primitive_count builds over only the first n rows; when omitted, all rows are used.
    const int32_t n = primitive_count ? *primitive_count : (int32_t) rows;
    if (n > (int32_t) rows)
        fail(where, "primitive_count must not exceed the number of rows.");
    // A binary tree over nn leaves has 2nn - 1 nodes: 4 edges give 7 nodes. An n of zero or less
    // sizes every buffer at zero.
    const size_t nn = n > 0 ? (size_t) n : 0, m = n > 0 ? 2 * nn - 1 : 0;
    // Six buffers per set. For in, these are x, y, z of the starts, then x, y, z of the edge
    // vectors. For prim and node, they are min x, y, z, then max x, y, z, which is why boxes reads
    // from prim and from prim + 3.
    CudaBuffer<float> in[6], prim[6], node[6];
    for (int a = 0; a < 3; ++a) {
        std::vector<float> s = column(start, a), v = column(vec, a);
        // Truncating each column to nn entries uploads only the selected primitives.
        s.resize(nn);
        v.resize(nn);
        in[a] = upload(s);
        in[3 + a] = upload(v);
    }
    for (int k = 0; k < 6; ++k) {
        prim[k].allocate(nn);
        node[k].allocate(m);
    }
    CudaBuffer<int32_t> left, right, leaf_primitive, is_leaf, prim_leaf;
    left.allocate(m);
    right.allocate(m);
    leaf_primitive.allocate(m);
    is_leaf.allocate(m);
    prim_leaf.allocate(nn);
    build_edge_lbvh_gpu(n, in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), in[5].data(),
                        prim[0].data(), prim[1].data(), prim[2].data(), prim[3].data(), prim[4].data(),
                        prim[5].data(), node[0].data(), node[1].data(), node[2].data(), node[3].data(),
                        node[4].data(), node[5].data(), left.data(), right.data(), leaf_primitive.data(),
                        is_leaf.data(), prim_leaf.data());
    // Downloads the three component buffers starting at c and interleaves them into a (count, 3)
    // array.
    auto boxes = [](CudaBuffer<float> *c, size_t count) {
        std::vector<float> flat(count * 3);
        for (int a = 0; a < 3; ++a) {
            std::vector<float> comp = download(c[a].data(), count);
            for (size_t i = 0; i < count; ++i)
                flat[3 * i + (size_t) a] = comp[i];
        }
        return to_numpy(std::move(flat), 3);
    };
    nb::dict d;
    d["primitive_bbox_min"] = boxes(prim, nn);
    d["primitive_bbox_max"] = boxes(prim + 3, nn);
    d["node_bbox_min"] = boxes(node, m);
    d["node_bbox_max"] = boxes(node + 3, m);
    // The child, leaf and leaf-flag buffers have m entries, one per node; primitive_leaf_node has
    // nn entries, one per primitive.
    d["left_child"] = to_numpy(download(left.data(), m));
    d["right_child"] = to_numpy(download(right.data(), m));
    d["leaf_primitive"] = to_numpy(download(leaf_primitive.data(), m));
    d["is_leaf"] = to_numpy(download(is_leaf.data(), m));
    d["primitive_leaf_node"] = to_numpy(download(prim_leaf.data(), nn));
    return d;
}

// Snapshot of a SceneEdge for the tests. Scalars are copied as they are, point arrays come back as
// (n, 3), index arrays come back flat, and level_nodes becomes a list with one array per level.
nb::dict scene_edge_arrays(const SceneEdge &e) {
    nb::dict d;
    d["primitive_count"] = e.primitive_count;
    d["node_count"] = e.node_count;
    d["built"] = e.built;
    d["all_active"] = e.all_active;
    d["dynamic_refit"] = e.dynamic_refit;
    d["active_count"] = e.active_count;
    d["level_node_total"] = e.level_node_total;
    d["edge_start"] = points_numpy(e.edge_start);
    d["edge_vector"] = points_numpy(e.edge_vector);
    d["primitive_bbox_min"] = points_numpy(e.primitive_bbox_min);
    d["primitive_bbox_max"] = points_numpy(e.primitive_bbox_max);
    d["node_bbox_min"] = points_numpy(e.node_bbox_min);
    d["node_bbox_max"] = points_numpy(e.node_bbox_max);
    d["left_child"] = array_numpy(e.left_child);
    d["right_child"] = array_numpy(e.right_child);
    d["edge_primitive_list"] = array_numpy(e.edge_primitive_list);
    d["primitive_leaf_node"] = array_numpy(e.primitive_leaf_node);
    d["leaf_nodes"] = array_numpy(e.leaf_nodes);
    d["primitive_mask"] = array_numpy(e.primitive_mask);
    d["node_active_count"] = array_numpy(e.node_active_count);
    d["node_full_count"] = array_numpy(e.node_full_count);
    d["node_parent"] = array_numpy(e.node_parent);
    d["dirty_marks"] = array_numpy(e.dirty_marks);
    nb::list levels;
    for (const Int32 &level : e.level_nodes)
        levels.append(array_numpy(level));
    d["level_nodes"] = levels;
    // True only when both arrays are live variables (index 0 means none) sharing one JIT index,
    // that is, when the active counts are the very variable holding the full counts.
    d["active_counts_are_full_counts"] =
        e.node_active_count.index() != 0 && e.node_active_count.index() == e.node_full_count.index();
    return d;
}

nb::list optix_stages(const SceneEdgeOptix &o) {
    nb::list out;
    // One dict per stage held in the shared state, with handle and buffer pointers shown as
    // integers.
    for (const EdgeStageGas &stage : o.state->stages) {
        nb::dict d;
        d["radius"] = stage.radius;
        d["handle"] = (uint64_t) stage.handle;
        d["output_buffer"] = (uint64_t) stage.output_buffer;
        d["output_size"] = stage.output_size;
        d["aabb_capacity"] = stage.aabb_capacity;
        // Six floats per edge, read back as (edge_count, 6) rows. The array stays zero-filled when
        // the stage has no AABB buffer or there are no edges.
        std::vector<float> boxes((size_t) o.edge_count * 6);
        if (stage.aabb_buffer && !boxes.empty())
            jit_memcpy(kJitBackend, boxes.data(), (const void *) stage.aabb_buffer, boxes.size() * sizeof(float));
        d["aabbs"] = to_numpy(std::move(boxes), 6);
#if !defined(ZARN_TARGET_CUDA)
        optix_standin::AccelInfo info = optix_standin::accel_info(stage.handle);
        d["builds"] = info.builds;
        d["updates"] = info.updates;
        d["build_flags"] = info.build_flags;
        d["primitives"] = info.primitive_count;
#endif
        out.append(d);
    }
    return out;
}

/// Calls a native refit entry point with the named pointer null (or a
/// negative count); refuses calls that would launch on dummy memory.
std::string entry_check(const std::string &function, const std::string &null_name, int32_t count,
                        int32_t second_count) {
    // Each pointer not named gets the address of a zeroed four-element local, so only the named
    // one is null.
    int32_t dummy[4] = {};
    float fdummy[4] = {};
    auto ip = [&](const char *name) { return null_name == name ? nullptr : dummy; };
    auto fp = [&](const char *name) { return null_name == name ? nullptr : fdummy; };
    // A call with every pointer set and no negative count is turned down before any entry point
    // runs.
    const bool refuses = count < 0 || second_count < 0 || !null_name.empty();
    if (!refuses)
        fail("edge_hooks.entry_check", "pass a null pointer or a negative count.");
    // The runtime_error raised by the entry point is caught and its message returned. This
    // includes the unknown-function failure thrown inside this block. An empty string means the
    // call returned without throwing.
    try {
        if (function == "mark") {
            mark_edge_bvh_dirty_ancestors_gpu(count, second_count, ip("leaf_nodes"), ip("node_parent"),
                                              ip("marks"), true);
        } else if (function == "compact") {
            compact_and_refit_edge_bvh_level_gpu(count, ip("level_nodes"), ip("dirty_marks"),
                                                 ip("scratch_selected_nodes"), ip("scratch_selected_count"),
                                                 ip("left_child"), ip("right_child"), fp("node_bbox_min_x"),
                                                 fp("node_bbox_min_y"), fp("node_bbox_min_z"), fp("node_bbox_max_x"),
                                                 fp("node_bbox_max_y"), fp("node_bbox_max_z"));
        } else if (function == "aabb") {
            compute_edge_optix_aabbs_gpu(count, fp("start_x"), fp("start_y"), fp("start_z"), fp("vector_x"),
                                         fp("vector_y"), fp("vector_z"), 0.f, ip("output"));
        } else {
            fail("edge_hooks.entry_check", "unknown function.");
        }
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

} // namespace

// Registers the free functions first, then wrappers of SceneEdge and SceneEdgeOptix that take
// NumPy edges and masks.
void bind_edge_hooks(nb::module_ &m) {
    m.def("build_edge_lbvh", &build_lbvh, nb::arg("start"), nb::arg("edge"),
          nb::arg("primitive_count") = nb::none());
    m.def("edge_bvh_build_stream_mode", &edge_bvh_build_stream_mode);
    m.def("edge_bvh_post_build_strategy", &edge_bvh_post_build_strategy);
    // The refit strategy is cast to int before it reaches Python.
    m.def("edge_bvh_refit_strategy", [] { return (int) edge_bvh_refit_strategy(); });
    m.def("edge_entry_check", &entry_check, nb::arg("function"), nb::arg("null_name"), nb::arg("count"),
          nb::arg("second_count") = 0);

    nb::class_<SceneEdge>(m, "SceneEdge")
        .def(nb::init<>())
        .def("build",
             [](SceneEdge &e, const Points &start, const Points &vec, const Flags &mask, bool dynamic, bool lazy) {
                 // lazy selects pending-expression geometry. The mask passes through bool_array,
                 // so an empty mask arrives as an empty Bool.
                 e.build(edge_geometry("SceneEdge.build", start, vec, lazy), bool_array(mask), dynamic);
             },
             nb::arg("start"), nb::arg("edge"), nb::arg("mask"), nb::arg("dynamic"), nb::arg("lazy") = false)
        .def("set_mask", [](SceneEdge &e, const Flags &mask) { e.set_mask(bool_array(mask)); })
        .def("update_active_counts_from_mask",
             [](SceneEdge &e, const Flags &mask) { e.update_active_counts_from_mask(bool_array(mask)); })
        .def("refit",
             [](SceneEdge &e, const Points &start, const Points &vec, const Ranges &ranges, bool lazy) {
                 SceneEdgeGeometry g = edge_geometry("SceneEdge.refit", start, vec, lazy);
                 // A built structure must be refitted with its own edge count; an unbuilt
                 // SceneEdge passes any count on to refit.
                 if (e.built && g.size() != e.primitive_count)
                     fail("SceneEdge.refit", "the edge arrays must keep the built edge count.");
                 // Ranges are checked against the size of the geometry just passed, so every
                 // changed range lies inside those edges.
                 e.refit(g, checked_ranges("SceneEdge.refit", ranges, g.size()));
             },
             nb::arg("start"), nb::arg("edge"), nb::arg("ranges"), nb::arg("lazy") = false)
        .def("materialize", &SceneEdge::materialize)
        .def("stats", [](const SceneEdge &e) { return stats_dict(e.stats()); })
        .def("arrays", &scene_edge_arrays);

    nb::class_<SceneEdgeOptix>(m, "SceneEdgeOptix")
        .def(nb::init<>())
        .def("build",
             [](SceneEdgeOptix &o, const Points &start, const Points &vec, const Flags &mask, bool lazy) {
                 o.build(edge_geometry("SceneEdgeOptix.build", start, vec, lazy), bool_array(mask));
             },
             nb::arg("start"), nb::arg("edge"), nb::arg("mask"), nb::arg("lazy") = false)
        .def("refit",
             [](SceneEdgeOptix &o, const Points &start, const Points &vec, const Ranges &ranges, bool lazy) {
                 // Only the ranges are checked here, against the size of the geometry passed.
                 SceneEdgeGeometry g = edge_geometry("SceneEdgeOptix.refit", start, vec, lazy);
                 o.refit(g, checked_ranges("SceneEdgeOptix.refit", ranges, g.size()));
             },
             nb::arg("start"), nb::arg("edge"), nb::arg("ranges"), nb::arg("lazy") = false)
        .def("set_mask", [](SceneEdgeOptix &o, const Flags &mask) { o.set_mask(bool_array(mask)); })
        .def("stats", [](const SceneEdgeOptix &o) { return stats_dict(o.stats()); })
        .def_prop_ro("built", [](const SceneEdgeOptix &o) { return o.built; })
        .def_prop_ro("edge_count", [](const SceneEdgeOptix &o) { return o.edge_count; })
        .def_prop_ro("stage_radii", [](const SceneEdgeOptix &o) { return o.stage_radii; })
        .def_prop_ro("mask", [](const SceneEdgeOptix &o) {
            // Works on a copy, evaluates it, then waits for the thread's queue before copying one
            // byte per entry. An empty mask gives an empty list.
            Bool copy = o.edge_mask;
            std::vector<bool> out;
            if (copy.size()) {
                std::vector<uint8_t> bytes(copy.size());
                dr::eval(copy);
                // The evaluation must finish before jit_memcpy reads the mask's memory.
                jit_sync_thread();
                jit_memcpy(kJitBackend, bytes.data(), copy.data(), bytes.size());
                out.assign(bytes.begin(), bytes.end());
            }
            return out;
        })
        .def("stages", &optix_stages)
        // The queries as the scene layer calls them: Dr.Jit inputs, the
        // answer's arrays and the narrowed mask.
        .def("nearest_edge",
             [](SceneEdgeOptix &o, const Vector3f &points, const Bool &active) {
                 // active is copied, so the caller's mask is left as it was; the narrowed copy
                 // comes back as the tuple's third element.
                 Bool a = active;
                 EdgeCandidateData r = o.nearest_edge(points, a);
                 return nb::make_tuple(r.edge_id, r.distance, a);
             })
        .def("nearest_edge_ray",
             [](SceneEdgeOptix &o, const Vector3f &origin, const Vector3f &dir, const Float &tmax, const Bool &active) {
                 Bool a = active;
                 // Packs origin, direction and tmax into RayData and calls the ray overload of
                 // nearest_edge.
                 EdgeCandidateData r = o.nearest_edge(RayData<Float>(origin, dir, tmax), a);
                 return nb::make_tuple(r.edge_id, r.distance, a);
             })
        .def("nearest_edges", [](SceneEdgeOptix &o, const Vector3f &points, int32_t k, const Bool &active) {
            Bool a = active;
            // Returns every field of the top-k answer: query count, k, per-slot validity, ids and
            // distances, followed by the narrowed mask.
            EdgeTopKCandidateData r = o.nearest_edges(points, k, a);
            return nb::make_tuple(r.query_count, r.k, r.valid, r.edge_ids, r.distances, a);
        });
#if !defined(ZARN_TARGET_CUDA)
    m.def("standin_anyhit_calls", [](int calls) { optix_standin::set_anyhit_calls(calls); });
#endif
}

} // namespace zarn::testing
