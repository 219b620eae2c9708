list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/launch_audit.cpp
  ${ZARN_SRC}/scene/cuda_utils.cpp)
