// Hooks for the record tests: the native life cycle (copy, move, destroy) of
// every record type reached from Python, reference counts of Dr.Jit
// variables, and a probe class that carries one member of every scalar kind
// through the same accessors the record classes use.
#include "bindings/record_accessors.h"
#include "scene/records.h"
#include "scene/scene_records.h"

#include <drjit-core/jit.h>
#include <drjit/python.h>
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace zarn;

namespace {

// Each member starts from a known value (count 7, scale 0.5, values a one-lane array holding 1.0,
// histogram {1, 2, 3}), so a test can read every getter before any setter has run. stat and
// histogram are bound read-only below, so their values can only be read.
struct AccessorProbe {
    int count = 7;
    float scale = 0.5f;
    double stat = 0.0;
    bool flag = false;
    Float values = Float(1.f);
    std::vector<int> histogram{ 1, 2, 3 };
};

// Each call adds one more overload of the shared names `record_copy` and `record_move`. nanobind
// then picks the overload that matches the record type passed from Python.
template <typename R> void add_lifecycle(nb::module_ &m) {
    // Returned by value: the copy (or the moved-to record) is moved into a
    // new Python object, as the bindings hand out every record.
    m.def("record_copy", [](const R &r) { return R(r); });
    // The argument is a non-const reference to the instance the Python object holds. After the
    // call, that Python object still exists but holds whatever a moved-from R holds, so tests can
    // inspect both sides of the move.
    m.def("record_move", [](R &r) {
        R moved(std::move(r));
        return moved;
    });
}

// Called once for Float and once for FloatAD below, so each of these nine record templates gets
// one copy/move overload pair per flavour.
template <typename F> void add_flavour(nb::module_ &m) {
    add_lifecycle<RayData<F>>(m);
    add_lifecycle<IntersectionData<F>>(m);
    add_lifecycle<SegmentVisibilityData<F>>(m);
    add_lifecycle<SegmentPairVisibilityData<F>>(m);
    add_lifecycle<AxialEdgeVisibilityData<F>>(m);
    add_lifecycle<SegmentChainVisibilityData<F>>(m);
    add_lifecycle<NearestPointEdgeData<F>>(m);
    add_lifecycle<NearestRayEdgeData<F>>(m);
    add_lifecycle<NearestEdgesTopKData<F>>(m);
}

// Binds a zero-argument function under `name` that returns a default-constructed R by value.
template <typename R> void add_default(nb::module_ &m, const char *name) {
    m.def(name, [] { return R(); });
}

} // namespace

