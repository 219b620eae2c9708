list(APPEND ZARN_BINDING_SOURCES
  ${ZARN_SRC}/bindings/record_ray.cpp
  ${ZARN_SRC}/bindings/record_scene.cpp
  ${ZARN_SRC}/bindings/record_queries.cpp)
