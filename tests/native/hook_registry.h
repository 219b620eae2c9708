// Hook groups of zarn._testing, one ZARN_HOOK(topic) line each; the topic's
// file defines zarn::testing::bind_<topic>_hooks(nanobind::module_ &).
// Included twice by testing_module.cpp: no include guard.
ZARN_HOOK(records)
ZARN_HOOK(mesh)
ZARN_HOOK(bvh)
ZARN_HOOK(optix_conformance)
ZARN_HOOK(optix_scene)
ZARN_HOOK(edge)
ZARN_HOOK(scene)
ZARN_HOOK(embree_bench)
ZARN_HOOK(records_multipath)
ZARN_HOOK(launch)
ZARN_HOOK(surfel)
ZARN_HOOK(pending)
ZARN_HOOK(segvis)
ZARN_HOOK(embree_build)
ZARN_HOOK(dfr_core)
ZARN_HOOK(epc)
