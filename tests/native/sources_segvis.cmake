list(APPEND ZARN_TEST_HOOK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/segvis_hooks.cpp)
