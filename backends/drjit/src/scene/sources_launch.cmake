list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/launch_pipeline.cpp)
