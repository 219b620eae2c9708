// Registration of the record classes, one function per family, called by the
// core-types section in the fixed registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn::records {

namespace nb = nanobind;

void bind_ray_classes(nb::module_ &m);          // Ray, RayAD
void bind_scene_record_classes(nb::module_ &m); // SecondaryEdgeInfo, SceneEdgeInfo, SceneEdgeTopology, SceneGeometry
void bind_ray_flags(nb::module_ &m);            // RayFlags
void bind_intersection_classes(nb::module_ &m); // Intersection, IntersectionAD
void bind_nearest_edge_classes(nb::module_ &m); // NearestPointEdge, NearestRayEdge, NearestEdgesTopK (+AD)
void bind_visibility_classes(nb::module_ &m);   // Segment*, AxialEdge* visibility (+AD)
void bind_scene_stats_classes(nb::module_ &m);  // SceneSyncProfile, SceneEdgeBVHStats

} // namespace zarn::records
