list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/mesh.cpp
  ${ZARN_SRC}/scene/mesh_derived.cpp)
