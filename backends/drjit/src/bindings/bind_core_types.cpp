// Section "core types": every record class, enumeration and module integer,
// registered before the surfel, mesh and scene sections name them in their
// signatures and defaults. The order below is fixed; families that are not
// built yet keep their place as a comment.
#include "sections.h"

#include "record_classes.h"

namespace zarn {

namespace {

void bind_dfr_module_integers(nb::module_ &m) {
    m.attr("ZARN_DFR_DIRECT") = 1;
    m.attr("ZARN_DFR_KELLER") = 2;
    m.attr("ZARN_DFR_SUFFIX_REFL") = 4;
    m.attr("ZARN_DFR_HASH") = 0;
    m.attr("ZARN_DFR_SOBOL") = 1;
    m.attr("ZARN_DFR_MATCHED_ISO") = 0;
}

} // namespace

void bind_core_types(nb::module_ &m) {
    records::bind_ray_classes(m);          // Ray, RayAD
    records::bind_scene_record_classes(m); // SecondaryEdgeInfo, SceneEdgeInfo, SceneEdgeTopology, SceneGeometry
    records::bind_ray_flags(m);            // RayFlags
    records::bind_surfel_enums(m);          // SurfelPrimitiveMode, SurfelColorModel, SurfelRenderMode
    records::bind_surfel_option_classes(m); // SurfelTraceOptions, SurfelRenderOptions
    records::bind_reflection_option_classes(m); // ReflectionTraceOptions, ReflEpcOptions, ReflEpcFieldOptions(AD)
    records::bind_intersection_classes(m); // Intersection, IntersectionAD
    records::bind_surfel_result_classes(m); // SurfelIntersection, SurfelComposite, SurfelRender (+AD)
    records::bind_reflection_chain_classes(m); // ReflectionChain, ReflectionChainAD
    records::bind_accumulation_classes(m); // AccumGrid, AccumOptions, Material(AD), WedgeEvents(AD), AccumResult(AD)
    bind_dfr_module_integers(m);
    records::bind_diffraction_classes(m); // DfrGrid, DfrOptions, DfrCoherentOptions, DfrMaterial(AD),
    //   DfrCoherentUtdStates(AD), DfrCoherentEdge(AD), DfrCoherentCandidatePairs(AD), DfrStates(AD),
    //   DfrAccum(AD), DfrCoherentAccum(AD), DfrPathOptions, DfrPaths(AD)
    records::bind_epc_result_classes(m); // ReflEpc(AD), ReflEpcField(AD)
    records::bind_reflection_trace_classes(m); // ReflectionBounce(AD), ReflectionTrace(AD)
    records::bind_nearest_edge_classes(m); // NearestPointEdge, NearestRayEdge, NearestEdgesTopK (+AD)
    records::bind_visibility_classes(m);   // SegmentVisibility, SegmentPairVisibility, AxialEdgeVisibility,
                                           // SegmentChainVisibility (+AD)
    records::bind_scene_stats_classes(m);  // SceneSyncProfile, SceneEdgeBVHStats
}

} // namespace zarn
