# Direct Embree baseline of bench/bench_ray_queries.py (its hook group is
# empty on the cuda target).
list(APPEND ZARN_TEST_HOOK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/embree_bench_hooks.cpp)
