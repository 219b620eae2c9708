# tests/native/: the private module zarn._testing. embree_bench_hooks.cpp is the
# direct Embree baseline of bench/bench_ray_queries.py (its hook group is empty
# on the cuda target).
set(_hooks testing_module.cpp bvh_hooks.cpp dfr_accum_hooks.cpp dfr_accum_ad_hooks.cpp dfr_core_hooks.cpp
    edge_hooks.cpp embree_bench_hooks.cpp epc_hooks.cpp launch_hooks.cpp mesh_hooks.cpp optix_conformance_hooks.cpp
    optix_scene_hooks.cpp pending_hooks.cpp records_hooks.cpp records_multipath_hooks.cpp scene_hooks.cpp
    segvis_hooks.cpp surfel_hooks.cpp)
set(_kernels platform_hooks.cu dfr_core_kernels.cu launch_kernel_hooks.cu dfr_params_layout.cu)
list(TRANSFORM _hooks PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/)
list(TRANSFORM _kernels PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/)
list(APPEND ZARN_TEST_HOOK_SOURCES ${_hooks})
list(APPEND ZARN_TEST_HOOK_KERNEL_SOURCES ${_kernels})
# The probe programs of the launch pipelines and the conformance programs live
# in their hooks files: compiled there on the cpu target, to PTX on the cuda
# target.
zarn_add_optix_module(zarn_launch_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/launch_hooks.cpp
                      ZARN_TEST_HOOK_SOURCES)
zarn_add_optix_module(zarn_conformance ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/optix_conformance_hooks.cpp
                      ZARN_TEST_HOOK_SOURCES)
