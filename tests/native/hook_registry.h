// Hook groups of zarn._testing, one ZARN_HOOK(topic) line each; the topic's
// file defines zarn::testing::bind_<topic>_hooks(nanobind::module_ &).
// Included twice by testing_module.cpp: no include guard.
ZARN_HOOK(records)
ZARN_HOOK(mesh)
ZARN_HOOK(bvh)
