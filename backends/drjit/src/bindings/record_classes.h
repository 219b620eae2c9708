// Registration of the record classes, one function per family, called by the
// core-types section at their places in the fixed registration order.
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

// Reflection and diffraction.
void bind_reflection_option_classes(nb::module_ &m); // ReflectionTraceOptions, ReflEpcOptions, ReflEpcFieldOptions(AD)
void bind_reflection_chain_classes(nb::module_ &m);  // ReflectionChain, ReflectionChainAD
void bind_accumulation_classes(nb::module_ &m);      // AccumGrid, AccumOptions, Material(AD), WedgeEvents(AD),
                                                     // AccumResult(AD)
void bind_diffraction_classes(nb::module_ &m);       // DfrGrid ... DfrPathsAD
void bind_epc_result_classes(nb::module_ &m);        // ReflEpc(AD), ReflEpcField(AD)
void bind_reflection_trace_classes(nb::module_ &m);  // ReflectionBounce(AD), ReflectionTrace(AD)

// Surfels: enumerations, options and results.
void bind_surfel_enums(nb::module_ &m);          // SurfelPrimitiveMode, SurfelColorModel, SurfelRenderMode
void bind_surfel_option_classes(nb::module_ &m); // SurfelTraceOptions, SurfelRenderOptions
void bind_surfel_result_classes(nb::module_ &m); // SurfelIntersection, SurfelComposite, SurfelRender (+AD)

} // namespace zarn::records
