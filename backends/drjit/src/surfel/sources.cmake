list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/surfel/surfel_records.cpp
  ${ZARN_SRC}/surfel/surfel_optix.cpp
  ${ZARN_SRC}/surfel/surfel_scene.cpp
  ${ZARN_SRC}/surfel/surfel_composite.cpp
  ${ZARN_SRC}/surfel/surfel_intersect.cpp)
