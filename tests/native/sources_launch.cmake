list(APPEND ZARN_TEST_HOOK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/launch_hooks.cpp)
# The probe programs of the launch pipelines live in the hooks file.
zarn_add_optix_module(zarn_launch_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/launch_hooks.cpp
                      ZARN_TEST_HOOK_SOURCES)
list(APPEND ZARN_TEST_HOOK_KERNEL_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/native/launch_kernel_hooks.cu)
