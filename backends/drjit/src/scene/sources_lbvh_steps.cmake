list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/scene/lbvh_build_steps.cu)
