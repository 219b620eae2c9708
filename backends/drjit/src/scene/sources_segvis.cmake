list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/segment_visibility_drivers.cpp
  ${ZARN_SRC}/scene/segment_visibility_queries.cpp)
