list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/cuda_multipath.cu)
