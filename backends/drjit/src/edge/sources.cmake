list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/shared/edge/bvh_build.cu
  ${ZARN_SRC}/shared/edge/edge_aabb.cu
  ${ZARN_SRC}/shared/edge/collapse.cu
  ${ZARN_SRC}/edge/edge_bvh.cu
  ${ZARN_SRC}/edge/edge_optix_aabb.cu)
list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/edge/edge_bvh_topology.cpp
  ${ZARN_SRC}/edge/scene_edge.cpp
  ${ZARN_SRC}/edge/scene_edge_optix.cpp
  ${ZARN_SRC}/edge/scene_edge_optix_query.cpp)
list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/edge/scene_edge_walk.cpp)
