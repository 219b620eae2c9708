list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/scene.cpp
  ${ZARN_SRC}/scene/scene_build.cpp
  ${ZARN_SRC}/scene/scene_sync.cpp
  ${ZARN_SRC}/scene/scene_access.cpp
  ${ZARN_SRC}/scene/trace_cuda.cpp)
