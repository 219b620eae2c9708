list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/shared/bvh/build.cu
  ${ZARN_SRC}/shared/bvh/triangle_query.cu
  ${ZARN_SRC}/scene/triangle_bvh.cu)
list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/collapsed_bvh.cpp)
