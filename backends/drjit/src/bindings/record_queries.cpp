// Classes of the nearest-edge and segment-visibility results: read-only,
// made only by the queries (no constructor), a JIT and an AD class each.
#include "record_accessors.h"
#include "record_classes.h"

#include "scene/records.h"

#include <string>

namespace zarn::records {

namespace {

// Registers one nearest-point-edge result class for the float type F. No nb::init is given, so
// Python code cannot construct it and receives it only from the queries. is_valid is bound as a
// method, so Python calls r.is_valid(); every other member is an attribute.
template <typename F> void bind_nearest_point_edge(nb::module_ &m, const char *name) {
    using R = NearestPointEdgeData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "distance", &R::distance);
    prop_ro(cls, "point", &R::point);
    prop_ro(cls, "edge_t", &R::edge_t);
    prop_ro(cls, "edge_point", &R::edge_point);
    prop_ro(cls, "shape_id", &R::shape_id);
    prop_ro(cls, "edge_id", &R::edge_id);
    prop_ro(cls, "global_edge_id", &R::global_edge_id);
    prop_ro(cls, "is_boundary", &R::is_boundary);
}

// Mirrors bind_nearest_point_edge with one extra attribute, ray_t. As there, is_valid stays a
// method call and the class has no constructor.
template <typename F> void bind_nearest_ray_edge(nb::module_ &m, const char *name) {
    using R = NearestRayEdgeData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "distance", &R::distance);
    prop_ro(cls, "ray_t", &R::ray_t);
    prop_ro(cls, "point", &R::point);
    prop_ro(cls, "edge_t", &R::edge_t);
    prop_ro(cls, "edge_point", &R::edge_point);
    prop_ro(cls, "shape_id", &R::shape_id);
    prop_ro(cls, "edge_id", &R::edge_id);
    prop_ro(cls, "global_edge_id", &R::global_edge_id);
    prop_ro(cls, "is_boundary", &R::is_boundary);
}

template <typename F> void bind_nearest_edges_top_k(nb::module_ &m, const char *name) {
    using R = NearestEdgesTopKData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "query_count", &R::query_count);
    prop_ro(cls, "k", &R::k);
    // The attribute form of is_valid here also means it cannot be called: r.is_valid() on a top-k
    // record fails, while the same call on NearestPointEdge works.
    prop_ro(cls, "is_valid", &R::is_valid);
    prop_ro(cls, "distances", &R::distances);
    prop_ro(cls, "points", &R::points);
    prop_ro(cls, "edge_t", &R::edge_t);
    prop_ro(cls, "edge_points", &R::edge_points);
    prop_ro(cls, "shape_ids", &R::shape_ids);
    prop_ro(cls, "edge_ids", &R::edge_ids);
    prop_ro(cls, "global_edge_ids", &R::global_edge_ids);
    prop_ro(cls, "is_boundary", &R::is_boundary);
}

// Each visibility class exposes a count attribute and its flag attributes through prop_ro, with no
// constructor.
template <typename F> void bind_segment_visibility(nb::module_ &m, const char *name) {
    using R = SegmentVisibilityData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "ray_count", &R::ray_count);
    prop_ro(cls, "visible", &R::visible);
}

template <typename F> void bind_segment_pair_visibility(nb::module_ &m, const char *name) {
    using R = SegmentPairVisibilityData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "ray_count", &R::ray_count);
    prop_ro(cls, "visible_a", &R::visible_a);
    prop_ro(cls, "visible_b", &R::visible_b);
}

template <typename F> void bind_axial_edge_visibility(nb::module_ &m, const char *name) {
    using R = AxialEdgeVisibilityData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "state_count", &R::state_count);
    prop_ro(cls, "any_visible", &R::any_visible);
}

// Chain visibility adds max_segments and the first_blocked_* pair beside all_visible; every member
// is an attribute, none a method.
template <typename F> void bind_segment_chain_visibility(nb::module_ &m, const char *name) {
    using R = SegmentChainVisibilityData<F>;
    nb::class_<R> cls(m, name);
    prop_ro(cls, "chain_count", &R::chain_count);
    prop_ro(cls, "max_segments", &R::max_segments);
    prop_ro(cls, "all_visible", &R::all_visible);
    prop_ro(cls, "first_blocked_segment", &R::first_blocked_segment);
    prop_ro(cls, "first_blocked_prim", &R::first_blocked_prim);
}

} // namespace

// Each record template is instantiated twice: Float under the plain name and FloatAD under the
// same name plus AD. Because both come from one template, the two Python classes always carry the
// same members.
void bind_nearest_edge_classes(nb::module_ &m) {
    bind_nearest_point_edge<Float>(m, "NearestPointEdge");
    bind_nearest_point_edge<FloatAD>(m, "NearestPointEdgeAD");
    bind_nearest_ray_edge<Float>(m, "NearestRayEdge");
    bind_nearest_ray_edge<FloatAD>(m, "NearestRayEdgeAD");
    bind_nearest_edges_top_k<Float>(m, "NearestEdgesTopK");
    bind_nearest_edges_top_k<FloatAD>(m, "NearestEdgesTopKAD");
}

// Same pairing as bind_nearest_edge_classes: eight classes, one Float and one FloatAD for each of
// the four visibility records.
void bind_visibility_classes(nb::module_ &m) {
    bind_segment_visibility<Float>(m, "SegmentVisibility");
    bind_segment_visibility<FloatAD>(m, "SegmentVisibilityAD");
    bind_segment_pair_visibility<Float>(m, "SegmentPairVisibility");
    bind_segment_pair_visibility<FloatAD>(m, "SegmentPairVisibilityAD");
    bind_axial_edge_visibility<Float>(m, "AxialEdgeVisibility");
    bind_axial_edge_visibility<FloatAD>(m, "AxialEdgeVisibilityAD");
    bind_segment_chain_visibility<Float>(m, "SegmentChainVisibility");
    bind_segment_chain_visibility<FloatAD>(m, "SegmentChainVisibilityAD");
}

} // namespace zarn::records
