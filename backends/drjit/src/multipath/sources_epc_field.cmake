list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/reflection_epc_field_native.cpp
  ${ZARN_SRC}/multipath/reflection_epc_field_ad.cpp)
list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/reflection_epc_field_kernel.cu)
