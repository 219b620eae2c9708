list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/segment_visibility_cuda.cu)