namespace zarn::testing {

// Lifecycle overloads from every add_lifecycle call here land on the same two names, so a single
// Python hook covers every record type.
void bind_records_hooks(nb::module_ &m) {
    add_flavour<Float>(m);
    add_flavour<FloatAD>(m);
    // These records are not templated on a flavour, so each gets one overload pair.
    add_lifecycle<SecondaryEdgeInfoAD>(m);
    add_lifecycle<SceneEdgeInfo>(m);
    add_lifecycle<SceneEdgeTopology>(m);
    add_lifecycle<SceneGeometry>(m);
    add_lifecycle<SceneEdgeBVHStats>(m);
    add_lifecycle<SceneSyncProfile>(m);

    // Query results have no Python constructor: these give their defaults.
    add_default<IntersectionData<Float>>(m, "default_intersection");
    add_default<IntersectionData<FloatAD>>(m, "default_intersection_ad");
    add_default<NearestPointEdgeData<Float>>(m, "default_nearest_point_edge");
    add_default<NearestPointEdgeData<FloatAD>>(m, "default_nearest_point_edge_ad");
    add_default<NearestRayEdgeData<Float>>(m, "default_nearest_ray_edge");
    add_default<NearestRayEdgeData<FloatAD>>(m, "default_nearest_ray_edge_ad");
    add_default<NearestEdgesTopKData<Float>>(m, "default_nearest_edges_top_k");
    add_default<NearestEdgesTopKData<FloatAD>>(m, "default_nearest_edges_top_k_ad");
    add_default<SegmentVisibilityData<Float>>(m, "default_segment_visibility");
    add_default<SegmentVisibilityData<FloatAD>>(m, "default_segment_visibility_ad");
    add_default<SegmentPairVisibilityData<Float>>(m, "default_segment_pair_visibility");
    add_default<SegmentPairVisibilityData<FloatAD>>(m, "default_segment_pair_visibility_ad");
    add_default<AxialEdgeVisibilityData<Float>>(m, "default_axial_edge_visibility");
    add_default<AxialEdgeVisibilityData<FloatAD>>(m, "default_axial_edge_visibility_ad");
    add_default<SegmentChainVisibilityData<Float>>(m, "default_segment_chain_visibility");
    add_default<SegmentChainVisibilityData<FloatAD>>(m, "default_segment_chain_visibility_ad");
    add_default<SceneSyncProfile>(m, "default_scene_sync_profile");

    // Records filled by a query, built here from given members.
    m.def("make_nearest_ray_edge", [](const Int32 &edge_id) {
        // Only `edge_id` is set; every other member keeps its default. A test can then check that
        // this one member survives a copy or move.
        NearestRayEdgeData<Float> r;
        r.edge_id = edge_id;
        return r;
    });
    m.def("make_nearest_ray_edge_ad", [](const Int32AD &edge_id) {
        NearestRayEdgeData<FloatAD> r;
        r.edge_id = edge_id;
        return r;
    });
    m.def("make_intersection", [](const Int32 &prim_id) {
        IntersectionData<Float> r;
        r.prim_id = prim_id;
        return r;
    });
    // `leaf_node_count` comes from the histogram's length, not from its values. For example,
    // histogram {4, 2, 1} gives leaf_node_count 3. `avg` is stored as given and is not checked
    // against the histogram.
    m.def("make_bvh_stats", [](const std::vector<int> &histogram, double avg) {
        SceneEdgeBVHStats s;
        s.leaf_node_count = (int) histogram.size();
        s.avg_leaf_size = avg;
        s.leaf_size_histogram = histogram;
        return s;
    });
    m.def("make_sync_profile", [](double total_ms, int updated_edges) {
        SceneSyncProfile p;
        p.total_ms = total_ms;
        p.updated_edges = updated_edges;
        return p;
    });
    m.def("make_scene_geometry", [](const Vector3fAD &vertices, const Int32 &global_prim_id) {
        SceneGeometry g;
        g.vertices = vertices;
        g.global_prim_id = global_prim_id;
        return g;
    });

    // Records whose every member differs from its default, so that a copy
    // or move that ignored its source would show.
    m.def("make_segment_chain_visibility_ad", [] {
        // arange(2) is [0, 1], so all_visible becomes [false, true], first_blocked_segment [4, 5]
        // and first_blocked_prim [7, 8]. Together with chain_count 2 and max_segments 3, none of
        // these equal a default.
        SegmentChainVisibilityData<FloatAD> r;
        r.chain_count = 2;
        r.max_segments = 3;
        r.all_visible = dr::arange<Int32AD>(2) == 1;
        r.first_blocked_segment = dr::arange<Int32AD>(2) + 4;
        r.first_blocked_prim = dr::arange<Int32AD>(2) + 7;
        return r;
    });
    m.def("make_nearest_edges_top_k", [] {
        NearestEdgesTopKData<Float> r;
        // x is [0.5, 1.5]. is_valid is therefore [false, true] and is_boundary [true, false],
        // edge_t is [0.125, 0.375], and the id arrays are [1, 2], [3, 4] and [5, 6]. Two lanes
        // with query_count 1 match k = 2 entries for the one query.
        const Float x = dr::arange<Float>(2) + 0.5f;
        r.query_count = 1;
        r.k = 2;
        r.is_valid = x > 1.f;
        r.distances = x;
        r.points = Vector3f(x, x + 1.f, x + 2.f);
        r.edge_t = x * 0.25f;
        r.edge_points = Vector3f(x + 3.f, x + 4.f, x + 5.f);
        r.shape_ids = dr::arange<Int32>(2) + 1;
        r.edge_ids = dr::arange<Int32>(2) + 3;
        r.global_edge_ids = dr::arange<Int32>(2) + 5;
        r.is_boundary = x < 1.f;
        return r;
    });

    // Returns the Dr.Jit reference count of the variable with this index. A test can compare
    // counts before and after record_copy or record_move to see how the members' variables are
    // held.
    m.def("jit_ref_count", [](uint32_t index) { return jit_var_ref(index); });

    // The probe is bound through the same records::prop_rw / prop_ro helpers as the record
    // classes, so tests of those helpers cover every member kind at once.
    nb::class_<AccessorProbe> probe(m, "AccessorProbe");
    probe.def(nb::init<>());
    records::prop_rw(probe, "count", &AccessorProbe::count);
    records::prop_rw(probe, "scale", &AccessorProbe::scale);
    records::prop_ro(probe, "stat", &AccessorProbe::stat);
    records::prop_rw(probe, "flag", &AccessorProbe::flag);
    records::prop_rw(probe, "values", &AccessorProbe::values);
    records::prop_ro(probe, "histogram", &AccessorProbe::histogram);
}

} // namespace zarn::testing
