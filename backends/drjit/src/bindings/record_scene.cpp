// Classes of the records a scene and a mesh hand out, and of the scene's
// statistics records. All read-only; each class exists once.
#include "record_accessors.h"
#include "record_classes.h"

#include "scene/scene_records.h"

namespace zarn::records {

// These records are bound with nb::init<>() even though every field uses prop_ro, so Python can
// construct an empty record but not set its fields. size, vertex_count and face_count are methods,
// not attributes.
void bind_scene_record_classes(nb::module_ &m) {
    {
        using R = SecondaryEdgeInfoAD;
        nb::class_<R> cls(m, "SecondaryEdgeInfo");
        cls.def(nb::init<>());
        cls.def("size", &R::size);
        prop_ro(cls, "start", &R::start);
        prop_ro(cls, "edge", &R::edge);
        prop_ro(cls, "normal0", &R::normal0);
        prop_ro(cls, "normal1", &R::normal1);
        prop_ro(cls, "opposite", &R::opposite);
        prop_ro(cls, "is_boundary", &R::is_boundary);
    }
    {
        using R = SceneEdgeInfo;
        // SceneEdgeInfo adds end and length to the start/edge pair, plus the shape, local and
        // global edge ids. It has no opposite field.
        nb::class_<R> cls(m, "SceneEdgeInfo");
        cls.def(nb::init<>());
        cls.def("size", &R::size);
        prop_ro(cls, "start", &R::start);
        prop_ro(cls, "edge", &R::edge);
        prop_ro(cls, "end", &R::end);
        prop_ro(cls, "length", &R::length);
        prop_ro(cls, "normal0", &R::normal0);
        prop_ro(cls, "normal1", &R::normal1);
        prop_ro(cls, "is_boundary", &R::is_boundary);
        prop_ro(cls, "shape_id", &R::shape_id);
        prop_ro(cls, "local_edge_id", &R::local_edge_id);
        prop_ro(cls, "global_edge_id", &R::global_edge_id);
    }
    {
        using R = SceneEdgeTopology;
        // Each of v0/v1, face0/face1 and opposite_vertex0/1 appears in a local and a _global form.
        // The local and global ids of one item are separate attributes and are not derived from
        // one another here.
        nb::class_<R> cls(m, "SceneEdgeTopology");
        cls.def(nb::init<>());
        cls.def("size", &R::size);
        prop_ro(cls, "v0", &R::v0);
        prop_ro(cls, "v1", &R::v1);
        prop_ro(cls, "v0_global", &R::v0_global);
        prop_ro(cls, "v1_global", &R::v1_global);
        prop_ro(cls, "face0_local", &R::face0_local);
        prop_ro(cls, "face1_local", &R::face1_local);
        prop_ro(cls, "face0_global", &R::face0_global);
        prop_ro(cls, "face1_global", &R::face1_global);
        prop_ro(cls, "opposite_vertex0", &R::opposite_vertex0);
        prop_ro(cls, "opposite_vertex1", &R::opposite_vertex1);
        prop_ro(cls, "opposite_vertex0_global", &R::opposite_vertex0_global);
        prop_ro(cls, "opposite_vertex1_global", &R::opposite_vertex1_global);
    }
    {
        using R = SceneGeometry;
        // Geometry record: vertices and faces are attributes, while their counts come from the
        // vertex_count() and face_count() methods.
        nb::class_<R> cls(m, "SceneGeometry");
        cls.def(nb::init<>());
        cls.def("vertex_count", &R::vertex_count);
        cls.def("face_count", &R::face_count);
        prop_ro(cls, "vertices", &R::vertices);
        prop_ro(cls, "faces", &R::faces);
        prop_ro(cls, "face_normal", &R::face_normal);
        prop_ro(cls, "shape_id", &R::shape_id);
        prop_ro(cls, "local_prim_id", &R::local_prim_id);
        prop_ro(cls, "global_prim_id", &R::global_prim_id);
    }
}

// The stats classes get no nb::init, so unlike the records above they cannot be constructed from
// Python at all.
void bind_scene_stats_classes(nb::module_ &m) {
    {
        using R = SceneSyncProfile;
        nb::class_<R> cls(m, "SceneSyncProfile");
        // The timings are *_ms attributes beside the updated_* counters. total_ms is read as
        // stored and not summed here from the other timings.
        prop_ro(cls, "mesh_update_ms", &R::mesh_update_ms);
        prop_ro(cls, "triangle_scatter_ms", &R::triangle_scatter_ms);
        prop_ro(cls, "triangle_eval_ms", &R::triangle_eval_ms);
        prop_ro(cls, "edge_scatter_ms", &R::edge_scatter_ms);
        prop_ro(cls, "edge_refit_ms", &R::edge_refit_ms);
        prop_ro(cls, "optix_sync_ms", &R::optix_sync_ms);
        prop_ro(cls, "total_ms", &R::total_ms);
        prop_ro(cls, "optix_gas_update_ms", &R::optix_gas_update_ms);
        prop_ro(cls, "optix_ias_update_ms", &R::optix_ias_update_ms);
        prop_ro(cls, "updated_meshes", &R::updated_meshes);
        prop_ro(cls, "updated_vertex_meshes", &R::updated_vertex_meshes);
        prop_ro(cls, "updated_transform_meshes", &R::updated_transform_meshes);
        prop_ro(cls, "updated_edge_meshes", &R::updated_edge_meshes);
        prop_ro(cls, "updated_edges", &R::updated_edges);
    }
    {
        using R = SceneEdgeBVHStats;
        nb::class_<R> cls(m, "SceneEdgeBVHStats");
        // All figures are read as stored. Nothing here derives avg_leaf_size or
        // normalized_sibling_overlap from the other counts.
        prop_ro(cls, "primitive_count", &R::primitive_count);
        prop_ro(cls, "node_count", &R::node_count);
        prop_ro(cls, "internal_node_count", &R::internal_node_count);
        prop_ro(cls, "leaf_node_count", &R::leaf_node_count);
        prop_ro(cls, "max_height", &R::max_height);
        prop_ro(cls, "refit_level_count", &R::refit_level_count);
        prop_ro(cls, "min_leaf_size", &R::min_leaf_size);
        prop_ro(cls, "max_leaf_size", &R::max_leaf_size);
        prop_ro(cls, "avg_leaf_size", &R::avg_leaf_size);
        prop_ro(cls, "root_surface_area", &R::root_surface_area);
        prop_ro(cls, "internal_surface_area_sum", &R::internal_surface_area_sum);
        prop_ro(cls, "sibling_overlap_surface_area_sum", &R::sibling_overlap_surface_area_sum);
        prop_ro(cls, "sibling_overlap_surface_area_avg", &R::sibling_overlap_surface_area_avg);
        prop_ro(cls, "normalized_sibling_overlap", &R::normalized_sibling_overlap);
        prop_ro(cls, "leaf_size_histogram", &R::leaf_size_histogram);
    }
}

} // namespace zarn::records
