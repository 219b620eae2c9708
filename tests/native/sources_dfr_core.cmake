list(APPEND ZARN_TEST_HOOK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/dfr_core_hooks.cpp)
list(APPEND ZARN_TEST_HOOK_KERNEL_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/dfr_core_kernels.cu)
