list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/optix_common.cpp)
