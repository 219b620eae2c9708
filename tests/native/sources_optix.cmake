list(APPEND ZARN_TEST_HOOK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/optix_conformance_hooks.cpp)
# The conformance programs live in the hooks file: compiled there on the cpu
# target, to PTX on the cuda target.
zarn_add_optix_module(zarn_conformance ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/optix_conformance_hooks.cpp
                      ZARN_TEST_HOOK_SOURCES)
