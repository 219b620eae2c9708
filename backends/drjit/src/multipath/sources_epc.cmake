list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/reflection_epc_native.cpp)
list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/reflection_epc_kernel.cu)
