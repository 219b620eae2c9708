list(APPEND ZARN_TEST_HOOK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/testing_module.cpp)
list(APPEND ZARN_TEST_HOOK_KERNEL_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/platform_hooks.cu)
