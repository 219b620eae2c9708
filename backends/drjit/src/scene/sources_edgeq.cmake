list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/scene_edge_queries.cpp)
