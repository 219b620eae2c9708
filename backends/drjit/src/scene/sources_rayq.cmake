list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/scene_queries.cpp
  ${ZARN_SRC}/scene/trace_cuda_queries.cpp)
