list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/records_reflection.cpp)
list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/cuda_multipath.cu)
